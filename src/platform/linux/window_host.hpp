#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/page_bridge.hpp"
#include "platform/window_channel.hpp"

namespace kestrimond {

// The resident side of the window "main": the window and its page live in a window process of their own,
// started when the window is to be shown and ended a grace period after it was hidden, so that the resident
// agent holds no web engine while nobody looks. Commands of the page come over the channel to the command
// handler; events go the other way while a window process exists (a page that is not there draws itself
// from the commands when it is next loaded). Main thread only; nothing here waits for the window process.
struct WindowHostOptions {
    // The program and arguments of the window process. The channel is inherited as file descriptor
    // window_channel_fd; nothing else is inherited but the standard streams.
    std::vector<std::string> command;
    // How long a hidden window's process lives on, for a child who closes and reopens at once.
    std::chrono::milliseconds grace_period {60'000};
};

// The descriptor number under which a window process finds its channel.
inline constexpr int window_channel_fd = 3;

// The most calls of one window process that wait for their answers. While this many wait, the channel is
// not read, so a window process that calls faster than the commands answer waits in its own writes and the
// resident holds no more than this many calls. Their answers wait in the channel's bounded outbox
// (max_window_outbox_bytes); a window process that does not read them is ended.
inline constexpr std::size_t max_window_calls_in_flight = 64;

class WindowHost {
public:
    // `on_close_request` runs when the window manager asked to close the window; it decides (it usually
    // hides the window through the AppHandle).
    WindowHost(WindowHostOptions options, CommandHandler commands, std::function<void()> on_close_request);
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // Starts a window process when none runs; it shows the window where it was last. Fails only when the
    // process cannot be started. A window process that sends what is not a message, ends inside one or stops
    // reading is ended (killed and reaped) at once; the next show starts a new one.
    std::expected<void, std::string> show();
    // Hides the window; its process ends after the grace period unless the window is shown again.
    void hide();
    void unminimize();
    // Brings the window forward, with the activation token or startup id of the launch that asked for it
    // when there is one.
    void focus(std::optional<std::string> activation_token = std::nullopt);
    // Delivers an event to the page, when a window process exists.
    void emit(const std::string& event, const nlohmann::ordered_json& payload);

    // The window process, while one runs.
    std::optional<pid_t> process() const;
    // Whether the window is shown (as the window process last said, or as last asked).
    bool visible() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The window process's side of the channel, set up by the resident process: true when this process was
// started as a window process (the private argument "--window-process" among `arguments`).
bool is_window_process(const std::vector<std::string>& arguments);

// The place of the window when the resident process starts a window process: the private argument
// "--window-place=<x>,<y>,<width>,<height>", so that the window process can show its window there before
// it has read anything from its channel.
std::string window_place_argument(const WindowGeometry& place);
// The place among a window process's `arguments`; nothing when there is none or it is malformed.
std::optional<WindowGeometry> window_place_from(const std::vector<std::string>& arguments);

// Ends every window process of this process and reaps it, waiting for each: before the agent exits or
// replaces itself with a new program (a restart after an update), so that no window process outlives it or
// stays behind as a zombie under the new program. Any thread; the processes' hosts find them ended.
void end_window_processes();

} // namespace kestrimond
