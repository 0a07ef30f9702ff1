#include "platform/desktop.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace kestrimond {

namespace {

std::mutex installed_mutex;
std::shared_ptr<Desktop> installed;

} // namespace

std::expected<void, std::string> Desktop::replace_file(
    const std::filesystem::path& file, std::string_view bytes)
{
    auto temporary = file;
    temporary += ".tmp";
    if (auto written = write_new_file(temporary, bytes); !written)
        return written;
    if (auto renamed = rename_file(temporary, file); !renamed) {
        (void)remove_file(temporary);
        return renamed;
    }
    return {};
}

namespace {

std::string not_supported()
{
    return "not supported on this system";
}

} // namespace

std::expected<std::filesystem::path, std::string> Desktop::create_private_temp_dir(std::string_view)
{
    return std::unexpected(not_supported());
}

std::expected<std::unique_ptr<NewFileWriter>, std::string> Desktop::create_new_file(
    const std::filesystem::path&)
{
    return std::unexpected(not_supported());
}

std::expected<ProgramResult, std::string> Desktop::run_and_wait(
    const std::filesystem::path&, const std::vector<std::string>&)
{
    return std::unexpected(not_supported());
}

std::expected<void, std::string> Desktop::remove_dir(const std::filesystem::path&)
{
    return std::unexpected(not_supported());
}

Desktop& desktop()
{
    std::lock_guard lock(installed_mutex);
    if (!installed) {
        fmt::print(stderr, "No desktop layer is installed\n");
        std::abort();
    }
    return *installed;
}

void install_desktop(std::shared_ptr<Desktop> implementation)
{
    std::lock_guard lock(installed_mutex);
    installed = std::move(implementation);
}

} // namespace kestrimond
