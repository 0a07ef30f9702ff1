#include "platform/linux/tray.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/system_glib.hpp"
#include "support/log.hpp"

// GtkStatusIcon is deprecated in GTK 3 but it is the one way into an XEmbed system tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace kestrimond {

struct LinuxTray::Impl {
    AppIdentity identity;
    TrayIconConfig config;
    GdkPixbuf* pixbuf = nullptr;
    AppIndicator* indicator = nullptr;
    GtkStatusIcon* status_icon = nullptr;
    GtkWidget* menu = nullptr; // our reference, sunk
    // Whether the item is registered with a StatusNotifier watcher, as the indicator last said.
    bool registered = false;
    // Whether the start-up line on a desktop without any tray was written since the last registration.
    bool told_no_tray = false;
    TrayIconHandler icon_handler;
    TrayMenuHandler menu_handler;

    GtkStatusIcon* make_status_icon();
    void release_status_icon();
    void tell_no_tray();
    void connection_changed(bool connected);
    void embedding_changed();
    void popup_menu(GdkEvent* trigger);
    void report(TrayIconEvent event)
    {
        if (icon_handler)
            icon_handler(event);
    }
};

} // namespace kestrimond

// The AppIndicator subclass whose fallback is our own status icon. The indicator calls `fallback` when no
// StatusNotifier watcher is on the session bus and `unfallback` when one appears later.
extern "C" {
struct KestrimondIndicator {
    AppIndicator parent;
};
struct KestrimondIndicatorClass {
    AppIndicatorClass parent_class;
};
}

G_DEFINE_TYPE(KestrimondIndicator, kestrimond_indicator, APP_INDICATOR_TYPE)

namespace {

constexpr const char* impl_key = "kestrimond-tray";
constexpr const char* item_id_key = "kestrimond-item-id";

kestrimond::LinuxTray::Impl* tray_of(gpointer object)
{
    return static_cast<kestrimond::LinuxTray::Impl*>(g_object_get_data(G_OBJECT(object), impl_key));
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator)
{
    auto* impl = tray_of(indicator);
    return impl ? impl->make_status_icon() : nullptr;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon)
{
    auto* impl = tray_of(indicator);
    if (impl && impl->status_icon == icon)
        impl->release_status_icon();
    // The indicator's own reference, handed to it by the fallback.
    g_object_unref(icon);
}

kestrimond::MouseButton button_of(guint button)
{
    switch (button) {
    case 1:
        return kestrimond::MouseButton::left;
    case 2:
        return kestrimond::MouseButton::middle;
    case 3:
        return kestrimond::MouseButton::right;
    default:
        return kestrimond::MouseButton::other;
    }
}

gboolean on_status_icon_press(GtkStatusIcon*, GdkEventButton* event, gpointer data)
{
    auto* impl = static_cast<kestrimond::LinuxTray::Impl*>(data);
    using kestrimond::TrayIconEvent;
    const auto button = button_of(event->button);
    if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
        impl->report({TrayIconEvent::Kind::double_click, button, kestrimond::ButtonState::pressed});
        return TRUE;
    }
    impl->report({TrayIconEvent::Kind::click, button, kestrimond::ButtonState::pressed});
    // The right button opens the menu on its press, as trays do; the left button (when configured) on its
    // release, so that the press and the release of a left click both reach the handler.
    if (event->button == 3) {
        impl->popup_menu(reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }
    return event->button == 1;
}

gboolean on_status_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer data)
{
    auto* impl = static_cast<kestrimond::LinuxTray::Impl*>(data);
    impl->report({kestrimond::TrayIconEvent::Kind::click, button_of(event->button),
        kestrimond::ButtonState::released});
    if (event->button == 1 && impl->config.menu_on_left_click)
        impl->popup_menu(reinterpret_cast<GdkEvent*>(event));
    return TRUE;
}

void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer data)
{
    // Keyboard activation of the icon's menu.
    static_cast<kestrimond::LinuxTray::Impl*>(data)->popup_menu(nullptr);
}

void on_status_icon_embedded(GObject*, GParamSpec*, gpointer data)
{
    static_cast<kestrimond::LinuxTray::Impl*>(data)->embedding_changed();
}

// Whether an XEmbed system tray runs on the screen: it owns the screen's tray manager selection.
bool xembed_tray_present(GdkScreen* screen)
{
    GdkDisplay* display = gdk_screen_get_display(screen);
    const auto selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
    return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display),
               gdk_x11_get_xatom_by_name_for_display(display, selection.c_str()))
        != None;
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data)
{
    static_cast<kestrimond::LinuxTray::Impl*>(data)->connection_changed(connected != FALSE);
}

void on_menu_item_activate(GtkMenuItem* item, gpointer data)
{
    auto* impl = static_cast<kestrimond::LinuxTray::Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), item_id_key));
    if (id && impl->menu_handler)
        impl->menu_handler(id);
}

} // namespace

static void kestrimond_indicator_class_init(KestrimondIndicatorClass* klass)
{
    auto* indicator_class = reinterpret_cast<AppIndicatorClass*>(klass);
    indicator_class->fallback = indicator_fallback;
    indicator_class->unfallback = indicator_unfallback;
}

static void kestrimond_indicator_init(KestrimondIndicator*) { }

namespace kestrimond {

GtkStatusIcon* LinuxTray::Impl::make_status_icon()
{
    if (status_icon)
        return status_icon;
    // Only an X11 display has XEmbed system trays. Elsewhere a status icon has nowhere to go (and GTK
    // complains about its missing image widget on Wayland): until a StatusNotifier host appears there is no
    // tray, and a second launch is the way to the window.
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        tell_no_tray();
        return nullptr;
    }
    status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_tooltip_text(status_icon, config.tooltip.c_str());
    gtk_status_icon_set_title(status_icon, identity.product_name.c_str());
    g_signal_connect(status_icon, "button-press-event", G_CALLBACK(on_status_icon_press), this);
    g_signal_connect(status_icon, "button-release-event", G_CALLBACK(on_status_icon_release), this);
    g_signal_connect(status_icon, "popup-menu", G_CALLBACK(on_status_icon_popup), this);
    g_signal_connect(status_icon, "notify::embedded", G_CALLBACK(on_status_icon_embedded), this);
    gtk_status_icon_set_visible(status_icon, TRUE);
    log_for(target::lib)->debug("Tray: no StatusNotifier watcher, using the system tray icon");
    // The icon waits for a system tray that starts later, which embeds it then.
    if (!xembed_tray_present(gdk_screen_get_default()))
        tell_no_tray();
    // One reference is ours; the indicator gets another and returns it through unfallback.
    return GTK_STATUS_ICON(g_object_ref(status_icon));
}

void LinuxTray::Impl::tell_no_tray()
{
    if (!told_no_tray)
        log_for(target::lib)
            ->info("No tray on this desktop: the window is shown by starting {} again (from the application "
                   "menu)",
                identity.product_name);
    told_no_tray = true;
}

void LinuxTray::Impl::release_status_icon()
{
    g_signal_handlers_disconnect_by_data(status_icon, this);
    gtk_status_icon_set_visible(status_icon, FALSE);
    g_object_unref(status_icon);
    status_icon = nullptr;
}

void LinuxTray::Impl::connection_changed(bool connected)
{
    if (connected == registered)
        return;
    registered = connected;
    if (connected) {
        told_no_tray = false;
        log_for(target::lib)->info("Tray: the icon is shown by the desktop's StatusNotifier host");
    } else {
        log_for(target::lib)->info("Tray: the StatusNotifier host went away");
    }
}

void LinuxTray::Impl::embedding_changed()
{
    if (gtk_status_icon_is_embedded(status_icon)) {
        told_no_tray = false;
        log_for(target::lib)->info("Tray: the icon is shown in the system tray");
    } else {
        log_for(target::lib)->info("Tray: the system tray went away");
    }
}

void LinuxTray::Impl::popup_menu(GdkEvent* trigger)
{
    if (!menu)
        return;
    gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
}

LinuxTray::LinuxTray(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

LinuxTray::~LinuxTray()
{
    if (impl_->indicator) {
        if (impl_->status_icon)
            impl_->release_status_icon();
        g_object_set_data(G_OBJECT(impl_->indicator), impl_key, nullptr);
        g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
        app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(impl_->indicator);
    }
    if (impl_->menu) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
    if (impl_->pixbuf)
        g_object_unref(impl_->pixbuf);
}

std::expected<std::unique_ptr<LinuxTray>, std::string> LinuxTray::create(
    const AppIdentity& identity, const TrayIconConfig& config, std::span<const unsigned char> png)
{
    auto impl = std::make_unique<Impl>();
    impl->identity = identity;
    impl->config = config;

    GError* error = nullptr;
    const GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
    impl->pixbuf = gdk_pixbuf_new_from_stream(stream.get(), nullptr, &error);
    if (!impl->pixbuf)
        return std::unexpected(
            fmt::format("The tray icon {} cannot be read: {}", config.icon_path, take_error(error)));

    // A StatusNotifier host loads the icon by name from a folder: the embedded file goes into a private
    // folder of the user's runtime directory.
    const std::filesystem::path folder
        = std::filesystem::path(g_get_user_runtime_dir()) / fmt::format("{}-icons", identity.package_name);
    const std::string icon_name = fmt::format("{}-tray", identity.package_name);
    const auto icon_file = folder / (icon_name + ".png");
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("The tray icon folder {} cannot be created", folder.string()));
    if (!g_file_set_contents(icon_file.c_str(), reinterpret_cast<const gchar*>(png.data()),
            static_cast<gssize>(png.size()), &error)) {
        std::string message = fmt::format("The tray icon cannot be written: {}", error->message);
        g_clear_error(&error);
        return std::unexpected(message);
    }

    auto* indicator = static_cast<AppIndicator*>(
        g_object_new(kestrimond_indicator_get_type(), "id", identity.package_name.c_str(), "category",
            "ApplicationStatus", "icon-theme-path", folder.c_str(), "icon-name", icon_name.c_str(), nullptr));
    g_object_set_data(G_OBJECT(indicator), impl_key, impl.get());
    g_signal_connect(
        indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), impl.get());
    impl->indicator = indicator;
    // StatusNotifier hosts show the title as the item's tooltip.
    app_indicator_set_title(indicator, config.tooltip.c_str());

    std::unique_ptr<LinuxTray> tray(new LinuxTray(std::move(impl)));
    tray->set_menu({});
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

void LinuxTray::set_menu(const TrayMenu& items)
{
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : items) {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
        g_object_set_data_full(G_OBJECT(widget), item_id_key, g_strdup(item.id.c_str()), g_free);
        gtk_widget_set_sensitive(widget, item.enabled);
        g_signal_connect(widget, "activate", G_CALLBACK(on_menu_item_activate), impl_.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
    if (impl_->menu) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
    impl_->menu = menu;
}

void LinuxTray::set_icon_handler(TrayIconHandler handler)
{
    impl_->icon_handler = std::move(handler);
}

void LinuxTray::set_menu_handler(TrayMenuHandler handler)
{
    impl_->menu_handler = std::move(handler);
}

TrayMenu LinuxTray::menu_shown() const
{
    TrayMenu shown;
    if (!impl_->menu)
        return shown;
    GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
    for (GList* node = children; node; node = node->next) {
        auto* widget = GTK_WIDGET(node->data);
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), item_id_key));
        const auto* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        shown.push_back(
            TrayMenuItem {id ? id : "", label ? label : "", gtk_widget_get_sensitive(widget) != FALSE});
    }
    g_list_free(children);
    return shown;
}

bool LinuxTray::registered_with_host() const
{
    return impl_->registered;
}

bool LinuxTray::uses_status_icon() const
{
    return impl_->status_icon && gtk_status_icon_is_embedded(impl_->status_icon);
}

} // namespace kestrimond

G_GNUC_END_IGNORE_DEPRECATIONS
