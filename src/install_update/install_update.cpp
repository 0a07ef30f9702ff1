#include "install_update/install_update.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/linux/system.hpp"
#include "update_signature.hpp"

namespace kestrimond {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t max_signature_bytes = 4096;
constexpr std::uintmax_t mebibyte = 1024 * 1024;
// The staged folders that a run makes are named so; the lock file beside them is not.
constexpr std::string_view staging_folder_prefix = "update-";
constexpr std::string_view lock_file_name = "lock";

// What a terminal can send to the programs in its foreground, and what a caller who closes the reading end
// of the helper's output would send. The helper ignores them; the programs it runs get them back at their
// defaults, in a session where no terminal reaches them.
constexpr std::array<int, 7> caller_signals {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE};
// Limits that a caller could lower to end the helper or its package tools half-way. They are lifted where
// the helper may (with CAP_SYS_RESOURCE) and raised to the hard limit otherwise; a file-size limit that
// remains then fails a write instead of ending the process (SIGXFSZ stays ignored, for the tools too).
constexpr std::array<int, 4> caller_limits {RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_AS, RLIMIT_DATA};

// The only environment the package tools see: the helper runs as root and trusts none of its own.
const std::vector<std::string>& tool_environment()
{
    static const std::vector<std::string> environment {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "DEBIAN_FRONTEND=noninteractive",
        "LC_ALL=C.UTF-8",
    };
    return environment;
}

std::string errno_text(int error)
{
    return std::strerror(error);
}

// The staged copies live in a folder of their own, removed when the helper is done with them.
class StagingFolder {
public:
    StagingFolder() = default;
    explicit StagingFolder(fs::path path)
        : path_(std::move(path))
    {
    }
    StagingFolder(StagingFolder&& other) noexcept
        : path_(std::exchange(other.path_, {}))
    {
    }
    StagingFolder& operator=(StagingFolder&&) = delete;
    ~StagingFolder()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The staging root must be a real folder of the helper's own user that nobody else can write, so that
// nobody can change a staged file between the check and the install.
std::expected<void, std::string> ensure_private_folder(const fs::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("Cannot create {}: {}", folder.string(), errno_text(errno)));
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Cannot read {}: {}", folder.string(), errno_text(errno)));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
        return std::unexpected(
            fmt::format("{} is not a folder private to the update helper", folder.string()));
    return {};
}

std::expected<void, std::string> prepare_staging_root(const fs::path& root)
{
    if (auto parent = root.parent_path(); !parent.empty() && !fs::exists(parent)) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
            return std::unexpected(fmt::format("Cannot create {}: {}", parent.string(), error.message()));
    }
    return ensure_private_folder(root);
}

std::expected<StagingFolder, std::string> make_staging_folder(const fs::path& root)
{
    std::string pattern = (root / (std::string(staging_folder_prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            fmt::format("Cannot create a staging folder in {}: {}", root.string(), errno_text(errno)));
    return StagingFolder(fs::path(pattern));
}

// Runs are one at a time: each holds the lock file in the staging root from before it stages until its
// staged folder is gone. A run that finds it held waits at most `setup.lock_wait`, then refuses.
std::expected<UniqueFd, std::string> take_update_lock(const InstallSetup& setup)
{
    const fs::path path = setup.staging_root / lock_file_name;
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return std::unexpected(fmt::format("Cannot open {}: {}", path.string(), errno_text(errno)));
    const auto deadline = std::chrono::steady_clock::now() + setup.lock_wait;
    bool told = false;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return lock;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return std::unexpected(fmt::format("Cannot lock {}: {}", path.string(), errno_text(errno)));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::unexpected(
                fmt::format("Another update is still being installed after a wait of {} s; nothing was done",
                    std::chrono::duration_cast<std::chrono::seconds>(setup.lock_wait).count()));
        if (!told && setup.waiting_for_lock) {
            told = true;
            setup.waiting_for_lock();
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
    }
}

// Staged folders that a run left behind when it could not finish (the machine went down, the helper was
// killed). Only a run that holds the lock calls this, so no live run owns any of them.
void remove_stale_staging_folders(const fs::path& root)
{
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(staging_folder_prefix))
            continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

std::uintmax_t saturating_add(std::uintmax_t a, std::uintmax_t b)
{
    return a > UINTMAX_MAX - b ? UINTMAX_MAX : a + b;
}

// Staging must leave `margin` free besides the staged files. Root's writes may use the blocks that the file
// system reserves for root; the count leaves them out, so that staging never eats into them.
std::expected<void, std::string> check_free_space(
    const fs::path& root, std::uintmax_t staged_bytes, std::uintmax_t margin)
{
    struct statvfs info { };
    if (::statvfs(root.c_str(), &info) != 0)
        return std::unexpected(
            fmt::format("Cannot read the free space in {}: {}", root.string(), errno_text(errno)));
    const std::uintmax_t block = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    const std::uintmax_t available = info.f_bavail > UINTMAX_MAX / block
        ? UINTMAX_MAX
        : static_cast<std::uintmax_t>(info.f_bavail) * block;
    const std::uintmax_t needed = saturating_add(staged_bytes, margin);
    if (available < needed)
        return std::unexpected(
            fmt::format("Not enough free space to stage the update in {}: {} MiB free, {} MiB needed",
                root.string(), available / mebibyte, saturating_add(needed, mebibyte - 1) / mebibyte));
    return {};
}

// While it lives, files are opened with the caller's rights only: the file-system user and group and the
// groups are the caller's, which also takes away root's power to pass over file permissions. The groups
// belong to the whole process: only a single-threaded helper may take them.
class CallerRights {
public:
    static std::expected<std::unique_ptr<CallerRights>, std::string> take(const Caller& caller)
    {
        std::unique_ptr<CallerRights> rights(new CallerRights);
        int count = ::getgroups(0, nullptr);
        if (count < 0)
            return std::unexpected(
                fmt::format("Cannot take the calling user's rights: {}", errno_text(errno)));
        rights->own_groups_.resize(static_cast<std::size_t>(count));
        if (::getgroups(count, rights->own_groups_.data()) != count)
            return std::unexpected(
                fmt::format("Cannot take the calling user's rights: {}", errno_text(errno)));
        rights->taken_ = true;
        if (::setgroups(caller.groups.size(), caller.groups.data()) != 0)
            return std::unexpected(
                fmt::format("Cannot take the calling user's rights: {}", errno_text(errno)));
        // Both calls answer the id that was in force; an id that is no id (-1) changes nothing, so the second
        // call tells whether the first took effect.
        ::setfsgid(caller.gid);
        ::setfsuid(caller.uid);
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != caller.gid
            || static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != caller.uid)
            return std::unexpected(std::string("Cannot take the calling user's rights"));
        return rights;
    }
    CallerRights(const CallerRights&) = delete;
    CallerRights& operator=(const CallerRights&) = delete;
    ~CallerRights() { give_back(); }

    // Returns to the helper's own rights; false when that failed (the helper must then stop).
    bool give_back()
    {
        if (!taken_)
            return true;
        taken_ = false;
        ::setfsuid(::geteuid());
        ::setfsgid(::getegid());
        const bool groups_back = ::setgroups(own_groups_.size(), own_groups_.data()) == 0;
        return groups_back && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == ::geteuid()
            && static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == ::getegid();
    }

private:
    CallerRights() = default;
    std::vector<gid_t> own_groups_;
    bool taken_ = false;
};

// A caller's file, open for reading, and its size when it was opened.
struct CallerFile {
    UniqueFd fd;
    std::uintmax_t size = 0;
};

// Opens a file that the caller names with the caller's rights: a last component that is a symbolic link is
// not followed, and nothing but a regular file is ever opened for reading (a device or a FIFO is looked at
// without being opened). Every refusal reads the same, so that it tells nothing of a file the caller
// could not read.
std::expected<CallerFile, std::string> open_as_caller(
    const Caller& caller, const fs::path& path, std::string_view what)
{
    const auto refused
        = [&] { return std::unexpected(fmt::format("Cannot read the {} as the calling user", what)); };
    std::unique_ptr<CallerRights> rights;
    if (caller.uid != ::geteuid()) {
        auto taken = CallerRights::take(caller);
        if (!taken)
            return std::unexpected(taken.error());
        rights = std::move(*taken);
    }
    UniqueFd place(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (place.get() < 0)
        return refused();
    struct stat seen { };
    if (::fstat(place.get(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return refused();
    // Opened again through the descriptor: what is read is the file just looked at, never something put
    // at the path since, and the permission to read it is checked with the caller's rights.
    const std::string again = fmt::format("/proc/self/fd/{}", place.get());
    UniqueFd in(::open(again.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        return refused();
    struct stat opened { };
    if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev
        || opened.st_ino != seen.st_ino)
        return refused();
    if (rights && !rights->give_back())
        return std::unexpected(std::string("Cannot return from the calling user's rights"));
    return CallerFile {std::move(in), static_cast<std::uintmax_t>(opened.st_size)};
}

// Copies an opened caller's file into the staging folder: no more than the size it had when it was opened,
// which is what the free space was checked for. `started` is called once the first part is staged.
std::expected<void, std::string> copy_in(CallerFile& in, const fs::path& source, const fs::path& target,
    std::string_view what, const std::function<void()>& started)
{
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0)
        return std::unexpected(fmt::format("Cannot stage the {}: {}", what, errno_text(errno)));
    std::uintmax_t total = 0;
    bool told = false;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(in.fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(
                fmt::format("Cannot read the {} {}: {}", what, source.string(), errno_text(errno)));
        if (got == 0)
            break;
        total += static_cast<std::uintmax_t>(got);
        if (total > in.size)
            return std::unexpected(
                fmt::format("The {} {} grew while it was being copied", what, source.string()));
        if (auto put = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(got))); !put)
            return std::unexpected(fmt::format("Cannot stage the {}: {}", what, errno_text(put.error())));
        if (!told && started) {
            told = true;
            started();
        }
    }
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
        return std::unexpected(fmt::format("Cannot stage the {}: {}", what, errno_text(errno)));
    return {};
}

std::expected<std::string, std::string> read_small_file(const fs::path& path)
{
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0)
        return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), errno_text(errno)));
    auto text = read_all(in.get());
    if (!text)
        return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), errno_text(text.error())));
    return std::move(*text);
}

// The verifier takes the base64 of the .minisig file (as the manifest carries it); the caller may pass the
// file itself or that base64.
std::string signature_as_base64(std::string text)
{
    if (text.starts_with("untrusted comment:")) {
        std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string last_line(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    auto newline = text.rfind('\n');
    return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

std::expected<std::string, std::string> tool_output(const std::vector<std::string>& argv)
{
    auto result = run_program(argv, tool_environment());
    if (!result)
        return std::unexpected(result.error());
    if (result->exit_code != 0)
        return std::unexpected(fmt::format("{} failed: {}", argv[0], last_line(result->err)));
    return result->out;
}

struct ControlFields {
    std::string package;
    std::string version;
    std::string architecture;
};

// `dpkg-deb -f` prints the asked fields as "Name: value" lines.
std::expected<ControlFields, std::string> read_control_fields(const fs::path& package)
{
    auto output
        = tool_output({"/usr/bin/dpkg-deb", "-f", package.string(), "Package", "Version", "Architecture"});
    if (!output)
        return std::unexpected(fmt::format("The package cannot be read: {}", output.error()));
    ControlFields fields;
    std::string_view rest = *output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        std::string value(line.substr(colon + 2));
        if (name == "Package")
            fields.package = value;
        else if (name == "Version")
            fields.version = value;
        else if (name == "Architecture")
            fields.architecture = value;
    }
    return fields;
}

std::vector<std::string> dpkg_database_options(const InstallSetup& setup)
{
    if (!setup.dpkg_root)
        return {};
    return {"--admindir=" + (*setup.dpkg_root / "var/lib/dpkg").string()};
}

// One record of the agent's package in dpkg's database: its state ("installed", "half-installed",
// "unpacked", "config-files", ...) and the version that dpkg records with it (may be empty).
struct RecordedPackage {
    std::string state;
    std::string version;
};

// What dpkg records of the agent's package: nothing when it has never seen it; one record per
// architecture otherwise.
std::expected<std::vector<RecordedPackage>, std::string> recorded_packages(const InstallSetup& setup)
{
    std::vector<std::string> argv {"/usr/bin/dpkg-query"};
    for (auto& option : dpkg_database_options(setup))
        argv.push_back(option);
    argv.insert(
        argv.end(), {"-W", "-f=${db:Status-Status} ${Version}\n", std::string(installable_package_name)});
    auto result = run_program(argv, tool_environment());
    if (!result)
        return std::unexpected(result.error());
    // dpkg-query answers 1 for a package that it has never seen; anything else is a database it could not
    // read, and then nothing may be installed.
    if (result->exit_code == 1)
        return std::vector<RecordedPackage> {};
    if (result->exit_code != 0)
        return std::unexpected(
            fmt::format("The package database cannot be read: {}", last_line(result->err)));
    std::vector<RecordedPackage> records;
    std::string_view rest = result->out;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.empty())
            continue;
        auto space = line.find(' ');
        records.push_back({std::string(line.substr(0, space)),
            space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1))});
    }
    return records;
}

// `candidate` against `other` in dpkg's order; `relation` is one of dpkg's: "gt", "ge".
std::expected<bool, std::string> version_holds(
    const std::string& candidate, std::string_view relation, const std::string& other)
{
    auto result = run_program(
        {"/usr/bin/dpkg", "--compare-versions", candidate, std::string(relation), other}, tool_environment());
    if (!result)
        return std::unexpected(result.error());
    if (result->exit_code != 0 && result->exit_code != 1)
        return std::unexpected(fmt::format(
            "The versions {} and {} cannot be compared: {}", candidate, other, last_line(result->err)));
    return result->exit_code == 0;
}

// A release is installed only when it is not older than the helper, newer than the installed one, and
// not older than what dpkg records in any other state: an install that was cut short (half-installed,
// unpacked, half-configured, awaiting triggers) or a removed package's configuration. The same release
// may so repair an interrupted install, and no interruption opens the way to an older one.
std::expected<void, std::string> check_version_order(const InstallSetup& setup, const std::string& offered)
{
    if (setup.helper_version.empty())
        return std::unexpected(std::string("The update helper does not know its own version"));
    auto not_older = version_holds(offered, "ge", setup.helper_version);
    if (!not_older)
        return std::unexpected(not_older.error());
    if (!*not_older)
        return std::unexpected(fmt::format(
            "Version {} is older than the update helper's version {}", offered, setup.helper_version));
    auto records = recorded_packages(setup);
    if (!records)
        return std::unexpected(records.error());
    for (const auto& record : *records) {
        if (record.version.empty())
            continue;
        const bool installed = record.state == "installed";
        auto holds = version_holds(offered, installed ? "gt" : "ge", record.version);
        if (!holds)
            return std::unexpected(holds.error());
        if (*holds)
            continue;
        if (installed)
            return std::unexpected(fmt::format(
                "Version {} is not newer than the installed version {}", offered, record.version));
        return std::unexpected(fmt::format("Version {} is older than version {}, which dpkg records as {}",
            offered, record.version, record.state));
    }
    return {};
}

std::vector<std::string> install_command(const InstallSetup& setup, const fs::path& package)
{
    // apt-get resolves the new release's dependencies; it waits a while for a package run already going
    // (an automatic upgrade) instead of failing at once, and never removes another package to make room.
    if (!setup.dpkg_root)
        return {"/usr/bin/apt-get", "install", "--yes", "--quiet", "--no-remove", "-o",
            "DPkg::Lock::Timeout=300", package.string()};
    const fs::path& root = *setup.dpkg_root;
    std::vector<std::string> argv {setup.install_program.value_or("/usr/bin/dpkg").string(),
        "--root=" + root.string(), "--admindir=" + (root / "var/lib/dpkg").string(),
        "--log=" + (root / "var/log/dpkg.log").string()};
    if (::geteuid() != 0)
        argv.push_back("--force-not-root");
    argv.push_back("--install");
    argv.push_back(package.string());
    return argv;
}

} // namespace

std::expected<Caller, std::string> caller_named_by(std::optional<std::string_view> pkexec_uid)
{
    uid_t uid = ::getuid();
    if (pkexec_uid) {
        const bool digits = !pkexec_uid->empty() && pkexec_uid->size() <= 10
            && std::all_of(
                pkexec_uid->begin(), pkexec_uid->end(), [](char c) { return c >= '0' && c <= '9'; });
        const unsigned long long value = digits ? std::stoull(std::string(*pkexec_uid)) : 0;
        if (!digits || value >= static_cast<uid_t>(-1))
            return std::unexpected(std::string("The calling user's id from pkexec is not a user id"));
        uid = static_cast<uid_t>(value);
    }
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (error != 0 || found == nullptr)
        return std::unexpected(fmt::format("The calling user {} is unknown", uid));
    Caller caller {.uid = uid, .gid = entry.pw_gid, .groups = std::vector<gid_t>(16)};
    for (;;) {
        int count = static_cast<int>(caller.groups.size());
        if (::getgrouplist(entry.pw_name, entry.pw_gid, caller.groups.data(), &count) >= 0) {
            caller.groups.resize(static_cast<std::size_t>(count));
            return caller;
        }
        if (static_cast<std::size_t>(count) <= caller.groups.size())
            return std::unexpected(fmt::format("The groups of the calling user {} cannot be read", uid));
        caller.groups.resize(static_cast<std::size_t>(count));
    }
}

std::expected<void, std::string> hold_against_the_terminal()
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int signal : caller_signals) {
        if (::sigaction(signal, &ignore, nullptr) != 0)
            return std::unexpected(fmt::format("Cannot ignore signal {}: {}", signal, errno_text(errno)));
    }
    if (::sigaction(SIGXFSZ, &ignore, nullptr) != 0)
        return std::unexpected(fmt::format("Cannot ignore signal {}: {}", SIGXFSZ, errno_text(errno)));
    const rlimit unlimited {RLIM_INFINITY, RLIM_INFINITY};
    for (int limit : caller_limits) {
        if (::setrlimit(limit, &unlimited) == 0)
            continue;
        rlimit current {};
        if (::getrlimit(limit, &current) != 0)
            return std::unexpected(
                fmt::format("Cannot read resource limit {}: {}", limit, errno_text(errno)));
        current.rlim_cur = current.rlim_max;
        if (::setrlimit(limit, &current) != 0)
            return std::unexpected(
                fmt::format("Cannot raise resource limit {}: {}", limit, errno_text(errno)));
    }
    return {};
}

std::expected<ProgramResult, std::string> run_program(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    if (argv.empty())
        return std::unexpected(std::string("No program to run"));
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("Cannot run {}: {}", argv[0], errno_text(errno)));
    UniqueFd out_read(out_pipe[0]);
    UniqueFd out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("Cannot run {}: {}", argv[0], errno_text(errno)));
    UniqueFd err_read(err_pipe[0]);
    UniqueFd err_write(err_pipe[1]);

    // A session of its own has no controlling terminal, and nothing sent to the caller's process group
    // reaches it; the signals the helper ignores are the program's own again.
    auto pid = spawn(argv,
        {.stdin_null = true,
            .dup2 = {{out_write.get(), 1}, {err_write.get(), 2}},
            .default_signals = {caller_signals.begin(), caller_signals.end()},
            .new_session = true,
            .replace_environment = true,
            .environment = environment});
    if (!pid)
        return std::unexpected(fmt::format("Cannot run {}: {}", argv[0], errno_text(pid.error())));
    out_write = UniqueFd();
    err_write = UniqueFd();

    ProgramResult result;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    const auto status = wait_for(*pid);
    if (!status)
        return std::unexpected(fmt::format("Cannot wait for {}: {}", argv[0], errno_text(status.error())));
    result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return result;
}

std::expected<std::string, std::string> install_update(
    const InstallSetup& setup, const Caller& caller, const fs::path& package, const fs::path& signature)
{
    // The caller's files are opened first, with the caller's rights only: a caller who names a file that
    // they cannot read learns nothing of it, and the helper touches nothing else for them.
    auto package_file = open_as_caller(caller, package, "package");
    if (!package_file)
        return std::unexpected(package_file.error());
    if (package_file->size > max_update_package_bytes)
        return std::unexpected(fmt::format(
            "The package {} is larger than {} bytes", package.string(), max_update_package_bytes));
    auto signature_file = open_as_caller(caller, signature, "signature");
    if (!signature_file)
        return std::unexpected(signature_file.error());
    if (signature_file->size > max_signature_bytes)
        return std::unexpected(
            fmt::format("The signature {} is larger than {} bytes", signature.string(), max_signature_bytes));

    if (auto ready = prepare_staging_root(setup.staging_root); !ready)
        return std::unexpected(ready.error());
    // Held until the end, after the staged folder below is gone (declared before it, so destroyed after).
    auto lock = take_update_lock(setup);
    if (!lock)
        return std::unexpected(lock.error());
    remove_stale_staging_folders(setup.staging_root);
    if (auto room = check_free_space(setup.staging_root,
            saturating_add(package_file->size, signature_file->size), setup.free_space_margin);
        !room)
        return std::unexpected(room.error());

    // Everything below reads the staged copies only: the caller can no longer change what is checked and
    // installed.
    auto staging = make_staging_folder(setup.staging_root);
    if (!staging)
        return std::unexpected(staging.error());
    const fs::path staged_package = staging->path() / "package.deb";
    const fs::path staged_signature = staging->path() / "package.deb.minisig";
    if (auto copied = copy_in(*package_file, package, staged_package, "package", setup.during_copy); !copied)
        return std::unexpected(copied.error());
    if (auto copied = copy_in(*signature_file, signature, staged_signature, "signature", {}); !copied)
        return std::unexpected(copied.error());
    if (setup.after_staging)
        setup.after_staging();

    auto key = read_update_public_key(setup.public_key);
    if (!key)
        return std::unexpected(fmt::format("The release key is unusable: {}", key.error()));
    auto signature_text = read_small_file(staged_signature);
    if (!signature_text)
        return std::unexpected(signature_text.error());
    auto tag = verify_update_file(*key, signature_as_base64(std::move(*signature_text)), staged_package);
    if (!tag)
        return std::unexpected(fmt::format("The package is refused: {}", tag.error()));
    if (tag->package != installable_package_name || tag->platform != installable_platform)
        return std::unexpected(fmt::format("The signed release is {} for {}, not {} for {}", tag->package,
            tag->platform, installable_package_name, installable_platform));

    auto fields = read_control_fields(staged_package);
    if (!fields)
        return std::unexpected(fields.error());
    if (fields->package != installable_package_name)
        return std::unexpected(
            fmt::format("The package is {}, not {}", fields->package, installable_package_name));
    auto architecture = tool_output({"/usr/bin/dpkg", "--print-architecture"});
    if (!architecture)
        return std::unexpected(architecture.error());
    std::string machine = last_line(*architecture);
    if (fields->architecture != machine)
        return std::unexpected(
            fmt::format("The package is built for {}, this computer is {}", fields->architecture, machine));
    if (fields->version != tag->version)
        return std::unexpected(fmt::format(
            "The package's version {} is not the signed version {}", fields->version, tag->version));
    if (auto ordered = check_version_order(setup, fields->version); !ordered)
        return std::unexpected(ordered.error());

    auto argv = install_command(setup, staged_package);
    auto result = run_program(argv, tool_environment());
    if (!result)
        return std::unexpected(result.error());
    if (result->exit_code != 0)
        return std::unexpected(fmt::format("Installing the package failed: {}", last_line(result->err)));
    return fields->version;
}

} // namespace kestrimond
