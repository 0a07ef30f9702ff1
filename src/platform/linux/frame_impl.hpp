#pragma once

// The frame's inside, shared by frame.cpp and the AppHandle. Main thread only, except FrameShared.

#include <atomic>
#include <memory>

#include <gtk/gtk.h>

#include "platform/linux/frame.hpp"
#include "platform/linux/tray.hpp"

namespace kestrimond {

// What outlives the frame: the AppHandle and the work posted to the main thread hold it and find the frame
// through it (null once the frame is gone).
struct FrameShared {
    Frame::Impl* impl = nullptr; // read and written on the main thread only
    std::atomic<bool> window_alive {false};
    std::atomic<bool> tray_alive {false};
    AppIdentity identity;
};

struct Frame::Impl {
    std::shared_ptr<FrameShared> shared;
    AppHandlePtr handle;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<LinuxTray> tray;
    GMainLoop* loop = nullptr;
    WindowEventHandler window_handler;

    ~Impl();
};

} // namespace kestrimond
