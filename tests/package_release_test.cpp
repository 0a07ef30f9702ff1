// scripts/release against a small package: the manifest it writes is one the agent accepts, and the
// signature in it verifies with the release key and names the package's release.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "install_update/install_update.hpp"
#include "support/files.hpp"
#include "update_signature.hpp"
#include "updater.hpp"

namespace kestrimond {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Every tool and script run in this file gets only this environment: a fixed search path and the
// C.UTF-8 locale, so its behaviour and messages do not depend on the caller's settings.
const std::vector<std::string> tool_env {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};

// Encodes bytes as standard padded base64 with libsodium. sodium_base64_ENCODED_LEN leaves room
// for a terminating NUL, so for 3 bytes the buffer is 5 long: 4 characters plus the NUL.
std::string base64(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
        bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // Cuts off the NUL that sodium_bin2base64 leaves in the last byte, so the 5-byte buffer of the
    // 3-byte example becomes the 4-character text.
    out.resize(out.size() - 1);
    return out;
}

// Each test runs in a fresh temporary directory holding a newly made release key pair; packages
// and the manifest are written below it, and the whole directory is removed afterwards.
class ReleaseScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "release-script-test-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so after the call the pattern holds the
        // path of the directory it created; null means none was made and the test stops here.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // minisign -G makes the pair, and -W leaves the secret key without a password so the
        // release script can sign without a prompt; the public key goes to release.pub, the secret
        // one to release.key.
        auto made = run_program({"/usr/bin/minisign", "-G", "-W", "-p", (dir_ / "release.pub").string(), "-s",
                                    (dir_ / "release.key").string()},
            tool_env);
        // made is tested before its exit code because an empty result means minisign could not be
        // run at all.
        ASSERT_TRUE(made && made->exit_code == 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A package of version 1.2.17 whose changelog's top entry is `changelog_version` (none when empty).
    fs::path make_package(
        const std::string& name, const std::string& arch, const std::string& changelog_version = "1.2.17")
    {
        // The tree is cleared and rebuilt on each call, so a changelog of an earlier package does
        // not end up in a package built without one.
        fs::path tree = dir_ / "tree";
        fs::remove_all(tree);
        fs::create_directories(tree / "DEBIAN");
        write_file(tree / "DEBIAN/control",
            "Package: " + name + "\nVersion: 1.2.17\nArchitecture: " + arch
                + "\nMaintainer: Test <test@example.com>\nDescription: test\n");
        // An empty changelog_version leaves the changelog out entirely, which the no-changelog
        // refusal needs.
        if (!changelog_version.empty()) {
            const fs::path changelog = tree / "usr/share/doc/kestrimond-agent/changelog";
            write_file(changelog,
                "kestrimond-agent (" + changelog_version + ") stable; urgency=medium\n\n  * Test.\n\n"
                    + " -- Test <test@example.com>  Wed, 16 Dec 2026 12:00:00 +0000\n");
            // gzip replaces the file with changelog.gz; -n keeps the name and time stamp out of
            // the compressed file.
            auto zipped = run_program({"/usr/bin/gzip", "-9n", changelog.string()}, tool_env);
            EXPECT_TRUE(zipped && zipped->exit_code == 0);
        }
        fs::create_directories(dir_ / "out");
        // Each variant has a file of its own.
        const std::string variant = changelog_version == "1.2.17" ? "" : ".changelog-" + changelog_version;
        fs::path package = dir_ / "out" / (name + "_1.2.17_" + arch + variant + ".deb");
        // --root-owner-group records every file as owned by root in the archive, whatever user
        // runs the test.
        auto built = run_program(
            {"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree.string(), package.string()},
            tool_env);
        EXPECT_TRUE(built && built->exit_code == 0);
        return package;
    }

    // Runs scripts/release through bash with the given arguments. If the program could not be
    // started at all, the failed expectation is recorded and a default ProgramResult is returned,
    // so callers can go on checking.
    ProgramResult release(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv {"/bin/bash", KESTRIMOND_SOURCE_DIR "/scripts/release"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = run_program(argv, tool_env);
        EXPECT_TRUE(result.has_value());
        return result ? *result : ProgramResult {};
    }

    fs::path dir_;
};

TEST_F(ReleaseScript, WritesAManifestWhoseSignatureVerifiesAndNamesTheRelease)
{
    fs::path package = make_package("kestrimond-agent", "amd64");
    const std::string url
        = "https://storage.example.org/kestrimond-downloads/kestrimond-agent_1.2.17_amd64.deb";
    // The notes hold a quote and a line break, so the manifest check below shows the script writes
    // them as escaped JSON that reads back unchanged.
    auto result
        = release({package.string(), (dir_ / "release.key").string(), url, "Fixes \"quotes\"\nand lines"});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    std::string text = read_file(dir_ / "out/latest.json");
    nlohmann::json manifest = nlohmann::json::parse(text);
    EXPECT_EQ(manifest["version"], "1.2.17");
    EXPECT_EQ(manifest["notes"], "Fixes \"quotes\"\nand lines");
    // Only the UTC suffix is checked, since the time of publication differs per run.
    EXPECT_TRUE(manifest["pub_date"].get<std::string>().ends_with("Z"));
    // The amd64 package is listed under the linux-x86_64 platform key, with the address passed in
    // unchanged.
    EXPECT_EQ(manifest["platforms"]["linux-x86_64"]["url"], url);

    // The agent reads the manifest with its own strict reader and offers the update.
    auto read = read_json<UpdateManifest>(text);
    // read_json with UpdateManifest is the agent's own reader; if it refused the text, the
    // manifest would be of no use to the agent.
    ASSERT_TRUE(read.has_value()) << read.error();
    // The agent takes the public key as the base64 of the whole release.pub file.
    auto key = read_update_public_key(base64(read_file(dir_ / "release.pub")));
    ASSERT_TRUE(key.has_value()) << key.error();
    // The signature taken from the manifest is checked against the package bytes with that key; on
    // success it yields the release tag carried in the signature.
    auto tag = verify_update_file(*key, read->platforms.at("linux-x86_64").signature, package);
    ASSERT_TRUE(tag.has_value()) << tag.error();
    EXPECT_EQ(*tag, (ReleaseTag {"kestrimond-agent", "1.2.17", "linux-x86_64"}));
}

TEST_F(ReleaseScript, RefusesWhatCannotBeReleased)
{
    fs::path agent = make_package("kestrimond-agent", "amd64");
    const std::string key = (dir_ / "release.key").string();
    const std::string url = "https://storage.example.org/p.deb";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    // Every case must exit nonzero, put the expected text in its error output and leave no
    // latest.json. The packages of the last four cases are built while the list is made; each has
    // its own file name, so all of them exist when the loop runs.
    const std::vector<Case> cases {
        {"missing address", {agent.string(), key}, "Usage: scripts/release"},
        {"plain http address", {agent.string(), key, "http://storage.example.org/p.deb"},
            "must be an https address"},
        {"address with a quote", {agent.string(), key, "https://x/\"p.deb"}, "must be an https address"},
        {"no such package", {(dir_ / "none.deb").string(), key, url}, "no package at"},
        {"no such key", {agent.string(), (dir_ / "none.key").string(), url}, "no secret key at"},
        {"another package", {make_package("other-tool", "amd64").string(), key, url},
            "is other-tool for amd64"},
        {"another architecture", {make_package("kestrimond-agent", "arm64").string(), key, url},
            "is kestrimond-agent for arm64"},
        {"a changelog of another version",
            {make_package("kestrimond-agent", "amd64", "1.2.16").string(), key, url},
            "is version 1.2.17, but its changelog's top entry is 1.2.16"},
        {"no changelog", {make_package("kestrimond-agent", "amd64", "").string(), key, url},
            "has no changelog of kestrimond-agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The manifest is removed first, so the check after the run shows that this case itself
        // wrote none.
        fs::remove(dir_ / "out/latest.json");
        auto result = release(c.args);
        EXPECT_NE(result.exit_code, 0);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir_ / "out/latest.json"));
    }
}

// scripts/package refuses to build before anything else when a build setting is missing or empty.
TEST(PackageScript, NamesEveryMissingBuildSetting)
{
    std::vector<std::string> env = tool_env;
    env.push_back("KESTRIMOND_CLOUD_BASE=https://api.example.org");
    // KESTRIMOND_SITE_BASE is present but empty, and it counts as missing just as the unset ones
    // do.
    env.push_back("KESTRIMOND_SITE_BASE=");
    auto result = run_program({"/bin/bash", KESTRIMOND_SOURCE_DIR "/scripts/package"}, env);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, 2);
    // The message lists the empty setting together with the two unset ones, and leaves out
    // KESTRIMOND_CLOUD_BASE, which is set.
    EXPECT_NE(result->err.find("set these build settings in the environment: KESTRIMOND_SITE_BASE "
                               "KESTRIMOND_STORAGE_BASE KESTRIMOND_UPDATE_PUBKEY\n"),
        std::string::npos)
        << result->err;
}

} // namespace
} // namespace kestrimond
