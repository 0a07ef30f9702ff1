// Loaded into KWin by the Kestrimond Agent: reports the active window's process, class and caption to the
// agent on every activation. KWin 6 names the active window activeWindow/windowActivated, KWin 5
// activeClient/clientActivated.
const AGENT_SERVICE = "com.kestrimond.agent.Foreground";
const AGENT_PATH = "/com/kestrimond/agent/Foreground";
const AGENT_INTERFACE = "com.kestrimond.agent.Foreground";

function report(window) {
    if (window && window.pid > 0) {
        callDBus(AGENT_SERVICE, AGENT_PATH, AGENT_INTERFACE, "Activated", window.pid,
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
