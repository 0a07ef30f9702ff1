#include "install_update/install_update.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "update_signature.hpp"

namespace kestrimond {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t max_signature_bytes = 4096;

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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1)
        : fd_(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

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

std::expected<StagingFolder, std::string> make_staging_folder(const fs::path& root)
{
    if (auto parent = root.parent_path(); !parent.empty() && !fs::exists(parent)) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
            return std::unexpected(fmt::format("Cannot create {}: {}", parent.string(), error.message()));
    }
    if (auto ready = ensure_private_folder(root); !ready)
        return std::unexpected(ready.error());
    std::string pattern = (root / "update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            fmt::format("Cannot create a staging folder in {}: {}", root.string(), errno_text(errno)));
    return StagingFolder(fs::path(pattern));
}

// Copies the caller's file into the staging folder. The source is opened without waiting (a FIFO cannot
// hold the helper) and must be a regular file no larger than `limit`.
std::expected<void, std::string> copy_in(
    const fs::path& source, const fs::path& target, std::string_view what, std::uintmax_t limit)
{
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0)
        return std::unexpected(
            fmt::format("Cannot read the {} {}: {}", what, source.string(), errno_text(errno)));
    struct stat info { };
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(fmt::format("The {} {} is not a regular file", what, source.string()));
    if (static_cast<std::uintmax_t>(info.st_size) > limit)
        return std::unexpected(
            fmt::format("The {} {} is larger than {} bytes", what, source.string(), limit));

    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0)
        return std::unexpected(fmt::format("Cannot stage the {}: {}", what, errno_text(errno)));
    std::uintmax_t total = 0;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(
                fmt::format("Cannot read the {} {}: {}", what, source.string(), errno_text(errno)));
        if (got == 0)
            break;
        total += static_cast<std::uintmax_t>(got);
        // The file may grow after the size was looked at.
        if (total > limit)
            return std::unexpected(
                fmt::format("The {} {} is larger than {} bytes", what, source.string(), limit));
        for (ssize_t written = 0; written < got;) {
            ssize_t put = ::write(out.get(), buffer + written, static_cast<std::size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return std::unexpected(fmt::format("Cannot stage the {}: {}", what, errno_text(errno)));
            written += put;
        }
    }
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0)
        return std::unexpected(fmt::format("Cannot stage the {}: {}", what, errno_text(errno)));
    return {};
}

std::expected<std::string, std::string> read_small_file(const fs::path& path)
{
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0)
        return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), errno_text(errno)));
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), errno_text(errno)));
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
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

// The installed version of the agent's package; empty when it is not installed.
std::expected<std::string, std::string> installed_version(const InstallSetup& setup)
{
    std::vector<std::string> argv {"/usr/bin/dpkg-query"};
    for (auto& option : dpkg_database_options(setup))
        argv.push_back(option);
    argv.insert(
        argv.end(), {"-W", "-f=${db:Status-Status} ${Version}", std::string(installable_package_name)});
    auto result = run_program(argv, tool_environment());
    if (!result)
        return std::unexpected(result.error());
    // dpkg-query answers 1 for a package that it has never seen.
    if (result->exit_code != 0)
        return std::string();
    if (!result->out.starts_with("installed "))
        return std::string();
    return result->out.substr(std::string_view("installed ").size());
}

std::expected<bool, std::string> version_is_newer(const std::string& candidate, const std::string& installed)
{
    auto result = run_program(
        {"/usr/bin/dpkg", "--compare-versions", candidate, "gt", installed}, tool_environment());
    if (!result)
        return std::unexpected(result.error());
    if (result->exit_code != 0 && result->exit_code != 1)
        return std::unexpected(
            fmt::format("The version {} cannot be compared: {}", candidate, last_line(result->err)));
    return result->exit_code == 0;
}

std::vector<std::string> install_command(const InstallSetup& setup, const fs::path& package)
{
    // apt-get resolves the new release's dependencies; it waits a while for a package run already going
    // (an automatic upgrade) instead of failing at once.
    if (!setup.dpkg_root)
        return {"/usr/bin/apt-get", "install", "--yes", "--quiet", "-o", "DPkg::Lock::Timeout=300",
            package.string()};
    const fs::path& root = *setup.dpkg_root;
    std::vector<std::string> argv {"/usr/bin/dpkg", "--root=" + root.string(),
        "--admindir=" + (root / "var/lib/dpkg").string(), "--log=" + (root / "var/log/dpkg.log").string()};
    if (::geteuid() != 0)
        argv.push_back("--force-not-root");
    argv.push_back("--install");
    argv.push_back(package.string());
    return argv;
}

} // namespace

std::expected<ProgramResult, std::string> run_program(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    if (argv.empty())
        return std::unexpected(std::string("No program to run"));
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("Cannot run {}: {}", argv[0], errno_text(errno)));
    FileDescriptor out_read(out_pipe[0]);
    FileDescriptor out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("Cannot run {}: {}", argv[0], errno_text(errno)));
    FileDescriptor err_read(err_pipe[0]);
    FileDescriptor err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::unexpected(fmt::format("Cannot run {}: {}", argv[0], errno_text(spawned)));
    out_write = FileDescriptor();
    err_write = FileDescriptor();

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
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("Cannot wait for {}: {}", argv[0], errno_text(errno)));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::expected<std::string, std::string> install_update(
    const InstallSetup& setup, const fs::path& package, const fs::path& signature)
{
    // Everything below reads the staged copies only: the caller can no longer change what is checked and
    // installed.
    auto staging = make_staging_folder(setup.staging_root);
    if (!staging)
        return std::unexpected(staging.error());
    const fs::path staged_package = staging->path() / "package.deb";
    const fs::path staged_signature = staging->path() / "package.deb.minisig";
    if (auto copied = copy_in(package, staged_package, "package", max_update_package_bytes); !copied)
        return std::unexpected(copied.error());
    if (auto copied = copy_in(signature, staged_signature, "signature", max_signature_bytes); !copied)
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
    auto installed = installed_version(setup);
    if (!installed)
        return std::unexpected(installed.error());
    if (!installed->empty()) {
        auto newer = version_is_newer(fields->version, *installed);
        if (!newer)
            return std::unexpected(newer.error());
        if (!*newer)
            return std::unexpected(fmt::format(
                "Version {} is not newer than the installed version {}", fields->version, *installed));
    }

    auto argv = install_command(setup, staged_package);
    auto result = run_program(argv, tool_environment());
    if (!result)
        return std::unexpected(result.error());
    if (result->exit_code != 0)
        return std::unexpected(fmt::format("Installing the package failed: {}", last_line(result->err)));
    return fields->version;
}

} // namespace kestrimond
