/*
 * Keeps log lines in memory for tests, using an spdlog sink that is registered with the program's
 * logging for the life of a LogCapture. Each line stores the logger name, a level word and the
 * unformatted payload. The queries copy the list under the sink's mutex and then search that copy.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "support/log.hpp"

namespace kestrimond::testing {

namespace {

// Every level above warn maps to "error", including critical.
std::string level_name(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return "trace";
    case spdlog::level::debug:
        return "debug";
    case spdlog::level::info:
        return "info";
    case spdlog::level::warn:
        return "warn";
    default:
        return "error";
    }
}

} // namespace

// Records the unformatted message of each line, so tests compare against the text the code wrote.
struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<LogLine> lines;

protected:
    // base_sink calls this with its own mutex held, so the push needs no lock of its own.
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), level_name(msg.level),
            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override { }

    // Gives lines() access to the mutex that base_sink keeps protected.
    friend class LogCapture;
};

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>())
{
    add_log_sink(sink_);
    // Debug lines reach the sink only once the filter is lowered to debug.
    set_log_filter("debug");
}

LogCapture::~LogCapture()
{
    // Sets the filter to "error" rather than to the value it had before construction, and only
    // then detaches the sink.
    set_log_filter("error");
    remove_log_sink(sink_);
}

std::vector<LogLine> LogCapture::lines() const
{
    // Copying under the sink's mutex keeps a logging thread from changing the list during the
    // copy.
    std::lock_guard lock(sink_->mutex_);
    return sink_->lines;
}

bool LogCapture::contains(std::string_view message, std::string_view level) const
{
    const auto recorded = lines();
    return std::ranges::any_of(recorded, [&](const LogLine& line) {
        // An empty level matches a line of any level.
        return line.message == message && (level.empty() || line.level == level);
    });
}

std::size_t LogCapture::count(std::string_view message) const
{
    const auto recorded = lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(recorded, [&](const LogLine& line) { return line.message == message; }));
}

} // namespace kestrimond::testing
