#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimond {

// Everything about the agent that is fixed when it is built: identity, the window, the tray icon, the
// content security policy of the page, the updater settings and the frame operations the page may call.
// The frame reads it once at start-up; nothing changes it afterwards.

struct AppIdentity {
    std::string product_name; // window title, tray tooltip, name of the start-at-login entry
    std::string version; // the page's footer; the current version in the update check
    std::string identifier; // data folder name; identity of the single running instance
    std::string package_name; // program name for the desktop, the tray's icon names
};

struct WindowConfig {
    std::string label;
    std::string page; // file of the embedded page the window opens
    std::string title;
    int width = 0; // logical pixels
    int height = 0;
    bool centered = false;
    bool resizable = true;
    bool visible = true; // when created
    bool decorations = true; // window frame and title bar
    bool focus = true; // takes focus when shown
    bool always_on_top = false;
    bool skip_taskbar = false;
};

struct TrayIconConfig {
    std::string id;
    std::string icon_path; // relative to the project root, embedded in the executable
    std::string tooltip;
    bool menu_on_left_click = false; // besides the usual right click
};

struct UpdaterConfig {
    std::vector<std::string> endpoints; // the update manifest's address
    std::string pubkey; // base64 of the minisign public-key file that packages must be signed with
};

struct AppConfig {
    AppIdentity identity;
    std::vector<WindowConfig> windows;
    std::optional<TrayIconConfig> tray_icon;
    std::string content_security_policy;
    UpdaterConfig updater;
    // Frame operations the page of the window "main" may call, as "frame:<group>|<operation>"; an entry
    // "frame:<group>|*" grants the whole group. The agent's own commands are always callable.
    std::vector<std::string> granted_operations;
};

// Names of the frame's own operations start with this prefix; every other name is an agent command.
inline constexpr std::string_view frame_operation_prefix = "frame:";

// The agent's application configuration, built once from the build settings.
const AppConfig& app_config();
// Builds the configuration (app_config() keeps one copy of it).
AppConfig make_app_config();

// The policy text: the six directives in their order, joined by "; ". The three hosts are https
// addresses (loopback http in development builds).
std::string build_content_security_policy(
    std::string_view cloud_base, std::string_view font_css_host, std::string_view font_files_host);

// The window with this label, or nullptr.
const WindowConfig* find_window(const AppConfig& config, std::string_view label);
// Whether the page may call the frame operation `operation` ("frame:window|minimize").
bool operation_granted(const AppConfig& config, std::string_view operation);

} // namespace kestrimond
