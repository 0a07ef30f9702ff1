#pragma once

#include <cstdint>
#include <span>

#include "app_config.hpp"
#include "platform/embedded_file.hpp"

typedef struct _GtkWidget GtkWidget;

namespace kestrimond {

// What the executable did before it loaded the web engine (platform/linux/window_module.hpp).
struct WindowProcessStart {
    // The window "main" (make_main_window), already shown where the resident process last saw it; null:
    // the window process makes it.
    GtkWidget* window = nullptr;
    // When the process started (g_get_monotonic_time), for the times its log gives; 0: at this call.
    std::int64_t started = 0;
};

// The window process: the window "main" with its web view and page, started by the resident agent process
// when the window is to be shown. The page is kept covered by its ground colour until it says it has drawn
// its first status. Every command of the page goes over the inherited channel to the resident
// process, which answers it; events and window operations come back the same way. The process ends when
// the channel closes (the resident process ended it, or ended itself), so it never outlives the agent.
// Runs the event loop on the calling thread and returns only with the process's exit code.
int run_window_process(const AppConfig& config, std::span<const EmbeddedFile> page_files,
    std::span<const EmbeddedFile> icon_files, int channel, WindowProcessStart start = {});

} // namespace kestrimond
