#include "platform/linux/gtk_start.hpp"

#include <mutex>

#include <gtk/gtk.h>

namespace kestrimond {

std::expected<void, std::string> start_gtk(const AppIdentity& identity)
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [&identity] {
        // The program name becomes the class of every window the process makes, the tray's icon included, so
        // the desktop and its system tray tell our windows apart. Naming the tray icon afterwards would make
        // GTK unrealise and remap its already embedded window, and the map that the tray answers with arrives
        // for a window GDK never froze ("gdk_window_thaw_toplevel_updates" criticals on every start).
        g_set_prgname(identity.package_name.c_str());
        // Memory: on X11 GDK probes OpenGL visuals when it opens the display, which loads the GL driver (and
        // with Mesa's software driver LLVM): about 55 MiB resident for a process that draws only a tray icon
        // and its menu. Nothing of ours draws with GDK's GL (the web view renders without it), and the window
        // process inherits the setting. A value the user set stays.
        g_setenv("GDK_GL", "disable", FALSE);
        ready = gtk_init_check(nullptr, nullptr);
    });
    if (!ready)
        return std::unexpected("GTK cannot be initialised: no display can be opened");
    return {};
}

} // namespace kestrimond
