#include "platform/linux/window_module.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

#include <fcntl.h>

#include <gtk/gtk.h>

#include "platform/linux/local_window.hpp"
#include "platform/linux/system.hpp"
#include "platform/linux/window_host.hpp"
#include "support/log.hpp"

namespace kestrimond {

namespace {

constexpr const char* module_entry = "kestrimond_window_main";
// The agent's version comes first and the module checks it before it reads anything else, so that a module
// of another build refuses this entry's later arguments instead of misreading them.
using ModuleEntry = int (*)(const char* agent_version, int channel, GtkWidget* window, std::int64_t started);

// How long the window process waits at most for the window manager to map its window before it goes on.
constexpr guint map_wait_limit_ms = 1000;

std::int64_t milliseconds_since(std::int64_t started)
{
    return (g_get_monotonic_time() - started) / 1000;
}

} // namespace

std::string window_module_path(const std::string& executable)
{
    const std::filesystem::path folder = std::filesystem::path(executable).parent_path();
    return (folder.parent_path() / KESTRIMOND_WINDOW_MODULE_DIR / "kestrimond-window.so").string();
}

int run_window_module(const AppConfig& config, const std::vector<std::string>& arguments,
    std::span<const EmbeddedFile> icon_files, int channel)
{
    const std::int64_t started = g_get_monotonic_time();
    // Started by anything but the resident process, it shows nothing.
    if (::fcntl(channel, F_GETFD) < 0) {
        log_for(target::lib)->error("The window process has no channel to the agent");
        return 1;
    }
    // The window first, before the web engine is loaded: the one who asked for it sees it at once, in the
    // page's ground colour, which the X server paints from the map on while the module loads.
    auto window = make_main_window(config);
    if (!window) {
        log_for(target::lib)->error("The window process cannot make its window: {}", window.error());
        return 1;
    }
    log_for(target::lib)->info("The window process started GTK after {} ms", milliseconds_since(started));
    if (auto place = window_place_from(arguments)) {
        gtk_window_move(GTK_WINDOW(*window), place->x, place->y);
        gtk_window_resize(GTK_WINDOW(*window), place->width, place->height);
    }
    gtk_widget_show(*window);
    gdk_display_flush(gdk_display_get_default());
    log_for(target::lib)
        ->info("The window process asked to show its window after {} ms", milliseconds_since(started));
    // Until the window manager has put it on the screen: the module's loading would otherwise hold back
    // the map's events and compete with the window manager and the X server for the processor.
    bool mapped = false;
    bool waited_enough = false;
    const gulong handler
        = g_signal_connect_swapped(*window, "map-event", G_CALLBACK(+[](bool* flag) -> gboolean {
              *flag = true;
              return FALSE;
          }),
            &mapped);
    const guint limit = g_timeout_add(
        map_wait_limit_ms,
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &waited_enough);
    while (!mapped && !waited_enough)
        g_main_context_iteration(nullptr, TRUE);
    if (!waited_enough)
        g_source_remove(limit);
    g_signal_handler_disconnect(*window, handler);
    if (mapped)
        log_for(target::lib)
            ->info("The window process saw its window mapped after {} ms", milliseconds_since(started));
    else
        log_for(target::lib)->warn("The window was not mapped within {} ms", map_wait_limit_ms);
    set_main_window_icon(*window, config, icon_files);

    // A program replaced while it ran (an update) is found by its path, where the new one lies.
    const auto executable = current_executable();
    if (!executable) {
        log_for(target::lib)->error("The window process cannot find its program: {}", executable.error());
        return 1;
    }
    const std::string path = window_module_path(executable->path);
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
    log_for(target::lib)
        ->info("The window process loaded the window module after {} ms", milliseconds_since(started));
    // Flushed first: the module keeps a log of its own on the same standard error.
    flush_logs();
    return entry(config.identity.version.c_str(), channel, *window, started);
}

} // namespace kestrimond
