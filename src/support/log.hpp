#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace kestrimond {

// Log targets, one logger each.
namespace target {
inline constexpr std::string_view lib = "kestrimond_agent_lib";
inline constexpr std::string_view config = "kestrimond_agent_lib::config";
inline constexpr std::string_view pairing = "kestrimond_agent_lib::pairing";
inline constexpr std::string_view monitor = "kestrimond_agent_lib::monitor";
inline constexpr std::string_view reporter = "kestrimond_agent_lib::reporter";
inline constexpr std::string_view tray = "kestrimond_agent_lib::tray";
inline constexpr std::string_view notices = "kestrimond_agent_lib::notices";
// The Linux session probes and the session bus.
inline constexpr std::string_view desktop = "kestrimond_agent_lib::desktop";
} // namespace target

// Reads the filter from KESTRIMOND_LOG (a level such as "info", or comma-separated "target=level" pairs, a
// target also covering the targets below it; unset: errors only) and the colour from KESTRIMOND_LOG_STYLE
// (auto, always, never). Lines go to the standard error stream.
void init_logging_from_env();
// Sets the filter from a text in the form of KESTRIMOND_LOG (tests, and init_logging_from_env).
void set_log_filter(std::string_view filter);
// The logger of a target; created on first use with the current filter and sinks.
std::shared_ptr<spdlog::logger> log_for(std::string_view target_name);
// Adds a sink to every logger, present and future (tests capture log lines with it).
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Flushes every logger (before a direct process exit).
void flush_logs();

} // namespace kestrimond
