#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/desktop.hpp"
#include "support/time.hpp"

// The KDE Plasma side of the Linux Desktop. KWin tells no outside program which window is active, so the
// agent loads a small KWin script (kwin_foreground.js) that reports every activation to a D-Bus object of
// the agent. Idle time in a Plasma session comes from wayland_idle.

namespace kestrimond {

// One report of the script: the active window, or none (pid 0). A window whose process KWin does not know
// (an X11 client without _NET_WM_PID) has pid -1.
struct KWinActivation {
    pid_t pid = 0;
    std::string resource_class;
    std::string caption;
};

// The active window as the script's reports give it. KWin briefly has no active window between two
// activations; a gap shorter than one monitor tick (3 s) keeps the window from before it, so that a
// sample taken inside the gap does not read as "closed" when another window follows at once.
class KWinForeground {
public:
    static constexpr auto GAP_GRACE = std::chrono::seconds(3);

    // A report of the script, received at `at`.
    void activated(const KWinActivation& window, SteadyTime at);
    // The active window at `now`; nullopt when there is none (or none was reported yet).
    std::optional<KWinActivation> current(SteadyTime now) const;

private:
    std::optional<KWinActivation> window_;
    std::optional<KWinActivation> before_gap_;
    SteadyTime gap_since_ {};
};

// The agent's side of the script: owns the bus name com.kestrimond.agent.Foreground on the session bus,
// exports the object the script calls (calls from anyone but the owner of org.kde.KWin are refused),
// writes the script into the runtime folder and has KWin load and start it. A thread of its own serves
// the bus for the life of the object.
class KWinWatch {
public:
    // Connects and loads the script; the error says which step failed.
    static std::expected<std::unique_ptr<KWinWatch>, std::string> start();
    virtual ~KWinWatch() = default;
    // The active window at this moment (see KWinForeground). Locks a mutex of its own briefly.
    virtual std::optional<KWinActivation> current() = 0;
};

// The foreground window of a Plasma session: the script's report, with the executable from
// /proc/PID/exe. The first call starts the KWinWatch; when that fails, the error says why, and a later
// call tries again. A window of an unknown process is an error ("The active window's process is unknown"):
// the X11 probes find an XWayland window's process through the X Resource extension.
std::expected<ActiveWindow, std::string> kwin_foreground_window();

// Whether the script runs and reports to this process (after a kwin_foreground_window call started it).
bool kwin_script_running();

} // namespace kestrimond
