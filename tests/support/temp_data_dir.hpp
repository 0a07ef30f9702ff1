#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/process_state.hpp"

namespace kestrimond {
struct Desktop;
class DesktopSession;
class DesktopFiles;
class DesktopSystem;
} // namespace kestrimond

namespace kestrimond::testing {

// A temporary roaming folder for one test: XDG_CONFIG_HOME points at it, the Linux Desktop is installed,
// and everything is removed at the end. `data_dir()` is where the agent keeps its files.
class TempDataDir {
public:
    TempDataDir();
    // Installs the Linux desktop with one part replaced by a double (one that injects failures, for example).
    explicit TempDataDir(std::shared_ptr<DesktopSession> session);
    explicit TempDataDir(std::shared_ptr<DesktopFiles> files);
    explicit TempDataDir(std::shared_ptr<DesktopSystem> system);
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
    explicit TempDataDir(Desktop desktop);

    std::filesystem::path root_;
    std::optional<ScopedEnvironmentVariable> config_home_;
};

} // namespace kestrimond::testing
