#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_handle.hpp"
#include "support/wait.hpp"

namespace kestrimond::testing {

// An AppHandle that records everything the engine asks of the frame. Failures can be switched on per
// operation. `exit_process` records the code and returns.
class RecordingAppHandle : public AppHandle {
public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };
    struct Notification {
        std::string title;
        std::optional<std::string> body;
    };

    std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    bool has_main_window() override;
    std::expected<void, std::string> show_window() override;
    std::expected<void, std::string> hide_window() override;
    std::expected<void, std::string> unminimize_window() override;
    std::expected<void, std::string> focus_window() override;
    bool has_tray_icon() override;
    std::expected<void, std::string> set_tray_menu(const TrayMenu& menu) override;
    std::expected<void, std::string> show_notification(const std::string& title,
                                                       const std::optional<std::string>& body) override;
    std::expected<bool, std::string> autostart_is_enabled() override;
    std::expected<void, std::string> autostart_enable() override;
    void exit_process(int code) override;
    void restart() override;

    // What was recorded.
    std::vector<Event> events();
    std::vector<std::string> event_names();
    // Window operations in order: "show", "hide", "unminimize", "focus".
    std::vector<std::string> window_ops();
    std::vector<TrayMenu> tray_menus();
    std::vector<Notification> notifications();
    std::optional<int> exit_code();
    int restarts();
    // Waits in real time (bounded) until an exit was requested or `count` events were emitted.
    bool wait_for_exit(std::chrono::milliseconds real_timeout = WAIT_LIMIT);
    bool wait_for_events(std::size_t count, std::chrono::milliseconds real_timeout = WAIT_LIMIT);

    // Behaviour switches.
    bool window_exists = true;
    bool tray_exists = true;
    bool fail_emit = false;
    bool fail_notification = false;
    bool fail_set_tray_menu = false;
    std::expected<bool, std::string> autostart_state = false;
    bool fail_autostart_enable = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::string> window_ops_;
    std::vector<TrayMenu> tray_menus_;
    std::vector<Notification> notifications_;
    std::optional<int> exit_code_;
    int restarts_ = 0;
};

} // namespace kestrimond::testing
