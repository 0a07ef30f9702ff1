#pragma once

#include <functional>

namespace kestrimond {

// Queues `work` to run on the main thread's event loop (GLib's default main context) and returns at once;
// callable from any thread. Work queued from one thread runs in the order it was queued.
void post_to_main_thread(std::function<void()> work);

} // namespace kestrimond
