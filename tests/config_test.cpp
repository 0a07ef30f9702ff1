/*
 * Exercises the agent's configuration record from text to disk. The parameterised table checks
 * deserialize_agent_config on accepted and refused texts. Later tests cover save_config's exact
 * layout and file modes, the fallback in load_config to a fresh saved record, and the clean-up of
 * leftover temporary files by prepare_agent_data_dir. They also cover the device-id and language
 * helpers. Each file-system test builds a TempDataDir before calling these functions, and their
 * files then appear under its data folder. Passing a LinuxDesktopFiles subclass to TempDataDir
 * lets a test intercept renames. LogCapture collects log lines so a test can assert on the info,
 * warn or error line a path emits.
 */
#include "config.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/linux/linux_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/temp_data_dir.hpp"

namespace kestrimond {
namespace {

using testing::LogCapture;
using testing::TempDataDir;

// The Linux files, but renames can be refused, as when another program holds "config.json" open.
class RenameRefusingFiles : public LinuxDesktopFiles {
public:
    // Starts true, so the first save through this object sees its rename refused; set it false to
    // pass renames on to the Linux implementation.
    bool refuse_rename = true;
    // Counts every rename attempt, refused or passed on; the refused-rename test expects exactly
    // one per save.
    int renames = 0;

    std::expected<void, std::string> rename_file(
        const std::filesystem::path& from, const std::filesystem::path& to, bool durable) override
    {
        ++renames;
        if (refuse_rename)
            return std::unexpected(std::string("Permission denied"));
        return LinuxDesktopFiles::rename_file(from, to, durable);
    }
};

// The smallest accepted object, holding only device_id, is_paired and is_paused, which the table
// shows are required; every other field takes its default. Several cases prepend or append text to
// it.
const std::string required_only = R"({"device_id":"win_a","is_paired":true,"is_paused":false})";

struct ReadCase {
    std::string name;
    std::string content;
    // Empty: the file loads. Otherwise a part of the refusal's message.
    std::string refusal;
};

// Instances are named by the lambda passed to INSTANTIATE_TEST_SUITE_P, which returns
// ReadCase::name, so a failure names its case.
class ConfigRead : public ::testing::TestWithParam<ReadCase> { };

TEST_P(ConfigRead, FollowsTheReadRules)
{
    const auto& c = GetParam();
    auto parsed = deserialize_agent_config(c.content);
    if (c.refusal.empty()) {
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(c.refusal), std::string::npos) << parsed.error();
        EXPECT_TRUE(std::regex_search(parsed.error(), std::regex(" at line [0-9]+ column [0-9]+$")))
            << parsed.error();
    }
}

// Arrays are read by position: ten elements are enough, fewer are refused, and fifteen leave
// trailing characters. Keys match byte for byte, and a leading byte-order mark is not skipped.
// Nesting inside an unknown key still counts towards the recursion limit, although the value is
// dropped.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigRead,
    ::testing::Values(ReadCase {"EmptyObject", "{}", "missing field `device_id`"},
        ReadCase {"RequiredOnly", required_only, ""},
        ReadCase {"FirstMissingInDeclarationOrder", R"({"is_paused":true})", "missing field `device_id`"},
        ReadCase {"MissingIsPaused", R"({"device_id":"x","is_paired":true})", "missing field `is_paused`"},
        ReadCase {"UnknownKeyAnyValue",
            R"({"device_id":"a","extra":{"deep":[1,2,{"x":null}]},"is_paired":false,"is_paused":false})", ""},
        ReadCase {"RepeatedLanguage",
            R"({"device_id":"a","is_paired":false,"is_paused":false,"language":"en","language":"de"})",
            "duplicate field `language`"},
        ReadCase {
            "NullToken", R"({"device_id":"a","agent_token":null,"is_paired":false,"is_paused":false})", ""},
        ReadCase {"NullLanguage", R"({"device_id":"a","is_paired":false,"is_paused":false,"language":null})",
            "invalid type: null, expected a string"},
        ReadCase {"NullDeviceId", R"({"device_id":null,"is_paired":false,"is_paused":false})",
            "invalid type: null"},
        ReadCase {
            "NullBoolean", R"({"device_id":"a","is_paired":null,"is_paused":false})", "invalid type: null"},
        ReadCase {"NumberForDeviceId", R"({"device_id":5,"is_paired":false,"is_paused":false})",
            "invalid type: integer `5`, expected a string"},
        ReadCase {"StringForBoolean", R"({"device_id":"a","is_paired":"yes","is_paused":false})",
            "expected a boolean"},
        ReadCase {"NotARecord", R"("config")", "expected struct AgentConfig"},
        ReadCase {"ArrayOfTen", R"(["win_a",null,true,null,null,"Pa","pa@x",null,false,null])", ""},
        ReadCase {"ArrayOfSix", R"(["win_a",null,true,null,null,"Pa"])",
            "invalid length 7, expected struct AgentConfig with 14 elements"},
        ReadCase {"ArrayOfFive", R"(["win_a",null,true,null,null])", "invalid length 7"},
        ReadCase {"ArrayOfFifteen",
            R"(["a",null,true,null,null,null,null,null,false,null,null,null,"en",false,1])",
            "trailing characters"},
        ReadCase {"TrailingText", required_only + "x", "trailing characters"},
        ReadCase {"TrailingWhiteSpace", required_only + " \t\r\n", ""},
        ReadCase {"LeadingWhiteSpace", "\n  " + required_only, ""},
        ReadCase {"ByteOrderMark", "\xEF\xBB\xBF" + required_only, "expected value"},
        ReadCase {"KeysMatchByteForByte", R"({"Device_id":"a","is_paired":false,"is_paused":false})",
            "missing field `device_id`"},
        ReadCase {"NotJson", "{device_id:1}", "line 1"}, ReadCase {"Empty", "", "line 1"},
        ReadCase {"DeeplyNestedUnknownKey",
            R"({"device_id":"a","is_paired":false,"is_paused":false,"x":)" + std::string(200, '[')
                + std::string(200, ']') + "}",
            "recursion limit exceeded"}),
    [](const auto& info) { return info.param.name; });

// Shows the defaults: language "en", quit_approved false, and no token or pending action, while
// is_paired is still taken from the file.
TEST(ConfigRead, RequiredKeysOnlyGiveTheDefaults)
{
    auto parsed = deserialize_agent_config(required_only);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->language, "en");
    EXPECT_FALSE(parsed->quit_approved);
    EXPECT_FALSE(parsed->agent_token);
    EXPECT_FALSE(parsed->pending_action_id);
    EXPECT_TRUE(parsed->is_paired);
}

// The ten elements map in declaration order to device_id, agent_token, is_paired, parent_user_id,
// child_name, parent_name, parent_email, pairing_code, is_paused and last_report_at. The remaining
// four fields take their defaults, which makes fourteen fields in all.
TEST(ConfigRead, ArrayOfTenTakesTheParentFromTheArrayAndDefaultsTheRest)
{
    auto parsed = deserialize_agent_config(R"(["win_a",null,true,null,null,"Pa","pa@x","123456",true,null])");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->parent_name, "Pa");
    EXPECT_EQ(parsed->parent_email, "pa@x");
    EXPECT_EQ(parsed->pairing_code, "123456");
    EXPECT_TRUE(parsed->is_paused);
    EXPECT_FALSE(parsed->pending_action_id);
    EXPECT_FALSE(parsed->pending_action_type);
    EXPECT_EQ(parsed->language, "en");
    EXPECT_FALSE(parsed->quit_approved);
}

// The language is not normalised: "pt-BR", which is_supported_language refuses, is still kept as
// read.
TEST(ConfigRead, LanguageIsKeptAsTheFileHoldsIt)
{
    auto parsed = deserialize_agent_config(
        R"({"device_id":"a","is_paired":false,"is_paused":false,"language":"pt-BR"})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->language, "pt-BR");
}

TEST(ConfigSave, WritesThePrettyLayoutByteForByte)
{
    TempDataDir dir;
    AgentConfig config;
    config.device_id = "win_1";
    config.agent_token = "tok\"en\\\x01";
    config.child_name = "Ada Şükrü";
    config.is_paired = true;
    config.language = "tr";
    save_config(config);
    EXPECT_EQ(dir.read("config.json"),
        "{\n"
        "  \"device_id\": \"win_1\",\n"
        "  \"agent_token\": \"tok\\\"en\\\\\\u0001\",\n"
        "  \"is_paired\": true,\n"
        "  \"parent_user_id\": null,\n"
        "  \"child_name\": \"Ada Şükrü\",\n"
        "  \"parent_name\": null,\n"
        "  \"parent_email\": null,\n"
        "  \"pairing_code\": null,\n"
        "  \"is_paused\": false,\n"
        "  \"last_report_at\": null,\n"
        "  \"pending_action_id\": null,\n"
        "  \"pending_action_type\": null,\n"
        "  \"language\": \"tr\",\n"
        "  \"quit_approved\": false\n"
        "}");
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(dir.exists("config.json.tmp"));
}

TEST(ConfigSave, FolderAndFileArePrivateToTheUser)
{
    TempDataDir dir;
    save_config(new_agent_config());
    struct stat folder { };
    struct stat file { };
    ASSERT_EQ(::stat(dir.data_dir().c_str(), &folder), 0);
    ASSERT_EQ(::stat(dir.file("config.json").c_str(), &file), 0);
    // Only the permission bits are compared (masked with 0777): folder 0700, file 0600.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST(ConfigSave, RefusedRenameStillReachesTheFileAndRemovesTheTemporary)
{
    auto refusing = std::make_shared<RenameRefusingFiles>();
    TempDataDir dir(refusing);
    LogCapture log;
    AgentConfig config = new_agent_config();
    config.child_name = "Ada";
    save_config(config);
    // Only one rename is tried, so the content reaches config.json without a second rename
    // attempt.
    EXPECT_EQ(refusing->renames, 1);
    EXPECT_EQ(dir.read("config.json"), serialize_agent_config(config));
    EXPECT_FALSE(dir.exists("config.json.tmp"));
    EXPECT_TRUE(log.contains("Failed to rename temp config: Permission denied", "error"));
}

// Two writers never share "config.json.tmp": a save that finds one there leaves it and "config.json" alone.
TEST(ConfigSave, TemporaryFileOfAnotherWriterIsNeitherWrittenNorRenamed)
{
    TempDataDir dir;
    AgentConfig old = new_agent_config();
    save_config(old);
    // Imitates another writer in the middle of a save, holding a half-written temporary file.
    dir.write("config.json.tmp", "{\n  \"device_id\": \"win_half");
    LogCapture log;
    save_config(new_agent_config());
    EXPECT_EQ(dir.read("config.json"), serialize_agent_config(old));
    EXPECT_EQ(dir.read("config.json.tmp"), "{\n  \"device_id\": \"win_half");
    // The save refuses to open an existing temporary file. It logs the full path and the system's
    // "File exists" text, and it does not touch config.json.
    EXPECT_TRUE(log.contains(
        "Failed to write temp config to " + dir.file("config.json.tmp").string() + ": File exists", "error"));
}

// At start, with the single-instance claim held, whatever the saves left is a leftover of a process that
// ended during a save: it is removed, so saves work again, and the folder is private again.
TEST(ConfigDataDir, PreparedAtStartPrivateAndWithoutLeftTemporaryFiles)
{
    TempDataDir dir;
    dir.write("config.json", "{}");
    dir.write("notices.json", "{}");
    dir.write("config.json.tmp", "{\"device_id\"");
    // The loosened modes below must be tightened again by preparation; the link shows that removal
    // does not follow links.
    dir.write("queue.json.tmp", "[");
    ::chmod(dir.data_dir().c_str(), 0755);
    ::chmod(dir.file("config.json").c_str(), 0644);
    ::chmod(dir.file("notices.json").c_str(), 0644);
    // A link left in the place of a temporary file is removed, not what it points at.
    std::ofstream(dir.root() / "outside") << "kept";
    std::filesystem::create_symlink(dir.root() / "outside", dir.file("notices.json.tmp"));

    LogCapture log;
    prepare_agent_data_dir();
    struct stat info { };
    ASSERT_EQ(::stat(dir.data_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const char* name : {"config.json", "notices.json"}) {
        ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
    for (const char* name : {"config.json.tmp", "queue.json.tmp", "notices.json.tmp"})
        EXPECT_EQ(
            std::filesystem::symlink_status(dir.file(name)).type(), std::filesystem::file_type::not_found)
            << name;
    // The link target sits beside the data folder, not in it, hence the "../" path; its content
    // must survive.
    EXPECT_EQ(dir.read("../outside"), "kept");
    // Only the removal of config.json.tmp is asserted; the lines for the other leftovers are not
    // checked.
    EXPECT_TRUE(log.contains(
        "Removed " + dir.file("config.json.tmp").string() + ", left by a save that did not end", "info"));

    // After the clean-up a save succeeds, which it could not do while config.json.tmp was present.
    AgentConfig config = new_agent_config();
    save_config(config);
    EXPECT_EQ(dir.read("config.json"), serialize_agent_config(config));
}

// Neither a fresh folder nor one holding only a finished config.json produces a log line, so the
// removal message appears only when there was something to remove.
TEST(ConfigDataDir, PreparingAFreshFolderLogsNothing)
{
    TempDataDir dir;
    LogCapture log;
    prepare_agent_data_dir();
    save_config(new_agent_config());
    prepare_agent_data_dir();
    EXPECT_TRUE(log.lines().empty());
}

// A missing file is the normal first run: a new record is saved at once and no line is logged at
// warn level.
TEST(ConfigLoad, MissingFileGivesAFreshSavedRecordWithoutWarnings)
{
    TempDataDir dir;
    LogCapture log;
    AgentConfig config = load_config();
    EXPECT_TRUE(dir.exists("config.json"));
    EXPECT_EQ(dir.read("config.json"), serialize_agent_config(config));
    EXPECT_FALSE(config.is_paired);
    for (const auto& line : log.lines())
        EXPECT_NE(line.level, "warn") << line.message;
}

TEST(ConfigLoad, RefusedFilesAreReplacedByAFreshRecord)
{
    struct Case {
        std::string content;
        std::string warning;
    };
    // Worked position for the last case: the record spans columns 1 to 59, so the zero byte after
    // it is reported at column 60. Invalid UTF-8 is reported as a read failure, not a parse
    // failure.
    const std::vector<Case> cases {
        {"{}", "Failed to parse config: missing field `device_id` at line 1 column 2, creating default"},
        {"\xEF\xBB\xBF" + required_only,
            "Failed to parse config: expected value at line 1 column 1, creating default"},
        {"{\"device_id\":\"\xff\",\"is_paired\":false,\"is_paused\":false}",
            "Failed to read config: stream did not contain valid UTF-8, creating default"},
        // A good record followed by a zero byte, as a torn write padded with zeros leaves it.
        {R"({"device_id":"win_keep","is_paired":true,"is_paused":false})" + std::string("\0junk", 5),
            "Failed to parse config: trailing characters at line 1 column 60, creating default"},
    };
    for (const auto& c : cases) {
        TempDataDir dir;
        dir.write("config.json", c.content);
        LogCapture log;
        AgentConfig config = load_config();
        EXPECT_TRUE(log.contains(c.warning, "warn")) << c.warning;
        // A fresh device id, not one read from the refused file.
        EXPECT_TRUE(config.device_id.starts_with("win_"));
        // 40 characters: the four of "win_" plus the 36 of a hyphenated UUID.
        EXPECT_EQ(config.device_id.size(), 40u) << config.device_id;
        EXPECT_FALSE(config.is_paired);
        EXPECT_EQ(dir.read("config.json"), serialize_agent_config(config));
    }
}

// An unknown key does not stop the load, but it is not kept: the next save writes only the known
// fields.
TEST(ConfigLoad, UnknownKeyIsDroppedByTheNextSave)
{
    TempDataDir dir;
    dir.write("config.json", R"({"device_id":"win_a","is_paired":true,"is_paused":false,"theme":"dark"})");
    LogCapture log;
    AgentConfig config = load_config();
    EXPECT_EQ(config.device_id, "win_a");
    EXPECT_TRUE(log.contains("Config loaded from " + dir.file("config.json").string(), "info"));
    save_config(config);
    EXPECT_EQ(dir.read("config.json").find("theme"), std::string::npos);
    EXPECT_NE(dir.read("config.json").find("\"quit_approved\": false"), std::string::npos);
}

// Round trip through disk; the comparison relies on AgentConfig's operator== covering every field
// set here.
TEST(ConfigLoad, SavedRecordReadsBackEqual)
{
    TempDataDir dir;
    AgentConfig config = new_agent_config();
    config.agent_token = "t";
    config.is_paired = true;
    config.parent_email = "p@example.com";
    config.pending_action_id = "act-1";
    config.pending_action_type = "quit";
    config.last_report_at = "2026-01-01T00:00:00+00:00";
    config.language = "ja";
    config.quit_approved = true;
    save_config(config);
    EXPECT_EQ(load_config(), config);
}

TEST(ConfigDataDir, FollowsTheRoamingFolder)
{
    TempDataDir dir;
    EXPECT_EQ(agent_data_dir(), dir.data_dir());
}

TEST(NewAgentConfig, DeviceIdsAreFreshVersionFourUuids)
{
    TempDataDir dir;
    // The version nibble must be 4 and the variant nibble 8, 9, a or b. Fifty ids must all differ.
    std::regex form("^win_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        AgentConfig config = new_agent_config();
        EXPECT_EQ(config.device_id.size(), 40u);
        EXPECT_TRUE(std::regex_match(config.device_id, form)) << config.device_id;
        EXPECT_EQ(config.language, "en");
        EXPECT_FALSE(config.is_paired || config.is_paused || config.quit_approved);
        ids.insert(config.device_id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

TEST(SupportedLanguage, AcceptsExactlyTheFifteenCodes)
{
    for (auto code :
        {"ar", "de", "en", "es", "fr", "hi", "ja", "ko", "nl", "no", "pt", "ru", "sv", "tr", "zh"})
        EXPECT_TRUE(is_supported_language(code)) << code;
    // Matching is exact: no case folding, no trimming and no region tags, and codes outside the
    // fifteen are refused.
    for (auto code : {"", "EN", "De", "pt-BR", " en", "en ", "it", "e", "eng"})
        EXPECT_FALSE(is_supported_language(code)) << code;
}

} // namespace
} // namespace kestrimond
