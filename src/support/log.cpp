/*
 * Builds one spdlog logger per target name, all writing through a single distribution sink that
 * sends formatted lines to standard error, with levels set by a filter text in the form of
 * KESTRIMOND_LOG. A process-wide state, created on first use, holds the parsed filter, the loggers
 * keyed by target, the distribution sink and the current console sink under one mutex. log_for
 * gives a new logger the level the current filter assigns to its target, and set_log_filter
 * applies a new filter to every logger already made, so loggers made before and after a change
 * agree. init_logging_from_env swaps in a console sink with the requested colour mode and then
 * installs the filter from the environment.
 */
#include "support/log.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kestrimond {

namespace {

using spdlog::level::level_enum;

// The filter of KESTRIMOND_LOG: a default level and levels for targets, each target covering the targets
// below it.
struct LogFilter {
    // An empty or wholly unreadable filter text leaves this default, so only errors are shown.
    level_enum default_level = spdlog::level::err;
    std::vector<std::pair<std::string, level_enum>> targets;
};

std::string_view trim_blanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    // Text made only of blanks was handled above, so last is never npos here; " info\t" yields
    // "info".
    return text.substr(first, last - first + 1);
}

std::optional<level_enum> parse_level(std::string_view text)
{
    // Matching ignores case, so "WARN" and "Warn" both give warn; any other word, such as
    // "warning", gives nullopt.
    std::string lower(text);
    std::ranges::transform(
        lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "error")
        return spdlog::level::err;
    if (lower == "warn")
        return spdlog::level::warn;
    if (lower == "info")
        return spdlog::level::info;
    if (lower == "debug")
        return spdlog::level::debug;
    if (lower == "trace")
        return spdlog::level::trace;
    if (lower == "off")
        return spdlog::level::off;
    return std::nullopt;
}

LogFilter parse_filter(std::string_view text)
{
    LogFilter filter;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = trim_blanks(text.substr(0, comma));
        // After the last item the rest becomes empty and the loop ends; "info," therefore reads as
        // plain "info".
        text = comma == std::string_view::npos ? std::string_view {} : text.substr(comma + 1);

        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            // A bare level sets the default, and a later bare level overrides an earlier one; an
            // unknown bare word or an empty item from ",," is skipped.
            if (const auto level = parse_level(item))
                filter.default_level = *level;
            continue;
        }
        const std::string_view target_name = trim_blanks(item.substr(0, equals));
        const auto level = parse_level(trim_blanks(item.substr(equals + 1)));
        // Items such as "=debug" or "kestrimond_agent_lib=loud" are dropped without error.
        if (target_name.empty() || !level)
            continue;
        filter.targets.emplace_back(std::string(target_name), *level);
    }
    return filter;
}

// "kestrimond_agent_lib" covers itself and "kestrimond_agent_lib::config", not "kestrimond_agent_library".
bool covers(std::string_view item_target, std::string_view target_name)
{
    if (!target_name.starts_with(item_target))
        return false;
    const std::string_view rest = target_name.substr(item_target.size());
    // Requiring "::" right after the prefix keeps a name that merely shares leading letters from
    // matching.
    return rest.empty() || rest.starts_with("::");
}

// The longest matching target is the most specific; among equal ones the item written last wins.
level_enum level_for(const LogFilter& filter, std::string_view target_name)
{
    level_enum level = filter.default_level;
    std::size_t best_length = 0;
    bool matched = false;
    for (const auto& [item_target, item_level] : filter.targets) {
        if (!covers(item_target, target_name))
            continue;
        // The >= lets a later item of equal length win. With
        // "kestrimond_agent_lib=info,kestrimond_agent_lib::config=trace", config gets trace and
        // tray gets info.
        if (!matched || item_target.size() >= best_length) {
            level = item_level;
            best_length = item_target.size();
            matched = true;
        }
    }
    return level;
}

// The level as a fixed-width word: "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE".
class LevelWord final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        std::string_view word;
        switch (msg.level) {
        case spdlog::level::trace:
            word = "TRACE";
            break;
        case spdlog::level::debug:
            word = "DEBUG";
            break;
        case spdlog::level::info:
            word = "INFO ";
            break;
        case spdlog::level::warn:
            word = "WARN ";
            break;
        // Covers err and also critical and off, which have no word of their own.
        default:
            word = "ERROR";
            break;
        }
        dest.append(word.data(), word.data() + word.size());
    }

    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override
    {
        // The formatter has no state, so a clone is simply a new instance.
        return std::make_unique<LevelWord>();
    }
};

// "[2026-12-16T12:00:00Z WARN  kestrimond_agent_lib::config] message", the level coloured when colour is on.
std::unique_ptr<spdlog::formatter> make_line_formatter()
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelWord>('*');
    // %^ and %$ bound the coloured range around the custom '*' level word, and %n is the logger's
    // name, which is its target.
    formatter->set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
    return formatter;
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink(spdlog::color_mode mode)
{
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(make_line_formatter());
    return sink;
}

// Every logger writes to the one distribution sink, so a sink added to it reaches present and future loggers
// alike; the distribution sink's own mutex makes adding and removing safe while other threads log.
struct LogState {
    std::mutex mutex;
    LogFilter filter;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Created with automatic colour and added in the constructor, so lines logged before
    // init_logging_from_env still reach standard error.
    std::shared_ptr<spdlog::sinks::sink> console = make_console_sink(spdlog::color_mode::automatic);

    LogState() { sinks->add_sink(console); }
};

// Never destroyed: worker threads may still log while the process exits.
LogState& log_state()
{
    static LogState* state = new LogState();
    return *state;
}

spdlog::color_mode color_mode_from(const char* style)
{
    // An unset variable or any other value gives automatic.
    const std::string_view text = style == nullptr ? std::string_view {} : std::string_view(style);
    if (text == "always")
        return spdlog::color_mode::always;
    if (text == "never")
        return spdlog::color_mode::never;
    return spdlog::color_mode::automatic;
}

} // namespace

void init_logging_from_env()
{
    LogState& state = log_state();
    {
        auto console = make_console_sink(color_mode_from(std::getenv("KESTRIMOND_LOG_STYLE")));
        std::lock_guard lock(state.mutex);
        // The old console sink is removed before the new one is added, so repeated calls replace
        // it instead of printing each line twice; state.console records which sink to remove next
        // time.
        state.sinks->remove_sink(state.console);
        state.sinks->add_sink(console);
        state.console = std::move(console);
    }
    const char* filter = std::getenv("KESTRIMOND_LOG");
    // An unset variable gives an empty filter, which means errors only.
    set_log_filter(filter == nullptr ? std::string_view {} : std::string_view(filter));
}

void set_log_filter(std::string_view filter)
{
    // Parsed before taking the lock so that the lock is held only for the swap and the level
    // updates.
    LogFilter parsed = parse_filter(filter);
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    state.filter = std::move(parsed);
    for (const auto& [name, logger] : state.loggers)
        logger->set_level(level_for(state.filter, name));
}

std::shared_ptr<spdlog::logger> log_for(std::string_view target_name)
{
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    // The std::less<> comparator lets the string_view be looked up without building a string.
    if (const auto found = state.loggers.find(target_name); found != state.loggers.end())
        return found->second;
    // Sharing the distribution sink means sinks added later also reach this logger.
    auto logger = std::make_shared<spdlog::logger>(std::string(target_name), state.sinks);
    logger->set_level(level_for(state.filter, target_name));
    state.loggers.emplace(std::string(target_name), logger);
    return logger;
}

void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    log_state().sinks->add_sink(std::move(sink));
}

void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink)
{
    log_state().sinks->remove_sink(sink);
}

void flush_logs()
{
    LogState& state = log_state();
    std::lock_guard lock(state.mutex);
    for (const auto& [name, logger] : state.loggers)
        logger->flush();
    // The distribution sink's flush forwards to each of its child sinks, including the console.
    state.sinks->flush();
}

} // namespace kestrimond
