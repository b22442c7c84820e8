#!/usr/bin/python3
"""A tray host for the end-to-end scenarios, speaking to tray items as a desktop panel does.

Owns org.kde.StatusNotifierWatcher on the session bus, so every StatusNotifierItem that starts
registers with it, and prints one JSON line per registration:
  {"event": "registered", "sender": ":1.7", "path": "/org/...", "pid": 1234}
(and {"event": "watching"} once it owns the name). Each JSON line read from standard input is a
command and gets one reply line {"ok": true, "result": ...} or {"ok": false, "error": "..."}:
  {"cmd": "item", "sender": S, "path": P}  -> the item's properties, with its menu's layout as
      "layout": [{"id", "label", "enabled", "visible", "type", "children"}, ...] and its icon's
      pixels as "icon": {"width", "height", "pixels"} (hex of the RGBA bytes)
  {"cmd": "click", "sender": S, "menu": M, "id": N}  -> sends the menu Event "clicked" for item N
  {"cmd": "pixels", "file": F}  -> the RGBA pixels of an image file, as for "icon"
Run it with Debian's own /usr/bin/python3, which has the dbus and gi modules.
"""
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (int, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (float, dbus.Double)):
        return float(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple, dbus.Array, dbus.Struct)):
        return [plain(v) for v in value]
    return str(value)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append(f"{sender}{path}")
        pid = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetConnectionUnixProcessID(
            sender, dbus_interface="org.freedesktop.DBus")
        emit({"event": "registered", "sender": str(sender), "path": str(path), "pid": int(pid)})
        self.StatusNotifierItemRegistered(f"{sender}{path}")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface == WATCHER else {}


def pixels(file):
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(file)
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    rows = b"".join(data[y * stride:y * stride + width * 4] for y in range(height))
    return {"width": width, "height": height, "pixels": rows.hex()}


def layout_items(node):
    _, _, children = node
    out = []
    for child in children:
        item_id, props, grandchildren = child
        props = plain(props)
        out.append({
            "id": int(item_id),
            "label": props.get("label"),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "type": props.get("type", "standard"),
            "toggle": props.get("toggle-type"),
            "icon": "icon-name" in props or "icon-data" in props,
            "shortcut": props.get("shortcut"),
            "children": layout_items(child) if grandchildren else [],
        })
    return out


def run(bus, command):
    name = command["cmd"]
    if name == "pixels":
        return pixels(command["file"])
    if name == "item":
        item = bus.get_object(command["sender"], command["path"])
        props = plain(item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE))
        menu = bus.get_object(command["sender"], props["Menu"])
        _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        props["layout"] = layout_items(root)
        theme, icon = props.get("IconThemePath", ""), props.get("IconName", "")
        file = icon if icon.startswith("/") else os.path.join(theme, icon + ".png")
        props["icon"] = pixels(file) if os.path.exists(file) else None
        return props
    if name == "click":
        menu = bus.get_object(command["sender"], command["menu"])
        menu.Event(dbus.Int32(command["id"]), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface=MENU)
        return None
    raise ValueError(f"unknown command {name}")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)  # noqa: F841 (keeps the name)
    watcher.StatusNotifierHostRegistered()
    emit({"event": "watching"})
    loop = GLib.MainLoop()

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        try:
            emit({"ok": True, "result": run(bus, json.loads(line))})
        except Exception as error:  # every failure is the test's to read
            emit({"ok": False, "error": f"{type(error).__name__}: {error}"})
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
    loop.run()


if __name__ == "__main__":
    main()
