// Tells axline which windows the shell shows. GNOME Shell gives clients no view of other
// windows, so this runs inside the shell and answers on the session bus under a name of ours.
// The session bus admits only connections of the session's own user.
'use strict';

const { Gio, Meta } = imports.gi;

const BUS_NAME = 'org.axline.Windows';
const OBJECT_PATH = '/org/axline/Windows';
// One entry per window: its stable sequence (32 bits, what axline's --window takes), the
// client's pid as the compositor knows it, its title, whether it is minimized, whether it is an
// X11 (Xwayland) window and then its X11 id, the frame (window geometry) and the buffer (the surface, client-side
// shadow included), both on the screen.
const INTERFACE = `<node>
  <interface name="org.axline.Windows">
    <method name="List">
      <arg name="windows" type="a(uisbbu(iiii)(iiii))" direction="out"/>
    </method>
  </interface>
</node>`;

const rect = r => [r.x, r.y, r.width, r.height];

// Mutter names an X11 window by its id in hexadecimal.
function x11Id(window) {
    const description = window.get_description() || '';
    return /^0x[0-9a-fA-F]{1,8}$/.test(description) ? parseInt(description, 16) : 0;
}

class Service {
    List() {
        const windows = [];
        for (const actor of global.get_window_actors()) {
            const window = actor.get_meta_window();
            // Menus and tooltips are no windows of their own.
            if (!window || window.is_override_redirect())
                continue;
            const x11 = window.get_client_type() === Meta.WindowClientType.X11;
            windows.push([
                window.get_stable_sequence(),
                window.get_pid(),
                window.get_title() || '',
                window.minimized,
                x11,
                x11 ? x11Id(window) : 0,
                rect(window.get_frame_rect()),
                rect(window.get_buffer_rect()),
            ]);
        }
        return windows;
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
