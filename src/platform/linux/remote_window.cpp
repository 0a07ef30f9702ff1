/*
 * Acts as the window "main" by handing every MainWindow call to a WindowHost. The host's two
 * callbacks, set in the constructor, route the page's commands to the command handler and close
 * requests to the event handler; both read members declared before host_, so those already exist
 * when the host is built.
 */
#include "platform/linux/remote_window.hpp"

#include <utility>

namespace kestrimond {

RemoteWindow::RemoteWindow(WindowHostOptions options)
    : host_(
        std::move(options),
        [this](std::string name, nlohmann::json args, CommandReply reply) {
            // With no command handler set, each command is answered at once with
            // command_not_found_error.
            if (!commands_) {
                reply(std::unexpected(command_not_found_error(name)));
                return;
            }
            commands_(std::move(name), std::move(args), std::move(reply));
        },
        [this] {
            // prevent_close is never read after the handler returns, so this event only informs.
            WindowEvent event {WindowEvent::Kind::close_requested};
            if (events_)
                events_(event);
        })
{
}

void RemoteWindow::set_command_handler(CommandHandler handler)
{
    commands_ = std::move(handler);
}

void RemoteWindow::set_event_handler(WindowEventHandler handler)
{
    events_ = std::move(handler);
}

std::expected<void, std::string> RemoteWindow::show()
{
    return host_.show();
}

std::expected<void, std::string> RemoteWindow::hide()
{
    // The host's hide returns nothing here, so this always reports success; unminimize and focus
    // below do the same.
    host_.hide();
    return {};
}

std::expected<void, std::string> RemoteWindow::unminimize()
{
    host_.unminimize();
    return {};
}

std::expected<void, std::string> RemoteWindow::focus()
{
    // The token serves one focus only: std::exchange empties it, so the next focus goes without
    // one unless a new token is set.
    host_.focus(std::exchange(activation_token_, std::nullopt));
    return {};
}

void RemoteWindow::use_activation_token(std::string token)
{
    activation_token_ = std::move(token);
}

void RemoteWindow::emit(const std::string& event, const nlohmann::ordered_json& payload)
{
    host_.emit(event, payload);
}

std::optional<pid_t> RemoteWindow::process() const
{
    return host_.process();
}

} // namespace kestrimond
