/*
 * Tests the logging setup. It checks how the KESTRIMOND_LOG text sets the lowest level of each
 * target: bare levels, target=level items, parents covering sub-targets, and the most specific
 * item winning. It also checks how KESTRIMOND_LOG_STYLE decides colour, the exact line format on
 * standard error, and the capture sink. Cases that change the variables hold a
 * ScopedLogEnvironment, which restores them and rebuilds the filter at the end. LogCapture records
 * debug lines while it lives, and errors only apply again once it is gone.
 */
#include <cstdlib>
#include <ostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "support/log.hpp"
#include "support/log_capture.hpp"

namespace kestrimond {
namespace {

// Sets or clears an environment variable.
void set_env(const char* name, const std::optional<std::string>& value)
{
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// Returns nullopt for an unset variable, so restoring keeps unset and empty apart.
std::optional<std::string> get_env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// For the life of a case: at its end the logging variables are put back and the filter and the console's
// colour are set up from them again, so that the next case of this process starts as the first one did.
class ScopedLogEnvironment {
public:
    // Reads both variables when constructed, before the case changes them.
    ScopedLogEnvironment()
        : filter_(get_env("KESTRIMOND_LOG"))
        , style_(get_env("KESTRIMOND_LOG_STYLE"))
    {
    }
    // The variables are put back first so that init_logging_from_env rebuilds the filter and
    // colour from the restored values.
    ~ScopedLogEnvironment()
    {
        set_env("KESTRIMOND_LOG", filter_);
        set_env("KESTRIMOND_LOG_STYLE", style_);
        init_logging_from_env();
    }
    // Copying is disabled so that no second copy restores the variables again at its end.
    ScopedLogEnvironment(const ScopedLogEnvironment&) = delete;
    ScopedLogEnvironment& operator=(const ScopedLogEnvironment&) = delete;

private:
    std::optional<std::string> filter_;
    std::optional<std::string> style_;
};

namespace level = spdlog::level;

struct FilterCase {
    const char* name;
    std::optional<std::string> filter; // nullopt: KESTRIMOND_LOG unset
    std::string_view target_name;
    level::level_enum lowest; // the lowest level that gets through; every level below it is held back
};

// Makes gtest print the case name instead of the bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogFilterFromEnv : public ::testing::TestWithParam<FilterCase> {
protected:
    ScopedLogEnvironment environment;
};

// Checks each level from trace to err. For example, the filter "info" gives lowest info, so trace
// and debug are held back and info, warn and err get through.
TEST_P(LogFilterFromEnv, LetsThroughFromTheExpectedLevel)
{
    const FilterCase& c = GetParam();
    set_env("KESTRIMOND_LOG", c.filter);
    init_logging_from_env();
    const auto logger = log_for(c.target_name);
    for (const level::level_enum shown : {level::trace, level::debug, level::info, level::warn, level::err})
        EXPECT_EQ(logger->should_log(shown), shown >= c.lowest) << level::to_string_view(shown).data();
}

// CoverageStopsAtPathBoundary: "kestrimond_agent" is a string prefix of the lib target but not a
// parent path, so that target stays at errors. In the Off case, off lies above err, so even errors
// are held back.
INSTANTIATE_TEST_SUITE_P(Table, LogFilterFromEnv,
    ::testing::Values(FilterCase {"UnsetIsErrorsOnly", std::nullopt, target::config, level::err},
        FilterCase {"EmptyIsErrorsOnly", "", target::lib, level::err},
        FilterCase {"BareLevel", "info", target::monitor, level::info},
        FilterCase {"LevelIgnoresCase", "DEBUG", target::monitor, level::debug},
        FilterCase {"TargetLevel", "kestrimond_agent_lib::pairing=debug", target::pairing, level::debug},
        FilterCase {"TargetLevelLeavesOthersAtErrors", "kestrimond_agent_lib::pairing=debug", target::config,
            level::err},
        FilterCase {"ParentCoversSubTarget", "warn,kestrimond_agent_lib=info", target::config, level::info},
        FilterCase {"ParentCoversItself", "warn,kestrimond_agent_lib=info", target::lib, level::info},
        FilterCase {"DefaultForUncoveredTarget", "warn,kestrimond_agent_lib=info", "other", level::warn},
        FilterCase {"CoverageStopsAtPathBoundary", "kestrimond_agent=debug", target::lib, level::err},
        FilterCase {"MostSpecificWins", "kestrimond_agent_lib=info,kestrimond_agent_lib::config=warn",
            target::config, level::warn},
        FilterCase {"MostSpecificWinsWhateverTheOrder",
            "kestrimond_agent_lib::config=warn,kestrimond_agent_lib=info", target::config, level::warn},
        FilterCase {"SiblingUntouchedByMoreSpecific",
            "kestrimond_agent_lib::config=warn,kestrimond_agent_lib=debug", target::tray, level::debug},
        FilterCase {"UnknownItemIgnored", "loud,info", target::reporter, level::info},
        FilterCase {
            "UnknownLevelOfTargetIgnored", "info,kestrimond_agent_lib=loud", target::notices, level::info},
        FilterCase {
            "BlanksAroundItems", " debug , kestrimond_agent_lib::tray = warn ", target::tray, level::warn},
        FilterCase {"Trace", "trace", target::config, level::trace},
        FilterCase {"Off", "error,kestrimond_agent_lib::monitor=off", target::monitor, level::off}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The logger is made once. Each set_log_filter call must change the level of that existing logger,
// and the empty filter means errors only.
TEST(LogFilter, ReappliesToLoggersThatAlreadyExist)
{
    ScopedLogEnvironment environment;
    set_log_filter("");
    const auto logger = log_for(target::reporter);
    EXPECT_FALSE(logger->should_log(level::info));
    set_log_filter("kestrimond_agent_lib=info");
    EXPECT_TRUE(logger->should_log(level::info));
    set_log_filter("");
    EXPECT_FALSE(logger->should_log(level::info));
}

TEST(LogFor, GivesOneLoggerPerTarget)
{
    // A target constant and the equal string give the same logger, named by the full target path.
    EXPECT_EQ(log_for(target::config), log_for(std::string("kestrimond_agent_lib::config")));
    EXPECT_NE(log_for(target::config), log_for(target::pairing));
    EXPECT_EQ(log_for(target::config)->name(), "kestrimond_agent_lib::config");
}

TEST(LogCapture, RecordsALineOfASubTarget)
{
    testing::LogCapture capture;
    // With the capture alive, debug gets through even though no filter allows it.
    log_for(target::pairing)->debug("Pairing check failed: {}", "timeout");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "kestrimond_agent_lib::pairing");
    EXPECT_EQ(lines[0].level, "debug");
    EXPECT_EQ(lines[0].message, "Pairing check failed: timeout");
    EXPECT_TRUE(capture.contains("Pairing check failed: timeout", "debug"));
    EXPECT_FALSE(capture.contains("Pairing check failed: timeout", "warn"));
}

TEST(LogCapture, ReachesLoggersCreatedBeforeIt)
{
    // The logger already existed before the capture, yet both its warn and its info lines must
    // reach the capture.
    const auto logger = log_for(target::monitor);
    testing::LogCapture capture;
    logger->warn("late sink");
    logger->info("late sink");
    EXPECT_EQ(capture.count("late sink"), 2u);
    EXPECT_TRUE(capture.contains("late sink", "warn"));
    EXPECT_TRUE(capture.contains("late sink", "info"));
}

TEST(LogCapture, StopsRecordingAndRestoresErrorsOnlyWhenGone)
{
    auto capture = std::make_unique<testing::LogCapture>();
    capture.reset();
    // After the capture is destroyed, warn is held back again and err still passes, which is
    // errors only.
    EXPECT_FALSE(log_for(target::tray)->should_log(level::warn));
    EXPECT_TRUE(log_for(target::tray)->should_log(level::err));

    testing::LogCapture second;
    // A second capture records info again, so ending the first capture left nothing behind that
    // blocks it.
    log_for(target::tray)->info("only the second");
    EXPECT_EQ(second.lines().size(), 1u);
}

TEST(LogLine, CarriesTimeLevelAndTarget)
{
    ScopedLogEnvironment environment;
    set_env("KESTRIMOND_LOG", "warn");
    set_env("KESTRIMOND_LOG_STYLE", "never");
    init_logging_from_env();
    ::testing::internal::CaptureStderr();
    // The info line below is held back by the "warn" filter, so the output must be exactly one
    // line. Its form is a UTC timestamp to the second with Z, WARN padded to five characters, the
    // target, and then the message.
    log_for(target::config)->warn("Failed to save config: {}", "disk full");
    log_for(target::config)->info("not shown");
    // Flushed before the capture is read, so the line has reached standard error.
    flush_logs();
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(output,
        std::regex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "
                   "WARN  kestrimond_agent_lib::config\\] "
                   "Failed to save config: disk full\n")))
        << output;
}

struct StyleCase {
    const char* name;
    std::optional<std::string> style;
    bool coloured;
};

void PrintTo(const StyleCase& c, std::ostream* os)
{
    *os << c.name;
}

class LogStyle : public ::testing::TestWithParam<StyleCase> {
protected:
    ScopedLogEnvironment environment;
};

TEST_P(LogStyle, ColoursOnlyWhenAskedOrOnATerminal)
{
    set_env("KESTRIMOND_LOG", std::nullopt);
    set_env("KESTRIMOND_LOG_STYLE", GetParam().style);
    init_logging_from_env();
    ::testing::internal::CaptureStderr();
    // An error on the lib target gets through with KESTRIMOND_LOG unset. An escape byte in the
    // output is the sign of colour.
    log_for(target::lib)->error("styled");
    flush_logs();
    const std::string output = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("styled"), std::string::npos);
    EXPECT_EQ(output.find('\x1b') != std::string::npos, GetParam().coloured) << output;
}

// Standard error is a pipe while captured, so "auto" and anything unknown mean no colour.
INSTANTIATE_TEST_SUITE_P(Table, LogStyle,
    ::testing::Values(StyleCase {"Always", "always", true}, StyleCase {"Never", "never", false},
        StyleCase {"AutoOffATerminal", "auto", false}, StyleCase {"UnsetIsAuto", std::nullopt, false}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Eight threads each take the logger for one target and log 200 debug lines, while the main thread
// adds and removes 200 extra sinks.
TEST(Logging, ManyThreadsShareLoggersWhileSinksChange)
{
    testing::LogCapture capture;
    constexpr int threads = 8;
    constexpr int lines_each = 200;
    std::vector<std::shared_ptr<spdlog::logger>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&seen, t] {
            for (int i = 0; i < lines_each; ++i) {
                seen[t] = log_for("kestrimond_agent_lib::busy");
                seen[t]->debug("line");
            }
        });
    }
    // Sinks come and go while the workers log; the capture sink stays throughout.
    for (int i = 0; i < 200; ++i) {
        const auto extra = std::make_shared<spdlog::sinks::null_sink_mt>();
        add_log_sink(extra);
        remove_log_sink(extra);
    }
    for (auto& worker : workers)
        worker.join();
    // All 8 × 200 = 1600 lines must reach the capture, with none lost while other sinks changed.
    EXPECT_EQ(capture.count("line"), static_cast<std::size_t>(threads * lines_each));
    // Every thread must have received the same logger object for the shared target.
    for (const auto& logger : seen)
        EXPECT_EQ(logger, seen[0]);
}

} // namespace
} // namespace kestrimond
