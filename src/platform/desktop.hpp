#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimond {

// What the foreground-window query yields for the window that has the foreground.
struct ActiveWindow {
    std::string title;
    std::string exe_path; // full path of the process's executable (may be empty)
    std::string app_name; // the application's name
};

// A new file written piece by piece (a download). Destroying it unfinished closes it; the caller removes it.
class NewFileWriter {
public:
    virtual ~NewFileWriter() = default;
    // Appends the bytes. The error is the system's error text.
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
    // Flushes the file to disk and closes it.
    virtual std::expected<void, std::string> finish() = 0;
};

// How a program that was waited for ended.
struct ProgramResult {
    int exit_code = 0; // 128 + the signal's number when a signal ended it
    std::string output; // what it wrote to its standard output and error, at most 64 KiB
};

// The core modules reach the operating system only through these three interfaces and AppHandle; the Linux
// implementations are in platform/linux/. A test double replaces one of them and overrides only the calls
// it scripts, records or refuses.

// The user's session: what is in front, how long the user has been away, the session's time zone and browser.
class DesktopSession {
public:
    virtual ~DesktopSession() = default;

    // The window that has the foreground. The error describes why there is none (no display, no active
    // window, a process that cannot be read).
    virtual std::expected<ActiveWindow, std::string> foreground_window() = 0;
    // Seconds since the user's last keyboard or mouse input; nullopt when the system gives no value.
    virtual std::optional<std::uint64_t> idle_seconds() = 0;
    // The local time zone's offset from UTC at this moment, in minutes east (truncated toward zero).
    virtual std::optional<std::int32_t> utc_offset_minutes() = 0;
    // Opens an address in the default browser without a shell and without waiting for it.
    virtual std::expected<void, std::string> open_in_browser(const std::string& url) = 0;
};

// How a file is written.
struct WriteOptions {
    // The file's permission bits, set exactly whatever the umask takes away.
    std::uint32_t mode = 0600;
    // Flushed to disk: the file's bytes, and after a rename the folder that holds it.
    bool durable = true;
};

// How replace_file goes about its temporary file and a refused rename.
struct ReplaceOptions {
    WriteOptions write;
    // A temporary file that is there already makes the save fail: it belongs to another writer or was left
    // by a process that ended during a save. With this set it is removed first: for files that only this
    // process writes and that no start-up clean-up covers.
    bool take_over_temporary = false;
    // When the rename is refused, the bytes are written into the file in place (a failure of that is
    // ignored) before the temporary file is removed.
    bool write_in_place_when_rename_fails = false;
};

// Which step of replace_file failed, with the system's error text.
struct ReplaceError {
    enum class Step { write_temporary, rename } step;
    std::string message;
};

// The files the agent keeps. Errors are the system's error texts.
class DesktopFiles {
public:
    virtual ~DesktopFiles() = default;

    // The user's roaming application-data folder (Linux: $XDG_CONFIG_HOME, else $HOME/.config).
    virtual std::optional<std::filesystem::path> roaming_data_dir() = 0;
    // Creates the folder and its missing parents; folders this creates are private to the user (0700).
    virtual std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) = 0;
    // Whether the file's metadata can be read (false above all when it does not exist).
    virtual bool file_metadata_readable(const std::filesystem::path& file) = 0;
    // Reads the whole file as bytes.
    virtual std::expected<std::string, std::string> read_file(const std::filesystem::path& file) = 0;
    // Creates or truncates the file and writes `bytes`.
    virtual std::expected<void, std::string> write_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options)
        = 0;
    // Creates the file exclusively: it fails when anything, a link included, is there already, so two
    // writers never share one file. Writes `bytes`; a file it created is removed again when the write fails.
    virtual std::expected<void, std::string> write_new_file(
        const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options)
        = 0;
    // Renames `from` over `to` in one step; when `durable`, then flushes the folder to disk.
    virtual std::expected<void, std::string> rename_file(
        const std::filesystem::path& from, const std::filesystem::path& to, bool durable)
        = 0;
    virtual std::expected<void, std::string> remove_file(const std::filesystem::path& file) = 0;
    // Makes an existing folder private to the user again: the folder 0700 and each named file in it 0600,
    // each changed only when its mode gives more than that. A missing folder or file is fine; a link is
    // never followed to change what it points at.
    virtual std::expected<void, std::string> restrict_to_user(
        const std::filesystem::path& dir, std::span<const std::string_view> file_names)
        = 0;

    // Installing an update.
    // Creates a new, empty folder private to the user (0700) in the system's temporary folder, its name
    // beginning with `prefix`.
    virtual std::expected<std::filesystem::path, std::string> create_private_temp_dir(std::string_view prefix)
        = 0;
    // Creates the file exclusively (it must not exist yet, no link is followed), readable and writable by the
    // user only (0600), for writing piece by piece.
    virtual std::expected<std::unique_ptr<NewFileWriter>, std::string> create_new_file(
        const std::filesystem::path& file)
        = 0;
    // Removes an empty folder.
    virtual std::expected<void, std::string> remove_dir(const std::filesystem::path& dir) = 0;

    // Replaces the file atomically, the one way every file the agent writes is written: a new temporary
    // file beside it (its name followed by ".tmp", created exclusively, written), renamed over it; the
    // temporary file is removed when the rename fails. Readers see the old or the new content.
    std::expected<void, ReplaceError> replace_file(
        const std::filesystem::path& file, std::string_view bytes, const ReplaceOptions& options = {});
};

// The machine: its name, its random source and the programs it runs.
class DesktopSystem {
public:
    virtual ~DesktopSystem() = default;

    // The computer's host name; nullopt when it cannot be read.
    virtual std::optional<std::string> host_name() = 0;
    // Fills `out` from the cryptographic random source of the system.
    virtual std::expected<void, std::string> random_bytes(std::span<std::byte> out) = 0;
    // Runs the program with an argument vector, without a shell, its input empty, and waits until it ends.
    // Blocks the calling thread. The error says why it could not be started.
    virtual std::expected<ProgramResult, std::string> run_and_wait(
        const std::filesystem::path& program, const std::vector<std::string>& args)
        = 0;
};

// Everything the core needs from the operating system, one part for each interface.
struct Desktop {
    std::shared_ptr<DesktopSession> session;
    std::shared_ptr<DesktopFiles> files;
    std::shared_ptr<DesktopSystem> system;
};

// The parts of the process-wide Desktop.
DesktopSession& desktop_session();
DesktopFiles& desktop_files();
DesktopSystem& desktop_system();
// Installs the Desktop (at start-up, or with a test double in one part); an empty Desktop removes it.
void install_desktop(Desktop implementation);

} // namespace kestrimond
