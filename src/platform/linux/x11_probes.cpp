#include "platform/linux/x11_probes.hpp"
namespace kestrimond {
std::expected<ActiveWindow, std::string> x11_foreground_window() { return std::unexpected("stub"); }
std::optional<std::uint64_t> x11_idle_seconds() { return std::nullopt; }
}
