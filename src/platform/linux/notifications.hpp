#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kestrimond {

// Desktop notifications through the notification daemon of the session bus (libnotify).

// Names the application to the daemon; once per process, before the first notification.
void init_notifications(const std::string& app_name);
// Shows a notification with the title and, when present and not empty, the body; everything else is the
// daemon's default. Blocks for the round trip to the daemon; callable from any thread. The error is the
// daemon's or the bus's text (for example when no notification daemon runs).
std::expected<void, std::string> show_desktop_notification(
    const std::string& title, const std::optional<std::string>& body);

} // namespace kestrimond
