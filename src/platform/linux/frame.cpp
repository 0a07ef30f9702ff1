#include "platform/linux/frame.hpp"

#include <utility>

#include <fmt/format.h>

#include "platform/linux/frame_impl.hpp"
#include "platform/linux/gtk_start.hpp"
#include "platform/linux/linux_app_handle.hpp"
#include "platform/linux/notifications.hpp"

namespace kestrimond {

Frame::Impl::~Impl()
{
    shared->impl = nullptr;
    shared->window_alive = false;
    window.reset();
    shared->tray_alive = false;
    tray.reset();
    if (loop)
        g_main_loop_unref(loop);
}

Frame::Frame(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl))
{
}

Frame::~Frame() = default;

std::expected<std::unique_ptr<Frame>, std::string> Frame::create(FrameOptions options)
{
    if (auto started = start_gtk(options.config.identity); !started)
        return std::unexpected(started.error());
    if (!options.window)
        return std::unexpected("The frame has no window main");

    auto impl = std::make_unique<Impl>();
    impl->shared = std::make_shared<FrameShared>();
    impl->shared->identity = options.config.identity;
    impl->loop = g_main_loop_new(nullptr, FALSE);
    const auto& config = options.config;

    if (config.tray_icon) {
        const auto* icon = find_embedded_file(options.icon_files, config.tray_icon->icon_path);
        if (!icon || icon->gzipped)
            return std::unexpected(fmt::format(
                "The tray icon file {} is not embedded in the program", config.tray_icon->icon_path));
        auto tray = LinuxTray::create(config.identity, *config.tray_icon, icon->bytes);
        if (!tray)
            return std::unexpected(tray.error());
        impl->tray = std::move(*tray);
        impl->shared->tray_alive = true;
    }
    init_notifications(config.identity.product_name);

    impl->window = std::move(options.window);
    impl->window->set_event_handler([inner = impl.get()](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::destroyed)
            inner->shared->window_alive = false;
        if (inner->window_handler)
            inner->window_handler(event);
    });
    impl->shared->window_alive = true;
    impl->shared->impl = impl.get();
    impl->handle = make_linux_app_handle(impl->shared);
    return std::unique_ptr<Frame>(new Frame(std::move(impl)));
}

void Frame::set_command_handler(CommandHandler handler)
{
    impl_->window->set_command_handler(std::move(handler));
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

void Frame::use_activation_token(std::string token)
{
    impl_->window->use_activation_token(std::move(token));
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

TrayMenu Frame::tray_menu_shown() const
{
    return impl_->tray ? impl_->tray->menu_shown() : TrayMenu {};
}

bool Frame::tray_uses_status_icon() const
{
    return impl_->tray && impl_->tray->uses_status_icon();
}

bool Frame::tray_registered_with_host() const
{
    return impl_->tray && impl_->tray->registered_with_host();
}

} // namespace kestrimond
