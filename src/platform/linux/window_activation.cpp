#include "platform/linux/window_activation.hpp"

#include <charconv>

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kestrimond {

namespace {

gboolean on_focus_in(GtkWidget* widget, GdkEventFocus*, gpointer)
{
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_focus_in), nullptr);
    return FALSE;
}

// How long a presented window may take to get the focus before it is marked as demanding attention.
constexpr guint attention_wait_ms = 1000;

gboolean mark_if_still_inactive(gpointer data)
{
    auto* window = GTK_WINDOW(data);
    g_object_set_data(G_OBJECT(window), "kestrimond-attention-wait", nullptr);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && !gtk_window_is_active(window)) {
        g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_focus_in), nullptr);
        gtk_window_set_urgency_hint(window, TRUE);
        g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
    }
    g_object_unref(window);
    return G_SOURCE_REMOVE;
}

} // namespace

std::uint32_t startup_id_time(std::string_view startup_id)
{
    constexpr std::string_view marker = "_TIME";
    const auto at = startup_id.rfind(marker);
    if (at == std::string_view::npos)
        return 0;
    const auto digits = startup_id.substr(at + marker.size());
    std::uint32_t time = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc() || end != digits.data() + digits.size())
        return 0;
    return time;
}

void present_window(GtkWindow* window, const std::optional<std::string>& activation_token)
{
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    guint32 time = GDK_CURRENT_TIME;
    if (activation_token && GDK_IS_WAYLAND_DISPLAY(display)) {
        // GDK hands the id to the compositor (xdg-activation) with the next focus at the current time.
        gdk_wayland_display_set_startup_notification_id(display, activation_token->c_str());
    } else if (activation_token && GDK_IS_X11_DISPLAY(display)) {
        // The window manager reads the id (_NET_STARTUP_ID) and the time of the user's action in it.
        gtk_window_set_startup_id(window, activation_token->c_str());
        time = startup_id_time(*activation_token);
    }
    gtk_window_present_with_time(window, time);

    // The focus comes a moment later when the desktop grants it. Marked at once, every granted present
    // would flash the window in the task bar; only a window still without the focus after a short wait
    // (the desktop refused) is marked.
    if (gtk_window_is_active(window) || g_object_get_data(G_OBJECT(window), "kestrimond-attention-wait"))
        return;
    g_object_set_data(G_OBJECT(window), "kestrimond-attention-wait", GINT_TO_POINTER(1));
    g_timeout_add(attention_wait_ms, mark_if_still_inactive, g_object_ref(window));
}

} // namespace kestrimond
