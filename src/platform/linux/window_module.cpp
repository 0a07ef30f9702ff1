#include "platform/linux/window_module.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "support/log.hpp"

namespace kestrimond {

namespace {

constexpr const char* module_entry = "kestrimond_window_main";
using ModuleEntry = int (*)(const char* agent_version, int channel);

} // namespace

std::string window_module_path(const std::string& executable)
{
    std::string program = executable;
    // The link of a program that was replaced while it ran (an update) names the old file so.
    constexpr std::string_view replaced = " (deleted)";
    if (program.ends_with(replaced))
        program.resize(program.size() - replaced.size());
    const std::filesystem::path folder = std::filesystem::path(program).parent_path();
    return (folder.parent_path() / KESTRIMOND_WINDOW_MODULE_DIR / "kestrimond-window.so").string();
}

int run_window_module(const std::string& agent_version, int channel)
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        log_for(target::lib)->error("The window process cannot find its program: {}", error.message());
        return 1;
    }
    const std::string path = window_module_path(executable.string());
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        log_for(target::lib)->error("The window module cannot be loaded: {}", reason ? reason : path);
        return 1;
    }
    auto entry = reinterpret_cast<ModuleEntry>(::dlsym(module, module_entry));
    if (!entry) {
        log_for(target::lib)->error("The window module {} has no entry {}", path, module_entry);
        return 1;
    }
    // Flushed first: the module keeps a log of its own on the same standard error.
    flush_logs();
    return entry(agent_version.c_str(), channel);
}

} // namespace kestrimond
