// How the program uses the Linux frame, as a small runnable program: the single-instance claim first, then
// the frame (the tray and a remote window) with its handlers, then the event loop. The window and its page
// run in a window process, this same program started again with "--window-process", which holds a local
// window and sends the page's commands back here. Run it under scripts/with-desktop; "--minimized" keeps the
// window hidden, a second launch brings it forward, the tray's "quit" ends it.
#include <chrono>
#include <string>
#include <thread>

#include "app_config.hpp"
#include "config.hpp"
#include "platform/embedded_file.hpp"
#include "platform/linux/frame.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/remote_window.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/system.hpp"
#include "platform/linux/window/window_process.hpp"
#include "platform/linux/window_host.hpp"
#include "support/log.hpp"

using namespace kestrimond;

int main()
{
    init_logging_from_env();
    const AppConfig& config = app_config();
    const auto arguments = current_process_arguments();

    // 0. The window process: a local window over the channel to the process that started it.
    if (is_window_process(arguments))
        return run_window_process(config, embedded_page_files(), embedded_icon_files(), window_channel_fd);

    install_desktop(make_linux_desktop());

    // 1. One instance per user: a second launch hands over and ends here.
    auto claim = claim_single_instance(config.identity.identifier, agent_data_dir(),
        {arguments, current_working_folder(), activation_token_from_environment()});
    if (claim && claim->another_instance_runs)
        return 0;

    // 2. The frame: the tray icon and the window "main", whose process starts when it is first shown and ends
    // ten seconds after it was hidden.
    auto frame = Frame::create({.config = config,
        .window = std::make_unique<RemoteWindow>(
            WindowHostOptions {{"/proc/self/exe", "--window-process"}, std::chrono::seconds(10)}),
        .icon_files = embedded_icon_files()});
    if (!frame) {
        fmt::print(stderr, "Error while running {}: {}\n", config.identity.product_name, frame.error());
        return 1;
    }
    AppHandlePtr app = (*frame)->app_handle();

    // 3. Handlers. Commands answer from any thread; here "get_status" answers from a worker thread.
    (*frame)->set_command_handler([](std::string name, nlohmann::json, CommandReply reply) {
        if (name == "get_status") {
            std::thread([reply] { reply(nlohmann::json {{"isPaired", false}}); }).detach();
            return;
        }
        reply(std::unexpected(command_not_found_error(name)));
    });
    (*frame)->set_window_event_handler([app](WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::close_requested) {
            event.prevent_close = true;
            (void)app->hide_window();
        }
    });
    (*frame)->set_tray_icon_handler([app](const TrayIconEvent& event) {
        if (event.kind == TrayIconEvent::Kind::click && event.button == MouseButton::left) {
            (void)app->show_window();
            (void)app->focus_window();
        }
    });
    (*frame)->set_tray_menu_handler([app](const std::string& id) {
        if (id == "show") {
            (void)app->show_window();
            (void)app->focus_window();
        } else if (id == "quit") {
            app->exit_process(0);
        }
    });
    (void)app->set_tray_menu(
        {{"status", "Status: Not paired", false}, {"show", "Show Window", true}, {"quit", "Quit", true}});
    if (claim && claim->listener)
        claim->listener->listen([app, window_frame = frame->get()](SecondLaunch launch) {
            if (launch.activation_token)
                window_frame->use_activation_token(std::move(*launch.activation_token));
            (void)app->show_window();
            (void)app->unminimize_window();
            (void)app->focus_window();
        });

    // 4. Show unless started at login, then run the loop for the rest of the process. An event reaches a page
    // that exists; the page asks for what it shows when it loads.
    bool minimized = false;
    for (const auto& argument : arguments)
        minimized = minimized || argument == "--minimized";
    if (!minimized)
        (void)app->show_window();
    (*frame)->run();
    return 0;
}
