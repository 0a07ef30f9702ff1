#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process_state.hpp"

namespace kestrimond {
class Desktop;
}

namespace kestrimond::testing {

// A temporary roaming folder for one test: XDG_CONFIG_HOME points at it, the Linux Desktop is installed,
// and everything is removed at the end. `data_dir()` is where the agent keeps its files.
class TempDataDir {
public:
    TempDataDir();
    // Installs `desktop` instead of the Linux one (a wrapper that injects failures, for example).
    explicit TempDataDir(std::shared_ptr<Desktop> desktop);
    ~TempDataDir();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path data_dir() const { return root_ / "com.kestrimond.agent"; }
    std::filesystem::path file(const std::string& name) const { return data_dir() / name; }
    // Writes a file into the data folder (creating the folder), for fixtures.
    void write(const std::string& name, const std::string& content) const;
    // Reads a file of the data folder; empty when it is missing.
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::filesystem::path root_;
    std::optional<ScopedEnvironmentVariable> config_home_;
};

} // namespace kestrimond::testing
