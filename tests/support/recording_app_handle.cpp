/*
 * Records each request in vectors guarded by one mutex. Each failure switch is checked before
 * anything is recorded, so a refused request leaves no trace. Events, window operations, exits and
 * restarts notify a condition variable, which the wait functions sleep on. The getters return
 * copies taken under the lock, so a test may read them while engine threads keep recording.
 */
#include "support/recording_app_handle.hpp"

namespace kestrimond::testing {

std::expected<void, std::string> RecordingAppHandle::emit(
    std::string_view event, const nlohmann::ordered_json& payload)
{
    std::lock_guard lock(mutex_);
    // A refused emit records nothing and wakes no waiter.
    if (fail_emit)
        return std::unexpected(std::string("emit failed"));
    events_.push_back({std::string(event), payload});
    // Wakes wait_for_events so it can recount.
    changed_.notify_all();
    return {};
}

bool RecordingAppHandle::has_main_window()
{
    return window_exists;
}

// Defines the four window operations with one body. Each of them records its name and notifies
// waiters, or returns "no window" without recording when window_exists is false.
#define KESTRIMOND_WINDOW_OP(method, name)                                                                   \
    std::expected<void, std::string> RecordingAppHandle::method()                                            \
    {                                                                                                        \
        std::lock_guard lock(mutex_);                                                                        \
        if (!window_exists)                                                                                  \
            return std::unexpected(std::string("no window"));                                                \
        window_ops_.push_back(name);                                                                         \
        changed_.notify_all();                                                                               \
        return {};                                                                                           \
    }
KESTRIMOND_WINDOW_OP(show_window, "show")
KESTRIMOND_WINDOW_OP(hide_window, "hide")
KESTRIMOND_WINDOW_OP(unminimize_window, "unminimize")
KESTRIMOND_WINDOW_OP(focus_window, "focus")
#undef KESTRIMOND_WINDOW_OP

bool RecordingAppHandle::has_tray_icon()
{
    return tray_exists;
}

std::expected<void, std::string> RecordingAppHandle::set_tray_menu(const TrayMenu& menu)
{
    std::lock_guard lock(mutex_);
    if (fail_set_tray_menu)
        return std::unexpected(std::string("menu refused"));
    // Menus and notifications notify no waiter; the wait functions watch only exits and events.
    tray_menus_.push_back(menu);
    return {};
}

std::expected<void, std::string> RecordingAppHandle::show_notification(
    const std::string& title, const std::optional<std::string>& body)
{
    std::lock_guard lock(mutex_);
    if (fail_notification)
        return std::unexpected(std::string("no notification daemon"));
    notifications_.push_back({title, body});
    return {};
}

std::expected<bool, std::string> RecordingAppHandle::autostart_is_enabled()
{
    std::lock_guard lock(mutex_);
    // Returns the switch exactly as set, so a test can script either a state or an error.
    return autostart_state;
}

std::expected<void, std::string> RecordingAppHandle::autostart_enable()
{
    std::lock_guard lock(mutex_);
    if (fail_autostart_enable)
        return std::unexpected(std::string("autostart folder not writable"));
    // A following autostart_is_enabled reports true.
    autostart_state = true;
    return {};
}

void RecordingAppHandle::exit_process(int code)
{
    std::lock_guard lock(mutex_);
    // Only the first code is kept; exit_process(2) then exit_process(0) leaves 2.
    if (!exit_code_)
        exit_code_ = code;
    changed_.notify_all();
}

void RecordingAppHandle::restart()
{
    std::lock_guard lock(mutex_);
    // Counts restarts only; a restart records no exit code.
    ++restarts_;
    changed_.notify_all();
}

std::vector<RecordingAppHandle::Event> RecordingAppHandle::events()
{
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingAppHandle::event_names()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& event : events_)
        names.push_back(event.name);
    return names;
}

std::vector<std::string> RecordingAppHandle::window_ops()
{
    std::lock_guard lock(mutex_);
    return window_ops_;
}

std::vector<TrayMenu> RecordingAppHandle::tray_menus()
{
    std::lock_guard lock(mutex_);
    return tray_menus_;
}

std::vector<RecordingAppHandle::Notification> RecordingAppHandle::notifications()
{
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::optional<int> RecordingAppHandle::exit_code()
{
    std::lock_guard lock(mutex_);
    return exit_code_;
}

int RecordingAppHandle::restarts()
{
    std::lock_guard lock(mutex_);
    return restarts_;
}

bool RecordingAppHandle::wait_for_exit(std::chrono::milliseconds real_timeout)
{
    std::unique_lock lock(mutex_);
    // True as soon as an exit is recorded, including one recorded before the call; false when the
    // timeout passes first.
    return changed_.wait_for(lock, real_timeout, [&] { return exit_code_.has_value(); });
}

bool RecordingAppHandle::wait_for_events(std::size_t count, std::chrono::milliseconds real_timeout)
{
    std::unique_lock lock(mutex_);
    // With two events recorded, a count of 3 waits for one more emit; a count of 0 returns true at
    // once.
    return changed_.wait_for(lock, real_timeout, [&] { return events_.size() >= count; });
}

} // namespace kestrimond::testing
