// The update helper against packages made on the spot (dpkg-deb --build of a small tree), signed with
// minisign, and installed into a dpkg root of the test's own: nothing touches the machine's packages.
#include "install_update/install_update.hpp"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/files.hpp"

namespace kestrimond {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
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
    fs::path make_package(const std::string& name, const std::string& version, const std::string& arch,
        const std::string& marker = "first")
    {
        fs::path tree = dir_ / fmt("tree-{}", ++count_);
        fs::create_directories(tree / "DEBIAN");
        fs::create_directories(tree / "usr/share/kestrimond-agent");
        write_file(tree / "DEBIAN/control",
            "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch
                + "\nMaintainer: Test <test@example.com>\nDescription: test\n");
        write_file(tree / "usr/share/kestrimond-agent/marker", marker);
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
    std::pair<fs::path, fs::path> release(const std::string& version, const std::string& marker = "first")
    {
        fs::path package = make_package("kestrimond-agent", version, arch_, marker);
        return {package, sign(package, release_, "kestrimond-agent " + version + " linux-x86_64")};
    }

    InstallSetup setup() const
    {
        return {.staging_root = dir_ / "staging", .public_key = release_.setting(), .dpkg_root = root_};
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

    std::string installed_marker() const { return read_file(root_ / "usr/share/kestrimond-agent/marker"); }

    bool staging_is_empty() const { return !fs::exists(dir_ / "staging") || fs::is_empty(dir_ / "staging"); }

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
    int count_ = 0;
};

TEST_F(InstallUpdate, SignedNewerReleaseIsInstalled)
{
    auto [package, signature] = release("1.2.17");
    auto installed_version = install_update(setup(), package, signature);
    ASSERT_TRUE(installed_version.has_value()) << installed_version.error();
    EXPECT_EQ(*installed_version, "1.2.17");
    EXPECT_EQ(installed(), "1.2.17");
    EXPECT_EQ(installed_marker(), "first");
    EXPECT_TRUE(staging_is_empty());
    // Only root's own folder holds the staged files.
    struct stat info { };
    ASSERT_EQ(::lstat((dir_ / "staging").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(InstallUpdate, ReplacesAnOlderInstalledRelease)
{
    auto [old_package, old_signature] = release(base_release, "old");
    ASSERT_TRUE(install_update(setup(), old_package, old_signature).has_value());
    auto [package, signature] = release("1.2.17", "new");
    auto installed_version = install_update(setup(), package, signature);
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
    auto installed_version = install_update(setup(), package, encoded);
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
    auto installed_version = install_update(with_swap, package, signature);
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
            "Cannot read the signature "},
        {"package is a FIFO",
            [](Fixture& f) {
                auto [package, signature] = f.release("1.2.17");
                fs::remove(package);
                EXPECT_EQ(::mkfifo(package.c_str(), 0600), 0);
                return std::pair {package, signature};
            },
            " is not a regular file"},
    };

    auto [base, base_signature] = release(base_release, "installed");
    ASSERT_TRUE(install_update(setup(), base, base_signature).has_value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [package, signature] = c.make(*this);
        auto result = install_update(setup(), package, signature);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
        EXPECT_EQ(installed(), base_release);
        EXPECT_EQ(installed_marker(), "installed");
        EXPECT_TRUE(staging_is_empty());
    }
}

// A staging folder that others can write could let them change a file between the check and the install.
TEST_F(InstallUpdate, StagingRootThatOthersCanWriteIsRefused)
{
    fs::create_directory(dir_ / "staging");
    ::chmod((dir_ / "staging").c_str(), 0777);
    auto [package, signature] = release("1.2.17");
    auto result = install_update(setup(), package, signature);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("is not a folder private to the update helper"), std::string::npos)
        << result.error();
    EXPECT_EQ(installed(), "");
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
