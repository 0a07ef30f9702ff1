// The update helper against packages made on the spot (dpkg-deb --build of a small tree), signed with
// minisign, and installed into a dpkg root of the test's own: nothing touches the machine's packages.
#include "install_update/install_update.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/files.hpp"
#include "support/wait.hpp"

namespace kestrimond {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::WAIT_LIMIT;
using testing::write_file;

const std::vector<std::string> tool_env {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};

// The release installed first where a case needs an installed agent. Like every version of these packages it
// lives only in the test's dpkg root and has nothing to do with the version this tree builds; the others
// are chosen around it (1.2.15 older, 1.2.17 and 1.2.18 newer).
const std::string base_release = "1.2.16";

ProgramResult run(const std::vector<std::string>& argv)
{
    auto result = run_program(argv, tool_env);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : ProgramResult {};
}

std::string base64(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
        bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A minisign key pair without a password.
struct SigningKey {
    fs::path public_file;
    fs::path secret_file;
    // The key as the build setting holds it: the base64 of the public-key file.
    std::string setting() const { return base64(read_file(public_file)); }
};

std::string machine_architecture()
{
    std::string out = run({"/usr/bin/dpkg", "--print-architecture"}).out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The process group, session and controlling terminal (0: none) of a running process.
struct ProcessIds {
    pid_t group = 0;
    pid_t session = 0;
    int terminal = 0;
};

std::optional<ProcessIds> process_ids(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    char state = 0;
    pid_t parent = 0;
    ProcessIds ids;
    fields >> state >> parent >> ids.group >> ids.session >> ids.terminal;
    if (!fields)
        return std::nullopt;
    return ids;
}

// A dpkg that the test holds: once it runs it writes its process id to a file, then waits for a line on a
// FIFO before it hands over to the real dpkg. The test keeps the FIFO open, so the line can be sent before
// the fake reads it and the fake never waits for a writer.
class HeldDpkg {
public:
    explicit HeldDpkg(const fs::path& dir)
        : program_(dir / "held-dpkg")
        , pid_file_(dir / "held-dpkg.pid")
        , fifo_(dir / "held-dpkg.fifo")
    {
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        write_file(program_,
            "#!/bin/sh\nexec 3<>'" + fifo_.string() + "'\necho $$ > '" + pid_file_.string() + ".new'\nmv '"
                + pid_file_.string() + ".new' '" + pid_file_.string()
                + "'\nread line <&3\nexec 3<&-\nexec /usr/bin/dpkg \"$@\"\n");
        fs::permissions(program_, fs::perms::owner_all);
    }
    ~HeldDpkg()
    {
        let_go();
        ::close(fd_);
    }
    HeldDpkg(const HeldDpkg&) = delete;
    HeldDpkg& operator=(const HeldDpkg&) = delete;

    const fs::path& program() const { return program_; }

    // Waits until the fake runs, or `gave_up` holds; its process id.
    std::optional<pid_t> wait_started(const std::function<bool()>& gave_up = [] { return false; }) const
    {
        if (!eventually([&] { return fs::exists(pid_file_) || gave_up(); }) || !fs::exists(pid_file_))
            return std::nullopt;
        return static_cast<pid_t>(std::stol(read_file(pid_file_)));
    }

    void let_go()
    {
        if (!let_go_ && fd_ >= 0) {
            EXPECT_EQ(::write(fd_, "go\n", 3), 3);
        }
        let_go_ = true;
    }

private:
    fs::path program_;
    fs::path pid_file_;
    fs::path fifo_;
    int fd_ = -1;
    bool let_go_ = false;
};

class InstallUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "install-update-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        root_ = dir_ / "root";
        for (auto folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"})
            fs::create_directories(root_ / folder);
        write_file(root_ / "var/lib/dpkg/status", "");
        release_ = make_key("release");
        other_ = make_key("other");
        arch_ = machine_architecture();
        auto me = caller_named_by(std::nullopt);
        ASSERT_TRUE(me.has_value()) << me.error();
        me_ = *me;
    }

    // A fresh dpkg root whose database holds `status` (dpkg's status file).
    void reset_root(const std::string& status)
    {
        fs::remove_all(root_);
        for (auto folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"})
            fs::create_directories(root_ / folder);
        write_file(root_ / "var/lib/dpkg/status", status);
    }

    void TearDown() override { fs::remove_all(dir_); }

    SigningKey make_key(const std::string& name)
    {
        SigningKey key {dir_ / (name + ".pub"), dir_ / (name + ".key")};
        auto made = run({"/usr/bin/minisign", "-G", "-W", "-p", key.public_file.string(), "-s",
            key.secret_file.string()});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return key;
    }

    // A package whose one file carries `marker`, so a test can tell which package was installed.
    // `padding` bytes of noise in a second file make the package about that much larger.
    fs::path make_package(const std::string& name, const std::string& version, const std::string& arch,
        const std::string& marker = "first", std::size_t padding = 0)
    {
        fs::path tree = dir_ / fmt("tree-{}", ++count_);
        fs::create_directories(tree / "DEBIAN");
        fs::create_directories(tree / "usr/share/kestrimond-agent");
        write_file(tree / "DEBIAN/control",
            "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch
                + "\nMaintainer: Test <test@example.com>\nDescription: test\n");
        write_file(tree / "usr/share/kestrimond-agent/marker", marker);
        if (padding > 0) {
            std::string noise(padding, '\0');
            randombytes_buf(noise.data(), noise.size());
            write_file(tree / "usr/share/kestrimond-agent/padding", noise);
        }
        fs::path package = dir_ / fmt("package-{}.deb", count_);
        auto built
            = run({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree.string(), package.string()});
        EXPECT_EQ(built.exit_code, 0) << built.err;
        return package;
    }

    fs::path sign(const fs::path& package, const SigningKey& key, const std::string& comment)
    {
        fs::path signature = package.string() + ".minisig";
        auto signed_ = run({"/usr/bin/minisign", "-S", "-s", key.secret_file.string(), "-m", package.string(),
            "-x", signature.string(), "-t", comment});
        EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
        return signature;
    }

    // A release of the agent, signed with the release key as scripts/release signs it.
    std::pair<fs::path, fs::path> release(
        const std::string& version, const std::string& marker = "first", std::size_t padding = 0)
    {
        fs::path package = make_package("kestrimond-agent", version, arch_, marker, padding);
        return {package, sign(package, release_, "kestrimond-agent " + version + " linux-x86_64")};
    }

    // A helper older than every release these tests make.
    InstallSetup setup() const
    {
        return {.staging_root = dir_ / "staging",
            .public_key = release_.setting(),
            .helper_version = "1.2.0",
            .dpkg_root = root_};
    }

    // The agent's version in the test's dpkg root; empty when it is not installed.
    std::string installed() const
    {
        auto result = run({"/usr/bin/dpkg-query", "--admindir=" + (root_ / "var/lib/dpkg").string(), "-W",
            "-f=${db:Status-Status} ${Version}", "kestrimond-agent"});
        if (result.exit_code != 0 || !result.out.starts_with("installed "))
            return "";
        return result.out.substr(10);
    }

    // What dpkg records of the agent in the test's dpkg root: "state version" per record; empty when
    // nothing.
    std::string recorded() const
    {
        auto result = run({"/usr/bin/dpkg-query", "--admindir=" + (root_ / "var/lib/dpkg").string(), "-W",
            "-f=${db:Status-Status} ${Version}\n", "kestrimond-agent"});
        return result.exit_code == 0 ? result.out : "";
    }

    std::string installed_marker() const { return read_file(root_ / "usr/share/kestrimond-agent/marker"); }

    // Staged folders in the staging root (the lock file beside them does not count).
    int staged_folders() const
    {
        int count = 0;
        if (fs::exists(dir_ / "staging")) {
            for (const auto& entry : fs::directory_iterator(dir_ / "staging"))
                count += entry.path().filename() != "lock";
        }
        return count;
    }

    template <typename... Args> static std::string fmt(const char* pattern, Args... args)
    {
        std::string out = pattern;
        ((out.replace(out.find("{}"), 2, std::to_string(args))), ...);
        return out;
    }

    fs::path dir_;
    fs::path root_;
    SigningKey release_;
    SigningKey other_;
    std::string arch_;
    Caller me_;
    int count_ = 0;
};

TEST_F(InstallUpdate, SignedNewerReleaseIsInstalled)
{
    auto [package, signature] = release("1.2.17");
    auto installed_version = install_update(setup(), me_, package, signature);
    ASSERT_TRUE(installed_version.has_value()) << installed_version.error();
    EXPECT_EQ(*installed_version, "1.2.17");
    EXPECT_EQ(installed(), "1.2.17");
    EXPECT_EQ(installed_marker(), "first");
    EXPECT_EQ(staged_folders(), 0);
    // Only root's own folder holds the staged files.
    struct stat info { };
    ASSERT_EQ(::lstat((dir_ / "staging").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(InstallUpdate, ReplacesAnOlderInstalledRelease)
{
    auto [old_package, old_signature] = release(base_release, "old");
    ASSERT_TRUE(install_update(setup(), me_, old_package, old_signature).has_value());
    auto [package, signature] = release("1.2.17", "new");
    auto installed_version = install_update(setup(), me_, package, signature);
    ASSERT_TRUE(installed_version.has_value()) << installed_version.error();
    EXPECT_EQ(installed(), "1.2.17");
    EXPECT_EQ(installed_marker(), "new");
}

// The manifest carries the signature as the base64 of the .minisig file; the helper takes that form too.
TEST_F(InstallUpdate, SignatureMayBeGivenAsBase64)
{
    auto [package, signature] = release("1.2.17");
    fs::path encoded = dir_ / "signature.b64";
    write_file(encoded, base64(read_file(signature)) + "\n");
    auto installed_version = install_update(setup(), me_, package, encoded);
    ASSERT_TRUE(installed_version.has_value()) << installed_version.error();
    EXPECT_EQ(installed(), "1.2.17");
}

// What the helper checks is its own copy: a package swapped after the call changes nothing.
TEST_F(InstallUpdate, PackageSwappedAfterTheCallIsNotWhatGetsInstalled)
{
    auto [package, signature] = release("1.2.17", "signed");
    fs::path swapped = make_package("kestrimond-agent", "1.2.18", arch_, "swapped");
    InstallSetup with_swap = setup();
    with_swap.after_staging = [&] {
        fs::copy_file(swapped, package, fs::copy_options::overwrite_existing);
        write_file(signature, "untrusted comment: swapped\n");
    };
    auto installed_version = install_update(with_swap, me_, package, signature);
    ASSERT_TRUE(installed_version.has_value()) << installed_version.error();
    EXPECT_EQ(installed(), "1.2.17");
    EXPECT_EQ(installed_marker(), "signed");
}

class InstallUpdateRefusal : public InstallUpdate {
public:
    using InstallUpdate::make_package;
    using InstallUpdate::release;
    using InstallUpdate::sign;
    fs::path dir() const { return dir_; }
    const SigningKey& other_key() const { return other_; }
    const SigningKey& release_key() const { return release_; }
    const std::string& arch() const { return arch_; }
};

struct RefusalCase {
    const char* name;
    // Makes the package and its signature file in the fixture.
    std::function<std::pair<fs::path, fs::path>(InstallUpdateRefusal&)> make;
    std::string message;
};

std::string other_architecture(const std::string& arch)
{
    return arch == "arm64" ? "amd64" : "arm64";
}

TEST_F(InstallUpdateRefusal, EveryOtherPackageIsRefusedAndNothingIsInstalled)
{
    using Fixture = InstallUpdateRefusal;
    auto agent = [](Fixture& f, const std::string& version) {
        return f.make_package("kestrimond-agent", version, f.arch());
    };
    const std::vector<RefusalCase> cases {
        {"signed with another key",
            [&](Fixture& f) {
                auto package = agent(f, "1.2.17");
                return std::pair {
                    package, f.sign(package, f.other_key(), "kestrimond-agent 1.2.17 linux-x86_64")};
            },
            "The package is refused: "},
        {"package edited after signing",
            [](Fixture& f) {
                auto [package, signature] = f.release("1.2.17");
                std::ofstream(package, std::ios::binary | std::ios::app) << "x";
                return std::pair {package, signature};
            },
            "The package is refused: "},
        {"trusted comment edited",
            [](Fixture& f) {
                auto [package, signature] = f.release("1.2.17");
                std::string text = read_file(signature);
                auto at = text.find("1.2.17");
                text.replace(at, 6, "1.2.99");
                write_file(signature, text);
                return std::pair {package, signature};
            },
            "The package is refused: "},
        {"another package under the agent's signed name",
            [](Fixture& f) {
                auto package = f.make_package("other-tool", "1.2.17", f.arch());
                return std::pair {
                    package, f.sign(package, f.release_key(), "kestrimond-agent 1.2.17 linux-x86_64")};
            },
            "The package is other-tool, not kestrimond-agent"},
        {"signed as another package",
            [&](Fixture& f) {
                auto package = agent(f, "1.2.17");
                return std::pair {
                    package, f.sign(package, f.release_key(), "other-tool 1.2.17 linux-x86_64")};
            },
            "The signed release is other-tool for linux-x86_64, not kestrimond-agent for linux-x86_64"},
        {"signed for another platform",
            [&](Fixture& f) {
                auto package = agent(f, "1.2.17");
                return std::pair {
                    package, f.sign(package, f.release_key(), "kestrimond-agent 1.2.17 windows-x86_64")};
            },
            "The signed release is kestrimond-agent for windows-x86_64"},
        {"another architecture",
            [](Fixture& f) {
                auto package = f.make_package("kestrimond-agent", "1.2.17", other_architecture(f.arch()));
                return std::pair {
                    package, f.sign(package, f.release_key(), "kestrimond-agent 1.2.17 linux-x86_64")};
            },
            "The package is built for "},
        {"package version other than the signed one",
            [&](Fixture& f) {
                auto package = agent(f, "1.2.18");
                return std::pair {
                    package, f.sign(package, f.release_key(), "kestrimond-agent 1.2.17 linux-x86_64")};
            },
            "The package's version 1.2.18 is not the signed version 1.2.17"},
        {"older version", [](Fixture& f) { return f.release("1.2.15"); },
            "Version 1.2.15 is not newer than the installed version " + base_release},
        {"equal version", [](Fixture& f) { return f.release(base_release); },
            "Version " + base_release + " is not newer than the installed version " + base_release},
        {"Debian order: a tilde release is older",
            [](Fixture& f) { return f.release(base_release + "~rc1"); },
            "Version " + base_release + "~rc1 is not newer than the installed version " + base_release},
        {"signed bytes that are no package",
            [](Fixture& f) {
                fs::path package = f.dir() / "not-a-package.deb";
                write_file(package, "just some bytes");
                return std::pair {
                    package, f.sign(package, f.release_key(), "kestrimond-agent 1.2.17 linux-x86_64")};
            },
            "The package cannot be read: "},
        {"missing signature",
            [](Fixture& f) {
                auto [package, signature] = f.release("1.2.17");
                fs::remove(signature);
                return std::pair {package, signature};
            },
            "Cannot read the signature as the calling user"},
        {"package is a FIFO",
            [](Fixture& f) {
                auto [package, signature] = f.release("1.2.17");
                fs::remove(package);
                EXPECT_EQ(::mkfifo(package.c_str(), 0600), 0);
                return std::pair {package, signature};
            },
            "Cannot read the package as the calling user"},
    };

    auto [base, base_signature] = release(base_release, "installed");
    ASSERT_TRUE(install_update(setup(), me_, base, base_signature).has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [package, signature] = c.make(*this);
        auto result = install_update(setup(), me_, package, signature);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
        EXPECT_EQ(installed(), base_release);
        EXPECT_EQ(installed_marker(), "installed");
        EXPECT_EQ(staged_folders(), 0);
    }
}

// A staging folder that others can write could let them change a file between the check and the install.
TEST_F(InstallUpdate, StagingRootThatOthersCanWriteIsRefused)
{
    fs::create_directory(dir_ / "staging");
    ::chmod((dir_ / "staging").c_str(), 0777);
    auto [package, signature] = release("1.2.17");
    auto result = install_update(setup(), me_, package, signature);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("is not a folder private to the update helper"), std::string::npos)
        << result.error();
    EXPECT_EQ(installed(), "");
}

// dpkg's status file entry of the agent in `status` ("want flag state"), with more fields in `extra`.
std::string status_entry(
    const std::string& status, const std::string& version, const std::string& arch, const std::string& extra)
{
    return "Package: kestrimond-agent\nStatus: " + status
        + "\nMaintainer: Test <test@example.com>\nArchitecture: " + arch + "\nVersion: " + version + "\n"
        + extra + "Description: test\n\n";
}

// A package whose triggers the agent's package awaits.
const std::string trigger_owner_entry
    = "Package: kestrimond-trigger-owner\nStatus: install ok triggers-pending\n"
      "Maintainer: Test <test@example.com>\nArchitecture: all\nVersion: 1\n"
      "Triggers-Pending: /usr/share/kestrimond-agent\nDescription: test\n\n";

// An install cut short leaves dpkg's record in a state other than "installed"; no such state opens the way
// to an older release, and the release that dpkg records may repair it.
TEST_F(InstallUpdate, NoReleaseOlderThanWhatDpkgRecordsInAnyStateIsInstalled)
{
    struct State {
        std::string status;
        std::string extra;
        std::string extra_entries;
    };
    const std::vector<State> states {
        {"install ok installed", "", ""},
        {"install reinstreq half-installed", "", ""},
        {"install ok unpacked", "", ""},
        {"install ok half-configured", "", ""},
        {"install ok triggers-awaited", "Triggers-Awaited: kestrimond-trigger-owner\n", trigger_owner_entry},
        {"install ok triggers-pending", "Triggers-Pending: /usr/share/kestrimond-agent\n", ""},
        {"deinstall ok config-files", "", ""},
    };
    struct Case {
        std::string name;
        std::string status_file;
        std::string offered;
        std::string refusal; // empty: installed
        std::string helper_version = "1.2.0";
    };
    std::vector<Case> cases;
    for (const auto& state : states) {
        const std::string name = state.status.substr(state.status.rfind(' ') + 1);
        const std::string file
            = status_entry(state.status, base_release, arch_, state.extra) + state.extra_entries;
        const bool installed_state = name == "installed";
        cases.push_back({name + ", older", file, "1.2.15",
            installed_state ? "Version 1.2.15 is not newer than the installed version " + base_release
                            : "Version 1.2.15 is older than version " + base_release
                    + ", which dpkg records as " + name});
        cases.push_back({name + ", the same", file, base_release,
            installed_state
                ? "Version " + base_release + " is not newer than the installed version " + base_release
                : ""});
        cases.push_back({name + ", newer", file, "1.2.17", ""});
    }
    // dpkg keeps no version with a package that is not installed.
    cases.push_back({"not-installed, older", status_entry("purge ok not-installed", base_release, arch_, ""),
        "1.2.15", ""});
    cases.push_back({"nothing recorded, older than the helper", "", "1.2.16",
        "Version 1.2.16 is older than the update helper's version 1.2.17", "1.2.17"});
    cases.push_back({"nothing recorded, the helper's version", "", "1.2.17", "", "1.2.17"});
    cases.push_back({"a database that dpkg cannot read", "Package: kestrimond-agent\nStatus: broken\n\n",
        "1.2.17", "The package database cannot be read: "});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_root(c.status_file);
        const std::string before = recorded();
        auto [package, signature] = release(c.offered);
        InstallSetup with_version = setup();
        with_version.helper_version = c.helper_version;

        auto result = install_update(with_version, me_, package, signature);

        if (c.refusal.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_NE(recorded().find(" " + c.offered + "\n"), std::string::npos) << recorded();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().starts_with(c.refusal)) << result.error();
            EXPECT_EQ(recorded(), before);
        }
        EXPECT_EQ(staged_folders(), 0);
    }
}

// One run at a time: a second run waits while the first is at work (here: while its dpkg is held), goes on
// once the first is done, and is refused when its wait runs out.
TEST_F(InstallUpdate, SecondRunWaitsForTheFirstAndIsRefusedWhenItsWaitRunsOut)
{
    auto [first, first_signature] = release("1.2.17", "first");
    auto [second, second_signature] = release("1.2.18", "second");
    std::optional<std::expected<std::string, std::string>> first_result;
    std::optional<std::expected<std::string, std::string>> second_result;
    std::jthread first_run;
    std::jthread second_run;
    // Declared after the threads: it lets dpkg go on before they are joined, also when a check fails.
    HeldDpkg dpkg(dir_);
    InstallSetup held = setup();
    held.install_program = dpkg.program();
    first_run = std::jthread([&] { first_result = install_update(held, me_, first, first_signature); });
    ASSERT_TRUE(dpkg.wait_started());

    InstallSetup impatient = setup();
    impatient.lock_wait = std::chrono::milliseconds(0);
    auto refused = install_update(impatient, me_, second, second_signature);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(
        refused.error(), "Another update is still being installed after a wait of 0 s; nothing was done");
    EXPECT_EQ(staged_folders(), 1); // the first run's

    std::atomic<bool> waiting = false;
    InstallSetup patient = setup();
    patient.waiting_for_lock = [&] { waiting = true; };
    second_run
        = std::jthread([&] { second_result = install_update(patient, me_, second, second_signature); });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    EXPECT_EQ(recorded(), "");

    dpkg.let_go();
    first_run.join();
    second_run.join();
    ASSERT_TRUE(first_result && first_result->has_value()) << (first_result ? first_result->error() : "");
    ASSERT_TRUE(second_result && second_result->has_value()) << (second_result ? second_result->error() : "");
    EXPECT_EQ(installed(), "1.2.18");
    EXPECT_EQ(installed_marker(), "second");
    EXPECT_EQ(staged_folders(), 0);
}

// The helper as pkexec runs it from a terminal: a process group of its own in the foreground of a session
// that a shell leads, with the terminal as the session's controlling terminal, under a file-size limit
// that its caller set. What the terminal sends to that group while the package is copied and while dpkg
// runs changes nothing.
TEST_F(InstallUpdate, TerminalSignalsDuringTheCopyAndDuringDpkgChangeNothing)
{
    // Over the caller's limit, and more than the first part that the copy takes.
    auto [package, signature] = release("1.2.17", "kept", 96 * 1024);
    HeldDpkg dpkg(dir_);
    int copy_talk[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, copy_talk), 0);
    int result_pipe[2];
    ASSERT_EQ(::pipe2(result_pipe, O_CLOEXEC), 0);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string terminal_name = ::ptsname(terminal);
    InstallSetup held = setup();
    held.install_program = dpkg.program();
    // Tells the test the helper's process id, then waits for a byte.
    held.during_copy = [&] {
        const pid_t self = ::getpid();
        ::send(copy_talk[1], &self, sizeof self, MSG_NOSIGNAL);
        char byte = 0;
        ::recv(copy_talk[1], &byte, 1, 0);
    };

    // The shell: it leads the session, puts the helper in the foreground and ends as the helper ended
    // (128 + the signal that ended it; 200 + the signal that stopped it, which it then kills).
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        const int tty = ::setsid() >= 0 ? ::open(terminal_name.c_str(), O_RDWR) : -1;
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0)
            ::_exit(100);
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::setpgid(0, 0);
            ::dup2(tty, 0);
            // The soft limit only: raising a hard limit again takes a capability that the shipped helper
            // has and a test run as root may lack.
            rlimit file_size {};
            ::getrlimit(RLIMIT_FSIZE, &file_size);
            file_size.rlim_cur = 16 * 1024;
            ::setrlimit(RLIMIT_FSIZE, &file_size);
            std::string text;
            bool done = false;
            if (auto holding = hold_against_the_terminal(); !holding) {
                text = holding.error();
            } else if (auto result = install_update(held, me_, package, signature); !result) {
                text = result.error();
            } else {
                text = *result;
                done = true;
            }
            (void)!::write(result_pipe[1], text.data(), text.size());
            ::_exit(done ? 0 : 1);
        }
        ::setpgid(helper, helper);
        ::tcsetpgrp(tty, helper);
        int status = 0;
        while (::waitpid(helper, &status, WUNTRACED) < 0 && errno == EINTR) { }
        if (WIFSTOPPED(status)) {
            ::kill(helper, SIGKILL);
            ::_exit(200 + WSTOPSIG(status));
        }
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(result_pipe[1]);
    ::close(copy_talk[1]);
    pid_t helper = 0;
    bool reaped = false;
    // A failed check leaves no process behind.
    struct Reaper {
        pid_t shell;
        const pid_t& helper;
        const bool& reaped;
        ~Reaper()
        {
            if (reaped)
                return;
            if (helper > 0)
                ::kill(-helper, SIGKILL);
            ::kill(shell, SIGKILL);
            ::waitpid(shell, nullptr, 0);
        }
    } reaper {shell, helper, reaped};
    auto shell_ended = [&] {
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == shell;
    };
    // What the helper wrote at its end; only once it has ended.
    auto helper_said = [&] {
        std::string text;
        char buffer[4096];
        if (!reaped && !eventually(shell_ended))
            return text;
        for (ssize_t got; (got = ::read(result_pipe[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    };
    const auto send_terminal_signals = [&] {
        for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP})
            EXPECT_EQ(::kill(-helper, signal), 0) << signal;
    };

    pollfd copying {copy_talk[0], POLLIN, 0};
    ASSERT_EQ(::poll(&copying, 1, static_cast<int>(WAIT_LIMIT.count())), 1);
    ASSERT_EQ(::recv(copy_talk[0], &helper, sizeof helper, MSG_WAITALL), static_cast<ssize_t>(sizeof helper))
        << "the copy did not start: " << helper_said();
    auto helper_ids = process_ids(helper);
    ASSERT_TRUE(helper_ids);
    EXPECT_EQ(helper_ids->group, helper);
    EXPECT_EQ(helper_ids->session, shell);
    EXPECT_NE(helper_ids->terminal, 0);
    send_terminal_signals();
    char go = 'g';
    ::send(copy_talk[0], &go, 1, MSG_NOSIGNAL);

    auto dpkg_pid = dpkg.wait_started(shell_ended);
    ASSERT_TRUE(dpkg_pid) << "dpkg did not start: " << helper_said();
    auto dpkg_ids = process_ids(*dpkg_pid);
    ASSERT_TRUE(dpkg_ids);
    EXPECT_EQ(dpkg_ids->session, *dpkg_pid);
    EXPECT_EQ(dpkg_ids->terminal, 0);
    send_terminal_signals();
    dpkg.let_go();

    int status = 0;
    pid_t ended = 0;
    ASSERT_TRUE(eventually([&] { return (ended = ::waitpid(shell, &status, WNOHANG)) != 0; }));
    ASSERT_EQ(ended, shell);
    reaped = true;
    const std::string text = helper_said();
    ::close(result_pipe[0]);
    ::close(copy_talk[0]);
    ::close(terminal);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the helper was ended or stopped, or failed: " << text;
    EXPECT_EQ(text, "1.2.17");
    EXPECT_EQ(installed(), "1.2.17");
    EXPECT_EQ(installed_marker(), "kept");
    EXPECT_EQ(staged_folders(), 0);
}

// Staged folders that a run could not remove (the machine went down while it ran) are removed by the next
// run, also one that installs nothing.
TEST_F(InstallUpdate, StagedFoldersLeftByAnEarlierRunAreRemoved)
{
    fs::create_directories(dir_ / "staging" / "update-Ab12Cd");
    fs::permissions(dir_ / "staging", fs::perms::owner_all);
    write_file(dir_ / "staging" / "update-Ab12Cd" / "package.deb", "left behind");
    auto package = make_package("kestrimond-agent", "1.2.17", arch_);
    auto signature = sign(package, other_, "kestrimond-agent 1.2.17 linux-x86_64");

    auto result = install_update(setup(), me_, package, signature);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(staged_folders(), 0);
}

TEST_F(InstallUpdate, StagingThatWouldLeaveTooLittleFreeSpaceIsRefused)
{
    auto [package, signature] = release("1.2.17");
    InstallSetup tight = setup();
    // More than any disk holds: the check refuses, not a full disk.
    tight.free_space_margin = std::numeric_limits<std::uintmax_t>::max() / 2;

    auto result = install_update(tight, me_, package, signature);

    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(
        "Not enough free space to stage the update in " + (dir_ / "staging").string() + ": "))
        << result.error();
    EXPECT_EQ(installed(), "");
    EXPECT_EQ(staged_folders(), 0);
}

// The user that the tests act as when the helper works for an unprivileged caller.
std::optional<passwd> unprivileged_user()
{
    if (::geteuid() != 0)
        return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return std::nullopt;
    return *nobody;
}

// The caller's files are opened with the caller's rights: whatever the caller cannot read, and anything
// that is not a regular file, is refused in the same words, before it is read or even opened (a FIFO or
// a device is never opened).
TEST_F(InstallUpdate, CallersPathsAreOpenedWithTheCallersRights)
{
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "needs root and the user nobody";
    auto nobody = caller_named_by(std::to_string(user->pw_uid));
    ASSERT_TRUE(nobody.has_value()) << nobody.error();
    ::chmod(dir_.c_str(), 0711);
    const fs::path open_folder = dir_ / "open";
    const fs::path closed_folder = dir_ / "closed";
    fs::create_directories(open_folder);
    fs::create_directories(closed_folder);
    ::chmod(open_folder.c_str(), 0755);
    ::chmod(closed_folder.c_str(), 0700);

    // A valid release everywhere: only the rights decide.
    auto [made_package, made_signature] = release("1.2.17");
    auto place = [&](const fs::path& from, const fs::path& to, mode_t mode) {
        fs::copy_file(from, to);
        ::chmod(to.c_str(), mode);
        return to;
    };
    const fs::path readable = place(made_package, open_folder / "readable.deb", 0644);
    const fs::path signature = place(made_signature, open_folder / "readable.deb.minisig", 0644);
    const fs::path root_only = place(made_package, open_folder / "root-only.deb", 0600);
    // Root after pkexec is in root's group (the test process is put there as well): a helper that kept its
    // own groups could read this one.
    const fs::path root_group_only = place(made_package, open_folder / "root-group-only.deb", 0640);
    ASSERT_EQ(::chown(root_group_only.c_str(), 0, 0), 0);
    struct RootGroup {
        std::vector<gid_t> before
            = std::vector<gid_t>(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
        RootGroup()
        {
            ::getgroups(static_cast<int>(before.size()), before.data());
            const gid_t root_group = 0;
            EXPECT_EQ(::setgroups(1, &root_group), 0);
        }
        ~RootGroup() { ::setgroups(before.size(), before.data()); }
    } root_group;
    const fs::path behind_closed = place(made_package, closed_folder / "readable.deb", 0644);
    auto other_package = make_package("kestrimond-agent", "1.2.17", arch_);
    const fs::path other_signature
        = place(sign(other_package, other_, "kestrimond-agent 1.2.17 linux-x86_64"),
            open_folder / "other.minisig", 0600);
    fs::create_symlink(root_only, open_folder / "to-root-only.deb");
    fs::create_symlink(readable, open_folder / "to-readable.deb");
    const fs::path fifo = open_folder / "fifo.deb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ::chmod(fifo.c_str(), 0666);
    const fs::path device = open_folder / "device.deb";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    ::chmod(device.c_str(), 0666);
    fs::create_directory(open_folder / "folder.deb");

    // Every open for reading of these shows here.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& path : {root_only, root_group_only, behind_closed, other_signature, fifo, device})
        ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;

    struct Case {
        std::string name;
        fs::path package;
        fs::path signature;
        std::string refusal;
    };
    const std::string package_refused = "Cannot read the package as the calling user";
    const std::vector<Case> cases {
        {"a file only root can read", root_only, signature, package_refused},
        {"a file only root's group can read", root_group_only, signature, package_refused},
        {"a symbolic link to a file only root can read", open_folder / "to-root-only.deb", signature,
            package_refused},
        {"a symbolic link to a file the caller can read", open_folder / "to-readable.deb", signature,
            package_refused},
        {"a file in a folder the caller cannot enter", behind_closed, signature, package_refused},
        {"a FIFO", fifo, signature, package_refused},
        {"a device", device, signature, package_refused},
        {"a folder", open_folder / "folder.deb", signature, package_refused},
        {"a missing file", open_folder / "missing.deb", signature, package_refused},
        // Read as root, its key id would show in the refusal.
        {"a signature only root can read, made with another key", readable, other_signature,
            "Cannot read the signature as the calling user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = install_update(setup(), *nobody, c.package, c.signature);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.refusal);
        EXPECT_EQ(installed(), "");
        EXPECT_FALSE(fs::exists(dir_ / "staging"));
    }
    inotify_event event {};
    EXPECT_LT(::read(watch, &event, sizeof event), 0) << "opened: watch " << event.wd;
    ::close(watch);

    // What the caller can read is installed, and the helper works with its own rights again.
    auto result = install_update(setup(), *nobody, readable, signature);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(installed(), "1.2.17");
    EXPECT_EQ(staged_folders(), 0);
}

// The shipped helper works for the user whose id pkexec gives it, and for no user that it cannot find.
TEST_F(InstallUpdate, ShippedHelperActsForTheUserThatPkexecNames)
{
    auto user = unprivileged_user();
    if (!user)
        GTEST_SKIP() << "needs root and the user nobody";
    ::chmod(dir_.c_str(), 0711);
    auto [package, signature] = release("1.2.17");
    ::chmod(package.c_str(), 0600);
    // Missing: a helper that read the package as root would stop here, before it stages anything on this
    // machine.
    fs::remove(signature);
    struct Case {
        std::string pkexec_uid;
        std::string message;
    };
    const std::vector<Case> cases {
        {std::to_string(user->pw_uid), "Cannot read the package as the calling user"},
        {"", "The calling user's id from pkexec is not a user id"},
        {"65534x", "The calling user's id from pkexec is not a user id"},
        {"-1", "The calling user's id from pkexec is not a user id"},
        {"4294967295", "The calling user's id from pkexec is not a user id"},
        {"3999999999", "The calling user 3999999999 is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PKEXEC_UID=" + c.pkexec_uid);
        auto result
            = run_program({KESTRIMOND_INSTALL_UPDATE_EXECUTABLE, package.string(), signature.string()},
                {"PKEXEC_UID=" + c.pkexec_uid});
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, 1);
        EXPECT_EQ(result->err, c.message + "\n");
    }
}

TEST_F(InstallUpdate, ShippedHelperWantsExactlyAPackageAndASignature)
{
    for (const std::vector<std::string>& argv :
        {std::vector<std::string> {KESTRIMOND_INSTALL_UPDATE_EXECUTABLE},
            std::vector<std::string> {KESTRIMOND_INSTALL_UPDATE_EXECUTABLE, "one"},
            std::vector<std::string> {KESTRIMOND_INSTALL_UPDATE_EXECUTABLE, "one", "two", "three"}}) {
        auto result = run(argv);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find("Usage: install-update PACKAGE SIGNATURE"), std::string::npos)
            << result.err;
    }
}

} // namespace
} // namespace kestrimond
