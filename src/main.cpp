// The process entry: one instance per user, the desktop frame with its tray (the window and its page run
// in a window process of their own), the setup routine, then the frame's event loop on the main thread.
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <glib-unix.h>

#include "app_config.hpp"
#include "build_settings.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "lib.hpp"
#include "platform/embedded_file.hpp"
#include "platform/linux/frame.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/remote_window.hpp"
#include "platform/linux/runtime_folder.hpp"
#include "platform/linux/session_end.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/system.hpp"
#include "platform/linux/window_host.hpp"
#include "platform/linux/window_module.hpp"
#include "support/log.hpp"
#include "support/tasks.hpp"
#include "tray.hpp"

namespace kestrimond {
namespace {

TrayPointerEvent pointer_event(const TrayIconEvent& event)
{
    TrayPointerEvent out;
    switch (event.button) {
    case MouseButton::left:
        out.button = TrayPointerEvent::Button::Left;
        break;
    case MouseButton::right:
        out.button = TrayPointerEvent::Button::Right;
        break;
    case MouseButton::middle:
        out.button = TrayPointerEvent::Button::Middle;
        break;
    case MouseButton::other:
        out.button = TrayPointerEvent::Button::Other;
        break;
    }
    if (event.kind == TrayIconEvent::Kind::double_click)
        out.kind = TrayPointerEvent::Kind::DoubleClick;
    else
        out.kind = event.state == ButtonState::pressed ? TrayPointerEvent::Kind::Press
                                                       : TrayPointerEvent::Kind::Release;
    return out;
}

[[noreturn]] void fail_start_up(const std::string& message)
{
    fmt::print(stderr, "{}\n", message);
    flush_logs();
    std::_Exit(1);
}

// How long a hidden window's process lives on. Tests and benchmarks of a development build shorten it through
// KESTRIMOND_WINDOW_GRACE_MS; a shipped agent keeps its minute.
std::chrono::milliseconds window_grace_period()
{
    constexpr std::chrono::milliseconds standard {60'000};
    if (!build_settings::development_build)
        return standard;
    const char* text = std::getenv("KESTRIMOND_WINDOW_GRACE_MS");
    if (!text)
        return standard;
    std::int64_t value = 0;
    const std::string_view view(text);
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value < 0)
        return standard;
    return std::chrono::milliseconds(value);
}

// A development build restarts on SIGUSR2 as it does after an installed update: from a worker task, while the
// main loop goes on, so that tests can check what a restart leaves behind without installing a release.
void restart_on_signal_in_development(const AppHandlePtr& app)
{
    if (!build_settings::development_build)
        return;
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer data) -> gboolean {
            log_for(target::lib)->info("SIGUSR2 received, restarting as after an update");
            spawn([app = *static_cast<AppHandlePtr*>(data)] { app->restart(); });
            return G_SOURCE_CONTINUE;
        },
        new AppHandlePtr(app));
}

int run_agent_app()
{
    init_logging_from_env();
    // Before anything connects to the session or writes a file: a runtime folder that another user could
    // have prepared is not used.
    distrust_foreign_runtime_folder();
    const AppConfig& config = app_config();
    std::vector<std::string> arguments = current_process_arguments();

    // The window process shows the window and its page, and nothing else of the agent runs in it. Its web
    // engine comes with the window module, which only this process loads.
    if (is_window_process(arguments))
        return run_window_module(config, arguments, embedded_icon_files(), window_channel_fd);

    install_desktop(make_linux_desktop());

    // A second launch hands its arguments to the running instance and ends here, before anything starts.
    auto claim = claim_single_instance(config.identity.identifier, agent_data_dir(),
        {arguments, current_working_folder(), activation_token_from_environment()});
    if (claim && claim->another_instance_runs) {
        flush_logs();
        return 0;
    }
    // Without the claim the agent still runs (a page and a tray are better than none), but says why.
    if (!claim)
        log_for(target::lib)->error("Single instance check failed: {}", claim.error());

    // The resident process holds the tray and the engine; the window and its web engine run in a process of
    // their own while the window is shown (the same executable, as it is now even after an update).
    auto frame = Frame::create({.config = config,
        .window = std::make_unique<RemoteWindow>(
            WindowHostOptions {{"/proc/self/exe", "--window-process"}, window_grace_period()}),
        .icon_files = embedded_icon_files()});
    if (!frame)
        fail_start_up(fmt::format("Error while running Kestrimond Agent: {}", frame.error()));
    AppHandlePtr app = (*frame)->app_handle();
    // The session's end is watched from here on. A signal that comes while the setup runs is served once the
    // event loop runs, with the state that the setup made.
    auto end_state = std::make_shared<std::optional<AppState>>();
    watch_session_end([app, end_state](const std::string&) {
        if (*end_state)
            on_session_end(*app, **end_state);
        else
            app->exit_process(0);
    });

    // Commands and tray handlers run only inside the event loop, after setup_app registered the state.
    auto context = std::make_shared<CommandContext>(CommandContext {app, std::nullopt});
    (*frame)->set_command_handler([context](std::string name, nlohmann::json args, CommandReply reply) {
        if (!dispatch_command(*context, name, args, reply))
            reply(std::unexpected(command_not_found_error(name)));
    });
    (*frame)->set_window_event_handler([app](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::close_requested)
            event.prevent_close = on_main_window_close_requested(*app);
    });
    (*frame)->set_tray_icon_handler(
        [app](const TrayIconEvent& event) { on_tray_icon_event(*app, pointer_event(event)); });

    auto state = setup_app(app, arguments);
    if (!state)
        fail_start_up(fmt::format("Failed to set up Kestrimond Agent: {}", state.error()));
    context->state = state->config;
    *end_state = *state;
    (*frame)->set_tray_menu_handler(
        [app, shared = state->config](const std::string& id) { on_tray_menu_event(app, shared, id); });
    if (claim && claim->listener)
        claim->listener->listen([app, window_frame = frame->get()](SecondLaunch launch) {
            // The launch's token lets the desktop bring the window forward for it.
            if (launch.activation_token)
                window_frame->use_activation_token(std::move(*launch.activation_token));
            on_second_instance(*app);
        });
    restart_on_signal_in_development(app);

    (*frame)->run();
    return 0;
}

} // namespace
} // namespace kestrimond

int main()
{
    return kestrimond::run_agent_app();
}
