#pragma once

#include <string>

namespace kestrimond {

// Where the window module lies for the executable at `executable`: ../KESTRIMOND_WINDOW_MODULE_DIR/ from its
// folder (lib/<multiarch>/kestrimond-agent).
std::string window_module_path(const std::string& executable);

// The window process: loads the window module beside the running executable and runs its window over the
// inherited `channel`. Returns the process's exit code (1 when the module cannot be loaded or is of another
// version).
int run_window_module(const std::string& agent_version, int channel);

} // namespace kestrimond
