#include "platform/desktop.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace kestrimond {

namespace {

std::mutex installed_mutex;
Desktop installed;

template <typename Part> Part& installed_part(const std::shared_ptr<Part> Desktop::*part)
{
    std::lock_guard lock(installed_mutex);
    if (!(installed.*part)) {
        fmt::print(stderr, "No desktop layer is installed\n");
        std::abort();
    }
    return *(installed.*part);
}

} // namespace

std::expected<void, ReplaceError> DesktopFiles::replace_file(
    const std::filesystem::path& file, std::string_view bytes, const ReplaceOptions& options)
{
    auto temporary = file;
    temporary += ".tmp";
    if (options.take_over_temporary)
        (void)remove_file(temporary);
    if (auto written = write_new_file(temporary, bytes, options.write); !written)
        return std::unexpected(ReplaceError {ReplaceError::Step::write_temporary, written.error()});
    if (auto renamed = rename_file(temporary, file, options.write.durable); !renamed) {
        if (options.write_in_place_when_rename_fails)
            (void)write_file(file, bytes, options.write);
        (void)remove_file(temporary);
        return std::unexpected(ReplaceError {ReplaceError::Step::rename, renamed.error()});
    }
    return {};
}

DesktopSession& desktop_session()
{
    return installed_part(&Desktop::session);
}

DesktopFiles& desktop_files()
{
    return installed_part(&Desktop::files);
}

DesktopSystem& desktop_system()
{
    return installed_part(&Desktop::system);
}

void install_desktop(Desktop implementation)
{
    std::lock_guard lock(installed_mutex);
    installed = std::move(implementation);
}

} // namespace kestrimond
