#include "platform/linux/linux_app_handle.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/linux/autostart.hpp"
#include "platform/linux/frame_impl.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/notifications.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/system.hpp"
#include "platform/linux/window_host.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

// The start-at-login entry runs the executable with exactly this one argument.
constexpr const char* minimized_argument = "--minimized";

class LinuxAppHandle : public AppHandle {
public:
    explicit LinuxAppHandle(std::shared_ptr<FrameShared> shared)
        : shared_(std::move(shared))
    {
    }

    std::expected<void, std::string> emit(
        std::string_view event, const nlohmann::ordered_json& payload) override
    {
        post([event = std::string(event), payload](Frame::Impl& impl) { impl.window->emit(event, payload); });
        return {};
    }

    bool has_main_window() override { return shared_->window_alive; }

    std::expected<void, std::string> show_window() override
    {
        return window_operation([](Frame::Impl& impl) { (void)impl.window->show(); });
    }
    std::expected<void, std::string> hide_window() override
    {
        return window_operation([](Frame::Impl& impl) { (void)impl.window->hide(); });
    }
    std::expected<void, std::string> unminimize_window() override
    {
        return window_operation([](Frame::Impl& impl) { (void)impl.window->unminimize(); });
    }
    std::expected<void, std::string> focus_window() override
    {
        return window_operation([](Frame::Impl& impl) { (void)impl.window->focus(); });
    }

    bool has_tray_icon() override { return shared_->tray_alive; }

    std::expected<void, std::string> set_tray_menu(const TrayMenu& menu) override
    {
        if (!shared_->tray_alive)
            return std::unexpected("The tray icon main does not exist");
        post([menu](Frame::Impl& impl) {
            if (impl.tray)
                impl.tray->set_menu(menu);
        });
        return {};
    }

    std::expected<void, std::string> show_notification(
        const std::string& title, const std::optional<std::string>& body) override
    {
        return show_desktop_notification(title, body);
    }

    std::expected<bool, std::string> autostart_is_enabled() override
    {
        auto entry = entry_path();
        if (!entry)
            return std::unexpected(entry.error());
        return autostart_entry_enabled(*entry);
    }

    std::expected<void, std::string> autostart_enable() override
    {
        auto entry = entry_path();
        if (!entry)
            return std::unexpected(entry.error());
        auto executable = current_executable_path();
        if (!executable)
            return std::unexpected(executable.error());
        return write_autostart_entry(
            *entry, shared_->identity.product_name, {*executable, minimized_argument});
    }

    void exit_process(int code) override
    {
        end_window_processes();
        release_single_instance();
        flush_logs();
        std::_Exit(code);
    }

    void restart() override
    {
        auto arguments = current_process_arguments();
        if (arguments.empty())
            arguments.push_back(shared_->identity.package_name);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The new program would inherit the window process as a child it knows nothing of.
        end_window_processes();
        flush_logs();
        // The program's path, not /proc/self/exe: after an update that link still names the replaced program.
        auto program = current_executable_path();
        execv(program ? program->c_str() : "/proc/self/exe", argv.data());
        // Only reached when the executable cannot be started again.
        log_for(target::lib)->error("Restart failed: {}", std::strerror(errno));
        flush_logs();
        std::_Exit(1);
    }

private:
    std::expected<std::filesystem::path, std::string> entry_path() const
    {
        auto folder = autostart_dir();
        if (!folder)
            return std::unexpected(folder.error());
        return *folder / autostart_entry_name(shared_->identity.product_name);
    }

    void post(std::function<void(Frame::Impl&)> work)
    {
        post_to_main_thread([shared = shared_, work = std::move(work)] {
            if (shared->impl)
                work(*shared->impl);
        });
    }

    std::expected<void, std::string> window_operation(std::function<void(Frame::Impl&)> work)
    {
        if (!shared_->window_alive)
            return std::unexpected("The window main does not exist");
        post(std::move(work));
        return {};
    }

    std::shared_ptr<FrameShared> shared_;
};

} // namespace

AppHandlePtr make_linux_app_handle(std::shared_ptr<FrameShared> shared)
{
    return std::make_shared<LinuxAppHandle>(std::move(shared));
}

} // namespace kestrimond
