#include "updater.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include "support/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/log_capture.hpp"
#include "support/process_state.hpp"
#include "support/recording_app_handle.hpp"
#include "support/scoped_setting.hpp"
#include "support/tasks.hpp"
#include "support/temp_data_dir.hpp"
#include "support/test_clock.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace kestrimond {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeCloud;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::read_file;
using testing::RecordingAppHandle;
using testing::ScopedSetting;
using testing::ScopedTestClock;
using testing::ScriptedAnswer;
using ::testing::StartsWith;
using testing::TempDataDir;
using testing::write_file;

// This build's version, and a release newer than it whatever it is: the next major one.
const std::string this_version(current_version);
const std::string newer_version
    = fmt::format("{}.0.0", parse_semantic_version(this_version).value().major + 1);

// Versions that are not newer than this build: itself, with build metadata, as a pre-release, and the
// releases one patch, one minor and one major before it (where there are such).
std::vector<std::string> not_newer_versions()
{
    const SemanticVersion version = parse_semantic_version(this_version).value();
    std::vector<std::string> versions {this_version, this_version + "+build.9"};
    if (version.pre_release.empty())
        versions.push_back(this_version + "-rc.1");
    if (version.patch > 0)
        versions.push_back(fmt::format("{}.{}.{}", version.major, version.minor, version.patch - 1));
    if (version.minor > 0)
        versions.push_back(fmt::format("{}.{}.99", version.major, version.minor - 1));
    if (version.major > 0)
        versions.push_back(fmt::format("{}.99.0", version.major - 1));
    return versions;
}

// The release a signature's trusted comment names.
std::string release_tag(const std::string& package, const std::string& version, const std::string& platform)
{
    return fmt::format("{} {} {}", package, version, platform);
}

const std::string manifest_path(update_manifest_path);
const std::string package_path = "/kestrimond-downloads/kestrimond-agent-" + newer_version;

std::string base64(const std::string& bytes)
{
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
        bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

std::string unbase64(const std::string& text)
{
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                  text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    out.resize(length);
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// Runs Debian's minisign with an argument vector, its input and output on /dev/null; the exit status.
int run_minisign(std::vector<std::string> args)
{
    args.insert(args.begin(), "minisign");
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class SignatureFormat { Prehashed, Legacy };

// A minisign key pair without a password, made in the test's folder.
class SigningKey {
public:
    SigningKey(std::filesystem::path dir, const std::string& name)
        : dir_(std::move(dir))
        , public_file_(dir_ / (name + ".pub"))
        , secret_file_(dir_ / (name + ".key"))
    {
        EXPECT_EQ(run_minisign({"-G", "-W", "-p", public_file_.string(), "-s", secret_file_.string()}), 0)
            << "minisign could not make a key pair";
    }

    // The key setting: the base64 of the public-key file.
    std::string setting() const { return base64(read_file(public_file_)); }

    // The manifest's signature of `content`: the base64 of the signature file minisign writes.
    // The release named in the trusted comment is `tag` (the release form: package, version, platform).
    std::string sign(const std::string& content, SignatureFormat format,
        const std::string& tag = release_tag("kestrimond-agent", newer_version, "linux-x86_64")) const
    {
        const auto file = dir_ / fmt::format("signed-{}", ++signed_);
        const auto signature = file.string() + ".minisig";
        write_file(file, content);
        std::vector<std::string> args {
            "-S", "-s", secret_file_.string(), "-m", file.string(), "-x", signature, "-t", tag};
        if (format == SignatureFormat::Legacy)
            args.push_back("-l");
        EXPECT_EQ(run_minisign(args), 0) << "minisign could not sign";
        return base64(read_file(signature));
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path public_file_;
    std::filesystem::path secret_file_;
    mutable int signed_ = 0;
};

// Replaces line `index` (0-based) of the signature file inside a manifest signature.
std::string edit_signature_line(
    const std::string& signature, std::size_t index, const std::function<std::string(std::string)>& edit)
{
    auto lines = lines_of(unbase64(signature));
    lines.at(index) = edit(lines.at(index));
    return base64(join_lines(lines));
}

std::string manifest_json(const std::string& version, const nlohmann::json& platforms)
{
    return nlohmann::json {{"version", version}, {"notes", "Fixes"}, {"pub_date", "2026-01-01T00:00:00Z"},
        {"platforms", platforms}}
        .dump();
}

// A package that leaves a marker file if anything ever runs it: the agent only hands it to the helper.
std::string marker_package(const std::filesystem::path& marker)
{
    return fmt::format("#!/bin/sh\ntouch '{}'\n", marker.string());
}

void write_program(const std::filesystem::path& file, const std::string& script)
{
    write_file(file, script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        entries.push_back(entry.path());
    return entries;
}

// A temporary folder with a release key and another key, a fake cloud as the storage, the system's
// temporary folder pointed into the test's folder, and the update task on a test clock.
class UpdaterTest : public ::testing::Test {
public:
    UpdaterTest()
    {
        std::filesystem::create_directories(tmp);
        tmpdir.emplace("TMPDIR", tmp.string());
        // The elevation program records its arguments and runs the rest of them as given; the helper keeps
        // copies of what it received (the agent removes its files afterwards) and the modes they had, then
        // refuses with the text of "helper-refuses" when that file exists.
        write_program(pkexec,
            fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\nexec \"$@\"\n",
                (dir.root() / "pkexec-args").string()));
        write_program(helper,
            fmt::format("#!/bin/sh\n"
                        "mkdir -p '{0}' && cp \"$1\" '{0}/package' && cp \"$2\" '{0}/signature' || exit 3\n"
                        "stat -c '%a' \"$(dirname \"$1\")\" \"$1\" \"$2\" > '{0}/modes'\n"
                        "if [ -f '{1}' ]; then cat '{1}' >&2; exit 1; fi\n"
                        "echo installed\n",
                received.string(), helper_refuses.string()));
    }
    void serve_manifest(const std::string& version, const std::string& package_signature)
    {
        cloud.answer(manifest_path,
            {.body = manifest_json(version,
                 {{"linux-x86_64",
                      {{"url", cloud.base_url() + package_path}, {"signature", package_signature}}},
                     {"windows-x86_64",
                         {{"url", cloud.base_url() + "/other.exe"}, {"signature", "c2ln"}}}})});
    }
    void serve_package(const std::string& content)
    {
        cloud.answer(package_path, {.body = content, .content_type = "application/octet-stream"});
    }

    void start_task()
    {
        spawn([handle = app] { run_update_task(handle); });
    }
    // The first check has ended when the task sleeps for the next tick.
    void wait_for_first_check_to_end() { ASSERT_TRUE(test_clock->wait_for_sleepers(1)); }

    std::vector<testing::LogLine> lib_lines() const
    {
        std::vector<testing::LogLine> out;
        for (auto& line : log.lines())
            if (line.target == target::lib)
                out.push_back(line);
        return out;
    }

    TempDataDir dir;
    std::filesystem::path tmp = dir.root() / "tmp";
    std::filesystem::path marker = dir.root() / "marker";
    std::filesystem::path pkexec = dir.root() / "fake-pkexec";
    std::filesystem::path helper = dir.root() / "install-update";
    std::filesystem::path received = dir.root() / "received";
    std::filesystem::path helper_refuses = dir.root() / "helper-refuses";
    SigningKey release_key {dir.root(), "release"};
    SigningKey other_key {dir.root(), "other"};
    FakeCloud cloud;
    ScopedSetting<std::string> storage_setting {
        update_storage_base, set_update_storage_base, cloud.base_url()};
    ScopedSetting<std::string> key_setting {update_public_key, set_update_public_key, release_key.setting()};
    ScopedSetting<UpdateInstaller> installer_setting {
        update_installer, set_update_installer, UpdateInstaller {helper, pkexec}};
    std::optional<testing::ScopedEnvironmentVariable> tmpdir;
    LogCapture log;
    std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
    // Last, so it is shut down and the task has ended before anything it uses goes away.
    ScopedTestClock test_clock;
};

// --- Valid updates
// ------------------------------------------------------------------------------------------

TEST_F(UpdaterTest, VerifiedPackageIsInstalledByTheHelperAndTheAgentRestarts)
{
    // Several megabytes, so that the package arrives and is written in many pieces.
    std::string package = marker_package(marker) + "exit 0\n";
    for (std::size_t i = 0; package.size() < (std::size_t {3} << 20) + 5; ++i)
        package += static_cast<char>((i * 7919) >> 3);
    const std::string signature = release_key.sign(package, SignatureFormat::Prehashed);
    serve_package(package);
    serve_manifest(newer_version, signature);

    start_task();
    ASSERT_TRUE(eventually([&] { return app->restarts() == 1; }));
    EXPECT_FALSE(app->exit_code());

    // The helper ran through the elevation program with the package and its signature, from a new folder
    // private to the user, and got exactly the verified bytes and the signature file.
    const auto args = lines_of(read_file(dir.root() / "pkexec-args"));
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], helper.string());
    const std::filesystem::path handed(args[1]);
    EXPECT_EQ(handed.parent_path().parent_path(), tmp);
    EXPECT_EQ(std::filesystem::path(args[2]).parent_path(), handed.parent_path());
    EXPECT_EQ(read_file(received / "package"), package);
    EXPECT_EQ(read_file(received / "signature"), unbase64(signature));
    EXPECT_THAT(lines_of(read_file(received / "modes")), ElementsAre("700", "600", "600"));
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the agent never runs the package itself";
    EXPECT_TRUE(entries_of(tmp).empty()) << "the download is removed once the helper has ended";

    // Only the manifest and the package went over the wire: no disconnect signal.
    std::vector<std::string> paths;
    for (const auto& request : cloud.requests())
        paths.push_back(request.method + " " + request.path);
    EXPECT_THAT(paths, ElementsAre("GET " + manifest_path, "GET " + package_path));
    const auto lines = lib_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Update available: " + newer_version);
    EXPECT_EQ(lines[1].message, "Update installed, restarting");
    EXPECT_EQ(lines[1].level, "info");
}

TEST_F(UpdaterTest, HelperThatRefusesIsTheWarnLineWithItsMessageAndTheAgentRunsOn)
{
    write_file(
        helper_refuses, "install-update: kestrimond-agent 1.3.0 is not newer than the installed 1.3.0\n");
    const std::string package = marker_package(marker);
    serve_package(package);
    serve_manifest(newer_version, release_key.sign(package, SignatureFormat::Prehashed));

    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(log.contains("Update check failed: the update could not be installed: install-update: "
                             "kestrimond-agent 1.3.0 is not newer than the installed 1.3.0",
        "warn"));
    EXPECT_EQ(app->restarts(), 0);
    EXPECT_FALSE(app->exit_code());
    EXPECT_TRUE(std::filesystem::exists(received / "package")) << "the helper did run";
    EXPECT_TRUE(entries_of(tmp).empty());

    // Tried again at the next regular tick, not earlier.
    test_clock->advance(update_check_period);
    ASSERT_TRUE(cloud.wait_for_requests(package_path, 2));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(app->restarts(), 0);
}

TEST_F(UpdaterTest, HelperMessageIsCutTo1000CharactersAndAnEmptyOneGivesTheExitCode)
{
    // Far more than a pipe holds: the helper must not block on it.
    write_file(helper_refuses, std::string(200 * 1024, 'x') + "\n");
    const std::string package = marker_package(marker);
    serve_package(package);
    serve_manifest(newer_version, release_key.sign(package, SignatureFormat::Prehashed));

    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(log.contains(
        "Update check failed: the update could not be installed: " + std::string(1000, 'x') + "…", "warn"));

    write_file(helper_refuses, "\n  \n");
    test_clock->advance(update_check_period);
    ASSERT_TRUE(cloud.wait_for_requests(package_path, 2));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_TRUE(log.contains(
        "Update check failed: the update could not be installed: the update helper ended with exit code 1",
        "warn"));
    EXPECT_EQ(app->restarts(), 0);
}

TEST_F(UpdaterTest, PackageAnnouncedLargerThan512MiBIsRefusedBeforeItArrives)
{
    const std::string signature = release_key.sign("any package", SignatureFormat::Prehashed);
    cloud.answer(package_path,
        {.content_type = "application/octet-stream",
            .generated = testing::GeneratedBody {.size = update_package_limit + 1, .announce_length = true}});
    serve_manifest(newer_version, signature);

    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(log.contains(
        "Update check failed: the update package could not be downloaded: answer larger than 512 MiB",
        "warn"));
    EXPECT_LT(cloud.generated_bytes_sent(), update_package_limit / 8);
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "pkexec-args"));
    EXPECT_TRUE(entries_of(tmp).empty());
    EXPECT_EQ(app->restarts(), 0);
}

TEST_F(UpdaterTest, CopyNotInstalledFromThePackageSaysUpdatesComeWithItAndDownloadsNothing)
{
    set_update_installer({dir.root() / "no-such-helper", pkexec});
    const std::string package = marker_package(marker);
    serve_package(package);
    serve_manifest(newer_version, release_key.sign(package, SignatureFormat::Prehashed));

    start_task();
    wait_for_first_check_to_end();
    const auto lines = lib_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Update available: " + newer_version);
    EXPECT_EQ(lines[1].level, "warn");
    EXPECT_EQ(lines[1].message,
        "Update check failed: updates come with the installed package, and this copy was not installed from "
        "it");
    EXPECT_EQ(cloud.request_count(package_path), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "pkexec-args"));
    EXPECT_EQ(app->restarts(), 0);
}

TEST_F(UpdaterTest, PackageBehindARedirectIsFetchedFromWhereItMoved)
{
    const std::string package = marker_package(marker);
    serve_package(package);
    cloud.answer("/moved", {.status = 302, .headers = {{"Location", cloud.base_url() + package_path}}});
    cloud.answer(manifest_path,
        {.body = manifest_json(newer_version,
             {{"linux-x86_64",
                 {{"url", cloud.base_url() + "/moved"},
                     {"signature", release_key.sign(package, SignatureFormat::Prehashed)}}}})});
    start_task();
    ASSERT_TRUE(eventually([&] { return app->restarts() == 1; }));
    EXPECT_EQ(read_file(received / "package"), package);
}

TEST_F(UpdaterTest, PackageAddressThatIsNoWebAddressIsNeverRead)
{
    const std::string package = marker_package(marker);
    const auto local = tmp / "local-package";
    write_file(local, package);
    cloud.answer(manifest_path,
        {.body = manifest_json(newer_version,
             {{"linux-x86_64",
                 {{"url", "file://" + local.string()},
                     {"signature", release_key.sign(package, SignatureFormat::Prehashed)}}}})});
    start_task();
    wait_for_first_check_to_end();
    EXPECT_FALSE(app->exit_code());
    EXPECT_FALSE(std::filesystem::exists(marker));
    bool warned = false;
    for (const auto& line : lib_lines())
        warned = warned || (line.level == "warn" && line.message.starts_with("Update check failed: "));
    EXPECT_TRUE(warned);
}

TEST_F(UpdaterTest, ElevationProgramThatCannotBeStartedLeavesNothingAndTheAgentKeepsRunning)
{
    write_program(pkexec, "no program, no interpreter line\n");
    const std::string package = marker_package(marker);
    serve_package(package);
    serve_manifest(newer_version, release_key.sign(package, SignatureFormat::Prehashed));

    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(log.contains(
        "Update check failed: the update helper could not be started: Exec format error", "warn"));
    EXPECT_FALSE(app->exit_code());
    EXPECT_EQ(app->restarts(), 0);
    EXPECT_TRUE(entries_of(tmp).empty());
}

// --- Packages that do not verify ---------------------------------------------------------------------------

struct RefusedPackage {
    std::string name;
    // Serves a package and a manifest offering a newer version whose signature does not fit it.
    std::function<void(UpdaterTest&)> serve;
    std::string error;
};
void PrintTo(const RefusedPackage& c, std::ostream* out)
{
    *out << c.name;
}

class UpdaterRefusedPackage : public UpdaterTest, public ::testing::WithParamInterface<RefusedPackage> { };

TEST_P(UpdaterRefusedPackage, NeverReachesTheHelperLeavesNothingAndIsTriedAgainAtTheNextTick)
{
    GetParam().serve(*this);
    start_task();
    wait_for_first_check_to_end();

    EXPECT_TRUE(log.contains("Update available: " + newer_version, "info"));
    const auto lines = lib_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, "warn");
    EXPECT_THAT(lines[1].message, StartsWith("Update check failed: " + GetParam().error));
    EXPECT_FALSE(app->exit_code());
    EXPECT_EQ(app->restarts(), 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "pkexec-args")) << "the helper never runs";
    EXPECT_TRUE(entries_of(tmp).empty()) << "what was downloaded is removed";

    // The agent keeps running the old version and tries again at the next regular tick.
    test_clock->advance(update_check_period);
    ASSERT_TRUE(cloud.wait_for_requests(manifest_path, 2));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(app->restarts(), 0);
    EXPECT_TRUE(entries_of(tmp).empty());
}

INSTANTIATE_TEST_SUITE_P(Signatures, UpdaterRefusedPackage,
    ::testing::Values(RefusedPackage {"SignedWithAnotherKey",
                          [](UpdaterTest& t) {
                              const std::string package = marker_package(t.marker);
                              t.serve_package(package);
                              t.serve_manifest(
                                  newer_version, t.other_key.sign(package, SignatureFormat::Prehashed));
                          },
                          "the update package was signed with another key (key id "},
        RefusedPackage {"TrustedCommentEdited",
            [](UpdaterTest& t) {
                const std::string package = marker_package(t.marker);
                t.serve_package(package);
                auto signature = t.release_key.sign(package, SignatureFormat::Prehashed);
                t.serve_manifest(newer_version, edit_signature_line(signature, 2, [](std::string line) {
                    return line + "\tfile:kestrimond-agent-9.9.9";
                }));
            },
            "the trusted comment of the update signature does not verify"},
        RefusedPackage {"PackageChangedAfterSigning",
            [](UpdaterTest& t) {
                const std::string package = marker_package(t.marker);
                t.serve_package(package + "echo added later\n");
                t.serve_manifest(newer_version, t.release_key.sign(package, SignatureFormat::Prehashed));
            },
            "the update package does not match its signature"},
        // An older release, validly signed, offered as a newer one.
        RefusedPackage {"SignedVersionIsNotTheOfferedOne",
            [](UpdaterTest& t) {
                const std::string package = marker_package(t.marker);
                t.serve_package(package);
                t.serve_manifest(newer_version,
                    t.release_key.sign(
                        package, SignatureFormat::Prehashed, "kestrimond-agent 1.2.15 linux-x86_64"));
            },
            "the update package is version \"1.2.15\", but the manifest offers \"" + newer_version + "\""},
        RefusedPackage {"SignedForAnotherPlatform",
            [](UpdaterTest& t) {
                const std::string package = marker_package(t.marker);
                t.serve_package(package);
                t.serve_manifest(newer_version,
                    t.release_key.sign(package, SignatureFormat::Prehashed,
                        release_tag("kestrimond-agent", newer_version, "windows-x86_64")));
            },
            "the update package is for \"windows-x86_64\", not linux-x86_64"},
        RefusedPackage {"SignedForAnotherPackage",
            [](UpdaterTest& t) {
                const std::string package = marker_package(t.marker);
                t.serve_package(package);
                t.serve_manifest(newer_version,
                    t.release_key.sign(package, SignatureFormat::Prehashed,
                        release_tag("kestrimond-tools", newer_version, "linux-x86_64")));
            },
            "the update package is \"kestrimond-tools\", not kestrimond-agent"},
        // A legacy signature covers the whole package, which is never held in memory.
        RefusedPackage {"LegacySignature",
            [](UpdaterTest& t) {
                const std::string package = marker_package(t.marker);
                t.serve_package(package);
                t.serve_manifest(newer_version, t.release_key.sign(package, SignatureFormat::Legacy));
            },
            "the update signature is of the legacy form"}),
    [](const auto& info) { return info.param.name; });

// --- Addresses
// ----------------------------------------------------------------------------------------------

TEST(UpdateAddress, HttpsEverywhereAndPlainHttpOnlyToThisComputerInDevelopment)
{
    struct Case {
        std::string url;
        bool release; // allowed under HttpsOnly
        bool development; // allowed under LoopbackHttpToo
    };
    const std::vector<Case> cases {
        {"https://storage.kestrimond.com/kestrimond-downloads/latest.json", true, true},
        {"HTTPS://storage.kestrimond.com/p", true, true},
        {"https://127.0.0.1:8443/p", true, true},
        {"http://storage.kestrimond.com/kestrimond-downloads/latest.json", false, false},
        {"http://127.0.0.1:8787/storage/kestrimond-downloads/latest.json", false, true},
        {"http://127.255.3.4/p", false, true},
        {"http://localhost:8787/p", false, true},
        {"http://[::1]:8787/p", false, true},
        {"http://LOCALHOST/p", false, true},
        // Hosts that only begin like the loopback host.
        {"http://127.0.0.1.example.com/p", false, false},
        {"http://localhost.example.com/p", false, false},
        {"http://127.0.0.1@example.com/p", false, false},
        {"http://localhost:8787@example.com/p", false, false},
        {"http://128.0.0.1/p", false, false},
        {"http://127.0.0.256/p", false, false},
        {"http://127.0.0/p", false, false},
        {"http://127.0.0.1:/p", false, false},
        {"http://127.0.0.1:80x/p", false, false},
        // No web address at all.
        {"file:///tmp/package", false, false},
        {"ftp://127.0.0.1/p", false, false},
        {"https:///p", false, false},
        {"https://", false, false},
        {"127.0.0.1/p", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(update_address_allowed(c.url, UpdateAddressRule::HttpsOnly), c.release);
        EXPECT_EQ(update_address_allowed(c.url, UpdateAddressRule::LoopbackHttpToo), c.development);
    }
}

TEST_F(UpdaterTest, PlainHttpPackageAddressOffTheLoopbackHostIsNeverFetched)
{
    const std::string package = marker_package(marker);
    cloud.answer(manifest_path,
        {.body = manifest_json(newer_version,
             {{"linux-x86_64",
                 {{"url", "http://updates.example.com/kestrimond-agent.deb"},
                     {"signature", release_key.sign(package, SignatureFormat::Prehashed)}}}})});
    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(log.contains("Update check failed: the update package address "
                             "\"http://updates.example.com/kestrimond-agent.deb\" is not https",
        "warn"));
    EXPECT_FALSE(app->exit_code());
}

// --- Keys that cannot verify anything ----------------------------------------------------------------------

struct UnusableKey {
    std::string name;
    std::string setting;
    std::string error;
};
void PrintTo(const UnusableKey& c, std::ostream* out)
{
    *out << c.name;
}

class UpdaterUnusableKey : public UpdaterTest, public ::testing::WithParamInterface<UnusableKey> { };

TEST_P(UpdaterUnusableKey, EveryCheckFailsAndNothingIsFetched)
{
    const std::string package = marker_package(marker);
    serve_package(package);
    serve_manifest(newer_version, release_key.sign(package, SignatureFormat::Prehashed));
    set_update_public_key(GetParam().setting);

    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(log.contains("Update check failed: " + GetParam().error, "warn"));
    EXPECT_EQ(cloud.requests().size(), 0u);
    EXPECT_FALSE(app->exit_code());
}

INSTANTIATE_TEST_SUITE_P(Settings, UpdaterUnusableKey,
    ::testing::Values(UnusableKey {"Empty", "", "no update public key is set"},
        UnusableKey {"NotBase64", "RWQ*not base64*", "the update public key is malformed"},
        UnusableKey {"NotAKeyFile", base64("untrusted comment: x\nnot a key\n"),
            "the update public key is malformed"}),
    [](const auto& info) { return info.param.name; });

// --- Manifests --------------------------------------------------------------------------------------------

struct FailingManifest {
    std::string name;
    ScriptedAnswer answer;
    std::string error; // the text after "Update check failed: ", or its beginning
};
void PrintTo(const FailingManifest& c, std::ostream* out)
{
    *out << c.name;
}

class UpdaterFailingManifest : public UpdaterTest, public ::testing::WithParamInterface<FailingManifest> { };

TEST_P(UpdaterFailingManifest, IsTheWarnLineWithoutADownload)
{
    cloud.answer(manifest_path, GetParam().answer);
    start_task();
    wait_for_first_check_to_end();

    const auto lines = lib_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "warn");
    EXPECT_THAT(lines[0].message, StartsWith("Update check failed: " + GetParam().error));
    EXPECT_EQ(cloud.request_count(manifest_path), 1u);
    EXPECT_EQ(cloud.request_count(package_path), 0u);
    EXPECT_FALSE(app->exit_code());
}

const nlohmann::json linux_package = {{"url", "http://127.0.0.1:9/p"}, {"signature", "c2ln"}};

INSTANTIATE_TEST_SUITE_P(Answers, UpdaterFailingManifest,
    ::testing::Values(
        FailingManifest {"NotFound", {.status = 404}, "the update manifest was refused (404 Not Found)"},
        FailingManifest {
            "NoNetwork", {.drop_connection = true}, "the update manifest could not be fetched: "},
        FailingManifest {"NotJson", {.body = "<html>gone</html>", .content_type = "text/html"},
            "the update manifest cannot be read: "},
        FailingManifest {"NoEntryForThisPlatform",
            {.body = manifest_json(newer_version, {{"windows-x86_64", linux_package}})},
            "the update manifest has no package for linux-x86_64"},
        FailingManifest {"MissingVersion",
            {.body = nlohmann::json {{"platforms", {{"linux-x86_64", linux_package}}}}.dump()},
            "the update manifest cannot be read: missing field `version`"},
        FailingManifest {"PlatformWithoutSignature",
            {.body = manifest_json(newer_version, {{"linux-x86_64", {{"url", "http://127.0.0.1:9/p"}}}})},
            "the update manifest cannot be read: missing field `signature`"},
        FailingManifest {"RepeatedPlatform",
            {.body = R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"},)"
                     R"("linux-x86_64":{"url":"v","signature":"t"}}})"},
            "the update manifest cannot be read: duplicate field `linux-x86_64`"},
        FailingManifest {"VersionNotSemantic",
            {.body = manifest_json("v1.3.0", {{"linux-x86_64", linux_package}})},
            "the update manifest's version \"v1.3.0\" is not a semantic version"}),
    [](const auto& info) { return info.param.name; });

class UpdaterNotNewer : public UpdaterTest, public ::testing::WithParamInterface<std::string> { };

TEST_P(UpdaterNotNewer, NothingIsLoggedNorDownloaded)
{
    const std::string package = marker_package(marker);
    serve_package(package);
    serve_manifest(GetParam(), release_key.sign(package, SignatureFormat::Prehashed));

    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(lib_lines().empty());
    EXPECT_EQ(cloud.request_count(manifest_path), 1u);
    EXPECT_EQ(cloud.request_count(package_path), 0u);
    EXPECT_FALSE(app->exit_code());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, UpdaterNotNewer, ::testing::ValuesIn(not_newer_versions()), [](const auto& info) {
        std::string name;
        for (char c : info.param)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(UpdaterTest, ManifestIsReadUpTo64KiBAndRefusedBeyond)
{
    // A manifest of exactly `size` bytes offering the current version, padded in its notes.
    auto manifest_of_size = [](std::size_t size) {
        nlohmann::json manifest {
            {"version", this_version}, {"notes", ""}, {"platforms", nlohmann::json::object()}};
        const std::size_t bare = manifest.dump().size();
        manifest["notes"] = std::string(size - bare, 'n');
        return manifest.dump();
    };
    ASSERT_EQ(manifest_of_size(update_manifest_limit).size(), update_manifest_limit);

    cloud.answer(manifest_path, {.body = manifest_of_size(update_manifest_limit)});
    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(lib_lines().empty()) << "a manifest of 64 KiB is read";

    cloud.answer(manifest_path, {.body = manifest_of_size(update_manifest_limit + 1)});
    test_clock->advance(update_check_period);
    ASSERT_TRUE(cloud.wait_for_requests(manifest_path, 2));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_TRUE(log.contains(
        "Update check failed: the update manifest could not be fetched: answer larger than 64 KiB", "warn"));
}

TEST_F(UpdaterTest, CurrentVersionWithoutAnEntryForThisPlatformIsNoUpdate)
{
    cloud.answer(manifest_path, {.body = manifest_json(this_version, nlohmann::json::object())});
    start_task();
    wait_for_first_check_to_end();
    EXPECT_TRUE(lib_lines().empty());
}

// --- The schedule ------------------------------------------------------------------------------------------

class UpdaterSchedule : public UpdaterTest, public ::testing::WithParamInterface<std::string> { };

TEST_P(UpdaterSchedule, ChecksAtStartThenOnlyEverySixHours)
{
    if (GetParam() == "Failing")
        cloud.answer(manifest_path, {.drop_connection = true});
    else
        cloud.answer(manifest_path, {.body = manifest_json(this_version, nlohmann::json::object())});

    start_task();
    wait_for_first_check_to_end();
    EXPECT_EQ(cloud.request_count(manifest_path), 1u);

    // A failed check is not retried early: the task sleeps until the next regular tick.
    test_clock->advance(update_check_period - 1s);
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count(manifest_path), 1u);

    test_clock->advance(1s);
    ASSERT_TRUE(cloud.wait_for_requests(manifest_path, 2));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count(manifest_path), 2u);

    test_clock->advance(update_check_period);
    ASSERT_TRUE(cloud.wait_for_requests(manifest_path, 3));
    ASSERT_TRUE(test_clock->wait_for_sleepers(1));
    EXPECT_EQ(cloud.request_count(manifest_path), 3u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UpdaterSchedule, ::testing::Values("Failing", "NoUpdate"),
    [](const auto& info) { return info.param; });

// --- Signature verification --------------------------------------------------------------------------------

// Verification alone, against signatures made by minisign and altered by hand.
class UpdateSignature : public ::testing::Test {
protected:
    TempDataDir dir;
    SigningKey release_key {dir.root(), "release"};
    SigningKey other_key {dir.root(), "other"};
    const std::string package = std::string("\x7f"
                                            "ELF package bytes")
        + std::string("\0\x01\x02", 3);
};

TEST_F(UpdateSignature, ChecksEveryPartOfTheSignatureFile)
{
    auto key = read_update_public_key(release_key.setting());
    ASSERT_TRUE(key) << key.error();
    const auto prehashed = release_key.sign(package, SignatureFormat::Prehashed);
    const auto legacy = release_key.sign(package, SignatureFormat::Legacy);
    const auto foreign = other_key.sign(package, SignatureFormat::Prehashed);
    // A signature file: untrusted comment, signature, trusted comment, global signature.
    const auto prehashed_lines = lines_of(unbase64(prehashed));
    const auto legacy_lines = lines_of(unbase64(legacy));
    ASSERT_EQ(prehashed_lines.size(), 4u);
    ASSERT_EQ(legacy_lines.size(), 4u);
    const auto release_key_id = unbase64(prehashed_lines[1]).substr(2, 8);

    struct Case {
        std::string name;
        std::string signature;
        std::string error; // empty: verifies
    };
    auto with_algorithm = [](std::string signature, std::string tag) {
        return edit_signature_line(
            signature, 1, [&](std::string line) { return base64(tag + unbase64(line).substr(2)); });
    };
    const std::vector<Case> cases {
        {"prehashed", prehashed, ""},
        {"legacy", legacy, "the update signature is of the legacy form"},
        {"another key", foreign, "the update package was signed with another key"},
        {"another key wearing the release key id",
            edit_signature_line(foreign, 1,
                [&](std::string line) {
                    auto bytes = unbase64(line);
                    return base64(bytes.substr(0, 2) + release_key_id + bytes.substr(10));
                }),
            "the update package does not match its signature"},
        {"prehashed signature read as legacy", with_algorithm(prehashed, "Ed"),
            "the update signature is of the legacy form"},
        {"legacy signature read as prehashed", with_algorithm(legacy, "ED"),
            "the update package does not match its signature"},
        {"unknown algorithm", with_algorithm(prehashed, "EX"), "the update signature is malformed"},
        {"trusted comment edited",
            edit_signature_line(prehashed, 2, [](std::string line) { return line + " "; }),
            "the trusted comment of the update signature does not verify"},
        {"global signature of the other signature",
            edit_signature_line(prehashed, 3, [&](std::string) { return legacy_lines[3]; }),
            "the trusted comment of the update signature does not verify"},
        {"trusted comment line missing",
            base64(join_lines({prehashed_lines[0], prehashed_lines[1], prehashed_lines[3]})),
            "the update signature is malformed"},
        {"signature line cut short",
            edit_signature_line(
                prehashed, 1, [](std::string line) { return base64(unbase64(line).substr(0, 73)); }),
            "the update signature is malformed"},
        {"not base64", "untrusted comment: plain text", "the update signature is not base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = verify_update_package(*key, c.signature, package);
        if (c.error.empty()) {
            EXPECT_TRUE(verified) << verified.error();
        } else {
            ASSERT_FALSE(verified);
            EXPECT_THAT(verified.error(), StartsWith(c.error));
        }
    }
    // The same signature over other bytes.
    auto other_bytes = verify_update_package(*key, prehashed, package + "x");
    ASSERT_FALSE(other_bytes);
    EXPECT_EQ(other_bytes.error(), "the update package does not match its signature");
}

TEST_F(UpdateSignature, TrustedCommentMustNameARelease)
{
    auto key = read_update_public_key(release_key.setting());
    ASSERT_TRUE(key) << key.error();
    struct Case {
        std::string comment;
        std::optional<ReleaseTag> tag; // nullopt: refused
    };
    const std::vector<Case> cases {
        {"kestrimond-agent 1.2.17 linux-x86_64", ReleaseTag {"kestrimond-agent", "1.2.17", "linux-x86_64"}},
        {"other-package 9.9.9 windows-x86_64", ReleaseTag {"other-package", "9.9.9", "windows-x86_64"}},
        // What minisign writes when no comment is given.
        {"timestamp:1700000000\tfile:kestrimond-agent.deb\thashed", std::nullopt},
        {"kestrimond-agent 1.2.17", std::nullopt},
        {"kestrimond-agent 1.2.17 linux-x86_64 extra", std::nullopt},
        {"kestrimond-agent  1.2.17 linux-x86_64", std::nullopt},
        {"kestrimond-agent 1.2.17\tlinux-x86_64 x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        auto verified = verify_update_package(
            *key, release_key.sign(package, SignatureFormat::Prehashed, c.comment), package);
        if (c.tag) {
            ASSERT_TRUE(verified) << verified.error();
            EXPECT_EQ(*verified, *c.tag);
        } else {
            ASSERT_FALSE(verified);
            EXPECT_THAT(verified.error(), HasSubstr("does not name a release"));
        }
    }
}

TEST_F(UpdateSignature, PackageFedInPiecesOrReadFromAFileVerifiesLikeTheWhole)
{
    auto key = read_update_public_key(release_key.setting());
    ASSERT_TRUE(key) << key.error();
    // Larger than one read of the file, and not a multiple of it.
    std::string large(200 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    const auto signature = release_key.sign(large, SignatureFormat::Prehashed);
    const ReleaseTag expected {"kestrimond-agent", newer_version, "linux-x86_64"};

    for (std::size_t piece : {std::size_t {1}, std::size_t {4093}, large.size()}) {
        SCOPED_TRACE(piece);
        auto verifier = PackageVerifier::begin(*key, signature);
        ASSERT_TRUE(verifier) << verifier.error();
        for (std::size_t at = 0; at < large.size(); at += piece)
            verifier->update(std::string_view(large).substr(at, piece));
        auto tag = verifier->finish();
        ASSERT_TRUE(tag) << tag.error();
        EXPECT_EQ(*tag, expected);
        EXPECT_FALSE(verifier->finish()) << "a check ends with its first finish";
    }

    const auto file = dir.root() / "package.deb";
    write_file(file, large);
    auto from_file = verify_update_file(*key, signature, file);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, expected);

    // One byte changed past the first read, and one byte missing at the end.
    std::string edited = large;
    edited[150 * 1024] ^= 1;
    write_file(file, edited);
    auto changed = verify_update_file(*key, signature, file);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "the update package does not match its signature");
    write_file(file, large.substr(0, large.size() - 1));
    EXPECT_FALSE(verify_update_file(*key, signature, file));

    auto missing = verify_update_file(*key, signature, dir.root() / "absent.deb");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("cannot be read"));
}

TEST_F(UpdateSignature, PublicKeySettingIsTheBase64OfTheWholeKeyFile)
{
    const std::string file = unbase64(release_key.setting());
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 2u);
    const std::string key_bytes = unbase64(lines[1]);

    struct Case {
        std::string name;
        std::string setting;
        bool usable;
    };
    const std::vector<Case> cases {
        {"as minisign wrote it", base64(file), true},
        {"with carriage returns", base64(lines[0] + "\r\n" + lines[1] + "\r\n"), true},
        {"the key line alone", base64(lines[1] + "\n"), false},
        {"the key line as the setting", lines[1], false},
        {"a key of the wrong algorithm", base64(lines[0] + "\n" + base64("ED" + key_bytes.substr(2)) + "\n"),
            false},
        {"a key cut short", base64(lines[0] + "\n" + base64(key_bytes.substr(0, 41)) + "\n"), false},
        {"a line too many", base64(file + "RWQ=\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = read_update_public_key(c.setting);
        EXPECT_EQ(key.has_value(), c.usable);
        if (!c.usable && !key) {
            EXPECT_EQ(key.error(), "the update public key is malformed");
        }
    }
}

// --- Version order -----------------------------------------------------------------------------------------

TEST(UpdateVersion, FollowsSemanticVersionPrecedence)
{
    // Each one ranks below the next.
    const std::vector<std::string> ascending {"0.9.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.2.9", "1.2.16-rc.1",
        "1.2.16", "1.2.17-beta.1", "1.2.17", "1.10.0", "2.0.0", "18446744073709551615.0.0"};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        auto lower = parse_semantic_version(ascending[i]);
        auto higher = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_EQ(compare_versions(*lower, *higher), std::strong_ordering::less);
        EXPECT_EQ(compare_versions(*higher, *lower), std::strong_ordering::greater);
        EXPECT_EQ(compare_versions(*lower, *lower), std::strong_ordering::equal);
    }
    // Build metadata takes no part in the order.
    EXPECT_EQ(compare_versions(
                  parse_semantic_version("1.2.16+a.1").value(), parse_semantic_version("1.2.16+b").value()),
        std::strong_ordering::equal);
}

TEST(UpdateVersion, RefusesWhatIsNotASemanticVersion)
{
    for (const std::string text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3",
             "1.02.3", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a+b", "1.-2.3",
             "18446744073709551616.0.0", "1.2.x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_semantic_version(text));
    }
    auto version = parse_semantic_version("1.2.3-rc.0.x-y+build.007");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 1u);
    EXPECT_EQ(version->minor, 2u);
    EXPECT_EQ(version->patch, 3u);
    EXPECT_THAT(version->pre_release, ElementsAre("rc", "0", "x-y"));
}

} // namespace
} // namespace kestrimond
