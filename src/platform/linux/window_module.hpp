#pragma once

#include <span>
#include <string>
#include <vector>

#include "app_config.hpp"
#include "platform/embedded_file.hpp"

namespace kestrimond {

// Where the window module lies for the executable at `executable` (without the kernel's deleted mark):
// ../KESTRIMOND_WINDOW_MODULE_DIR/ from its folder (lib/<multiarch>/kestrimond-agent).
std::string window_module_path(const std::string& executable);

// The window process: shows the window "main" at once in the page's ground colour, where the resident
// process last saw it (the window place among `arguments`), then loads the window module beside the running
// executable, which puts the page in that window and runs it over the inherited `channel`. Returns the
// process's exit code (1 when there is no display, or the module cannot be loaded or is of another version).
int run_window_module(const AppConfig& config, const std::vector<std::string>& arguments,
    std::span<const EmbeddedFile> icon_files, int channel);

} // namespace kestrimond
