/*
 * Builds the agent's fixed configuration from build settings and literals, and answers two
 * questions about it: which window has a given label, and whether the page may call a given frame
 * operation. make_app_config fills every part of AppConfig, including the policy text from
 * build_content_security_policy and the allow-list copied from the local table. app_config builds
 * that configuration on its first call and hands out the same object after that. find_window and
 * operation_granted only read a configuration that is passed to them.
 */
#include "app_config.hpp"

#include <array>

#include <fmt/format.h>

#include "build_settings.hpp"

namespace kestrimond {

namespace {

// Used for the identity's product name, the window title and the tray tooltip, so the three always
// match.
constexpr std::string_view product_name = "Kestrimond Agent";

// The frame's operations the page may use, by group. Everything else of the frame (window size and
// position, decorations, every updater operation, ...) is refused with the frame's permission error.
constexpr std::array granted = {
    // application
    "frame:app|name",
    "frame:app|version",
    "frame:app|identifier",
    "frame:app|frame_version",
    "frame:app|bundle_type",
    "frame:app|supports_multiple_windows",
    "frame:app|register_listener",
    "frame:app|remove_listener",
    // events
    "frame:event|listen",
    "frame:event|unlisten",
    "frame:event|emit",
    "frame:event|emit_to",
    // window queries
    "frame:window|title",
    "frame:window|theme",
    "frame:window|scale_factor",
    "frame:window|inner_position",
    "frame:window|outer_position",
    "frame:window|inner_size",
    "frame:window|outer_size",
    "frame:window|cursor_position",
    "frame:window|current_monitor",
    "frame:window|primary_monitor",
    "frame:window|available_monitors",
    "frame:window|monitor_from_point",
    "frame:window|get_all_windows",
    "frame:window|is_visible",
    "frame:window|is_focused",
    "frame:window|is_enabled",
    "frame:window|is_minimized",
    "frame:window|is_maximized",
    "frame:window|is_maximizable",
    "frame:window|is_minimizable",
    "frame:window|is_closable",
    "frame:window|is_resizable",
    "frame:window|is_decorated",
    "frame:window|is_fullscreen",
    "frame:window|is_always_on_top",
    "frame:window|internal_toggle_maximize",
    // window actions
    "frame:window|show",
    "frame:window|hide",
    "frame:window|set_focus",
    "frame:window|minimize",
    "frame:window|close",
    "frame:window|start_dragging",
    // the page has drawn its first status: the window uncovers it
    "frame:window|drawn",
    // web view
    "frame:webview|webview_position",
    "frame:webview|webview_size",
    "frame:webview|get_all_webviews",
    "frame:webview|internal_toggle_devtools",
    // start at login
    "frame:autostart|enable",
    "frame:autostart|disable",
    "frame:autostart|is_enabled",
    // notifications
    "frame:notification|show",
    "frame:notification|notify",
    "frame:notification|is_permission_granted",
    "frame:notification|request_permission",
    "frame:notification|register_action_types",
    "frame:notification|get_pending",
    "frame:notification|get_active",
    "frame:notification|remove_active",
    "frame:notification|cancel",
    "frame:notification|create_channel",
    "frame:notification|delete_channel",
    "frame:notification|list_channels",
    // the frame's default sets
    "frame:image|*",
    "frame:menu|*",
    "frame:path|*",
    "frame:resources|*",
    "frame:tray|*",
};

} // namespace

// The three arguments go in as given, unchecked, each in one directive: cloud_base is the whole of
// connect-src, font_css_host follows the style sources, and font_files_host is the only font
// source.
std::string build_content_security_policy(
    std::string_view cloud_base, std::string_view font_css_host, std::string_view font_files_host)
{
    return fmt::format(
        "default-src 'self'; connect-src {}; style-src 'self' 'unsafe-inline' {}; font-src {}; "
        "img-src 'self' data:; script-src 'self'",
        cloud_base, font_css_host, font_files_host);
}

AppConfig make_app_config()
{
    AppConfig config;
    config.identity = AppIdentity {
        .product_name = std::string(product_name),
        .version = KESTRIMOND_VERSION,
        .identifier = "com.kestrimond.agent",
        .package_name = "kestrimond-agent",
    };
    // This is the only window. It is created hidden and without a frame or title bar, fixed at 400
    // by 700 logical pixels and centred. The granted window drawn operation is how the page gets
    // it uncovered.
    config.windows.push_back(WindowConfig {
        .label = "main",
        .page = "index.html",
        .title = std::string(product_name),
        .width = 400,
        .height = 700,
        .centered = true,
        .resizable = false,
        .visible = false,
        .decorations = false,
        .focus = true,
    });
    config.tray_icon = TrayIconConfig {
        .id = "main",
        .icon_path = "icons/icon.png",
        .tooltip = std::string(product_name),
        .menu_on_left_click = true,
    };
    // The policy uses the build-time cloud base rather than cloud_base(), so a later
    // set_cloud_base does not change the connect-src directive.
    config.content_security_policy = build_content_security_policy(
        build_settings::cloud_base, build_settings::font_css_host, build_settings::font_files_host);
    // There is a single manifest endpoint under the storage base, and update packages are checked
    // against the build's public key.
    config.updater = UpdaterConfig {
        .endpoints = {fmt::format("{}/kestrimond-downloads/latest.json", build_settings::storage_base)},
        .pubkey = std::string(build_settings::update_pubkey),
    };
    config.granted_operations.assign(granted.begin(), granted.end());
    return config;
}

const AppConfig& app_config()
{
    // As a function-local static it is built once, on the first call, even when several threads
    // make that first call together. It lives until exit, so the returned reference stays valid.
    static const AppConfig config = make_app_config();
    return config;
}

const WindowConfig* find_window(const AppConfig& config, std::string_view label)
{
    // The first window with a matching label wins. The pointer points into config.windows and
    // stays valid only while that vector is unchanged.
    for (const auto& window : config.windows)
        if (window.label == label)
            return &window;
    return nullptr;
}

bool operation_granted(const AppConfig& config, std::string_view operation)
{
    // Names without the frame prefix, such as the agent's own commands, are never granted by this
    // function.
    if (!operation.starts_with(frame_operation_prefix))
        return false;
    // This is the position of the first bar, or npos when there is none, which rules out any group
    // wildcard.
    const auto bar = operation.find('|');
    for (const auto& entry : config.granted_operations) {
        // An exact match grants at once. Otherwise, take the entry "frame:tray|*": for
        // "frame:tray|set_icon" the first bar is at 10, so both sides compare as "frame:tray|" and
        // the operation is granted. "frame:trayx|a" compares "frame:trayx|" and is refused.
        // "frame:tray|" alone fails the length check, so an empty operation name is never granted.
        if (entry == operation)
            return true;
        // "frame:<group>|*" grants every operation of the group, but not a group name that merely
        // starts with the same letters.
        if (entry.ends_with("|*") && bar != std::string_view::npos
            && operation.substr(0, bar + 1) == std::string_view(entry).substr(0, entry.size() - 1)
            && operation.size() > bar + 1)
            return true;
    }
    return false;
}

} // namespace kestrimond
