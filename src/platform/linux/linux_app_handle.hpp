#pragma once

#include <memory>

#include "platform/app_handle.hpp"

namespace kestrimond {

struct FrameShared;

// The AppHandle of the Linux frame. Window, tray and event operations are posted to the main thread and
// never waited for; they fail at once when the window or tray icon does not exist. Notifications are shown
// on the calling thread (the daemon's answer is the result). Start at login is the XDG autostart entry of
// the product, running this executable with "--minimized". exit_process ends and reaps the window
// process, flushes the log and ends the process; restart does the same and then executes the program's file
// again with this process's arguments.
AppHandlePtr make_linux_app_handle(std::shared_ptr<FrameShared> shared);

} // namespace kestrimond
