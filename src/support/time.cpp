#include "support/time.hpp"

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace kestrimond {

namespace {

class SystemClock final : public Clock {
public:
    SteadyTime steady_now() override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() override { return std::chrono::system_clock::now(); }
    bool sleep_until(SteadyTime deadline) override
    {
        std::this_thread::sleep_until(deadline);
        return true;
    }
};

// What `clock()` hands out: a stable object that forwards every call to the clock installed at that moment.
// Each call holds its own reference to that clock, so a clock replaced while a thread sleeps on it lives
// until the sleep has returned.
class InstalledClock final : public Clock {
public:
    InstalledClock()
        : system_(make_system_clock())
        , current_(system_)
    {
    }

    void install(std::shared_ptr<Clock> replacement)
    {
        std::lock_guard guard(mutex_);
        current_ = replacement ? std::move(replacement) : system_;
    }

    SteadyTime steady_now() override { return current()->steady_now(); }
    UtcTime utc_now() override { return current()->utc_now(); }
    bool sleep_until(SteadyTime deadline) override { return current()->sleep_until(deadline); }

private:
    std::shared_ptr<Clock> current()
    {
        std::lock_guard guard(mutex_);
        return current_;
    }

    std::mutex mutex_;
    const std::shared_ptr<Clock> system_;
    std::shared_ptr<Clock> current_;
};

InstalledClock& installed_clock()
{
    // Never destroyed: detached tasks may still ask for the time while the process exits.
    static auto* instance = new InstalledClock();
    return *instance;
}

// Reads exactly `count` ASCII digits at `pos` and moves past them.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value)
{
    if (text.size() - pos < count)
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool read_char(std::string_view text, std::size_t& pos, std::string_view accepted)
{
    if (pos >= text.size() || accepted.find(text[pos]) == std::string_view::npos)
        return false;
    ++pos;
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

Clock& clock()
{
    return installed_clock();
}

void install_clock(std::shared_ptr<Clock> replacement)
{
    installed_clock().install(std::move(replacement));
}

std::shared_ptr<Clock> make_system_clock()
{
    return std::make_shared<SystemClock>();
}

std::string format_rfc3339(UtcTime time)
{
    using namespace std::chrono;
    auto day = floor<days>(time);
    year_month_day date(day);
    hh_mm_ss<nanoseconds> clock_time(time - day);
    auto nanos = clock_time.subseconds().count();

    std::string fraction;
    if (nanos == 0)
        fraction = "";
    else if (nanos % 1'000'000 == 0)
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
        fraction = fmt::format(".{:06}", nanos / 1'000);
    else
        fraction = fmt::format(".{:09}", nanos);

    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock_time.hours().count(),
        clock_time.minutes().count(), clock_time.seconds().count(), fraction);
}

// A second of 60 (a leap second) is accepted at the end of any minute and counts as the first second of the
// next minute, since UtcTime has no leap seconds: "23:59:60.5Z" is read as 00:00:00.5 of the next day.
// Dates outside what UtcTime holds (about the years 1678 to 2261) are not read.
std::optional<UtcTime> parse_rfc3339(std::string_view text)
{
    using namespace std::chrono;
    std::size_t pos = 0;
    int year_value = 0, month_value = 0, day_value = 0;
    int hour = 0, minute = 0, second = 0;
    if (!read_digits(text, pos, 4, year_value) || !read_char(text, pos, "-")
        || !read_digits(text, pos, 2, month_value) || !read_char(text, pos, "-")
        || !read_digits(text, pos, 2, day_value) || !read_char(text, pos, "Tt ")
        || !read_digits(text, pos, 2, hour) || !read_char(text, pos, ":")
        || !read_digits(text, pos, 2, minute) || !read_char(text, pos, ":")
        || !read_digits(text, pos, 2, second))
        return std::nullopt;

    std::int64_t nanos = 0;
    if (read_char(text, pos, ".")) {
        std::size_t digits = 0;
        for (; pos < text.size() && is_digit(text[pos]); ++pos, ++digits) {
            if (digits < 9)
                nanos = nanos * 10 + (text[pos] - '0');
        }
        if (digits == 0)
            return std::nullopt;
        for (; digits < 9; ++digits)
            nanos *= 10;
    }

    int offset_seconds = 0;
    if (!read_char(text, pos, "Zz")) {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-'))
            return std::nullopt;
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hours = 0, offset_minutes = 0;
        if (!read_digits(text, pos, 2, offset_hours) || !read_char(text, pos, ":")
            || !read_digits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59)
            return std::nullopt;
        offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
    }
    if (pos != text.size())
        return std::nullopt;

    year_month_day date {year {year_value}, month {static_cast<unsigned>(month_value)},
        day {static_cast<unsigned>(day_value)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;

    auto whole = sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second)
        - seconds(offset_seconds);
    constexpr auto earliest = duration_cast<seconds>(UtcTime::duration::min()) + seconds(1);
    constexpr auto latest = duration_cast<seconds>(UtcTime::duration::max()) - seconds(1);
    if (whole < earliest || whole > latest)
        return std::nullopt;
    return UtcTime(duration_cast<nanoseconds>(whole) + nanoseconds(nanos));
}

} // namespace kestrimond
