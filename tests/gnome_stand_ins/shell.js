// Stands in for the part of GNOME Shell 45 and later that runs the agent's extension, so that the tests run
// the extension for real under gjs:
//
//   gjs -m shell.js RESOURCE SHELL_VERSION EXTENSION_FOLDER ERROR_FILE
//
// RESOURCE is extensions.gresource.xml compiled: the stand-ins for the Shell's own modules, registered so
// that the extension's `resource:///org/gnome/shell/...` imports find them. The extension is loaded from
// EXTENSION_FOLDER as the Shell loads one: metadata.json is read and checked as the Shell checks it (its
// required properties, the uuid that names the folder, a shell-version entry for the running major
// version), extension.js is imported as an ES module and its default export is constructed with the
// metadata. It is not enabled yet. The extension sees a `global` whose display has a focused window.
//
// Then this process owns org.gnome.Shell on the session bus, on the same connection on which the extension
// exports its object, as the Shell does. The test drives it over that bus through CONTROL_INTERFACE:
// Enable and Disable call the extension's methods; SetFocusWindow takes a JSON text, null (nothing has the
// focus) or {"pid", "wm_class", "title"} (null for a text the window does not have). Each answers once it
// took effect, so a call the test makes afterwards sees the result. An error in the extension comes back
// as the call's D-Bus error.
//
// When the extension cannot be loaded, the reason is written to ERROR_FILE and the process ends without
// taking the Shell's name.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import System from 'system';

const SHELL_NAME = 'org.gnome.Shell';
const CONTROL_PATH = '/com/kestrimond/test/ShellStandIn';
const CONTROL_XML = `<node>
  <interface name="com.kestrimond.test.ShellStandIn">
    <method name="Enable"/>
    <method name="Disable"/>
    <method name="SetFocusWindow">
      <arg type="s" name="window" direction="in"/>
    </method>
  </interface>
</node>`;

const [resourcePath, shellVersion, extensionFolder, errorFile] = ARGV;

// A window as the extension reads it: a Meta.Window's getters, answering what the test described.
function fakeWindow(description) {
    if (description === null)
        return null;
    return {
        get_pid: () => description.pid,
        get_wm_class: () => description.wm_class,
        get_title: () => description.title,
    };
}

globalThis.global = {display: {focus_window: null}};

// The metadata checks that decide whether the Shell loads an extension at all.
function readMetadata(folder) {
    const [, bytes] = folder.get_child('metadata.json').load_contents(null);
    const metadata = JSON.parse(new TextDecoder().decode(bytes));
    for (const property of ['uuid', 'name', 'description'])
        if (typeof metadata[property] !== 'string' || metadata[property] === '')
            throw new Error(`metadata.json has no "${property}" text`);
    const versions = metadata['shell-version'];
    if (!Array.isArray(versions) || versions.length === 0 || !versions.every(v => typeof v === 'string'))
        throw new Error('metadata.json has no "shell-version" list of texts');
    if (metadata.uuid !== folder.get_basename())
        throw new Error(`uuid "${metadata.uuid}" does not name the folder "${folder.get_basename()}"`);
    const [major] = shellVersion.split('.');
    if (!versions.some(v => v.startsWith(major)))
        throw new Error(`shell-version ${JSON.stringify(versions)} does not list Shell ${shellVersion}`);
    return metadata;
}

async function loadExtension() {
    Gio.Resource.load(resourcePath)._register();
    const folder = Gio.File.new_for_path(extensionFolder);
    const metadata = readMetadata(folder);
    const module = await import(folder.get_child('extension.js').get_uri());
    return new module.default({...metadata, dir: folder, path: folder.get_path()});
}

function takeShellName() {
    const DO_NOT_QUEUE = 4;
    const PRIMARY_OWNER = 1;
    const [reply] = Gio.DBus.session.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus', 'RequestName', new GLib.Variant('(su)', [SHELL_NAME, DO_NOT_QUEUE]),
        new GLib.VariantType('(u)'), Gio.DBusCallFlags.NONE, -1, null).deepUnpack();
    if (reply !== PRIMARY_OWNER)
        throw new Error(`${SHELL_NAME} has another owner`);
}

function serve(extension) {
    const control = Gio.DBusExportedObject.wrapJSObject(CONTROL_XML, {
        Enable: () => extension.enable(),
        Disable: () => extension.disable(),
        SetFocusWindow: text => {
            global.display.focus_window = fakeWindow(JSON.parse(text));
        },
    });
    control.export(Gio.DBus.session, CONTROL_PATH);
    takeShellName();
}

const loop = new GLib.MainLoop(null, false);
loadExtension().then(serve).catch(error => {
    GLib.file_set_contents(errorFile, `${error}\n${error.stack ?? ''}`);
    System.exit(1);
});
loop.run();
