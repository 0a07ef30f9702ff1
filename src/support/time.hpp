#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrimond {

using SteadyTime = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Where every module gets the time from. No module calls a `now()` or sleeps by itself, so a test
// clock can drive every period (3 s, 5 s, 30 s, 90 s, 6 h) without real waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime steady_now() = 0;
    virtual UtcTime utc_now() = 0;
    // Blocks the calling thread until `deadline`. Returns false when the clock has been shut down
    // (only test clocks are), so that loops that never end in the agent end in a test.
    virtual bool sleep_until(SteadyTime deadline) = 0;
};

// The process-wide clock: the real one unless a test installed another.
Clock& clock();
// Installs `replacement` as the process-wide clock (tests); nullptr puts the real clock back.
void install_clock(std::shared_ptr<Clock> replacement);

// The real clock: steady_clock, system_clock and real sleeping.
std::shared_ptr<Clock> make_system_clock();

// RFC 3339 in UTC: date, "T", time to the second, a fraction only when it is not zero (3, 6 or 9 digits,
// the fewest that hold it exactly), then "+00:00", never "Z".
std::string format_rfc3339(UtcTime time);
// Reads an RFC 3339 date-time with any offset ("T", "t" or a blank between date and time; "Z", "z" or
// +hh:mm / -hh:mm); a fraction of any length. nullopt when the text is not one.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

} // namespace kestrimond
