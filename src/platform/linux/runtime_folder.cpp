/*
 * Decides at start whether $XDG_RUNTIME_DIR may be trusted and, if not, unsets it together with a
 * session bus address that points into it. is_own_private_folder inspects the folder.
 * judge_runtime_folder turns the two variable values and that result into a verdict without
 * touching the environment. distrust_foreign_runtime_folder reads the variables, logs the
 * verdict's reason and unsets what the verdict names.
 */
#include "platform/linux/runtime_folder.hpp"

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/log.hpp"

namespace kestrimond {

bool is_own_private_folder(const std::filesystem::path& dir)
{
    struct stat info { };
    // lstat does not follow a link, so a link to a private folder fails S_ISDIR, and the 077 mask
    // covers every group and other permission bit.
    return dir.is_absolute() && ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

RuntimeFolderVerdict judge_runtime_folder(const std::optional<std::string>& runtime_folder,
    const std::optional<std::string>& bus_address, bool folder_is_private)
{
    RuntimeFolderVerdict verdict;
    if (!runtime_folder || runtime_folder->empty() || folder_is_private)
        return verdict;
    verdict.forget_runtime_folder = true;
    verdict.reason = fmt::format(
        "The runtime folder {} is not the user's own private folder; the agent does not use it", *runtime_folder);
    // A bus address is the session's own choice, unless it names a socket in the folder forgotten above.
    std::string folder = *runtime_folder;
    // Trailing slashes go but a lone "/" stays, so "/run/user/7//" becomes "/run/user/7" and then
    // matches "unix:path=/run/user/7/bus".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // The added "/" keeps a folder "/tmp/a" from matching a socket that lies in "/tmp/ab".
    if (bus_address && bus_address->find("path=" + folder + "/") != std::string::npos) {
        verdict.forget_bus_address = true;
        verdict.reason += ", nor the session bus in it";
    }
    return verdict;
}

void distrust_foreign_runtime_folder()
{
    auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto folder = variable("XDG_RUNTIME_DIR");
    const auto verdict = judge_runtime_folder(
        folder, variable("DBUS_SESSION_BUS_ADDRESS"), folder && is_own_private_folder(*folder));
    if (!verdict.forget_runtime_folder)
        return;
    log_for(target::lib)->warn("{}", verdict.reason);
    ::unsetenv("XDG_RUNTIME_DIR");
    if (verdict.forget_bus_address)
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace kestrimond
