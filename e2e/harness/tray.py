"""The program's tray icon as a StatusNotifier host sees it: the item and its dbusmenu."""
import time

import dbus

from .desktop import WATCHER_NAME
from .procs import wait_until

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


def _split_item(entry):
    """A watcher entry is a bus name, optionally followed by the item's object path."""
    entry = str(entry)
    slash = entry.find("/")
    if slash < 0:
        return entry, "/StatusNotifierItem"
    return entry[:slash], entry[slash:]


class TrayItem:
    def __init__(self, desktop, bus_name, path):
        self.desktop = desktop
        self.bus_name = bus_name
        self.path = path
        self._item = desktop.bus().get_object(bus_name, path, introspect=False)

    def prop(self, name):
        return self._item.Get(ITEM_IFACE, name, dbus_interface=PROPS_IFACE)

    def activate(self, x=0, y=0):
        """What a host does on a left click."""
        self.click("Activate", x, y)

    def click(self, method, x=0, y=0):
        """Activate (left), SecondaryActivate (middle) or ContextMenu (right), as a host calls them."""
        getattr(self._item, method)(dbus.Int32(x), dbus.Int32(y), dbus_interface=ITEM_IFACE)

    def _menu(self):
        return self.desktop.bus().get_object(self.bus_name, str(self.prop("Menu")), introspect=False)

    def menu_entries(self):
        """[(id, properties)] of the top-level menu entries, in menu order."""
        _revision, layout = self._menu().GetLayout(
            dbus.Int32(0), dbus.Int32(-1), dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
        entries = []
        for child in layout[2]:
            entry_id, props, _children = child
            entries.append((int(entry_id), {str(k): v for k, v in props.items()}))
        return entries

    def menu_labels(self):
        """The texts of the visible entries, in menu order (a mnemonic underscore dropped)."""
        return [str(props.get("label", "")).replace("_", "")
                for _id, props in self.menu_entries()
                if props.get("type", "standard") != "separator" and bool(props.get("visible", True))]

    def click_menu(self, label):
        """What a host does when the user chooses an entry."""
        menu = self._menu()
        for entry_id, props in self.menu_entries():
            if str(props.get("label", "")).replace("_", "") == label:
                try:
                    menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU_IFACE)
                except dbus.DBusException:
                    pass  # optional for a menu server; hosts call it and go on either way
                menu.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface=MENU_IFACE)
                return
        raise LookupError(f"no tray menu entry {label!r} in {self.menu_labels()}")


def registered_items(desktop):
    watcher = desktop.bus().get_object(WATCHER_NAME, "/StatusNotifierWatcher", introspect=False)
    try:
        items = watcher.Get(WATCHER_NAME, "RegisteredStatusNotifierItems", dbus_interface=PROPS_IFACE)
    except dbus.DBusException:
        return []
    return [_split_item(entry) for entry in items]


def item_of(desktop, pid):
    """The tray item registered by the process pid, or None."""
    for bus_name, path in registered_items(desktop):
        try:
            if desktop.name_owner_pid(bus_name) == pid:
                return TrayItem(desktop, bus_name, path)
        except dbus.DBusException:
            continue
    return None


def wait_for_item(desktop, pid, timeout=15):
    return wait_until(lambda: item_of(desktop, pid), timeout, interval=0.1,
                      what=f"a tray item of process {pid} at the watcher")
