#include "platform/linux/frame.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/frame_impl.hpp"
#include "platform/linux/linux_app_handle.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/notifications.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

Frame::Impl* impl_of(gpointer data)
{
    return static_cast<Frame::Impl*>(data);
}
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    return impl_of(data)->close_requested() ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    impl_of(data)->window_destroyed();
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data)
{
    auto* impl = impl_of(data);
    if (impl->window_handler) {
        WindowEvent window_event {event->in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused};
        impl->window_handler(window_event);
    }
    return FALSE;
}

gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto* impl = impl_of(data);
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        impl->press.held = true;
        impl->press.button = event->button;
        impl->press.x_root = event->x_root;
        impl->press.y_root = event->y_root;
        impl->press.time = event->time;
    }
    return FALSE;
}

gboolean on_view_button_release(GtkWidget*, GdkEventButton* event, gpointer data)
{
    if (event->button == 1)
        impl_of(data)->press.held = false;
    return FALSE;
}

GdkPixbuf* pixbuf_from(std::span<const unsigned char> png)
{
    GInputStream* stream
        = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

std::once_flag gtk_once;
bool gtk_ready = false;

} // namespace

// ---- Frame::Impl ----------------------------------------------------------------------------------------

Frame::Impl::~Impl()
{
    shared->impl = nullptr;
    host.reset();
    shared->tray_alive = false;
    tray.reset();
    if (window) {
        g_signal_handlers_disconnect_by_data(window, this);
        g_signal_handlers_disconnect_by_data(page->widget(), this);
        page.reset();
        gtk_widget_destroy(window);
        window_destroyed();
    }
    if (loop)
        g_main_loop_unref(loop);
}

std::expected<void, std::string> Frame::Impl::show_window()
{
    if (host) {
        return host->show();
    }
    if (!window)
        return std::unexpected(std::string(no_window_error));
    gtk_widget_show(window);
    return {};
}

std::expected<void, std::string> Frame::Impl::hide_window()
{
    if (host) {
        host->hide();
        return {};
    }
    if (!window)
        return std::unexpected(std::string(no_window_error));
    gtk_widget_hide(window);
    return {};
}

std::expected<void, std::string> Frame::Impl::unminimize_window()
{
    if (host) {
        host->unminimize();
        return {};
    }
    if (!window)
        return std::unexpected(std::string(no_window_error));
    gtk_window_deiconify(GTK_WINDOW(window));
    return {};
}

std::expected<void, std::string> Frame::Impl::focus_window()
{
    if (host) {
        host->focus();
        return {};
    }
    if (!window)
        return std::unexpected(std::string(no_window_error));
    gtk_window_present(GTK_WINDOW(window));
    return {};
}

std::expected<void, std::string> Frame::Impl::minimize()
{
    if (!window)
        return std::unexpected(std::string(no_window_error));
    gtk_window_iconify(GTK_WINDOW(window));
    return {};
}

std::expected<void, std::string> Frame::Impl::start_dragging()
{
    if (!window)
        return std::unexpected(std::string(no_window_error));
    // The drag follows the press that asked for it; once the button is up there is nothing to drag.
    if (press.held)
        gtk_window_begin_move_drag(GTK_WINDOW(window), static_cast<gint>(press.button),
            static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
    return {};
}

bool Frame::Impl::close_requested()
{
    WindowEvent event {WindowEvent::Kind::close_requested};
    if (window_handler)
        window_handler(event);
    return event.prevent_close;
}

void Frame::Impl::window_destroyed()
{
    window = nullptr;
    // The window took the view's widget with it. The page view may be in the middle of a signal of its own
    // (a page that closed the window), so it is dropped with the frame, not here.
    retired_page = std::move(page);
    shared->window_alive = false;
}

void Frame::Impl::emit(const std::string& event, nlohmann::ordered_json payload)
{
    if (host)
        host->emit(event, payload);
    else if (bridge)
        bridge->emit(event, std::move(payload));
}

void Frame::Impl::close()
{
    if (window && !close_requested())
        gtk_widget_destroy(window);
}

std::expected<PageWindowState, std::string> Frame::Impl::state() const
{
    if (!window || !page)
        return std::unexpected(std::string(no_window_error));
    auto* gtk_window = GTK_WINDOW(window);
    const auto realized = gtk_widget_get_realized(window) != FALSE;
    const auto flags = realized ? gdk_window_get_state(gtk_widget_get_window(window)) : GdkWindowState {};
    const int scale = gtk_widget_get_scale_factor(window);
    return PageWindowState {
        .title = gtk_window_get_title(gtk_window),
        .visible = gtk_widget_get_visible(window) != FALSE,
        .focused = gtk_window_is_active(gtk_window) != FALSE,
        .minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0,
        .maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0,
        .decorated = gtk_window_get_decorated(gtk_window) != FALSE,
        .resizable = gtk_window_get_resizable(gtk_window) != FALSE,
        .scale_factor = scale,
        .inner_width = gtk_widget_get_allocated_width(page->widget()) * scale,
        .inner_height = gtk_widget_get_allocated_height(page->widget()) * scale,
    };
}

std::expected<std::string, std::string> Frame::Impl::engine_version() const
{
    if (!page)
        return std::unexpected(std::string(no_window_error));
    return page->engine_version();
}

void Frame::Impl::deliver(const std::string& event, const nlohmann::ordered_json& payload)
{
    if (page)
        page->deliver(event, payload);
}

// ---- Frame ----------------------------------------------------------------------------------------------

Frame::Frame(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Frame::~Frame() = default;

std::expected<std::unique_ptr<Frame>, std::string> Frame::create(FrameOptions options)
{
    // The program name becomes the class of every window the frame makes, the tray's icon included, so the
    // desktop and its system tray tell our windows apart. Naming the tray icon afterwards would make GTK
    // unrealise and remap its already embedded window, and the map that the tray answers with arrives for a
    // window GDK never froze ("gdk_window_thaw_toplevel_updates" criticals on every start).
    std::call_once(gtk_once, [&options] {
        g_set_prgname(options.config.identity.package_name.c_str());
        // Memory: on X11 GDK probes OpenGL visuals when it opens the display, which loads the GL driver (and
        // with Mesa's software driver LLVM): about 55 MiB resident for a process that draws only a tray icon
        // and its menu. The window process inherits the setting; its web view renders without GDK's GL. A
        // value the user set stays.
        if (options.parts == FrameParts::tray_only)
            g_setenv("GDK_GL", "disable", FALSE);
        gtk_ready = gtk_init_check(nullptr, nullptr);
    });
    if (!gtk_ready)
        return std::unexpected("GTK cannot be initialised: no display can be opened");

    auto impl = std::make_unique<Impl>();
    impl->shared = std::make_shared<FrameShared>();
    impl->shared->identity = options.config.identity;
    impl->options = std::move(options);
    impl->loop = g_main_loop_new(nullptr, FALSE);
    const auto& config = impl->options.config;

    impl->window_config = find_window(config, "main");
    if (!impl->window_config)
        return std::unexpected("The application configuration has no window main");
    const auto& window_config = *impl->window_config;
    const auto parts = impl->options.parts;
    if (parts != FrameParts::tray_only) {
        if (!impl->options.page_view)
            return std::unexpected("This program has no web view for the window main");
        if (!find_embedded_file(impl->options.page_files, window_config.page))
            return std::unexpected(
                fmt::format("The page {} of the window main is not embedded", window_config.page));
    }

    // The tray first: a missing icon ends start-up before any window exists.
    if (config.tray_icon && parts != FrameParts::window_only) {
        const auto* icon = find_embedded_file(impl->options.icon_files, config.tray_icon->icon_path);
        if (!icon || icon->gzipped)
            return std::unexpected(fmt::format(
                "The tray icon file {} is not embedded in the program", config.tray_icon->icon_path));
        auto tray = LinuxTray::create(config.identity, *config.tray_icon, icon->bytes);
        if (!tray)
            return std::unexpected(tray.error());
        impl->tray = std::move(*tray);
        impl->shared->tray_alive = true;
    }

    if (parts != FrameParts::window_only)
        init_notifications(config.identity.product_name);

    auto* inner = impl.get();
    if (parts == FrameParts::tray_only) {
        // The window "main" exists for the program from the start; its process is started when it is shown.
        impl->host = std::make_unique<WindowHost>(
            WindowHostOptions {impl->options.window_process_command, impl->options.window_grace_period},
            [inner](std::string name, nlohmann::json args, CommandReply reply) {
                if (!inner->command_handler) {
                    reply(std::unexpected(command_not_found_error(name)));
                    return;
                }
                inner->command_handler(std::move(name), std::move(args), std::move(reply));
            },
            [inner] { (void)inner->close_requested(); });
        impl->shared->window_alive = true;
        impl->shared->impl = impl.get();
        impl->handle = make_linux_app_handle(impl->shared);
        return std::unique_ptr<Frame>(new Frame(std::move(impl)));
    }

    impl->bridge = std::make_unique<PageBridge>(config, *impl);
    impl->bridge->set_command_handler([inner](std::string name, nlohmann::json args, CommandReply reply) {
        if (!inner->command_handler) {
            reply(std::unexpected(command_not_found_error(name)));
            return;
        }
        inner->command_handler(std::move(name), std::move(args), std::move(reply));
    });
    impl->page = impl->options.page_view->make(PageViewSetup {.uri_scheme = impl->options.uri_scheme,
        .content_security_policy = config.content_security_policy,
        .page_files = impl->options.page_files,
        .bridge = *impl->bridge});
    GtkWidget* view = impl->page->widget();

    // The window "main": created from the configuration, shown only when the program asks.
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, window_config.title.c_str());
    gtk_window_set_default_size(window, window_config.width, window_config.height);
    gtk_widget_set_size_request(view, window_config.width, window_config.height);
    gtk_window_set_resizable(window, window_config.resizable);
    gtk_window_set_decorated(window, window_config.decorations);
    gtk_window_set_position(window, window_config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_skip_taskbar_hint(window, window_config.skip_taskbar);
    gtk_window_set_keep_above(window, window_config.always_on_top);
    gtk_window_set_accept_focus(window, window_config.focus);
    gtk_window_set_focus_on_map(window, window_config.focus);
    if (config.tray_icon)
        if (const auto* icon = find_embedded_file(impl->options.icon_files, config.tray_icon->icon_path))
            if (GdkPixbuf* pixbuf = pixbuf_from(icon->bytes)) {
                gtk_window_set_icon(window, pixbuf);
                g_object_unref(pixbuf);
            }
    gtk_container_add(GTK_CONTAINER(impl->window), view);
    gtk_widget_show(view);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button_press), impl.get());
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button_release), impl.get());
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete_event), impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(on_window_destroy), impl.get());
    g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(on_focus_change), impl.get());
    g_signal_connect(impl->window, "focus-out-event", G_CALLBACK(on_focus_change), impl.get());
    impl->shared->window_alive = true;
    if (window_config.visible)
        gtk_widget_show(impl->window);

    impl->shared->impl = impl.get();
    impl->handle = make_linux_app_handle(impl->shared);
    std::unique_ptr<Frame> frame(new Frame(std::move(impl)));
    frame->impl_->page->load(frame->page_uri());
    return frame;
}

void Frame::set_command_handler(CommandHandler handler)
{
    impl_->command_handler = std::move(handler);
}

void Frame::set_window_event_handler(WindowEventHandler handler)
{
    impl_->window_handler = std::move(handler);
}

void Frame::set_tray_icon_handler(TrayIconHandler handler)
{
    if (impl_->tray)
        impl_->tray->set_icon_handler(std::move(handler));
}

void Frame::set_tray_menu_handler(TrayMenuHandler handler)
{
    if (impl_->tray)
        impl_->tray->set_menu_handler(std::move(handler));
}

AppHandlePtr Frame::app_handle() const
{
    return impl_->handle;
}

void Frame::run()
{
    g_main_loop_run(impl_->loop);
}

void Frame::quit()
{
    g_main_loop_quit(impl_->loop);
}

std::string Frame::page_uri() const
{
    return fmt::format("{}://{}/{}", impl_->options.uri_scheme, page_host, impl_->window_config->page);
}

std::optional<int> Frame::window_process() const
{
    if (!impl_->host)
        return std::nullopt;
    return impl_->host->process();
}

GtkWidget* Frame::native_window() const
{
    return impl_->window;
}

WebKitWebView* Frame::web_view() const
{
    return impl_->page ? impl_->page->web_view() : nullptr;
}

TrayMenu Frame::tray_menu_shown() const
{
    return impl_->tray ? impl_->tray->menu_shown() : TrayMenu {};
}

bool Frame::tray_uses_status_icon() const
{
    return impl_->tray && impl_->tray->uses_status_icon();
}

void Frame::call_page_function(const std::string& body, const nlohmann::json& arguments,
    std::function<void(std::expected<nlohmann::json, std::string>)> done)
{
    if (!impl_->page) {
        done(std::unexpected(std::string(no_window_error)));
        return;
    }
    impl_->page->call_function(body, arguments, std::move(done));
}

} // namespace kestrimond
