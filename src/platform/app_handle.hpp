#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrimond {

// One item of the tray menu: a plain model, drawn by the frame.
struct TrayMenuItem {
    std::string id;
    std::string label;
    bool enabled = true;

    bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

// The running application frame as the engine sees it. Calls may come from any thread; window and tray
// operations are posted to the main thread and never waited for. Tests use a recording double.
class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Broadcasts an event with its JSON payload to every listener of the page. Object keys go out in the
    // payload's own order (records keep their field order; maps are built sorted).
    virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

    // The window "main".
    virtual bool has_main_window() = 0;
    virtual std::expected<void, std::string> show_window() = 0;
    virtual std::expected<void, std::string> hide_window() = 0;
    virtual std::expected<void, std::string> unminimize_window() = 0;
    virtual std::expected<void, std::string> focus_window() = 0;

    // The tray icon "main".
    virtual bool has_tray_icon() = 0;
    virtual std::expected<void, std::string> set_tray_menu(const TrayMenu& menu) = 0;

    // A desktop notification with a title and, when present, a body.
    virtual std::expected<void, std::string> show_notification(const std::string& title,
                                                               const std::optional<std::string>& body)
        = 0;

    // Start at login.
    virtual std::expected<bool, std::string> autostart_is_enabled() = 0;
    virtual std::expected<void, std::string> autostart_enable() = 0;

    // Ends the process at once with `code` (the log is flushed first). In the agent it does not return;
    // a test double records the code and returns, and callers then return at once without further effects.
    virtual void exit_process(int code) = 0;
    // Ends this process and starts the same executable again.
    virtual void restart() = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

} // namespace kestrimond
