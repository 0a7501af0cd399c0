"""lofthaven_menubar.exe under Wine, watched from outside as Windows lets any
program watch another: tray_probe.exe plays the notification area and reads
the popup menu; the registry is read with Wine's reg; the browser is a
recorder that Wine's winebrowser starts; a fake GSPro on the Linux side of
loopback answers the shots; the stand-in Bluetooth runtime plays the phone.

Usage: tray_test.py WINE MENUBAR_EXE PROBE_EXE CONNECT_URL [--beside-console BRIDGE_EXE]

With --beside-console, the program is started beside a running bridge.exe
instead: it runs no engine of its own (one connection to GSPro), shows the
console's status with a line saying another one runs, and takes over when
the console is killed.

Runs in a network namespace of its own under Xvfb, with WINEPREFIX naming a
prefix where the stand-in runtime is registered.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

FLAG = "\u26F3\uFE0E"
TITLE_WAITING = FLAG + " \u2026"
TITLE_READY = FLAG + " \u2713"
WAITING = "Waiting for GSPro / OpenGolfSim"
GSPRO_READY = "GSPro ready \u2014 open Sim Mode on iPhone"
CONNECTED = "Connected \u2014 GSPro"
NOTE_TITLE = "Lofthaven Bridge is running"
NOTE_TEXT = ("Look for the \u26F3\uFE0E icon in your menu bar.\n"
             "Open Sim Mode \u2192 Bluetooth on your iPhone to connect.")
LOGIN = "Start when I sign in"
SHOTS_URL = "http://127.0.0.1:8421/dashboard"  # the bridge's own page, on its own endpoint
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
CONTROL_PORT = 47011
# With an "&", which a menu would take as the mark of a shortcut.
REJECTION = "Player not in a round: start a round in GSPro & hit the ball, then try again please"
# How long the menu may lag behind the engine: one poll and then some.
FOLLOW = 2.0
BESIDE = "Another Lofthaven Bridge runs the link; this one takes over if it stops"


class Failure(Exception):
    pass


def menu_raw(text):
    """A menu entry's text as the menu holds it: each "&" doubled, so it shows as itself."""
    return text.replace("&", "&&")


def expect(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(what, check, limit=30.0):
    """Polls check() -> (done, seen) until done; fails saying what was seen last."""
    end = time.monotonic() + limit
    seen = None
    while time.monotonic() < end:
        done, seen = check()
        if done:
            return seen
        time.sleep(0.1)
    raise Failure(f"{what} (within {limit} s); last seen: {seen!r}")


class FakeGSPro:
    """Listens on 921; answers the first shot with 200 and the next with 501."""

    def __init__(self):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 921))
        self.server.listen(4)
        self.shots = 0
        self.connections = 0  # accepted so far
        self.connected = 0  # open now
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.server.accept()
            with self.lock:
                self.connections += 1
                self.connected += 1
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def counts(self):
        with self.lock:
            return self.connections, self.connected

    def talk(self, conn):
        data = b""
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                with self.lock:
                    self.connected -= 1
                return
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                if b'"BallData"' in line:
                    self.shots += 1
                    reply = {"Code": 200, "Message": "Ball Data received"} if self.shots == 1 else \
                        {"Code": 501, "Message": REJECTION}
                    conn.sendall(json.dumps(reply).encode())


class Test:
    def __init__(self, args, tmp):
        self.wine, self.menubar_exe, self.probe_exe, self.connect_url = args
        self.tmp = tmp
        self.env = dict(os.environ, LOFTHAVEN_PHONE_CONTROL=str(CONTROL_PORT))
        self.probe = None
        self.menubar = None
        self.console = None

    # --- the probe ---------------------------------------------------------
    def ask(self, command):
        self.probe.stdin.write(command + "\n")
        self.probe.stdin.flush()
        line = self.probe.stdout.readline()
        if not line:
            raise Failure(f"the probe ended during {command!r}")
        return json.loads(line)

    def state(self):
        return self.ask("state")

    def menu(self, event="contextmenu"):
        """Opens the menu, reads it and closes it again. Returns [(text, enabled, checked)], '-' for separators."""
        answer = self.ask(f"menu {event}")
        expect(answer.get("open"), f"the menu did not open on {event}: {answer}")
        expect(answer.get("readable"), f"the menu could not be read: {answer}")
        closed = self.ask("close")
        expect(closed.get("done"), f"Escape did not close the menu: {closed}")
        return [("-", False, False) if i["separator"] else (i["text"], i["enabled"], i["checked"])
                for i in answer["items"]]

    def pick(self, text, event="contextmenu"):
        answer = self.ask(f"menu {event}")
        expect(answer.get("open"), f"the menu did not open: {answer}")
        texts = [i["text"] for i in answer["items"]]
        expect(text in texts, f"no entry {text!r} in {texts}")
        picked = self.ask(f"pick {texts.index(text)}")
        expect(picked.get("done"), f"picking {text!r} did not close the menu: {picked}")

    def shown(self):
        """(tooltip, status entry, last-shot entry or None)."""
        entries = self.menu()
        last = entries[1][0] if entries[1][0].startswith("Last shot: ") else None
        return self.state()["tip"], entries[0][0], last

    # --- the rest of the system --------------------------------------------
    def reg(self, *args):
        return subprocess.run([self.wine, "reg", *args], env=self.env, capture_output=True, text=True,
                              errors="replace")

    def run_value(self):
        """The Run value's text, or None."""
        query = self.reg("query", RUN_KEY, "/v", "LofthavenBridge")
        if query.returncode != 0:
            return None
        for line in query.stdout.replace("\r", "").splitlines():
            parts = line.strip().split("    ")
            if parts[0] == "LofthavenBridge":
                return parts[-1]
        return None

    def phone(self, *commands, patient=True):
        """Sends commands to the stand-in phone. The runtime opens its control
        channel when the engine first reaches for Bluetooth, once a simulator
        has been found, so a patient call waits for it."""
        def reach():
            try:
                return True, socket.create_connection(("127.0.0.1", CONTROL_PORT), timeout=30)
            except ConnectionRefusedError as refused:
                if not patient:
                    raise
                return False, refused
        with wait_for("the stand-in phone's control channel", reach) as conn:
            reader = conn.makefile("r", encoding="utf-8")
            replies = []
            for command in commands:
                conn.sendall((command + "\n").encode())
                replies.append(reader.readline().strip())
            return replies

    def endpoint(self):
        """The engine's record, or None while its endpoint is not yet listening:
        the icon is added before the engine has started, and on a loaded
        machine the gap is seconds long."""
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with direct.open("http://127.0.0.1:8421/status", timeout=5) as response:
                return json.loads(response.read())
        except OSError:
            return None

    def follows(self, what, engine_check, tip, status, last=None):
        """Waits until the engine's own record says `what`, then gives the
        tooltip and the menu FOLLOW seconds to show it."""
        def engine():
            record = self.endpoint()
            return record is not None and engine_check(record), record
        wait_for(f"the engine: {what}", engine, limit=60.0)
        seen = wait_for(f"the icon showing {what} within {FOLLOW} s",
                        lambda: (self.shown() == (tip, status, last), self.shown()), limit=FOLLOW + 1.0)
        print(f"shown: {seen}")

    # --- the checks ---------------------------------------------------------
    def run(self):
        recorder = os.path.join(self.tmp, "browser.sh")
        opened = os.path.join(self.tmp, "opened")
        with open(recorder, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >>"{opened}"\n')
        os.chmod(recorder, 0o755)
        # winebrowser hands addresses to the first Unix program of this list.
        expect(self.reg("add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", recorder, "/f")
               .returncode == 0, "the browser recorder could not be set")
        self.reg("delete", RUN_KEY, "/v", "LofthavenBridge", "/f")

        self.probe = subprocess.Popen([self.wine, self.probe_exe], env=self.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, encoding="utf-8")
        ready = json.loads(self.probe.stdout.readline())
        expect(ready.get("ready"), f"the probe did not start: {ready}")

        # The phone stays out of reach (the radio reads as off) until the test
        # has seen the simulator-only state; the phone search starts with the
        # simulator, and the phone could link before that state is ever shown.
        away = dict(self.env, LOFTHAVEN_PHONE_FAULT="radio_off")
        self.menubar = subprocess.Popen([self.wine, self.menubar_exe], env=away, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # NIM_SETVERSION follows NIM_ADD: the state is read once both are in.
        first = wait_for("the icon to be added with NOTIFYICON_VERSION_4",
                         lambda: (lambda s: (s["present"] and s["version"] != 0, s))(self.state()))
        expect(first["has_icon"] and first["icon_width"] in (16, 20, 24, 32), f"an icon image: {first}")
        expect(first["version"] == 4, f"NOTIFYICON_VERSION_4: {first}")
        expect(first["show_tip"], f"the tooltip shown (NIF_SHOWTIP): {first}")
        print("icon added")

        self.follows("waiting for a simulator", lambda r: not r["simFound"], TITLE_WAITING, WAITING)
        entries = self.menu()
        expect(entries == [(WAITING, False, False), ("-", False, False), ("Open status page", True, False),
                           ("Show shots", True, False), (LOGIN, True, False), ("Quit", True, False)],
               f"menu entries: {entries}")
        expect(self.menu("select") == entries, "a left click opens the same menu")
        print("menu entries in order; either click opens it")

        FakeGSPro()
        self.follows("GSPro found", lambda r: r["simFound"] and not r["ready"], TITLE_WAITING, GSPRO_READY)
        expect(self.phone("fault none") == ["ok"], "the stand-in phone comes within reach")
        self.follows("ready", lambda r: r["ready"], TITLE_READY, CONNECTED)

        shot = '{"ShotNumber": 1, "BallData": {"Speed": 120.5}}\n'.encode().hex()
        expect(self.phone(f"notify {shot}") == ["ok"], "the stand-in phone notifies a shot")
        self.follows("one shot", lambda r: r["shots"] == 1, TITLE_READY, CONNECTED,
                     "Last shot: accepted by GSPro")
        expect(self.phone(f"notify {shot}") == ["ok"], "the stand-in phone notifies a shot")
        self.follows("two shots", lambda r: r["shots"] == 2, TITLE_READY, CONNECTED,
                     menu_raw("Last shot: rejected by GSPro \u2014 " + REJECTION[:60].rstrip() + "\u2026"))
        entries = self.menu()
        expect([e[1] for e in entries[:2]] == [False, False], f"status and last shot cannot be picked: {entries}")

        balloons = self.state()["balloons"]
        expect(balloons == [{"title": NOTE_TITLE, "text": NOTE_TEXT}], f"exactly one balloon: {balloons}")
        print("one start balloon with the expected texts")

        self.pick("Open status page")
        wait_for("the browser to be started with the connect page",
                 lambda: (os.path.exists(opened) and self.connect_url in open(opened, encoding="utf-8").read(),
                          os.path.exists(opened) and open(opened, encoding="utf-8").read()))
        print(f"browser started with {self.connect_url}")

        self.pick("Show shots")
        wait_for("the browser to be started with the shots page",
                 lambda: (os.path.exists(opened) and SHOTS_URL in open(opened, encoding="utf-8").read().split(),
                          os.path.exists(opened) and open(opened, encoding="utf-8").read()))
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback only, never a proxy
        with direct.open(SHOTS_URL, timeout=5) as response:
            kind = response.headers.get("Content-Type")
            page = response.read()
        expect(kind == "text/html; charset=utf-8" and page.lstrip().lower().startswith(b"<!doctype html"),
               f"the shots page at {SHOTS_URL}: {kind} {page[:60]!r}")
        print(f"browser started with {SHOTS_URL}, which the bridge serves")

        exe = subprocess.run(["winepath", "-w", self.menubar_exe], env=self.env, capture_output=True,
                             text=True).stdout.strip()
        self.pick(LOGIN)
        wait_for("the Run value naming the program, quoted", lambda: (self.run_value() == f'"{exe}"',
                                                                      self.run_value()))
        expect(self.menu()[-2] == (LOGIN, True, True), "the check mark follows the Run value")
        self.pick(LOGIN)
        wait_for("the Run value removed", lambda: (self.run_value() is None, self.run_value()))
        expect(self.menu()[-2] == (LOGIN, True, False), "the check mark follows the removal")
        print("start at sign-in written and removed; the check mark follows")

        self.ask("taskbar")
        wait_for("the icon added again after TaskbarCreated",
                 lambda: (self.state()["adds"] == 2 and self.state()["present"], self.state()))
        print("icon back after Explorer restarted")

        second = subprocess.run([self.wine, self.menubar_exe], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        expect(second.returncode == 0, f"a second instance ended with {second.returncode}")
        state = self.state()
        expect(state["adds"] == 2 and state["present"], f"no second icon: {state}")
        print("a second instance left at once, without an icon")

        self.pick("Quit")
        start = time.monotonic()
        try:
            status = self.menubar.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("Quit did not end the program") from None
        took = time.monotonic() - start
        expect(status == 0, f"exit status {status}")
        expect(took <= 2.0, f"Quit took {took:.1f} s")
        state = self.state()
        expect(not state["present"] and state["deletes"] == 1, f"the icon removed: {state}")
        try:
            self.phone("state", patient=False)
            raise Failure("the stand-in phone still answers: the Bluetooth runtime outlived Quit")
        except OSError:
            pass
        print(f"Quit removed the icon and ended with status 0 in {took:.1f} s; the phone link went with it")

        self.unkind_system(exe)

    def beside_console(self, bridge_exe):
        self.probe = subprocess.Popen([self.wine, self.probe_exe], env=self.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, encoding="utf-8")
        ready = json.loads(self.probe.stdout.readline())
        expect(ready.get("ready"), f"the probe did not start: {ready}")
        gspro = FakeGSPro()
        # The phone out of reach throughout: the engines' simulator side is the point.
        away = dict(self.env, LOFTHAVEN_PHONE_FAULT="radio_off")
        self.console = subprocess.Popen([self.wine, bridge_exe], env=away, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the console bridge to link GSPro and serve its status",
                 lambda: (lambda r: (r is not None and r["simFound"], r))(self.endpoint()), limit=60.0)
        self.menubar = subprocess.Popen([self.wine, self.menubar_exe], env=away, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the icon to be added", lambda: (self.state()["present"], self.state()))

        def entries_shown():
            entries = self.menu()
            return self.state()["tip"], entries[0][0], entries[1]
        seen = wait_for("the console's status beside the line that says another one runs",
                        lambda: (lambda e: (e == (TITLE_WAITING, GSPRO_READY, (BESIDE, False, False)), e))(
                            entries_shown()), limit=60.0)
        print(f"shown beside the console: {seen}")
        # Absence has no event: two of the monitor's 3 s cycles to show itself.
        time.sleep(6)
        expect(gspro.counts() == (1, 1), f"one connection to GSPro, the console's: {gspro.counts()}")
        print("no engine beside the console's")

        self.console.kill()
        self.console.wait()
        wait_for("the program to take over: GSPro linked again, the line gone",
                 lambda: (lambda c, e: (c == (2, 1) and e[2] == ("-", False, False), (c, e)))(
                     gspro.counts(), entries_shown()),
                 limit=60.0)
        wait_for("its own engine's status",
                 lambda: (lambda r: (r is not None and r["simFound"], r))(self.endpoint()), limit=60.0)
        print("took over when the console was killed")
        self.pick("Quit")
        expect(self.menubar.wait(timeout=30) == 0, "Quit after taking over")

    def unkind_system(self, exe):
        """The program against a system that fails it: a guard that cannot be
        made, an area that refuses the icon at first and keeps the old protocol."""
        adds = self.state()["adds"]
        expect(self.ask("squat").get("done"), "the instance name could not be taken")
        try:
            guarded = subprocess.run([self.wine, self.menubar_exe], env=self.env, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("without its single-instance guard the program ran on") from None
        self.ask("unsquat")
        expect(guarded.returncode == 0, f"without its guard the program ended with {guarded.returncode}")
        state = self.state()
        expect(not state["present"] and state["adds"] == adds, f"no icon without the guard: {state}")
        print("the single-instance guard failing counts as another instance")

        # A Run value written unquoted, as bridge.exe --setup-startup once
        # did, is the same entry: ticked, and unticking removes it.
        expect(self.reg("add", RUN_KEY, "/v", "LofthavenBridge", "/d", exe, "/f").returncode == 0,
               "an unquoted Run value could not be set")
        self.ask("refuse add 3")
        self.ask("refuse setversion 1")
        self.menubar = subprocess.Popen([self.wine, self.menubar_exe], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        late = wait_for("the icon added once the area takes it, and the version asked for",
                        lambda: (lambda s: (s["present"] and s["refused"] == 4, s))(self.state()))
        expect(late["refused"] == 4 and late["adds"] == adds + 1 and late["version"] == 0,
               f"three adds refused, then added without NOTIFYICON_VERSION_4: {late}")
        entries = self.menu("rbuttonup")
        expect(entries[-1] == ("Quit", True, False), f"the menu on an old-protocol click: {entries}")
        print("icon added on a later try; the menu opens on an old-protocol click")
        expect(entries[-2] == (LOGIN, True, True), f"an unquoted Run value shows as ticked: {entries}")
        self.pick(LOGIN, event="rbuttonup")
        wait_for("the unquoted Run value removed", lambda: (self.run_value() is None, self.run_value()))
        print("an unquoted Run value is recognised and removed")
        self.pick("Quit", event="rbuttonup")
        expect(self.menubar.wait(timeout=10) == 0, "Quit after a late add")

    def cleanup(self):
        for proc in (self.menubar, self.console, self.probe):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)


def main():
    with tempfile.TemporaryDirectory(prefix="lofthaven-tray-") as tmp:
        test = Test(sys.argv[1:5], tmp)
        try:
            if sys.argv[5:6] == ["--beside-console"]:
                test.beside_console(sys.argv[6])
            else:
                test.run()
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1
        finally:
            test.cleanup()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
