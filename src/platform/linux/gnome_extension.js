// The Kestrimond Agent's GNOME Shell extension (GNOME 45 and later): exports one D-Bus method on the
// Shell's bus name that names the focused window, which GNOME tells no outside program otherwise.
import Gio from 'gi://Gio';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const AGENT_PATH = '/com/kestrimond/agent/Foreground';
const INTERFACE_XML = `<node>
  <interface name="com.kestrimond.agent.Foreground">
    <method name="FocusedWindow">
      <arg type="i" name="pid" direction="out"/>
      <arg type="s" name="wm_class" direction="out"/>
      <arg type="s" name="title" direction="out"/>
    </method>
  </interface>
</node>`;

// pid 0 and empty texts when nothing has the focus; pid -1 when the window's process is unknown.
class Foreground {
    FocusedWindow() {
        const window = global.display.focus_window;
        if (!window)
            return [0, '', ''];
        const pid = window.get_pid();
        return [pid > 0 ? pid : -1, String(window.get_wm_class() ?? ''), String(window.get_title() ?? '')];
    }
}

export default class KestrimondForegroundExtension extends Extension {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, new Foreground());
        this._exported.export(Gio.DBus.session, AGENT_PATH);
    }

    disable() {
        this._exported?.unexport();
        this._exported = null;
    }
}
