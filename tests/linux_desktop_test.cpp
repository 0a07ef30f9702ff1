// The Linux desktop's file routines against a real temporary folder: exclusive temporary files, the atomic
// replacement, and making an existing data folder private again.
#include "platform/linux/linux_desktop.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"

namespace kestrimond {
namespace {

using testing::read_file;
using testing::write_file;

class LinuxFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrimond-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void write(const std::filesystem::path& file, const std::string& content, mode_t mode = 0600)
    {
        write_file(file, content);
        chmod(file.c_str(), mode);
    }
    mode_t mode_of(const std::filesystem::path& path)
    {
        struct stat info { };
        return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    std::shared_ptr<DesktopFiles> desktop = std::make_shared<LinuxDesktopFiles>();
    std::filesystem::path dir;
};

TEST_F(LinuxFiles, NewFileIsPrivateAndFlushed)
{
    const auto file = dir / "queue.json.tmp";
    ASSERT_TRUE(desktop->write_new_file(file, "[]", {}).has_value());
    EXPECT_EQ(read_file(file), "[]");
    EXPECT_EQ(mode_of(file), 0600u);
}

struct ExistingCase {
    std::string name;
    // What stands at the new file's name before the write.
    enum class Kind { file, link, dangling_link } kind;
};

class NewFileOverExisting : public LinuxFiles, public ::testing::WithParamInterface<ExistingCase> { };

// Another writer's temporary file, or a link placed where a temporary file will be made: the write fails
// and neither the file nor what a link points at changes.
TEST_P(NewFileOverExisting, IsRefusedAndChangesNothing)
{
    const auto file = dir / "config.json.tmp";
    const auto target = dir / "elsewhere";
    switch (GetParam().kind) {
    case ExistingCase::Kind::file:
        write(file, "another writer's half");
        break;
    case ExistingCase::Kind::link:
        write(target, "kept");
        std::filesystem::create_symlink(target, file);
        break;
    case ExistingCase::Kind::dangling_link:
        std::filesystem::create_symlink(target, file);
        break;
    }
    auto written = desktop->write_new_file(file, "{}", {});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "File exists");
    switch (GetParam().kind) {
    case ExistingCase::Kind::file:
        EXPECT_EQ(read_file(file), "another writer's half");
        break;
    case ExistingCase::Kind::link:
        EXPECT_EQ(read_file(target), "kept");
        break;
    case ExistingCase::Kind::dangling_link:
        EXPECT_FALSE(std::filesystem::exists(target));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NewFileOverExisting,
    ::testing::Values(ExistingCase {"AnotherWritersFile", ExistingCase::Kind::file},
        ExistingCase {"Link", ExistingCase::Kind::link},
        ExistingCase {"DanglingLink", ExistingCase::Kind::dangling_link}),
    [](const auto& info) { return info.param.name; });

// A write that fails part-way (here: the file size limit, as a full disk would) leaves no temporary file
// behind that would refuse every later save.
TEST_F(LinuxFiles, FailedNewFileIsRemovedAgain)
{
    const auto file = dir / "notices.json.tmp";
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = desktop->write_new_file(file, std::string(1000, 'x'), {});
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(written.has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(desktop->write_new_file(file, "{}", {}).has_value());
}

TEST_F(LinuxFiles, ReplaceFileLeavesNoTemporaryAndRefusesAnotherWritersOne)
{
    const auto file = dir / "queue.json";
    ASSERT_TRUE(desktop->replace_file(file, "[1]").has_value());
    EXPECT_EQ(read_file(file), "[1]");
    EXPECT_FALSE(std::filesystem::exists(dir / "queue.json.tmp"));

    write(dir / "queue.json.tmp", "[2, 3");
    auto refused = desktop->replace_file(file, "[4]");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().step, ReplaceError::Step::write_temporary);
    EXPECT_EQ(read_file(file), "[1]");
    EXPECT_EQ(read_file(dir / "queue.json.tmp"), "[2, 3");
}

// The session probes' files (the Shell extension, the KWin script): the mode is exactly the one asked for,
// whatever the umask, and a temporary file left by an agent that ended mid-write is taken over.
TEST_F(LinuxFiles, ReplaceFileWithOptionsSetsTheModeAndTakesOverALeftTemporary)
{
    const auto file = dir / "extension.js";
    write(dir / "extension.js.tmp", "left by an ended agent");
    const mode_t umask_before = ::umask(077);
    auto replaced = desktop->replace_file(
        file, "new", {.write = {.mode = 0644, .durable = false}, .take_over_temporary = true});
    ::umask(umask_before);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message;
    EXPECT_EQ(read_file(file), "new");
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_FALSE(std::filesystem::exists(dir / "extension.js.tmp"));
}

// Two writers saving the same file at once: each save either replaces the file whole or is refused, so a
// reader only ever finds one of the two contents, never a mix or a shortened file.
TEST_F(LinuxFiles, TwoWritersNeverShareATemporaryFile)
{
    const auto file = dir / "config.json";
    const std::string first(64 * 1024, 'a');
    const std::string second(48 * 1024, 'b');
    ASSERT_TRUE(desktop->replace_file(file, first).has_value());
    std::atomic<int> running = 2;
    auto writer = [&](const std::string& content) {
        for (int i = 0; i < 300; ++i)
            (void)desktop->replace_file(file, content);
        --running;
    };
    std::thread one(writer, first);
    std::thread two(writer, second);
    int torn = 0;
    while (running > 0) {
        auto content = read_file(file);
        if (content != first && content != second)
            ++torn;
    }
    one.join();
    two.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(LinuxFiles, RestrictToUserNarrowsOnlyWhatGivesMore)
{
    struct Case {
        std::string name;
        mode_t before;
        mode_t after;
    };
    const std::array files {Case {"config.json", 0644, 0600}, Case {"queue.json", 0666, 0600},
        Case {"notices.json", 0400, 0400}, Case {"other.json", 0644, 0644}};
    const auto data = dir / "com.kestrimond.agent";
    std::filesystem::create_directory(data);
    chmod(data.c_str(), 0755);
    for (const auto& c : files)
        write(data / c.name, "{}", c.before);
    // A link in the place of a data file is not followed to what it points at.
    write(dir / "outside", "x", 0644);
    std::filesystem::remove(data / "queue.json");
    std::filesystem::create_symlink(dir / "outside", data / "queue.json");

    const std::array<std::string_view, 3> names {"config.json", "queue.json", "notices.json"};
    ASSERT_TRUE(desktop->restrict_to_user(data, names).has_value());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "config.json"), 0600u);
    EXPECT_EQ(mode_of(data / "notices.json"), 0400u); // narrower already
    EXPECT_EQ(mode_of(data / "other.json"), 0644u); // not a file of the agent
    EXPECT_EQ(mode_of(dir / "outside"), 0644u);

    // A folder that does not exist yet is nothing to restrict.
    EXPECT_TRUE(desktop->restrict_to_user(dir / "missing", names).has_value());
}

TEST_F(LinuxFiles, OpenPrivateFolderCreatesOrNarrowsIt)
{
    const auto made = dir / "a" / "b";
    auto fd = open_private_folder(made);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    close(*fd);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(made), 0700u);

    chmod(made.c_str(), 0775);
    fd = open_private_folder(made);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    close(*fd);
    EXPECT_EQ(mode_of(made), 0700u);
}

TEST_F(LinuxFiles, OpenPrivateFolderRefusesAnotherUsersFolder)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const auto theirs = dir / "theirs";
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    chmod(theirs.c_str(), 0777);
    auto fd = open_private_folder(theirs);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), "the folder belongs to another user");
    EXPECT_EQ(mode_of(theirs), 0777u);
}

} // namespace
} // namespace kestrimond
