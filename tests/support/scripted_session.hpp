#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace kestrimond::testing {

// A session whose probes the test scripts: the foreground window, the idle time and the UTC offset. The
// browser is never started; the addresses it was asked to open are kept.
class ScriptedSession : public DesktopSession {
public:
    void set_foreground(std::expected<ActiveWindow, std::string> window);
    void set_idle_seconds(std::optional<std::uint64_t> seconds);
    void set_utc_offset(std::optional<std::int32_t> minutes);
    std::vector<std::string> opened_addresses();
    int foreground_queries();

    std::expected<ActiveWindow, std::string> foreground_window() override;
    std::optional<std::uint64_t> idle_seconds() override;
    std::optional<std::int32_t> utc_offset_minutes() override;
    std::expected<void, std::string> open_in_browser(const std::string& url) override;

private:
    std::mutex mutex_;
    std::expected<ActiveWindow, std::string> foreground_ = std::unexpected(std::string("no active window"));
    std::optional<std::uint64_t> idle_ = 0;
    std::optional<std::int32_t> offset_ = 0;
    std::vector<std::string> opened_;
    int queries_ = 0;
};

} // namespace kestrimond::testing
