#pragma once

#include <span>

#include "app_config.hpp"
#include "platform/embedded_file.hpp"

namespace kestrimond {

// The window process: the window "main" with its web view and page, started by the resident agent process
// when the window is to be shown. Every command of the page goes over the inherited channel to the resident
// process, which answers it; events and window operations come back the same way. The process ends when
// the channel closes (the resident process ended it, or ended itself), so it never outlives the agent.
// Runs the event loop on the calling thread and returns only with the process's exit code.
int run_window_process(const AppConfig& config, std::span<const EmbeddedFile> page_files,
    std::span<const EmbeddedFile> icon_files, int channel);

} // namespace kestrimond
