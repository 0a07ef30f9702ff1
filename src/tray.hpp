#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "config.hpp"
#include "platform/app_handle.hpp"

namespace kestrimond {

// The six tray texts of one language.
struct TrayLabels {
    std::string_view language;
    std::string_view connected;
    std::string_view not_paired;
    std::string_view show;
    std::string_view pause;
    std::string_view resume;
    std::string_view quit;
};

// The label table: English first, then the other 14 languages.
extern const std::array<TrayLabels, 15> TRAY_LABELS;

// The row for a language: exactly one of the 14 other codes, else English.
const TrayLabels& tray_labels_for(std::string_view language);

// The six-item menu for a record: status, separator, show, pause/resume (enabled only while paired),
// separator, quit. Reads `language`, `is_paired`, `is_paused` and `child_name` only.
TrayMenu build_tray_menu(const AgentConfig& config);

// Rebuilds the menu from the record that the caller holds under the configuration lock and replaces the
// tray's menu whole. Takes no lock; a refused menu is ignored.
void refresh_tray_menu(AppHandle& app, const AgentConfig& config);

// Gives the tray icon "main" its first menu at start-up (on the main thread; tries the configuration lock
// without waiting and uses a fresh record's labels when it is busy). The error ends start-up.
std::expected<void, std::string> setup_tray(AppHandle& app, const SharedConfig& config);

// A pointer event on the tray icon.
struct TrayPointerEvent {
    enum class Button { Left, Right, Middle, Other };
    enum class Kind { Press, Release, DoubleClick, Enter, Move, Leave };
    Button button = Button::Left;
    Kind kind = Kind::Press;
};

// A left-button press or release shows and focuses the window "main"; everything else is ignored.
void on_tray_icon_event(AppHandle& app, const TrayPointerEvent& event);
// A chosen menu item: "show" brings the window forward, "toggle_pause" and "quit" start their tasks.
// Returns at once.
void on_tray_menu_event(const AppHandlePtr& app, const SharedConfig& config, std::string_view item_id);

// The tray's Pause/Resume: asks approval while paired and running (then "action-pending"), else toggles at
// once. Blocks on the network.
void tray_toggle_pause(const AppHandlePtr& app, const SharedConfig& config);
// The tray's Quit: unpaired, the disconnect signal and exit 0; paired, an approval request, "action-pending"
// and the window brought forward. Blocks on the network.
void tray_quit(const AppHandlePtr& app, const SharedConfig& config);

} // namespace kestrimond
