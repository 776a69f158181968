// For axline's tests only: GNOME Shell lets no client place another's window, so a test asks
// this, inside the shell, over the session bus. Never installed outside the test session.
'use strict';

const { Gio } = imports.gi;

const BUS_NAME = 'org.axline.TestMover';
const OBJECT_PATH = '/org/axline/TestMover';
const INTERFACE = `<node>
  <interface name="org.axline.TestMover">
    <method name="Move">
      <arg name="window" type="u" direction="in"/>
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
      <arg name="found" type="b" direction="out"/>
    </method>
  </interface>
</node>`;

class Service {
    // Puts the frame's top left of the window with that stable sequence at (x, y).
    Move(sequence, x, y) {
        for (const actor of global.get_window_actors()) {
            const window = actor.get_meta_window();
            if (window && window.get_stable_sequence() === sequence) {
                window.move_frame(true, x, y);
                return true;
            }
        }
        return false;
    }
}

class Extension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, new Service());
        this._object.export(Gio.DBus.session, OBJECT_PATH);
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._name);
        this._object.unexport();
        this._object = null;
    }
}

function init() {
    return new Extension();
}
