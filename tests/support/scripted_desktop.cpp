#include "support/scripted_desktop.hpp"

#include "platform/linux/linux_desktop.hpp"

namespace kestrimond::testing {

ScriptedDesktop::ScriptedDesktop()
    : inner_(make_linux_desktop())
{
}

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
std::optional<std::filesystem::path> ScriptedDesktop::roaming_data_dir()
{
    return inner_->roaming_data_dir();
}
std::expected<void, std::string> ScriptedDesktop::random_bytes(std::span<std::byte> out)
{
    return inner_->random_bytes(out);
}
std::expected<void, std::string> ScriptedDesktop::open_in_browser(const std::string& url)
{
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return {};
}
std::expected<void, std::string> ScriptedDesktop::create_private_dirs(const std::filesystem::path& dir)
{
    return inner_->create_private_dirs(dir);
}
bool ScriptedDesktop::file_metadata_readable(const std::filesystem::path& file)
{
    return inner_->file_metadata_readable(file);
}
std::expected<std::string, std::string> ScriptedDesktop::read_file(const std::filesystem::path& file)
{
    return inner_->read_file(file);
}
std::expected<void, std::string> ScriptedDesktop::write_file(
    const std::filesystem::path& file, std::string_view bytes)
{
    return inner_->write_file(file, bytes);
}
std::expected<void, std::string> ScriptedDesktop::rename_file(
    const std::filesystem::path& from, const std::filesystem::path& to)
{
    return inner_->rename_file(from, to);
}
std::expected<void, std::string> ScriptedDesktop::remove_file(const std::filesystem::path& file)
{
    return inner_->remove_file(file);
}

} // namespace kestrimond::testing
