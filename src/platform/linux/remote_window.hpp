#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/linux/main_window.hpp"
#include "platform/linux/window_host.hpp"

namespace kestrimond {

// The window "main" of the resident agent process: the window and its page live in a window process (a
// LocalWindow there), which the WindowHost starts when the window is shown and ends a grace period after it
// was hidden. The page's commands come over the channel to the command handler; a close request of the window
// manager comes as a close_requested event, whose prevent_close does not matter: the window process keeps the
// window until it is told to hide. Main thread only.
class RemoteWindow final : public MainWindow {
public:
    explicit RemoteWindow(WindowHostOptions options);

    void set_command_handler(CommandHandler handler) override;
    void set_event_handler(WindowEventHandler handler) override;
    std::expected<void, std::string> show() override;
    std::expected<void, std::string> hide() override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> focus() override;
    void use_activation_token(std::string token) override;
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override;

    // The window process, while one runs.
    std::optional<pid_t> process() const;

private:
    CommandHandler commands_;
    WindowEventHandler events_;
    std::optional<std::string> activation_token_;
    // Last: its handlers reach the two above.
    WindowHost host_;
};

} // namespace kestrimond
