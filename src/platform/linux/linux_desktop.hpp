#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop.hpp"

namespace kestrimond {

// The Desktop of a Linux session: the foreground and idle probes of the session chosen at creation (see
// session.hpp), the local time zone and xdg-open; POSIX files with private permissions; getrandom and
// posix_spawn.
Desktop make_linux_desktop();
// The session part alone.
std::shared_ptr<DesktopSession> make_linux_session();

// Files on Linux. A test double derives from it and overrides the calls it records or refuses.
class LinuxDesktopFiles : public DesktopFiles {
public:
    std::optional<std::filesystem::path> roaming_data_dir() override;
    std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) override;
    bool file_metadata_readable(const std::filesystem::path& file) override;
    std::expected<std::string, std::string> read_file(const std::filesystem::path& file) override;
    std::expected<void, std::string> write_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options) override;
    std::expected<void, std::string> write_new_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options) override;
    std::expected<void, std::string> rename_file(
        const std::filesystem::path& from, const std::filesystem::path& to, bool durable) override;
    std::expected<void, std::string> remove_file(const std::filesystem::path& file) override;
    std::expected<void, std::string> restrict_to_user(
        const std::filesystem::path& dir, std::span<const std::string_view> file_names) override;
    std::expected<std::filesystem::path, std::string> create_private_temp_dir(
        std::string_view prefix) override;
    std::expected<std::unique_ptr<NewFileWriter>, std::string> create_new_file(
        const std::filesystem::path& file) override;
    std::expected<void, std::string> remove_dir(const std::filesystem::path& dir) override;
};

// The machine on Linux. A test double derives from it and overrides the calls it scripts.
class LinuxDesktopSystem : public DesktopSystem {
public:
    std::optional<std::string> host_name() override;
    std::expected<void, std::string> random_bytes(std::span<std::byte> out) override;
    std::expected<ProgramResult, std::string> run_and_wait(
        const std::filesystem::path& program, const std::vector<std::string>& args) override;
};

// Creates the folder and its missing parents; the folders it creates are private to the user (0700).
std::expected<void, std::string> create_private_folders(const std::filesystem::path& dir);

// Opens the folder (creating it as above when it is missing) and makes it private to the user: 0700 when
// its mode gave more. Fails when the folder belongs to another user. The caller closes the descriptor.
std::expected<int, std::string> open_private_folder(const std::filesystem::path& dir);

} // namespace kestrimond
