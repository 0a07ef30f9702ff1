#include "platform/linux/notifications.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "platform/linux/system_glib.hpp"

namespace kestrimond {

namespace {

std::mutex init_mutex;
std::mutex show_mutex;

} // namespace

void init_notifications(const std::string& app_name)
{
    std::lock_guard lock(init_mutex);
    if (!notify_is_initted())
        notify_init(app_name.c_str());
}

std::expected<void, std::string> show_desktop_notification(
    const std::string& title, const std::optional<std::string>& body)
{
    {
        std::lock_guard lock(init_mutex);
        if (!notify_is_initted())
            return std::unexpected("Desktop notifications are not initialised");
    }
    // Notification servers may read the body as markup: the cloud's text is escaped so that it shows as
    // written. Intakes on different tasks can announce at the same time; the library is used by one at a
    // time.
    std::lock_guard lock(show_mutex);
    gchar* body_text = body && !body->empty() ? g_markup_escape_text(body->c_str(), -1) : nullptr;
    const GObjectPtr<NotifyNotification> notification(
        notify_notification_new(title.c_str(), body_text, nullptr));
    g_free(body_text);
    GError* error = nullptr;
    const bool shown = notify_notification_show(notification.get(), &error);
    const GErrorPtr failure(error);
    if (!shown)
        return std::unexpected(failure ? failure->message : "the notification daemon did not answer");
    return {};
}

} // namespace kestrimond
