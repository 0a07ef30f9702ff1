#include "platform/linux/local_window.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include "platform/linux/gtk_start.hpp"
#include "platform/linux/system_glib.hpp"
#include "platform/linux/window_activation.hpp"
#include "support/log.hpp"

namespace kestrimond {

struct LocalWindow::Impl final : PageWindow {
    LocalWindowOptions options;
    const WindowConfig* window_config = nullptr;
    WindowEventHandler events;
    std::optional<std::string> activation_token; // for the next focus
    // Declared before the page views, which hold it.
    std::unique_ptr<PageBridge> bridge;

    GtkWidget* window = nullptr;
    // Over the page until it is drawn (LocalWindowOptions::cover_until_drawn), with the limit's source.
    GtkWidget* cover = nullptr;
    guint cover_limit_source = 0;
    std::unique_ptr<PageView> page;
    // The page view of a window that was destroyed.
    std::unique_ptr<PageView> retired_page;

    // The last press of the primary button in the web view, for a move drag the page asks for.
    struct {
        bool held = false;
        guint button = 1;
        double x_root = 0;
        double y_root = 0;
        guint32 time = 0;
    } press;

    ~Impl() override
    {
        if (cover_limit_source != 0)
            g_source_remove(cover_limit_source);
        if (!window)
            return;
        g_signal_handlers_disconnect_by_data(window, this);
        g_signal_handlers_disconnect_by_data(page->widget(), this);
        page.reset();
        gtk_widget_destroy(window);
        window = nullptr;
    }

    void send(WindowEvent& event)
    {
        if (events)
            events(event);
    }

    // A close request from the window manager or the page; true when the handler kept the window.
    bool close_requested()
    {
        WindowEvent event {WindowEvent::Kind::close_requested};
        send(event);
        return event.prevent_close;
    }

    // Shows the page: it said it was drawn, or the limit ran out.
    void uncover(bool drawn)
    {
        if (cover_limit_source != 0) {
            g_source_remove(cover_limit_source);
            cover_limit_source = 0;
        }
        if (!cover)
            return;
        gtk_widget_destroy(cover);
        cover = nullptr;
        if (!drawn)
            log_for(target::lib)
                ->warn("The page did not say within {} ms that it was drawn; it is shown as it is",
                    options.cover_limit.count());
        WindowEvent event {WindowEvent::Kind::page_uncovered};
        event.page_drawn = drawn;
        send(event);
    }

    void destroyed()
    {
        window = nullptr;
        cover = nullptr;
        // The window took the view's widget with it. The page view may be in the middle of a signal of its
        // own (a page that closed the window), so it is dropped with this window, not here.
        retired_page = std::move(page);
        WindowEvent event {WindowEvent::Kind::destroyed};
        send(event);
    }

    // What the page's frame operations reach.
    // Runs `operation` on the window, or fails when it is destroyed.
    template <class Operation> std::expected<void, std::string> on_window(Operation operation)
    {
        if (!window)
            return std::unexpected(std::string(no_window_error));
        operation(window);
        return {};
    }

    std::expected<void, std::string> show() override { return on_window(gtk_widget_show); }
    std::expected<void, std::string> hide() override { return on_window(gtk_widget_hide); }
    std::expected<void, std::string> minimize() override
    {
        return on_window([](GtkWidget* widget) { gtk_window_iconify(GTK_WINDOW(widget)); });
    }
    std::expected<void, std::string> unminimize()
    {
        return on_window([](GtkWidget* widget) { gtk_window_deiconify(GTK_WINDOW(widget)); });
    }
    std::expected<void, std::string> focus() override
    {
        return on_window([this](GtkWidget* widget) {
            present_window(GTK_WINDOW(widget), std::exchange(activation_token, std::nullopt));
        });
    }

    std::expected<void, std::string> start_dragging() override
    {
        return on_window([this](GtkWidget* widget) {
            // The drag follows the press that asked for it; once the button is up there is nothing to drag.
            if (press.held)
                gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<gint>(press.button),
                    static_cast<gint>(press.x_root), static_cast<gint>(press.y_root), press.time);
        });
    }

    std::expected<void, std::string> page_drawn() override
    {
        if (!window)
            return std::unexpected(std::string(no_window_error));
        uncover(true);
        return {};
    }

    void close() override
    {
        if (window && !close_requested())
            gtk_widget_destroy(window);
    }

    std::expected<PageWindowState, std::string> state() const override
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

    std::expected<std::string, std::string> engine_version() const override
    {
        if (!page)
            return std::unexpected(std::string(no_window_error));
        return page->engine_version();
    }

    void deliver(const std::string& event, const nlohmann::ordered_json& payload) override
    {
        if (page)
            page->deliver(event, payload);
    }
};

namespace {

LocalWindow::Impl& impl_of(gpointer data)
{
    return *static_cast<LocalWindow::Impl*>(data);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
{
    return impl_of(data).close_requested() ? TRUE : FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data)
{
    impl_of(data).destroyed();
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data)
{
    WindowEvent window_event {event->in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused};
    impl_of(data).send(window_event);
    return FALSE;
}

gboolean on_view_button_press(GtkWidget*, GdkEventButton* event, gpointer data)
{
    auto& press = impl_of(data).press;
    if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        press.held = true;
        press.button = event->button;
        press.x_root = event->x_root;
        press.y_root = event->y_root;
        press.time = event->time;
    }
    return FALSE;
}

gboolean on_view_button_release(GtkWidget*, GdkEventButton* event, gpointer data)
{
    if (event->button == 1)
        impl_of(data).press.held = false;
    return FALSE;
}

// A window without decorations draws its own frame. GTK 3 asks a Wayland compositor for server-side
// decorations unless it is told so, and sway or KWin would then draw a title bar of their own over it. Told
// once after its own realize (which says the opposite for a window without a title bar of GTK's), GTK makes
// the request each time the window maps, so a hidden and shown again window stays without one.
void on_realize(GtkWidget* widget, gpointer)
{
    GdkWindow* window = gtk_widget_get_window(widget);
    if (GDK_IS_WAYLAND_WINDOW(window) && !gtk_window_get_decorated(GTK_WINDOW(widget)))
        gdk_wayland_window_announce_csd(window);
}

GdkRGBA ground_colour()
{
    GdkRGBA colour {1, 1, 1, 1};
    gdk_rgba_parse(&colour, page_ground_colour);
    return colour;
}

// Paints the widget's whole area in the ground colour; its children are drawn over it.
gboolean paint_ground(GtkWidget*, cairo_t* cairo, gpointer)
{
    const GdkRGBA colour = ground_colour();
    gdk_cairo_set_source_rgba(cairo, &colour);
    cairo_paint(cairo);
    return FALSE;
}

// The X server paints a new window's area in its background before the program draws anything: the
// ground colour, so that the window shows it from the moment it is mapped, whatever the program is busy
// with (loading the web engine) before it draws.
void set_window_background(GtkWidget* widget, gpointer)
{
    const GdkRGBA colour = ground_colour();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(widget), &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

gboolean on_cover_limit(gpointer data)
{
    auto& impl = impl_of(data);
    impl.cover_limit_source = 0;
    impl.uncover(false);
    return G_SOURCE_REMOVE;
}

GObjectPtr<GdkPixbuf> pixbuf_from(std::span<const unsigned char> png)
{
    const GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
    return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr));
}

} // namespace

void set_main_window_icon(
    GtkWidget* window, const AppConfig& config, std::span<const EmbeddedFile> icon_files)
{
    if (config.tray_icon)
        if (const auto* icon = find_embedded_file(icon_files, config.tray_icon->icon_path))
            if (const auto pixbuf = pixbuf_from(icon->bytes))
                gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
}

std::expected<GtkWidget*, std::string> make_main_window(const AppConfig& config)
{
    if (auto started = start_gtk(config.identity); !started)
        return std::unexpected(started.error());
    const WindowConfig* found = find_window(config, "main");
    if (!found)
        return std::unexpected("The application configuration has no window main");
    const auto& window_config = *found;
    // Created from the configuration, shown only when the program asks.
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, window_config.title.c_str());
    gtk_window_set_default_size(window, window_config.width, window_config.height);
    gtk_window_set_resizable(window, window_config.resizable);
    gtk_window_set_decorated(window, window_config.decorations);
    gtk_window_set_position(window, window_config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_skip_taskbar_hint(window, window_config.skip_taskbar);
    gtk_window_set_keep_above(window, window_config.always_on_top);
    gtk_window_set_accept_focus(window, window_config.focus);
    gtk_window_set_focus_on_map(window, window_config.focus);
    // The ground colour instead of the theme's window background, by the X server from the map on and by
    // every draw: the page's own ground shows wherever the page is not drawn yet.
    gtk_widget_set_app_paintable(widget, TRUE);
    g_signal_connect(widget, "draw", G_CALLBACK(paint_ground), nullptr);
    g_signal_connect(widget, "realize", G_CALLBACK(set_window_background), nullptr);
    g_signal_connect(widget, "realize", G_CALLBACK(on_realize), nullptr);
    return widget;
}

std::expected<std::unique_ptr<LocalWindow>, std::string> LocalWindow::create(LocalWindowOptions options)
{
    if (auto started = start_gtk(options.config.identity); !started)
        return std::unexpected(started.error());
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    const auto& config = impl->options.config;
    impl->window_config = find_window(config, "main");
    if (!impl->window_config)
        return std::unexpected("The application configuration has no window main");
    const auto& window_config = *impl->window_config;
    if (!impl->options.page_view)
        return std::unexpected("This program has no web view for the window main");
    if (!find_embedded_file(impl->options.page_files, window_config.page))
        return std::unexpected(
            fmt::format("The page {} of the window main is not embedded", window_config.page));

    impl->bridge = std::make_unique<PageBridge>(config, *impl);
    impl->page = impl->options.page_view->make(PageViewSetup {.uri_scheme = impl->options.uri_scheme,
        .content_security_policy = config.content_security_policy,
        .page_files = impl->options.page_files,
        .bridge = *impl->bridge});
    GtkWidget* view = impl->page->widget();
    // Loading starts the web process, which starts up while the view is put in the window.
    impl->page->load(fmt::format("{}://{}/{}", impl->options.uri_scheme, page_host, window_config.page));

    if (impl->options.window) {
        impl->window = impl->options.window;
    } else {
        auto made = make_main_window(config);
        if (!made)
            return std::unexpected(made.error());
        impl->window = *made;
        set_main_window_icon(impl->window, config, impl->options.icon_files);
    }
    // The page over the window's ground, and the cover over the page until it is drawn. The view is mapped
    // under the cover, so that the page runs and draws as on the screen.
    GtkWidget* layers = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(layers), view);
    gtk_widget_set_size_request(view, window_config.width, window_config.height);
    if (impl->options.cover_until_drawn) {
        impl->cover = gtk_drawing_area_new();
        g_signal_connect(impl->cover, "draw", G_CALLBACK(paint_ground), nullptr);
        gtk_overlay_add_overlay(GTK_OVERLAY(layers), impl->cover);
        impl->cover_limit_source
            = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, impl->options.cover_limit.count())),
                on_cover_limit, impl.get());
    }
    gtk_container_add(GTK_CONTAINER(impl->window), layers);
    gtk_widget_show_all(layers);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button_press), impl.get());
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button_release), impl.get());
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete_event), impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(on_window_destroy), impl.get());
    g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(on_focus_change), impl.get());
    g_signal_connect(impl->window, "focus-out-event", G_CALLBACK(on_focus_change), impl.get());
    if (window_config.visible)
        gtk_widget_show(impl->window);

    return std::unique_ptr<LocalWindow>(new LocalWindow(std::move(impl)));
}

LocalWindow::LocalWindow(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

LocalWindow::~LocalWindow() = default;

void LocalWindow::set_command_handler(CommandHandler handler)
{
    impl_->bridge->set_command_handler(std::move(handler));
}

void LocalWindow::set_event_handler(WindowEventHandler handler)
{
    impl_->events = std::move(handler);
}

std::expected<void, std::string> LocalWindow::show()
{
    return impl_->show();
}

std::expected<void, std::string> LocalWindow::hide()
{
    return impl_->hide();
}

std::expected<void, std::string> LocalWindow::unminimize()
{
    return impl_->unminimize();
}

std::expected<void, std::string> LocalWindow::focus()
{
    return impl_->focus();
}

void LocalWindow::use_activation_token(std::string token)
{
    impl_->activation_token = std::move(token);
}

void LocalWindow::emit(const std::string& event, const nlohmann::ordered_json& payload)
{
    impl_->bridge->emit(event, payload);
}

GtkWidget* LocalWindow::native_window() const
{
    return impl_->window;
}

WebKitWebView* LocalWindow::web_view() const
{
    return impl_->page ? impl_->page->web_view() : nullptr;
}

bool LocalWindow::page_covered() const
{
    return impl_->cover != nullptr;
}

std::string LocalWindow::page_uri() const
{
    return fmt::format("{}://{}/{}", impl_->options.uri_scheme, page_host, impl_->window_config->page);
}

void LocalWindow::call_page_function(const std::string& body, const nlohmann::json& arguments,
    std::function<void(std::expected<nlohmann::json, std::string>)> done)
{
    if (!impl_->page) {
        done(std::unexpected(std::string(no_window_error)));
        return;
    }
    impl_->page->call_function(body, arguments, std::move(done));
}

} // namespace kestrimond
