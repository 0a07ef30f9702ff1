/*
 * Measures user idle time on Wayland through whichever idle protocol the compositor offers. One
 * IdleWatch per process, kept behind watch_mutex, holds the compositor connection. start() binds
 * the seat and a notifier, asks for a one-second notification, and starts a thread that dispatches
 * events. The callbacks stamp or clear idle_since_ under the watch's own mutex, and idle_seconds()
 * adds the timeout to the time since the stamp. current_watch() replaces a broken watch on the
 * next call and remembers a compositor without either protocol, so it is never asked again.
 */
#include "platform/linux/wayland_idle.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <wayland-client.h>

#include "ext-idle-notify-v1-client-protocol.h"
#include "kde-idle-client-protocol.h"
#include "platform/linux/unique_fd.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace kestrimond {

namespace {

// The shortest threshold that is still a whole second: the figure is exact to the second from then on.
constexpr std::uint32_t IDLE_TIMEOUT_MS = 1000;

// One connection to the compositor with its idle notification and the thread that receives its events.
class IdleWatch {
public:
    ~IdleWatch()
    {
        // Only a started watch has a thread. Writing to the eventfd wakes the thread's poll so
        // join can return. The thread must be gone before the objects it dispatches to are
        // destroyed.
        if (thread_.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stop_fd_.get(), &one, sizeof(one));
            thread_.join();
        }
        // Children go before their parents: notifications before notifiers, every proxy before the
        // registry, and the display is disconnected last.
        if (ext_notification_)
            ext_idle_notification_v1_destroy(ext_notification_);
        if (kde_timeout_)
            org_kde_kwin_idle_timeout_release(kde_timeout_);
        if (ext_notifier_)
            ext_idle_notifier_v1_destroy(ext_notifier_);
        if (kde_idle_)
            org_kde_kwin_idle_destroy(kde_idle_);
        if (seat_)
            wl_seat_destroy(seat_);
        if (registry_)
            wl_registry_destroy(registry_);
        if (display_)
            wl_display_disconnect(display_);
    }

    // Connects and asks for the notification; false when the display or both protocols are missing.
    bool start()
    {
        // A null name makes libwayland choose the display from the environment.
        display_ = wl_display_connect(nullptr);
        if (!display_)
            return false;
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
        // This roundtrip runs on_global for each advertised global, so seat_ and the notifiers are
        // set once it returns.
        if (wl_display_roundtrip(display_) < 0)
            return false;
        // lacks_protocol_ is set only here. An unreachable display leaves it false, so a later
        // call tries again.
        if (!seat_ || (!ext_notifier_ && !kde_idle_)) {
            lacks_protocol_ = true;
            log_for(target::desktop)
                ->info("The compositor offers no idle protocol; idle time is not reported");
            return false;
        }
        // When the compositor offers both protocols, ext_idle_notifier_v1 is the one used.
        if (ext_notifier_) {
            ext_notification_
                = ext_idle_notifier_v1_get_idle_notification(ext_notifier_, IDLE_TIMEOUT_MS, seat_);
            ext_idle_notification_v1_add_listener(ext_notification_, &EXT_LISTENER, this);
        } else {
            kde_timeout_ = org_kde_kwin_idle_get_idle_timeout(kde_idle_, seat_, IDLE_TIMEOUT_MS);
            org_kde_kwin_idle_timeout_add_listener(kde_timeout_, &KDE_LISTENER, this);
        }
        // The second roundtrip sends the notification request and handles any reply before the
        // thread takes over the display.
        if (wl_display_roundtrip(display_) < 0)
            return false;
        // The eventfd is the thread's stop signal; it must exist before the thread polls it.
        stop_fd_.reset(::eventfd(0, EFD_CLOEXEC));
        if (!stop_fd_.valid())
            return false;
        thread_ = std::thread([this] { receive_events(); });
        return true;
    }

    bool broken() const { return broken_.load(); }
    // Whether the compositor was reached but offers neither protocol (asking again will not help).
    bool lacks_protocol() const { return lacks_protocol_; }

    std::uint64_t idle_seconds()
    {
        std::lock_guard lock(mutex_);
        // No stamp means the user is active, or the first announcement has not come yet: the
        // figure is 0.
        if (!idle_since_)
            return 0;
        auto since = clock().steady_now() - *idle_since_;
        // The compositor announces idle only after IDLE_TIMEOUT_MS without input, so that time is
        // added back. For example, an announcement 4500 ms ago gives 4500 + 1000 = 5500 ms, and
        // integer division returns 5 seconds. A stamp ahead of now is clamped to 0.
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() + IDLE_TIMEOUT_MS;
        return static_cast<std::uint64_t>(idle < 0 ? 0 : idle) / 1000;
    }

private:
    static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
        std::uint32_t /*version*/)
    {
        auto* self = static_cast<IdleWatch*>(data);
        std::string_view which = interface;
        // Only the first seat is bound; any later seat is ignored. Every interface is bound at
        // version 1.
        if (which == wl_seat_interface.name && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (which == ext_idle_notifier_v1_interface.name)
            self->ext_notifier_ = static_cast<ext_idle_notifier_v1*>(
                wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
        else if (which == org_kde_kwin_idle_interface.name)
            self->kde_idle_ = static_cast<org_kde_kwin_idle*>(
                wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
    }
    static void on_global_remove(void*, wl_registry*, std::uint32_t) { }
    static constexpr wl_registry_listener REGISTRY_LISTENER {on_global, on_global_remove};

    void mark_idle()
    {
        std::lock_guard lock(mutex_);
        // Stamped on the receiving thread when the event arrives, so a slow caller does not shift
        // the figure.
        idle_since_ = clock().steady_now();
    }
    void mark_resumed()
    {
        std::lock_guard lock(mutex_);
        idle_since_.reset();
    }
    static void on_ext_idled(void* data, ext_idle_notification_v1*)
    {
        static_cast<IdleWatch*>(data)->mark_idle();
    }
    static void on_ext_resumed(void* data, ext_idle_notification_v1*)
    {
        static_cast<IdleWatch*>(data)->mark_resumed();
    }
    static constexpr ext_idle_notification_v1_listener EXT_LISTENER {on_ext_idled, on_ext_resumed};
    static void on_kde_idle(void* data, org_kde_kwin_idle_timeout*)
    {
        static_cast<IdleWatch*>(data)->mark_idle();
    }
    static void on_kde_resumed(void* data, org_kde_kwin_idle_timeout*)
    {
        static_cast<IdleWatch*>(data)->mark_resumed();
    }
    static constexpr org_kde_kwin_idle_timeout_listener KDE_LISTENER {on_kde_idle, on_kde_resumed};

    // The thread's loop: the announcements are stamped when they arrive, not when the figure is asked for.
    void receive_events()
    {
        // libwayland's read protocol: prepare_read fails while events are queued, so those are
        // dispatched first. flush sends pending requests. A successful prepare must end in either
        // read_events or cancel_read.
        for (;;) {
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) {
                    broken_ = true;
                    return;
                }
            }
            wl_display_flush(display_);
            pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
            // There is no timeout: only compositor traffic or the stop eventfd wakes the thread.
            int ready = ::poll(fds, 2, -1);
            // An interrupted poll cancels the read and starts the cycle again.
            if (ready < 0 && errno == EINTR) {
                wl_display_cancel_read(display_);
                continue;
            }
            // A stop request ends the loop without marking the watch broken.
            if (ready < 0 || (fds[1].revents & POLLIN)) {
                wl_display_cancel_read(display_);
                return;
            }
            // A failed read or dispatch marks the watch broken, so the next current_watch() call
            // replaces it with a fresh connection.
            if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
                broken_ = true;
                return;
            }
        }
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    ext_idle_notifier_v1* ext_notifier_ = nullptr;
    ext_idle_notification_v1* ext_notification_ = nullptr;
    org_kde_kwin_idle* kde_idle_ = nullptr;
    org_kde_kwin_idle_timeout* kde_timeout_ = nullptr;
    UniqueFd stop_fd_;
    std::thread thread_;
    // Atomic because the receiving thread writes it while callers read it under watch_mutex only.
    std::atomic<bool> broken_ = false;
    bool lacks_protocol_ = false;
    std::mutex mutex_;
    // Empty while the user is active; set from the idle announcement until the next resume.
    std::optional<SteadyTime> idle_since_;
};

std::mutex watch_mutex;
std::unique_ptr<IdleWatch> watch;
// Once true it stays true for the life of the process, so a compositor without the protocols is
// not reconnected on every call.
bool compositor_lacks_protocol = false;

// The watch, connected; nullptr when there is none. The caller holds watch_mutex.
IdleWatch* current_watch()
{
    // Dropping a broken watch joins its thread, which has already returned, and a fresh watch is
    // started in the same call.
    if (watch && watch->broken())
        watch.reset();
    if (!watch) {
        if (compositor_lacks_protocol)
            return nullptr;
        auto fresh = std::make_unique<IdleWatch>();
        if (!fresh->start()) {
            // A failure to reach the display leaves the flag false, so the next call retries.
            compositor_lacks_protocol = fresh->lacks_protocol();
            return nullptr;
        }
        watch = std::move(fresh);
    }
    return watch.get();
}

} // namespace

std::optional<std::uint64_t> wayland_idle_seconds()
{
    // The lock is held across connecting and starting, so concurrent first calls create only one
    // watch.
    std::lock_guard lock(watch_mutex);
    IdleWatch* current = current_watch();
    if (!current)
        return std::nullopt;
    return current->idle_seconds();
}

bool wayland_idle_available()
{
    std::lock_guard lock(watch_mutex);
    return current_watch() != nullptr;
}

} // namespace kestrimond
