#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.hpp"
#include "support/forwarding_desktop.hpp"

namespace kestrimond::testing {

// The Linux desktop for files, randomness, the data folder and updates, with the probes scripted by the
// test: the foreground window, the idle time, the UTC offset, the host name and the browser.
class ScriptedDesktop : public ForwardingDesktop {
public:
    void set_foreground(std::expected<ActiveWindow, std::string> window);
    void set_idle_seconds(std::optional<std::uint64_t> seconds);
    void set_utc_offset(std::optional<std::int32_t> minutes);
    void set_host_name(std::optional<std::string> name);
    std::vector<std::string> opened_addresses();
    int foreground_queries();

    std::expected<ActiveWindow, std::string> foreground_window() override;
    std::optional<std::uint64_t> idle_seconds() override;
    std::optional<std::int32_t> utc_offset_minutes() override;
    std::optional<std::string> host_name() override;
    std::expected<void, std::string> open_in_browser(const std::string& url) override;

private:
    std::mutex mutex_;
    std::expected<ActiveWindow, std::string> foreground_ = std::unexpected(std::string("no active window"));
    std::optional<std::uint64_t> idle_ = 0;
    std::optional<std::int32_t> offset_ = 0;
    std::optional<std::string> host_ = std::string("test-pc");
    std::vector<std::string> opened_;
    int queries_ = 0;
};

} // namespace kestrimond::testing
