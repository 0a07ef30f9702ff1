// The window module's entry: the agent's executable, started as the window process, shows the window, loads
// this module and hands it the channel to the resident process, the window and the time the process
// started. The module holds the web engine, so that the resident process never maps it.
#include <cstdint>
#include <string_view>

#include "app_config.hpp"
#include "platform/embedded_file.hpp"
#include "platform/linux/window/window_process.hpp"
#include "support/log.hpp"

extern "C" __attribute__((visibility("default"))) int kestrimond_window_main(
    const char* agent_version, int channel, GtkWidget* window, std::int64_t started)
{
    using namespace kestrimond;
    init_logging_from_env();
    const AppConfig& config = kestrimond::app_config();
    // A module left from another build (the program was updated while it ran) may speak another channel, or
    // have been called with other arguments: nothing after the version is read before it is checked.
    if (!agent_version || std::string_view(agent_version) != config.identity.version) {
        log_for(target::lib)
            ->error("The window module of version {} does not belong to the agent of version {}",
                config.identity.version, agent_version ? agent_version : "");
        flush_logs();
        return 1;
    }
    return run_window_process(config, embedded_page_files(), embedded_icon_files(), channel,
        {.window = window, .started = started});
}
