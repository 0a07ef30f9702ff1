#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "app_config.hpp"
#include "platform/app_handle.hpp"
#include "platform/linux/frame.hpp"

namespace kestrimond {

// The tray icon: an AppIndicator, which shows the item with its menu where a StatusNotifier host runs (also
// one that appears after the agent started), and whose fallback (no StatusNotifier watcher on the session
// bus) is a GtkStatusIcon of ours in the XEmbed system tray, which also reports real clicks (also a tray that
// starts later). The fallback exists only on an X11 display. Where there is neither a watcher nor a system
// tray, an info line at start says that starting the agent again shows the window. Main thread only.
class LinuxTray {
public:
    // Writes the icon where the indicator can name it and creates the item, without a menu yet.
    static std::expected<std::unique_ptr<LinuxTray>, std::string> create(
        const AppIdentity& identity, const TrayIconConfig& config, std::span<const unsigned char> png);
    ~LinuxTray();
    LinuxTray(const LinuxTray&) = delete;
    LinuxTray& operator=(const LinuxTray&) = delete;

    // Replaces the whole menu.
    void set_menu(const TrayMenu& menu);
    void set_icon_handler(TrayIconHandler handler);
    void set_menu_handler(TrayMenuHandler handler);

    // The items of the current menu widget, read back from GTK.
    TrayMenu menu_shown() const;
    // Whether the item is registered with a StatusNotifier watcher.
    bool registered_with_host() const;
    bool uses_status_icon() const;

    struct Impl;

private:
    explicit LinuxTray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrimond
