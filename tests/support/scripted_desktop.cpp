#include "support/scripted_desktop.hpp"

namespace kestrimond::testing {

void ScriptedDesktop::set_foreground(std::expected<ActiveWindow, std::string> window)
{
    std::lock_guard lock(mutex_);
    foreground_ = std::move(window);
}
void ScriptedDesktop::set_idle_seconds(std::optional<std::uint64_t> seconds)
{
    std::lock_guard lock(mutex_);
    idle_ = seconds;
}
void ScriptedDesktop::set_utc_offset(std::optional<std::int32_t> minutes)
{
    std::lock_guard lock(mutex_);
    offset_ = minutes;
}
void ScriptedDesktop::set_host_name(std::optional<std::string> name)
{
    std::lock_guard lock(mutex_);
    host_ = std::move(name);
}
std::vector<std::string> ScriptedDesktop::opened_addresses()
{
    std::lock_guard lock(mutex_);
    return opened_;
}
int ScriptedDesktop::foreground_queries()
{
    std::lock_guard lock(mutex_);
    return queries_;
}

std::expected<ActiveWindow, std::string> ScriptedDesktop::foreground_window()
{
    std::lock_guard lock(mutex_);
    ++queries_;
    return foreground_;
}
std::optional<std::uint64_t> ScriptedDesktop::idle_seconds()
{
    std::lock_guard lock(mutex_);
    return idle_;
}
std::optional<std::int32_t> ScriptedDesktop::utc_offset_minutes()
{
    std::lock_guard lock(mutex_);
    return offset_;
}
std::optional<std::string> ScriptedDesktop::host_name()
{
    std::lock_guard lock(mutex_);
    return host_;
}
std::expected<void, std::string> ScriptedDesktop::open_in_browser(const std::string& url)
{
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}

} // namespace kestrimond::testing
