#include "platform/linux/window/window_process.hpp"
#include "platform/linux/window/page_view.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/linux/frame.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/window_channel.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

// The window process's state; main thread only.
struct WindowProcess {
    int channel = -1;
    std::unique_ptr<Frame> frame;
    WindowMessageReader reader;
    std::string outbox;
    guint write_source = 0;
    std::uint64_t next_call = 1;
    std::map<std::uint64_t, CommandReply> calls;
    std::optional<WindowGeometry> place;
    std::set<std::string> first_calls;
};

[[noreturn]] void end_process(int code)
{
    flush_logs();
    std::_Exit(code);
}

void flush(WindowProcess& process);

gboolean on_writable(gint, GIOCondition, gpointer data)
{
    auto& process = *static_cast<WindowProcess*>(data);
    process.write_source = 0;
    flush(process);
    return G_SOURCE_REMOVE;
}

void flush(WindowProcess& process)
{
    while (!process.outbox.empty()) {
        const ssize_t sent = ::send(
            process.channel, process.outbox.data(), process.outbox.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            process.outbox.erase(0, static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (process.write_source == 0)
                process.write_source = g_unix_fd_add(process.channel, G_IO_OUT, on_writable, &process);
            return;
        }
        // The resident process is gone: so is the reason for this window.
        end_process(0);
    }
}

void send(WindowProcess& process, const WindowMessage& message)
{
    process.outbox += encode_window_message(message);
    flush(process);
}

std::optional<WindowGeometry> geometry_of(GtkWidget* widget)
{
    if (!widget || !gtk_widget_get_realized(widget))
        return std::nullopt;
    WindowGeometry place;
    gtk_window_get_position(GTK_WINDOW(widget), &place.x, &place.y);
    gtk_window_get_size(GTK_WINDOW(widget), &place.width, &place.height);
    return place;
}

void apply(WindowProcess& process, const WindowOperation& operation)
{
    GtkWidget* window = process.frame->native_window();
    if (!window)
        return;
    switch (operation.kind) {
    case WindowOperation::Kind::show:
        // A new window process puts the window where the last one left it.
        if (operation.place && !gtk_widget_get_visible(window)) {
            gtk_window_move(GTK_WINDOW(window), operation.place->x, operation.place->y);
            gtk_window_resize(GTK_WINDOW(window), operation.place->width, operation.place->height);
        }
        gtk_widget_show(window);
        break;
    case WindowOperation::Kind::hide:
        // Asked of the X server while the window is still on the screen: the window manager has long placed
        // it, which a configure event of its first moments may not yet have seen.
        if (gtk_widget_get_mapped(window))
            if (auto place = geometry_of(window))
                process.place = place;
        gtk_widget_hide(window);
        break;
    case WindowOperation::Kind::unminimize:
        gtk_window_deiconify(GTK_WINDOW(window));
        break;
    case WindowOperation::Kind::focus:
        gtk_window_present(GTK_WINDOW(window));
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
        (void)process.frame->app_handle()->emit(event->event, event->payload);
        return;
    }
    if (auto* operation = std::get_if<WindowOperation>(&message)) {
        apply(process, *operation);
        return;
    }
    log_for(target::lib)->warn("The resident process sent a message meant for it");
}

gboolean on_readable(gint fd, GIOCondition, gpointer data)
{
    auto& process = *static_cast<WindowProcess*>(data);
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            process.reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The channel closed: the grace period is over, or the agent ended.
        end_process(0);
    }
    while (auto next = process.reader.next()) {
        if (!*next) {
            log_for(target::lib)->error("The resident process sent a bad message: {}", next->error());
            end_process(1);
        }
        received(process, std::move(**next));
    }
    return G_SOURCE_CONTINUE;
}

void report_shown(WindowProcess& process, bool visible)
{
    // A window that has just been shown is not placed yet (the window manager may move it a moment later), so
    // only a hidden window reports its place: the one it had when it was hidden.
    send(process, WindowShown {visible, visible ? std::nullopt : process.place});
}

} // namespace

int run_window_process(const AppConfig& config, std::span<const EmbeddedFile> page_files,
    std::span<const EmbeddedFile> icon_files, int channel)
{
    const gint64 started = g_get_monotonic_time();
    if (::fcntl(channel, F_GETFD) < 0) {
        log_for(target::lib)->error("The window process has no channel to the agent");
        return 1;
    }
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);
    ::fcntl(channel, F_SETFL, ::fcntl(channel, F_GETFL) | O_NONBLOCK);

    auto frame = Frame::create({.config = config,
        .parts = FrameParts::window_only,
        .page_view = web_page_view(),
        .page_files = page_files,
        .icon_files = icon_files});
    if (!frame) {
        log_for(target::lib)->error("The window cannot be made: {}", frame.error());
        return 1;
    }
    log_for(target::lib)
        ->info("The window process made its window after {} ms", (g_get_monotonic_time() - started) / 1000);
    // Never destroyed: the process ends with std::_Exit when its channel closes.
    auto* process = new WindowProcess();
    process->channel = channel;
    process->frame = std::move(*frame);

    process->frame->set_command_handler(
        [process, started](std::string name, nlohmann::json args, CommandReply reply) {
            // The first call of each command, with the time since the start, tells how soon the page was
            // drawn.
            if (process->first_calls.insert(name).second)
                log_for(target::lib)
                    ->info("The page called {} first after {} ms", name,
                        (g_get_monotonic_time() - started) / 1000);
            const auto id = process->next_call++;
            process->calls.emplace(id, std::move(reply));
            send(*process, CommandCall {id, std::move(name), std::move(args)});
        });
    process->frame->set_window_event_handler([process](WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::close_requested)
            return;
        // The agent decides: it hides the window, which never closes.
        event.prevent_close = true;
        send(*process, CloseRequested {});
    });
    GtkWidget* window = process->frame->native_window();
    // Visibility, not mapping: a minimised window stays in the task bar and keeps its process.
    g_signal_connect_swapped(
        window, "show", G_CALLBACK(+[](WindowProcess* p) { report_shown(*p, true); }), process);
    g_signal_connect_swapped(
        window, "hide", G_CALLBACK(+[](WindowProcess* p) { report_shown(*p, false); }), process);
    g_signal_connect_swapped(window, "configure-event", G_CALLBACK(+[](WindowProcess* p) -> gboolean {
        if (auto place = geometry_of(p->frame->native_window()))
            p->place = place;
        return FALSE;
    }),
        process);
    g_unix_fd_add(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, process);

    process->frame->run();
    return 0;
}

} // namespace kestrimond
