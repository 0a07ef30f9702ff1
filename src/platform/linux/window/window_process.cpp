#include "platform/linux/window/window_process.hpp"
#include "platform/linux/window/page_view.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "platform/linux/local_window.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/window_activation.hpp"
#include "platform/linux/unique_fd.hpp"
#include "platform/linux/window_endpoint.hpp"
#include "platform/window_channel.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

// The window process's state; main thread only.
struct WindowProcess {
    std::unique_ptr<WindowEndpoint> channel;
    std::unique_ptr<LocalWindow> window;
    std::uint64_t next_call = 1;
    std::map<std::uint64_t, CommandReply> calls;
    std::optional<WindowGeometry> place;
    std::set<std::string> first_calls;
    std::int64_t started = 0;

    // Milliseconds since the process started.
    std::int64_t elapsed() const { return (g_get_monotonic_time() - started) / 1000; }
};

[[noreturn]] void end_process(int code)
{
    flush_logs();
    std::_Exit(code);
}

void send(WindowProcess& process, const WindowMessage& message)
{
    if (auto sent = process.channel->send(message); !sent)
        log_for(target::lib)->warn("A message to the agent is not sent: {}", sent.error());
}

// The window's place as the X server has it (its frame's corner, as gtk_window_move takes it), also just
// after the window was hidden. Not gtk_window_get_position: once the window is hidden that answers GTK's next
// default place.
std::optional<WindowGeometry> geometry_of(GtkWidget* widget)
{
    if (!widget || !gtk_widget_get_realized(widget))
        return std::nullopt;
    GdkRectangle frame {};
    gdk_window_get_frame_extents(gtk_widget_get_window(widget), &frame);
    WindowGeometry place;
    place.x = frame.x;
    place.y = frame.y;
    gtk_window_get_size(GTK_WINDOW(widget), &place.width, &place.height);
    return place;
}

void apply(WindowProcess& process, const WindowOperation& operation)
{
    GtkWidget* window = process.window->native_window();
    if (!window)
        return;
    switch (operation.operation) {
    case WindowOperation::Kind::show:
        // A new window process puts the window where the last one left it.
        if (operation.place && !gtk_widget_get_visible(window)) {
            gtk_window_move(GTK_WINDOW(window), operation.place->x, operation.place->y);
            gtk_window_resize(GTK_WINDOW(window), operation.place->width, operation.place->height);
        }
        gtk_widget_show(window);
        break;
    case WindowOperation::Kind::hide:
        gtk_widget_hide(window);
        break;
    case WindowOperation::Kind::unminimize:
        gtk_window_deiconify(GTK_WINDOW(window));
        break;
    case WindowOperation::Kind::focus:
        present_window(GTK_WINDOW(window), operation.activation_token);
        break;
    }
}

void received(WindowProcess& process, WindowMessage message)
{
    if (auto* answer = std::get_if<CommandAnswer>(&message)) {
        auto found = process.calls.find(answer->id);
        if (found == process.calls.end())
            return;
        auto reply = std::move(found->second);
        process.calls.erase(found);
        reply(std::move(answer->result));
        return;
    }
    if (auto* event = std::get_if<PageEvent>(&message)) {
        process.window->emit(event->event, event->payload);
        return;
    }
    if (auto* operation = std::get_if<WindowOperation>(&message)) {
        apply(process, *operation);
        return;
    }
    log_for(target::lib)->warn("The resident process sent a message meant for it");
}

void report_shown(WindowProcess& process, bool visible)
{
    // A window that has just been shown is not placed yet (the window manager may move it a moment later), so
    // only a hidden window reports its place: the one it had when it was hidden, whoever hid it (the agent,
    // or the page's own close button). It is asked of the X server now, not kept from configure events: the
    // window manager may place a new window without one that this process sees.
    if (!visible)
        if (auto place = geometry_of(process.window->native_window()))
            process.place = place;
    send(process, WindowShown {visible, visible ? std::nullopt : process.place});
}

} // namespace

int run_window_process(const AppConfig& config, std::span<const EmbeddedFile> page_files,
    std::span<const EmbeddedFile> icon_files, int channel, WindowProcessStart start)
{
    const gint64 started = start.started != 0 ? start.started : g_get_monotonic_time();
    if (::fcntl(channel, F_GETFD) < 0) {
        log_for(target::lib)->error("The window process has no channel to the agent");
        return 1;
    }
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);

    auto window = LocalWindow::create({.config = config,
        .page_view = web_page_view(),
        .page_files = page_files,
        .icon_files = icon_files,
        .window = start.window,
        .cover_until_drawn = true});
    if (!window) {
        log_for(target::lib)->error("The window cannot be made: {}", window.error());
        return 1;
    }
    // Never destroyed: the process ends with std::_Exit when its channel closes.
    auto* process = new WindowProcess();
    process->started = started;
    log_for(target::lib)->info("The window process made its web view after {} ms", process->elapsed());
    process->window = std::move(*window);
    // The page's way to the screen, for the log: the web process has the document once it is committed.
    g_signal_connect_swapped(process->window->web_view(), "load-changed",
        G_CALLBACK(+[](WindowProcess* p, WebKitLoadEvent event) {
            if (event == WEBKIT_LOAD_COMMITTED)
                log_for(target::lib)->info("The page's document was committed after {} ms", p->elapsed());
            else if (event == WEBKIT_LOAD_FINISHED)
                log_for(target::lib)->info("The page was loaded after {} ms", p->elapsed());
        }),
        process);
    process->channel = std::make_unique<WindowEndpoint>(
        UniqueFd(channel), [process](WindowMessage message) { received(*process, std::move(message)); },
        [](ChannelEnd why, const std::string& detail) {
            // The channel closed: the grace period is over, or the agent ended. Anything else is a fault.
            if (why == ChannelEnd::peer_closed)
                end_process(0);
            log_for(target::lib)->error("The channel to the agent failed: {}", detail);
            end_process(1);
        });

    process->window->set_command_handler(
        [process](std::string name, nlohmann::json args, CommandReply reply) {
            // The first call of each command, with the time since the start, tells how soon the page was
            // drawn.
            if (process->first_calls.insert(name).second)
                log_for(target::lib)->info("The page called {} first after {} ms", name, process->elapsed());
            const auto id = process->next_call++;
            auto sent = process->channel->send(CommandCall {id, std::move(name), std::move(args)});
            if (!sent) {
                // A call the agent would refuse (too long or too deep) is refused here, at once.
                reply(std::unexpected(sent.error()));
                return;
            }
            process->calls.emplace(id, std::move(reply));
        });
    process->window->set_event_handler([process](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::page_uncovered && event.page_drawn)
            log_for(target::lib)->info("The page said it was drawn after {} ms", process->elapsed());
        if (event.kind != WindowEvent::Kind::close_requested)
            return;
        // The agent decides: it hides the window, which never closes.
        event.prevent_close = true;
        send(*process, CloseRequested {});
    });
    GtkWidget* native = process->window->native_window();
    // Visibility, not mapping: a minimised window stays in the task bar and keeps its process.
    g_signal_connect_swapped(
        native, "show", G_CALLBACK(+[](WindowProcess* p) { report_shown(*p, true); }), process);
    g_signal_connect_swapped(
        native, "hide", G_CALLBACK(+[](WindowProcess* p) { report_shown(*p, false); }), process);
    // A window the executable showed before the web engine was loaded was shown before anyone listened.
    if (gtk_widget_get_visible(native))
        report_shown(*process, true);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

} // namespace kestrimond
