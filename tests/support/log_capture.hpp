#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace kestrimond::testing {

struct LogLine {
    std::string target;
    std::string level; // "error", "warn", "info", "debug"
    std::string message;
};

// Captures every log line at debug level and above for the life of a test.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    // True when a line with exactly this message (and level, when given) was logged.
    bool contains(std::string_view message, std::string_view level = {}) const;
    std::size_t count(std::string_view message) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

} // namespace kestrimond::testing
