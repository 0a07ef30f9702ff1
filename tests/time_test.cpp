/*
 * Checks RFC 3339 formatting and parsing of UtcTime, round trips between the two, and the process
 * clock that ScopedTestClock swaps in. Times are built with the at helper from a civil date plus a
 * time of day, so every expectation is written in calendar terms. Parsing accepts T or t, Z or z,
 * a space separator and any valid offset, and converts the result to UTC. The clock tests install
 * a test clock for one scope, advance it by hand and watch which sleeping threads it wakes.
 */
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/tasks.hpp"
#include "support/test_clock.hpp"
#include "support/time.hpp"

namespace kestrimond {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Adds time_of_day to midnight of date. For example, at(2025y / 3 / 4, 5h) is midnight of 4 March
// 2025 plus five hours.
constexpr UtcTime at(year_month_day date, nanoseconds time_of_day = 0ns)
{
    return UtcTime(sys_days(date).time_since_epoch() + time_of_day);
}

struct FormatCase {
    UtcTime time;
    std::string_view text;
};

TEST(FormatRfc3339, WritesTheFewestFractionDigitsAndAPlusZeroOffset)
{
    // Fraction digits come in groups of three: 250 ms prints .250, 500 µs and 120 µs print six
    // digits, and 1 ns prints all nine. Trailing zeros are therefore only dropped down to a
    // millisecond, microsecond or nanosecond width.
    const FormatCase cases[] = {
        {at(2025y / 3 / 4, 5h + 6min + 7s), "2025-03-04T05:06:07+00:00"},
        {at(2025y / 3 / 4, 5h + 6min + 7s + 250ms), "2025-03-04T05:06:07.250+00:00"},
        {at(2025y / 3 / 4, 5h + 6min + 7s + 500us), "2025-03-04T05:06:07.000500+00:00"},
        {at(2025y / 3 / 4, 5h + 6min + 7s + 120us), "2025-03-04T05:06:07.000120+00:00"},
        {at(2025y / 3 / 4, 5h + 6min + 7s + 1ns), "2025-03-04T05:06:07.000000001+00:00"},
        {at(2025y / 3 / 4, 5h + 6min + 7s + 123456789ns), "2025-03-04T05:06:07.123456789+00:00"},
        {at(2024y / 2 / 29, 23h + 59min + 59s + 999999999ns), "2024-02-29T23:59:59.999999999+00:00"},
        {at(1970y / 1 / 1), "1970-01-01T00:00:00+00:00"},
        // Before the epoch the day and the fraction are still counted forwards from midnight.
        {at(1970y / 1 / 1) - 500ms, "1969-12-31T23:59:59.500+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_rfc3339(c.time), c.text);
}

struct ParseCase {
    std::string_view text;
    std::optional<UtcTime> time;
};

TEST(ParseRfc3339, ReadsEveryAllowedForm)
{
    const auto base = at(2025y / 3 / 4, 5h + 6min + 7s);
    // The first rows name the same instant as base in other forms. Offsets are subtracted:
    // 07:06:07+02:00 is 05:06:07 UTC, and 04:06:07 on the 5th at +23:00 is 05:06:07 on the 4th.
    // The +02:00 row at 01:00 on 1 March crosses back to 23:00 on 28 February.
    const ParseCase cases[] = {
        {"2025-03-04T05:06:07Z", base},
        {"2025-03-04t05:06:07z", base},
        {"2025-03-04 05:06:07+00:00", base},
        {"2025-03-04T05:06:07-00:00", base},
        {"2025-03-04T07:06:07+02:00", base},
        {"2025-03-04T00:36:07-04:30", base},
        {"2025-03-05T04:06:07+23:00", base},
        {"2025-03-04T05:06:07.5Z", base + 500ms},
        {"2025-03-04T05:06:07.250+00:00", base + 250ms},
        {"2025-03-04T05:06:07.000000001Z", base + 1ns},
        {"2025-03-04T05:06:07.123456789Z", base + 123456789ns},
        // Digits beyond the nanosecond are dropped, not rounded.
        {"2025-03-04T05:06:07.1234567899999Z", base + 123456789ns},
        {"2025-03-01T01:00:00+02:00", at(2025y / 2 / 28, 23h)},
        {"2024-02-29T12:00:00Z", at(2024y / 2 / 29, 12h)},
        {"2000-02-29T00:00:00Z", at(2000y / 2 / 29)},
        // A leap second counts as the first second of the next minute.
        {"2016-12-31T23:59:60Z", at(2017y / 1 / 1)},
        {"2016-12-31T23:59:60.5Z", at(2017y / 1 / 1, 500ms)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

TEST(ParseRfc3339, RefusesWhatIsNotADateTime)
{
    // The rejected strings cover missing or extra parts, surrounding spaces, wrong separators or
    // digit counts, and offsets outside 00:00 to 23:59. They also cover fields out of range, such
    // as hour 24 and second 61 (second 60 is accepted above), and dates that do not exist, such as
    // 29 February in 2025 and in 2100, a century year not divisible by 400.
    const std::string_view cases[] = {
        "",
        "2025-03-04T05:06:07",
        "2025-03-04",
        "2025-03-04T05:06Z",
        "2025-03-04T05:06:07Zx",
        "2025-03-04T05:06:07+00:00 ",
        " 2025-03-04T05:06:07Z",
        "2025-03-04T05:06:07+00:00Z",
        "2025-03-04T05:06:07.Z",
        "2025-03-04T05:06:07,5Z",
        "2025-03-04X05:06:07Z",
        "2025-03-04  05:06:07Z",
        "25-03-04T05:06:07Z",
        "2025-3-04T05:06:07Z",
        "2025/03/04T05:06:07Z",
        "+2025-03-04T05:06:07Z",
        "2025-03-04T05:06:0aZ",
        "2025-03-04T05:06:07+0200",
        "2025-03-04T05:06:07+02",
        "2025-03-04T05:06:07+2:00",
        "2025-03-04T05:06:07+24:00",
        "2025-03-04T05:06:07+01:60",
        "2025-00-10T05:06:07Z",
        "2025-13-01T05:06:07Z",
        "2025-03-00T05:06:07Z",
        "2025-03-32T05:06:07Z",
        "2025-04-31T05:06:07Z",
        "2025-02-29T05:06:07Z",
        "2100-02-29T05:06:07Z",
        "2025-03-04T24:00:00Z",
        "2025-03-04T05:60:07Z",
        "2025-03-04T05:06:61Z",
        // Outside what a nanosecond UTC time holds.
        "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z",
    };
    for (auto text : cases)
        EXPECT_EQ(parse_rfc3339(text), std::nullopt) << '"' << text << '"';
}

TEST(Rfc3339, FormattedTimesReadBackUnchanged)
{
    const UtcTime times[] = {
        at(2026y / 1 / 1),
        at(2025y / 12 / 31, 23h + 59min + 59s + 999ms),
        at(2024y / 2 / 29, 1h + 2min + 3s + 4us),
        at(2030y / 6 / 15, 12h + 34min + 56s + 789012345ns),
        at(1999y / 1 / 1) - 1ns,
    };
    // Each formatted string must parse back to the same instant, including one nanosecond before
    // midnight, so neither direction may lose a fraction digit.
    for (auto time : times)
        EXPECT_EQ(parse_rfc3339(format_rfc3339(time)), time) << format_rfc3339(time);
}

TEST(ProcessClock, ScopedTestClockIsInstalledAndTheRealClockComesBack)
{
    {
        testing::ScopedTestClock test_clock;
        // While the scope lasts, the test clock starts at midnight of 1 January 2026 and moves
        // only when advanced; the steady and UTC readings both move by the same 90 s.
        EXPECT_EQ(clock().utc_now(), at(2026y / 1 / 1));
        const auto start = clock().steady_now();
        test_clock->advance(90s);
        EXPECT_EQ(clock().steady_now() - start, 90s);
        EXPECT_EQ(clock().utc_now(), at(2026y / 1 / 1, 90s));
    }
    const auto real = system_clock::now();
    // Once the scope ends, the real clock is back; the bound of a minute leaves room for a slow
    // run.
    EXPECT_LT(abs(clock().utc_now() - real), 60s);
}

TEST(TestClock, AdvanceWakesOnlyTheSleepersWhoseDeadlineHasCome)
{
    testing::ScopedTestClock test_clock;
    const auto start = clock().steady_now();
    bool short_woke = false;
    bool long_woke = false;
    std::thread short_sleeper([&] { short_woke = clock().sleep_until(start + 5s); });
    std::thread long_sleeper([&] { long_woke = clock().sleep_until(start + 30s); });
    // Waits until both threads are registered as sleepers, so the advances below act on deadlines
    // the clock already holds.
    ASSERT_TRUE(test_clock->wait_for_sleepers(2));

    test_clock->advance(5s);
    short_sleeper.join();
    EXPECT_TRUE(short_woke);
    EXPECT_EQ(test_clock->sleepers(), 1u);

    // The clock now stands 29 s after start, one second short of the long sleeper's 30 s deadline,
    // so that sleeper stays asleep.
    test_clock->advance(24s);
    EXPECT_EQ(test_clock->sleepers(), 1u);
    test_clock->shutdown();
    long_sleeper.join();
    // Shutdown ends the long sleep before its deadline, and sleep_until then returns false.
    EXPECT_FALSE(long_woke);
    // After shutdown, even a deadline already passed returns false rather than true.
    EXPECT_FALSE(clock().sleep_until(start));
}

} // namespace
} // namespace kestrimond
