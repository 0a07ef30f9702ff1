// Loaded into KWin by the Kestrimond Agent: reports the active window's process, class and caption to the
// agent on every activation. KWin 6 names the active window activeWindow/windowActivated, KWin 5
// activeClient/clientActivated.
const AGENT_SERVICE = "com.kestrimond.agent.Foreground";
const AGENT_PATH = "/com/kestrimond/agent/Foreground";
const AGENT_INTERFACE = "com.kestrimond.agent.Foreground";

// A window whose process KWin does not know (an X11 client without _NET_WM_PID) is reported with pid -1.
function report(window) {
    if (window) {
        callDBus(AGENT_SERVICE, AGENT_PATH, AGENT_INTERFACE, "Activated", window.pid > 0 ? window.pid : -1,
            String(window.resourceClass || ""), String(window.caption || ""));
    } else {
        callDBus(AGENT_SERVICE, AGENT_PATH, AGENT_INTERFACE, "Activated", 0, "", "");
    }
}

if (workspace.windowActivated !== undefined) {
    workspace.windowActivated.connect(report);
    report(workspace.activeWindow);
} else {
    workspace.clientActivated.connect(report);
    report(workspace.activeClient);
}
