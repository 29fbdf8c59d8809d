#!/usr/bin/python3
"""Reads and clicks a StatusNotifierItem's exported menu, as a desktop's panel would.

  dbusmenu.py layout SERVICE ITEM_PATH     the menu as JSON: {"id", "label", "enabled",
                                           "checked", "separator", "children": [...]}
  dbusmenu.py click SERVICE ITEM_PATH ID   sends the "clicked" event to entry ID
  dbusmenu.py tooltip SERVICE ITEM_PATH    the item's tooltip title"""
import json
import sys

import dbus

MENU = "com.canonical.dbusmenu"


def menu_of(bus, service, path):
    item = bus.get_object(service, path)
    props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
    menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
    return dbus.Interface(bus.get_object(service, menu_path), MENU)


def node(entry):
    nid, props, children = entry
    label = str(props.get("label", ""))
    return {
        "id": int(nid),
        # The exporter marks mnemonics with "_" and writes a literal underscore as "__".
        "label": label.replace("__", "\0").replace("_", "").replace("\0", "_"),
        "enabled": bool(props.get("enabled", True)),
        "visible": bool(props.get("visible", True)),
        "checked": int(props.get("toggle-state", 0)) == 1,
        "separator": str(props.get("type", "standard")) == "separator",
        "children": [node(c) for c in children],
    }


def main():
    bus = dbus.SessionBus()
    cmd, service, path = sys.argv[1:4]
    if cmd == "tooltip":
        item = bus.get_object(service, path)
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        tip = props.Get("org.kde.StatusNotifierItem", "ToolTip")
        print(str(tip[2]))
        return
    menu = menu_of(bus, service, path)
    if cmd == "layout":
        # Opening a submenu first, as a panel does, makes the exporter fill it in.
        _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        for c in root[2]:
            try:
                menu.AboutToShow(c[0])
            except dbus.DBusException:
                pass
        _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        print(json.dumps(node(root)))
    elif cmd == "click":
        menu.Event(int(sys.argv[4]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
