#pragma once

#include <chrono>
#include <functional>

namespace kestrimond::testing {

// How long a test waits for something that must happen: long enough for a loaded two-core machine, so that
// only a real fault runs into it.
inline constexpr std::chrono::milliseconds WAIT_LIMIT = std::chrono::seconds(60);

// Polls `condition` in real time until it holds (true) or `limit` has passed (false). For conditions that
// other threads or processes make true; the test clock's periods are driven with the test clock instead.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = WAIT_LIMIT);

// The same for a test that owns the GLib main context of its thread: dispatches that context's pending
// sources between polls, so the condition can be made true by the thread's own main loop.
bool eventually_pumping(const std::function<bool()>& condition, std::chrono::milliseconds limit = WAIT_LIMIT);

} // namespace kestrimond::testing
