"""Checks the real macOS lofthaven_menubar, built against GNUstep, from outside.

    appkit_probe.py MENUBAR FAKE_SIM CONNECT_URL INFO_PLIST

Run on a virtual display inside a network namespace of its own (see
CMakeLists.txt). The status-bar stand-in linked into the program plays the
Mac's menu bar and answers on a control socket: the probe reads the title and
the menu there and clicks entries, as the golfer would. A recorder stands in
for the default browser. Two launches:

  bare     the executable alone, as the console build or a copy outside the
           app runs: no notification and no authorisation request, and no
           harm from their absence; the title follows the engine (waiting,
           then GSPro found, seen while the menu is held open, so the timers
           must run in the menu's run-loop mode, then waiting again once
           GSPro has gone); "Open status page" reaches
           the browser; Quit ends the process with status 0.
  bundle   the same program inside an app folder holding the generated
           Info.plist: authorisation asked once, the start notification
           posted once with the expected texts, Quit ends with status 0.

Exits 0 when every check passed; prints what failed otherwise.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

FLAG = "\u26F3\uFE0E"
TITLE_WAITING = FLAG + " \u2026"
WAITING = "Waiting for GSPro / OpenGolfSim"
GSPRO_READY = "GSPro ready \u2014 open Sim Mode on iPhone"
NOTE = {"title": "Lofthaven Bridge is running",
        "subtitle": "Look for the \u26F3\uFE0E icon in your menu bar.",
        "body": "Open Sim Mode \u2192 Bluetooth on your iPhone to connect."}
ACCESSORY = 1  # NSApplicationActivationPolicyAccessory
# GNUstep waits a second per window style for a window manager that never
# comes on a bare virtual display, unless it is told to decorate nothing.
GNUSTEP_ARGS = ["-GSX11HandlesWindowDecorations", "NO"]


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


class MenuBar:
    """The program and its status bar's control socket."""

    def __init__(self, program, tmp, name):
        self.tmp = tmp
        self.socket_path = os.path.join(tmp, f"{name}-bar.sock")
        self.opened = os.path.join(tmp, f"{name}-browser.txt")
        self.err_path = os.path.join(tmp, f"{name}-stderr.txt")
        recorder = os.path.join(tmp, "browser")
        with open(recorder, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$LOFTHAVEN_TEST_OPENED"\n')
        os.chmod(recorder, 0o755)
        env = dict(os.environ)
        home = os.path.join(tmp, f"{name}-home")
        os.makedirs(home, exist_ok=True)
        env.update(HOME=home, GNUSTEP_USER_ROOT=os.path.join(home, "GNUstep"),
                   LOFTHAVEN_STATUS_BAR_SOCKET=self.socket_path, LOFTHAVEN_URL_HANDLER=recorder,
                   LOFTHAVEN_TEST_OPENED=self.opened)
        with open(os.path.join(tmp, f"{name}-stdout.txt"), "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([program] + GNUSTEP_ARGS, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err)
        self.conn = None
        deadline = time.monotonic() + 20
        while self.conn is None:
            self.alive("the status bar's control socket")
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.socket_path)
                self.conn = s.makefile("rw", encoding="utf-8")
            except OSError:
                if time.monotonic() > deadline:
                    raise Failure("the status bar never opened its control socket") from None
                time.sleep(0.1)

    def alive(self, what):
        if self.proc.poll() is not None:
            raise Failure(f"lofthaven_menubar exited ({self.proc.returncode}) while waiting for {what}")

    def ask(self, command):
        self.conn.write(command + "\n")
        self.conn.flush()
        line = self.conn.readline()
        if not line:
            raise Failure(f"no answer to {command!r}")
        return json.loads(line)

    def wait_for(self, what, check, limit=20.0):
        deadline = time.monotonic() + limit
        last = None
        while time.monotonic() < deadline:
            self.alive(what)
            last = self.ask("show")
            if check(last):
                return last
            time.sleep(0.1)
        raise Failure(f"timed out waiting for {what}; last seen: {last}")

    def pick(self, label):
        menu = self.ask("show")["items"][0]["menu"]
        index = [entry["title"] for entry in menu].index(label)
        reply = self.ask(f"pick {index}")
        expect(reply.get("ok"), f"pick {label!r}: {reply}")

    def quit(self):
        self.pick("Quit")
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("Quit did not end the process") from None
        expect(status == 0, f"exit status {status}")

    def browser_saw(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened, encoding="utf-8") as f:
            return f.read().split()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()


def shown(state):
    """(title, status entry) of the one status item."""
    items = state["items"]
    if len(items) != 1:
        return None
    menu = items[0]["menu"]
    return items[0]["title"], menu[0]["title"] if menu else None


def check_bare(args, tmp):
    app = MenuBar(args.menubar, tmp, "bare")
    fake_sim = None
    try:
        state = app.wait_for("the waiting title", lambda s: shown(s) == (TITLE_WAITING, WAITING))
        expect(state["policy"] == ACCESSORY, f"accessory activation policy, got {state['policy']}")
        menu = [(e["title"], bool(e["enabled"]), bool(e["separator"])) for e in state["items"][0]["menu"]]
        expect(len(menu) == 5 and menu[0] == (WAITING, False, False) and menu[1][2]
               and menu[2] == ("Open status page", True, False) and menu[3] == ("Start at login", True, False)
               and menu[4] == ("Quit", True, False),
               f"menu: status (disabled), separator, Open status page, Start at login, Quit; got {menu}")
        print("waiting title and the menu in order")

        # The golfer holds the menu open while GSPro starts: the title must
        # still follow, which it does only if the timers run in that mode.
        fake_sim = subprocess.Popen([args.fake_sim, "--port", "921"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        line = fake_sim.stdout.readline().decode(errors="replace")
        expect(line.startswith("listening on 921"), f"fake GSPro listening: {line!r}")
        threading.Thread(target=fake_sim.stdout.read, daemon=True).start()
        expect(app.ask("track 15").get("ok"), "menu held open")
        state = app.wait_for("GSPro found while the menu is open",
                             lambda s: shown(s) == (TITLE_WAITING, GSPRO_READY) or not s["tracking"])
        expect(state["tracking"], f"title followed the engine while the menu was open; last seen {shown(state)}")
        print("GSPro found, shown while the menu was open")
        app.wait_for("the menu to close", lambda s: not s["tracking"])

        # GSPro goes away: the title follows the engine back.
        fake_sim.kill()
        fake_sim.wait()
        fake_sim = None
        app.wait_for("waiting again after GSPro left", lambda s: shown(s) == (TITLE_WAITING, WAITING), limit=30)
        print("GSPro gone, waiting again")

        # Several timer periods have passed: outside an app bundle nothing is
        # asked of the notification centre, and the app is still up.
        state = app.ask("show")
        expect(state["notes"] == [] and state["authorisations"] == 0,
               f"no notification outside a bundle: {state['notes']}, {state['authorisations']}")
        print("no notification outside a bundle, and no harm")

        app.pick("Open status page")
        app.wait_for("the browser", lambda s: app.browser_saw() == [args.connect_url])
        print(f"browser opened {args.connect_url}")

        app.quit()
        print("Quit ended the process with status 0")
    finally:
        app.close()
        if fake_sim is not None:
            fake_sim.kill()
            fake_sim.wait()


def check_bundle(args, tmp):
    # GNUstep's form of an app folder: the program and Resources/Info.plist.
    bundle = os.path.join(tmp, "Lofthaven Bridge.app")
    os.makedirs(os.path.join(bundle, "Resources"))
    program = os.path.join(bundle, "lofthaven_menubar")
    shutil.copy2(args.menubar, program)
    shutil.copy2(args.info_plist, os.path.join(bundle, "Resources", "Info.plist"))
    app = MenuBar(program, tmp, "bundle")
    try:
        state = app.wait_for("the start notification", lambda s: s["notes"], limit=15)
        time.sleep(3)  # three more timer periods: still one
        state = app.ask("show")
        expect(state["authorisations"] == 1, f"authorisation asked once, got {state['authorisations']}")
        expect(len(state["notes"]) == 1, f"one notification, got {state['notes']}")
        note = {k: state["notes"][0][k] for k in NOTE}
        expect(note == NOTE, f"notification texts {note}")
        print("in the bundle: authorisation asked once, one start notification")
        app.quit()
        print("Quit ended the process with status 0")
    finally:
        app.close()


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("menubar")
    parser.add_argument("fake_sim")
    parser.add_argument("connect_url")
    parser.add_argument("info_plist")
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="lofthaven-appkit-")
    try:
        for check in (check_bare, check_bundle):
            check(args, tmp)
    except Failure as e:
        print(f"FAIL: {e}")
        for name in ("bare", "bundle"):
            for stream in ("stdout", "stderr"):
                path = os.path.join(tmp, f"{name}-{stream}.txt")
                if os.path.exists(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        print(f"--- {name} {stream} ---\n{f.read()[-3000:]}")
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
