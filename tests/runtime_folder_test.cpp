/*
 * Tests the check on whether a runtime folder is the user's own private folder, and what gets
 * removed from the environment when it is not. The fixture makes a fresh scratch folder under the
 * temp directory for each test, and folder() adds subfolders with an exact mode. The tests check
 * is_own_private_folder on a table of paths and on a folder given to another user. They also check
 * judge_runtime_folder's verdicts, then run distrust_foreign_runtime_folder against the process's
 * real environment.
 */
#include "platform/linux/runtime_folder.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/process_state.hpp"

namespace kestrimond {
namespace {

namespace fs = std::filesystem;

class RuntimeFolder : public ::testing::Test {
protected:
    RuntimeFolder()
    {
        // The process id in the name keeps parallel test programs apart, and remove_all first
        // clears a folder left by an earlier run that had the same id.
        root = fs::temp_directory_path() / ("runtime-folder-test-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    ~RuntimeFolder() override { fs::remove_all(root); }

    fs::path folder(const std::string& name, mode_t mode)
    {
        const auto path = root / name;
        // chmod runs after creation so the umask cannot narrow the mode; for example, 0777 stays
        // 0777.
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        return path;
    }

    fs::path root;
};

TEST_F(RuntimeFolder, OnlyTheUsersOwnPrivateFolderIsTrusted)
{
    const auto private_folder = folder("private", 0700);
    struct Case {
        std::string name;
        fs::path path;
        bool trusted;
    };
    // The link's target is a 0700 folder, yet the link is expected untrusted, so the check must
    // judge the link itself rather than what it points to.
    fs::create_symlink(private_folder, root / "link");
    testing::write_file(root / "file", "x");
    ::chmod((root / "file").c_str(), 0700);
    // The relative case names the same private folder, so only its being relative makes it
    // untrusted.
    const Case cases[] = {
        {"private", private_folder, true},
        {"private, with a trailing slash", private_folder.string() + "/", true},
        {"open to all", folder("open", 0777), false},
        {"sticky and open to all, as /tmp", folder("sticky", 01777), false},
        {"others may enter", folder("readable", 0755), false},
        {"the group may write", folder("group", 0770), false},
        {"a link to a private folder", root / "link", false},
        {"a file", root / "file", false},
        {"missing", root / "missing", false},
        {"relative", fs::relative(private_folder, fs::current_path()), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_own_private_folder(c.path), c.trusted) << c.name;
}

TEST_F(RuntimeFolder, AFolderOfAnotherUserIsNotTrusted)
{
    // Giving a folder to another user with chown needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const auto foreign = folder("foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_FALSE(is_own_private_folder(foreign));
}

TEST_F(RuntimeFolder, TheVerdictForgetsTheFolderAndABusAddressInIt)
{
    struct Case {
        std::string name;
        std::optional<std::string> folder;
        std::optional<std::string> bus;
        bool is_private;
        bool forget_folder;
        bool forget_bus;
    };
    // The bus address is forgotten only when the folder is forgotten and the bus socket lies
    // inside it; "/tmp/xy/bus" against "/tmp/x" shows the match is by whole path components, not
    // by text prefix.
    const Case cases[] = {
        {"unset", std::nullopt, "unix:path=/tmp/x/bus", false, false, false},
        {"empty", "", std::nullopt, false, false, false},
        {"private", "/run/user/1000", "unix:path=/run/user/1000/bus", true, false, false},
        {"not private, no bus address", "/tmp/x", std::nullopt, false, true, false},
        {"not private, the bus elsewhere", "/tmp/x", "unix:path=/run/dbus/session", false, true, false},
        {"not private, the bus in it", "/tmp/x", "unix:path=/tmp/x/bus", false, true, true},
        {"not private with a slash, the bus in it", "/tmp/x/", "unix:path=/tmp/x/bus,guid=1", false, true, true},
        {"not private, the bus in a folder of a longer name", "/tmp/x", "unix:path=/tmp/xy/bus", false, true,
            false},
    };
    for (const auto& c : cases) {
        const auto verdict = judge_runtime_folder(c.folder, c.bus, c.is_private);
        EXPECT_EQ(verdict.forget_runtime_folder, c.forget_folder) << c.name;
        EXPECT_EQ(verdict.forget_bus_address, c.forget_bus) << c.name;
        // A reason is expected exactly when the folder is forgotten.
        EXPECT_EQ(verdict.reason.empty(), !c.forget_folder) << c.name;
    }
}

TEST_F(RuntimeFolder, AForeignFolderIsTakenOutOfTheEnvironment)
{
    const auto open = folder("open", 0777);
    testing::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", open.string());
    testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (open / "bus").string());
    distrust_foreign_runtime_folder();
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);

    const auto own = folder("own", 0700);
    testing::ScopedEnvironmentVariable trusted("XDG_RUNTIME_DIR", own.string());
    // With a 0700 folder the variable is left as set; the bus variable stays removed from the
    // first call.
    distrust_foreign_runtime_folder();
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), own.string());
}

} // namespace
} // namespace kestrimond
