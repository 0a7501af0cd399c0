"""Checks the real lofthaven_menubar on the real tray stack over D-Bus.

Run on a private session bus without service directories and on a virtual
display, inside a network namespace of its own (see CMakeLists.txt):

    tray_probe.py MENUBAR FAKE_SIM CONNECT_URL [--fake-phone FAKE_PHONE] [--status-url URL]
    tray_probe.py MENUBAR FAKE_SIM CONNECT_URL --beside-console BRIDGE

The probe plays the desktop: it owns the tray host's registry
(org.kde.StatusNotifierWatcher) and the notification service
(org.freedesktop.Notifications) on a thread of its own, registers a fake
browser as the default https handler, starts the program, starts a fake GSPro
on 127.0.0.1:921 and, given --fake-phone, the BlueZ double with a phone on
the same bus (the program's system bus here), and checks what the program
shows: the item's label and its menu (com.canonical.dbusmenu), the status
endpoint and the shots page (given --status-url), the one start
notification, the connect page and the shots page reaching the browser, the
start-at-login item writing and removing its
autostart entry (checked byte for byte and by desktop-file-validate) or
saying why it cannot, and Quit ending the process.

With --beside-console the probe first starts the console bridge (same user,
same runtime folder) and checks the program beside it: it runs no engine of
its own (one connection to GSPro, the status port the console's), shows the
console's status read from its endpoint and says that another one runs, and
takes over when the console is killed.

Exits 0 when every check passed; prints what failed otherwise.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

FLAG = "\u26F3\uFE0E"
TITLE_WAITING = FLAG + " \u2026"
TITLE_READY = FLAG + " \u2713"
WAITING = "Waiting for GSPro / OpenGolfSim"
GSPRO_READY = "GSPro ready \u2014 open Sim Mode on iPhone"
CONNECTED = "Connected \u2014 GSPro"
NOTE_SUMMARY = "Lofthaven Bridge is running"
NOTE_BODY = ("Look for the \u26F3\uFE0E icon in your menu bar.\n"
             "Open Sim Mode \u2192 Bluetooth on your iPhone to connect.")
LOGIN = "Start at login"
BESIDE = "Another Lofthaven Bridge runs the link; this one takes over if it stops"
NOTE_BESIDE_SUMMARY = "Lofthaven Bridge is already running"
SHOTS_URL = "http://127.0.0.1:8421/dashboard"  # the bridge's own page, on its own endpoint
AUTOSTART_ENTRY = """[Desktop Entry]
Type=Application
Name=Lofthaven Bridge
Comment=Relay shots from the Lofthaven iPhone app to the golf simulator on this computer
Exec="{program}"
Icon=lofthaven-menubar
Terminal=false
X-GNOME-Autostart-enabled=true
"""

SNI = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>"""


class Failure(Exception):
    pass


class FakeDesktop:
    """The tray host's registry and the notification service, served from a
    thread with its own main context and bus connection, so the probe's own
    blocking calls into the program never stall the program's calls to us."""

    def __init__(self):
        self.lock = threading.Lock()
        self.items = []  # (unique bus name, object path) of registered items
        self.notes = []  # (app_name, app_icon, summary, body)
        self.ready = threading.Event()
        self.error = None
        self.loop = None
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def start(self):
        self.thread.start()
        if not self.ready.wait(10) or self.error:
            raise Failure(f"fake desktop did not start: {self.error}")

    def registered_items(self):
        with self.lock:
            return list(self.items)

    def notifications(self):
        with self.lock:
            return list(self.notes)

    def _serve(self):
        try:
            context = GLib.MainContext.new()
            context.push_thread_default()
            self.loop = GLib.MainLoop.new(context, False)
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                     | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
            conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
            watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
            conn.register_object("/StatusNotifierWatcher", watcher, self._watcher_call,
                                 self._watcher_property, None)
            conn.register_object("/org/freedesktop/Notifications", notifications,
                                 self._notifications_call, None, None)
            for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
                reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                       Gio.DBusCallFlags.NONE, 5000, None)
                if reply.unpack()[0] != 1:
                    raise Failure(f"could not own {name}")
        except Exception as e:  # reported by start()
            self.error = e
            self.ready.set()
            return
        self.ready.set()
        self.loop.run()

    def _watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # Items name either their object path (on the sender) or a bus name.
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items.append(item)
            invocation.return_value(None)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
        else:
            invocation.return_value(None)

    def _watcher_property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s + p for s, p in self.registered_items()])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _notifications_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app_name, _, app_icon, summary, body, _, _, _ = params.unpack()
            with self.lock:
                self.notes.append((app_name, app_icon, summary, body))
                note_id = len(self.notes)
            invocation.return_value(GLib.Variant("(u)", (note_id,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("probe", "lofthaven", "1", "1.2")))
        else:
            invocation.return_value(None)


class Probe:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.desktop = FakeDesktop()
        self.menubar = None
        self.console = None
        self.fake_sim = None
        self.fake_phone = None
        self.opened = os.path.join(tmp, "browser-opened.txt")
        self.out = os.path.join(tmp, "menubar-stdout.txt")
        self.err = os.path.join(tmp, "menubar-stderr.txt")

    # --- environment -------------------------------------------------------
    def environment(self):
        env = dict(os.environ)
        for key in ("XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "XDG_CONFIG_DIRS",
                    "BROWSER", "WAYLAND_DISPLAY"):
            env.pop(key, None)
        dirs = {}
        for key, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state"),
                         ("XDG_RUNTIME_DIR", "runtime")):
            dirs[key] = os.path.join(self.tmp, sub)
            os.makedirs(dirs[key], mode=0o700, exist_ok=True)
        env.update(dirs)
        env["NO_AT_BRIDGE"] = "1"  # no accessibility bus on this private bus
        # ThreadSanitizer builds: GLib locks with raw futexes, which the
        # sanitizer cannot see, so accesses made inside the uninstrumented
        # GLib, GIO and GTK would be reported as races. Our own code is still
        # checked (an engine-thread/UI-thread race in it is reported).
        env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " ignore_noninstrumented_modules=1").strip()
        env["GSETTINGS_BACKEND"] = "memory"
        env["XDG_CONFIG_DIRS"] = os.path.join(self.tmp, "no-system-config")
        # The Bluetooth layer talks to BlueZ on the system bus; here that is
        # this private bus, where only the BlueZ double may serve org.bluez.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        self.register_browser(dirs["XDG_DATA_HOME"], dirs["XDG_CONFIG_HOME"])
        return env

    def register_browser(self, data_home, config_home):
        """A fake browser: the default https handler, which writes down what it was asked to open."""
        script = os.path.join(self.tmp, "fake-browser")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> {self.opened}\n")
        os.chmod(script, 0o755)
        apps = os.path.join(data_home, "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "lofthaven-fake-browser.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                    "NoDisplay=true\n")
        mimeapps = ("[Default Applications]\nx-scheme-handler/https=lofthaven-fake-browser.desktop\n"
                    "x-scheme-handler/http=lofthaven-fake-browser.desktop\n")
        for folder in (config_home, apps):
            with open(os.path.join(folder, "mimeapps.list"), "w", encoding="utf-8") as f:
                f.write(mimeapps)

    # --- D-Bus helpers -----------------------------------------------------
    def call(self, name, path, iface, method, params, reply_type, timeout_ms=5000):
        reply = self.bus.call_sync(name, path, iface, method, params,
                                   GLib.VariantType(reply_type) if reply_type else None,
                                   Gio.DBusCallFlags.NONE, timeout_ms, None)
        return reply.unpack() if reply is not None else None

    def item_property(self, item, name):
        return self.call(item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (SNI, name)), "(v)")[0]

    def layout(self, item):
        menu_path = self.item_property(item, "Menu")
        _, root = self.call(item[0], menu_path, DBUSMENU, "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in root[2]:
            entry_id, props, _ = child
            entries.append((entry_id, props))
        return menu_path, entries

    def click(self, item, menu_path, entry_id):
        self.call(item[0], menu_path, DBUSMENU, "Event",
                  GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)), None)

    def wait_for(self, what, check, limit=20.0):
        """Polls `check` until it returns a true value; returns it, or fails with the last value seen."""
        deadline = time.monotonic() + limit
        last = None
        while time.monotonic() < deadline:
            if self.menubar is not None and self.menubar.poll() is not None:
                raise Failure(f"lofthaven_menubar exited ({self.menubar.returncode}) while waiting for {what}")
            try:
                last = check()
                if last and last[0]:
                    return last
            except GLib.Error as e:
                last = (False, e.message)
            time.sleep(0.1)
        raise Failure(f"timed out waiting for {what}; last seen: {last}")

    def shown(self, item):
        """(label, status entry text) as the tray host would show them."""
        label = self.item_property(item, "XAyatanaLabel")
        _, entries = self.layout(item)
        return label, entries[0][1].get("label") if entries else None

    # --- beside a console bridge -----------------------------------------------
    @staticmethod
    def connections_to_gspro():
        out = subprocess.run(["ss", "-Htn", "state", "established", "dport = :921"], check=True,
                             capture_output=True, text=True).stdout
        return len(out.splitlines())

    @staticmethod
    def status_port_owner():
        out = subprocess.run(["ss", "-Hltnp", "sport = :8421"], check=True, capture_output=True, text=True).stdout
        found = [int(part[4:]) for part in out.replace(",", " ").replace(")", " ").split() if part.startswith("pid=")]
        return found[0] if found else None

    def start_fake_sim(self):
        self.fake_sim = subprocess.Popen([self.args.fake_sim, "--port", "921"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.fake_sim.stdout.readline().decode(errors="replace")
        expect(line.startswith("listening on 921"), f"fake GSPro listening: {line!r}")
        threading.Thread(target=self.fake_sim.stdout.read, daemon=True).start()  # keep its pipe drained

    def run_beside_console(self):
        self.desktop.start()
        env = self.environment()
        self.start_fake_sim()
        console_out = os.path.join(self.tmp, "console-stdout.txt")
        with open(console_out, "wb") as out:
            self.console = subprocess.Popen([self.args.beside_console], env=env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT)

        def console_linked():
            with open(console_out, encoding="utf-8", errors="replace") as f:
                return ("Simulator              GSPro" in f.read(),)
        self.wait_for("the console bridge to link GSPro", console_linked)
        self.wait_for("the console to serve the status port",
                      lambda: (self.status_port_owner() == self.console.pid, self.status_port_owner()))

        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.menubar = subprocess.Popen([self.args.menubar], env=env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err)
        item = self.wait_for("the tray item to register", lambda: (self.desktop.registered_items(),))[0][0]

        def beside_shown():
            _, entries = self.layout(item)
            labels = [props.get("label") for _, props in entries]
            return (self.shown(item) == (TITLE_WAITING, GSPRO_READY) and len(labels) > 1 and labels[1] == BESIDE,
                    self.shown(item), labels)
        self.wait_for("the console's status beside the line that says another one runs", beside_shown)
        print("the console's status shown, read from its endpoint")
        notes = self.wait_for("the start notification", lambda: (self.desktop.notifications(),))[0]
        expect(len(notes) == 1 and notes[0][2] == NOTE_BESIDE_SUMMARY, f"one notification that says so: {notes}")

        # Absence has no event: two of the monitor's 3 s cycles to show itself.
        time.sleep(6)
        expect(self.connections_to_gspro() == 1, f"{self.connections_to_gspro()} connections to GSPro")
        expect(self.status_port_owner() == self.console.pid, "the status port is still the console's")
        print("no engine beside the console's: one connection to GSPro, the console's status port")

        self.console.kill()
        self.console.wait()

        def took_over():
            _, entries = self.layout(item)
            labels = [props.get("label") for _, props in entries]
            return (self.shown(item) == (TITLE_WAITING, GSPRO_READY) and BESIDE not in labels
                    and self.status_port_owner() == self.menubar.pid, self.shown(item), labels)
        self.wait_for("the tray app to take over", took_over)
        expect(self.connections_to_gspro() == 1, f"{self.connections_to_gspro()} connections to GSPro")
        print("took over when the console was killed")

        _, entries = self.layout(item)
        quit_item = entries[-1]
        try:
            self.click(item, self.layout(item)[0], quit_item[0])
        except GLib.Error:
            pass  # the process may end before it answers
        try:
            status_code = self.menubar.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("Quit did not end the process") from None
        expect(status_code == 0, f"exit status {status_code}")

    # --- the checks --------------------------------------------------------
    def run(self):
        self.desktop.start()
        env = self.environment()
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.menubar = subprocess.Popen([self.args.menubar], env=env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err)

        item = self.wait_for("the tray item to register", lambda: (self.desktop.registered_items(),))[0][0]
        print(f"item registered: {item[0]} {item[1]}")

        title = self.item_property(item, "Title")
        icon = self.item_property(item, "IconName")
        theme_path = self.item_property(item, "IconThemePath")
        expect(title == "Lofthaven", f"item title {title!r}")
        expect(icon == "lofthaven-flag", f"icon name {icon!r}")
        expect(os.path.isfile(os.path.join(theme_path, icon + ".svg")),
               f"icon file shipped in {theme_path!r}")

        self.wait_for(f"label {TITLE_WAITING!r} with {WAITING!r}",
                      lambda: (self.shown(item) == (TITLE_WAITING, WAITING), self.shown(item)))
        print("waiting state shown")

        menu_path, entries = self.layout(item)
        expect(len(entries) == 6, f"six menu entries, got {entries}")
        status, separator, open_page, show_shots, login, quit_item = entries
        expect(status[1].get("label") == WAITING and status[1].get("enabled") is False,
               f"status entry disabled: {status}")
        expect(separator[1].get("type") == "separator", f"separator: {separator}")
        expect(open_page[1].get("label") == "Open status page" and open_page[1].get("enabled", True),
               f"open entry: {open_page}")
        expect(show_shots[1].get("label") == "Show shots" and show_shots[1].get("enabled", True),
               f"shots entry: {show_shots}")
        expect(login[1].get("label") == LOGIN and login[1].get("toggle-type") == "checkmark"
               and login[1].get("toggle-state") == 0, f"unchecked login entry: {login}")
        expect(quit_item[1].get("label") == "Quit" and quit_item[1].get("enabled", True), f"quit entry: {quit_item}")
        print("menu layout as expected")

        self.fake_sim = subprocess.Popen([self.args.fake_sim, "--port", "921"], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = self.fake_sim.stdout.readline().decode(errors="replace")
        expect(line.startswith("listening on 921"), f"fake GSPro listening: {line!r}")
        threading.Thread(target=self.fake_sim.stdout.read, daemon=True).start()  # keep its pipe drained

        self.wait_for(f"label {TITLE_WAITING!r} with {GSPRO_READY!r}",
                      lambda: (self.shown(item) == (TITLE_WAITING, GSPRO_READY), self.shown(item)))
        print("GSPro state shown")

        if self.args.fake_phone:
            self.check_phone(item)
        else:
            print("SKIP: no BlueZ double in this build; the connected state is not checked")

        if self.args.status_url:
            direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback only, never a proxy
            with direct.open(self.args.status_url, timeout=5) as response:
                record = json.loads(response.read())
            expected = {"running": True, "sim": "GSPro", "simFound": True, "port": 921,
                        "ready": bool(self.args.fake_phone)}
            expect(all(record.get(k) == v for k, v in expected.items()), f"status endpoint: {record}")
            print("status endpoint serves the same state")
            with direct.open(SHOTS_URL, timeout=5) as response:
                kind = response.headers.get("Content-Type")
                page = response.read()
            expect(kind == "text/html; charset=utf-8" and page.lstrip().lower().startswith(b"<!doctype html"),
                   f"the shots page at {SHOTS_URL}: {kind} {page[:60]!r}")
            print("the shots page is served where the menu sends the browser")


        # By now several seconds of repeating timers have passed.
        notes = self.desktop.notifications()
        expect(len(notes) == 1, f"exactly one notification, got {notes}")
        app_name, _, summary, body = notes[0]
        expect((app_name, summary, body) == ("Lofthaven", NOTE_SUMMARY, NOTE_BODY), f"notification {notes[0]}")
        print("one start notification with the expected texts")

        self.click(item, menu_path, open_page[0])
        self.wait_for("the browser to open the connect page",
                      lambda: (self.browser_saw() == [self.args.connect_url], self.browser_saw()))
        print(f"browser opened {self.args.connect_url}")

        self.click(item, menu_path, show_shots[0])
        self.wait_for("the browser to open the shots page",
                      lambda: (self.browser_saw() == [self.args.connect_url, SHOTS_URL], self.browser_saw()))
        print(f"browser opened {SHOTS_URL}")

        self.check_login(item, menu_path, login[0])

        try:
            self.click(item, menu_path, quit_item[0])
        except GLib.Error:
            pass  # the process may end before it answers
        try:
            status_code = self.menubar.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("Quit did not end the process") from None
        expect(status_code == 0, f"exit status {status_code}")
        print("Quit ended the process")

        # Sanitizer builds: a report that did not stop the program still fails the test.
        with open(self.err, encoding="utf-8", errors="replace") as f:
            errors = f.read()
        expect("Sanitizer" not in errors and "runtime error" not in errors, "no sanitizer report")

    def check_phone(self, item):
        self.fake_phone = subprocess.Popen(
            [self.args.fake_phone, "--bus", os.environ["DBUS_SESSION_BUS_ADDRESS"]],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for(f"label {TITLE_READY!r} with {CONNECTED!r}",
                      lambda: (self.shown(item) == (TITLE_READY, CONNECTED), self.shown(item)), limit=40.0)
        print("connected state shown")

    def login_state(self, item):
        _, entries = self.layout(item)
        return next(props.get("toggle-state") for _, props in entries if props.get("label") == LOGIN)

    def check_login(self, item, menu_path, login_id):
        config = os.path.join(self.tmp, "config")
        entry = os.path.join(config, "autostart", "lofthaven-menubar.desktop")
        program = os.path.realpath(self.args.menubar)  # as the system reports the running program
        expect(not any(c in program for c in ' "`$\\%'), f"a plain path to expect literally: {program!r}")

        self.click(item, menu_path, login_id)
        self.wait_for("the autostart entry", lambda: (os.path.exists(entry), None))
        with open(entry, "rb") as f:
            written = f.read()
        expected = AUTOSTART_ENTRY.format(program=program).encode()
        expect(written == expected, f"autostart entry byte for byte:\n{written!r}\nnot\n{expected!r}")
        validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        expect(validate.returncode == 0 and not validate.stdout.strip(),
               f"desktop-file-validate: {validate.stdout}{validate.stderr}")
        self.wait_for("the check mark on", lambda: (self.login_state(item) == 1, self.login_state(item)))
        print("start at login: entry written, valid, checked")

        self.click(item, menu_path, login_id)
        self.wait_for("the autostart entry removed", lambda: (not os.path.exists(entry), None))
        self.wait_for("the check mark off", lambda: (self.login_state(item) == 0, self.login_state(item)))
        print("start at login: entry removed, unchecked")

        # A file where the autostart folder belongs: the entry cannot be made.
        blocker = os.path.join(config, "autostart")
        os.rmdir(blocker)
        with open(blocker, "w", encoding="utf-8") as f:
            f.write("not a folder\n")
        notes_before = len(self.desktop.notifications())
        self.click(item, menu_path, login_id)
        self.wait_for("a notification saying why", lambda: (len(self.desktop.notifications()) > notes_before,
                                                            self.desktop.notifications()))
        _, _, summary, body = self.desktop.notifications()[-1]
        expect((summary, body) == ("Lofthaven Bridge", "Could not switch on \u201cStart at login\u201d\n"
                                   f"cannot create the folder {blocker}: Not a directory"),
               f"failure notification: {(summary, body)}")
        time.sleep(0.5)
        expect(self.login_state(item) == 0, "the check mark stays off")
        os.remove(blocker)
        print("start at login: a failure is told, the check mark stays true")

    def browser_saw(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened, encoding="utf-8") as f:
            return f.read().split()

    def cleanup(self):
        for proc in (self.menubar, self.console, self.fake_sim, self.fake_phone):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()

    def diagnostics(self):
        for label, path in (("stdout", self.out), ("stderr", self.err)):
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                print(f"--- lofthaven_menubar {label} (last 3000 characters) ---\n{text[-3000:]}")


def expect(condition, what):
    if not condition:
        raise Failure(f"check failed: {what}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("menubar")
    parser.add_argument("fake_sim")
    parser.add_argument("connect_url")
    parser.add_argument("--fake-phone")
    parser.add_argument("--status-url")
    parser.add_argument("--beside-console")
    args = parser.parse_args()
    if "DISPLAY" not in os.environ or "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        print("needs a display and a private session bus (xvfb-run, dbus-run-session)")
        return 1
    with tempfile.TemporaryDirectory(prefix="lofthaven-tray-") as tmp:
        probe = Probe(args, tmp)
        try:
            if args.beside_console:
                probe.run_beside_console()
            else:
                probe.run()
        except (Failure, GLib.Error, OSError, subprocess.SubprocessError) as e:
            print(f"FAIL: {e}")
            probe.cleanup()
            probe.diagnostics()
            return 1
        probe.cleanup()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
