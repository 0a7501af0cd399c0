"""Checks the real macOS lofthaven_menubar, built against GNUstep, from outside.

    appkit_probe.py MENUBAR FAKE_SIM CONNECT_URL INFO_PLIST [--beside-console BRIDGE]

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
           GSPro has gone); "Open status page" and "Show shots" reach
           the browser; Quit ends the process with status 0.
  bundle   the same program inside an app folder holding the generated
           Info.plist, launched for the first time: authorisation asked
           once, and the start notification held until the golfer answers
           the prompt (the centre drops what comes before), then posted
           once with the expected texts; "Start at login" writes the
           LaunchAgent naming the program, 0644 under umask 000; Quit ends
           with status 0.
  moved    the bundle on a read-only volume (a disk image, or a downloaded
           app that App Translocation runs from a read-only copy), answered
           at an earlier launch: the start notification comes at once, and
           "Start at login" is refused with a notification saying to move
           the app to Applications first, writing nothing.

With --beside-console, one launch instead:

  beside   the executable started beside the console bridge of the same
           user (same temporary folder): no engine of its own (one
           connection to GSPro, the status port the console's), the
           console's status with a line saying another one runs, and its
           own engine once the console is killed.

Both launches hold an App Nap activity (user-initiated, idle sleep allowed)
for their whole life.

Exits 0 when every check passed; prints what failed otherwise.
"""

import json
import os
import plistlib
import shutil
import socket
import stat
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
# NSActivityUserInitiatedAllowingIdleSystemSleep: NSActivityUserInitiated
# (0x00FFFFFF | NSActivityIdleSystemSleepDisabled) without
# NSActivityIdleSystemSleepDisabled (1 << 20).
USER_INITIATED_ALLOWING_IDLE_SLEEP = 0x00FFFFFF & ~(1 << 20)
LOGIN_LABEL = "Start at login"
BESIDE = "Another Lofthaven Bridge runs the link; this one takes over if it stops"
SHOTS_URL = "http://127.0.0.1:8421/dashboard"  # the bridge's own page, on its own endpoint
MOVE_FIRST = "Start at login could not be turned on: move Lofthaven Bridge to your Applications folder first"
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

    def __init__(self, program, tmp, name, wrap=(), env_extra=None, umask=None):
        self.tmp = tmp
        self.socket_path = os.path.join(tmp, f"{name}-bar.sock")
        self.opened = os.path.join(tmp, f"{name}-browser.txt")
        self.err_path = os.path.join(tmp, f"{name}-stderr.txt")
        recorder = os.path.join(tmp, "browser")
        with open(recorder, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$LOFTHAVEN_TEST_OPENED"\n')
        os.chmod(recorder, 0o755)
        env = dict(os.environ)
        env.pop("LOFTHAVEN_NOTIFICATION_ANSWER", None)
        self.home = os.path.join(tmp, f"{name}-home")
        os.makedirs(self.home, exist_ok=True)
        env.update(HOME=self.home, GNUSTEP_USER_ROOT=os.path.join(self.home, "GNUstep"),
                   LOFTHAVEN_STATUS_BAR_SOCKET=self.socket_path, LOFTHAVEN_URL_HANDLER=recorder,
                   LOFTHAVEN_TEST_OPENED=self.opened)
        env.update(env_extra or {})
        with open(os.path.join(tmp, f"{name}-stdout.txt"), "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(list(wrap) + [program] + GNUSTEP_ARGS, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err,
                                         preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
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
        expect(len(menu) == 6 and menu[0] == (WAITING, False, False) and menu[1][2]
               and menu[2] == ("Open status page", True, False) and menu[3] == ("Show shots", True, False)
               and menu[4] == ("Start at login", True, False) and menu[5] == ("Quit", True, False),
               "menu: status (disabled), separator, Open status page, Show shots, Start at login, Quit; "
               f"got {menu}")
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
        expect_no_nap(state)

        app.pick("Open status page")
        app.wait_for("the browser", lambda s: app.browser_saw() == [args.connect_url])
        print(f"browser opened {args.connect_url}")
        app.pick("Show shots")
        app.wait_for("the browser", lambda s: app.browser_saw() == [args.connect_url, SHOTS_URL])
        print(f"browser opened {SHOTS_URL}")

        app.quit()
        print("Quit ended the process with status 0")
    finally:
        app.close()
        if fake_sim is not None:
            fake_sim.kill()
            fake_sim.wait()


def expect_no_nap(state):
    expect(state["activities"] == [USER_INITIATED_ALLOWING_IDLE_SLEEP],
           f"one user-initiated activity allowing idle sleep held against App Nap, got {state['activities']}")
    print("App Nap held off: one user-initiated activity, idle sleep allowed")


def make_bundle(args, folder):
    """GNUstep's form of an app folder: the program and Resources/Info.plist."""
    bundle = os.path.join(folder, "Lofthaven Bridge.app")
    os.makedirs(os.path.join(bundle, "Resources"))
    program = os.path.join(bundle, "lofthaven_menubar")
    shutil.copy2(args.menubar, program)
    shutil.copy2(args.info_plist, os.path.join(bundle, "Resources", "Info.plist"))
    return program


def agent_path(app):
    return os.path.join(app.home, "Library", "LaunchAgents", "app.lofthaven.menubar.plist")


def check_bundle(args, tmp):
    program = make_bundle(args, tmp)
    app = MenuBar(program, tmp, "bundle", umask=0)
    try:
        state = app.wait_for("the notification prompt", lambda s: s["prompt"], limit=15)
        expect(state["authorisations"] == 1, f"authorisation asked once, got {state['authorisations']}")
        # The start notification is due a second after launch; the golfer
        # takes longer to answer. Posted now, it would be lost.
        time.sleep(3)
        state = app.ask("show")
        expect(state["prompt"] and state["notes"] == [], f"nothing posted before the answer: {state['notes']}")
        reply = app.ask("answer allow")
        expect(reply.get("ok"), f"answer the prompt: {reply}")
        state = app.wait_for("the start notification after the answer", lambda s: s["notes"], limit=10)
        time.sleep(2)  # more timer periods: still one
        state = app.ask("show")
        expect(state["authorisations"] == 1, f"authorisation asked once, got {state['authorisations']}")
        expect(len(state["notes"]) == 1, f"one notification, got {state['notes']}")
        note = {k: state["notes"][0][k] for k in NOTE}
        expect(note == NOTE, f"notification texts {note}")
        print("in the bundle: authorisation asked once, one start notification once the prompt was answered")
        expect_no_nap(state)

        app.pick(LOGIN_LABEL)
        path = agent_path(app)
        deadline = time.monotonic() + 10
        while not os.path.exists(path):
            app.alive("the LaunchAgent")
            expect(time.monotonic() < deadline, f"{LOGIN_LABEL} wrote no {path}")
            time.sleep(0.1)
        with open(path, "rb") as f:
            agent = plistlib.load(f)
        expect(agent.get("ProgramArguments") == [program] and agent.get("ProcessType") == "Interactive",
               f"LaunchAgent names the program and is interactive: {agent}")
        mode = stat.S_IMODE(os.stat(path).st_mode)
        expect(mode == 0o644, f"LaunchAgent mode {oct(mode)} under umask 000, launchd wants 0644")
        print(f"{LOGIN_LABEL}: LaunchAgent names the program, interactive, 0644 under umask 000")
        app.quit()
        print("Quit ended the process with status 0")
    finally:
        app.close()


def check_moved(args, tmp):
    # A volume of its own, mounted read-only in a mount namespace of the
    # program's own, as a disk image or a translocated copy is.
    volume = os.path.join(tmp, "volume")
    os.makedirs(volume)
    program = make_bundle(args, volume)
    read_only = ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"', "sh", volume]
    app = MenuBar(program, tmp, "moved", wrap=read_only, env_extra={"LOFTHAVEN_NOTIFICATION_ANSWER": "allow"})
    try:
        state = app.wait_for("the start notification, allowed at an earlier launch", lambda s: s["notes"], limit=15)
        expect(not state["prompt"] and [n["title"] for n in state["notes"]] == [NOTE["title"]],
               f"no prompt, the start notification: {state}")
        app.pick(LOGIN_LABEL)
        state = app.wait_for("the refusal", lambda s: len(s["notes"]) >= 2, limit=10)
        refusal = state["notes"][1]
        expect(refusal["title"] == "Lofthaven Bridge"
               and refusal["subtitle"] == "Could not switch on \u201C" + LOGIN_LABEL + "\u201D"
               and refusal["body"].startswith(MOVE_FIRST),
               f"refusal saying to move the app to Applications first: {refusal}")
        expect(not os.path.exists(agent_path(app)), "a LaunchAgent was written for a program that will be gone")
        print(f"on a read-only volume: {LOGIN_LABEL} refused, the golfer told to move the app first")
        app.quit()
        print("Quit ended the process with status 0")
    finally:
        app.close()


def connections_to_gspro():
    out = subprocess.run(["ss", "-Htn", "state", "established", "dport = :921"], check=True,
                         capture_output=True, text=True).stdout
    return len(out.splitlines())


def status_port_owner():
    out = subprocess.run(["ss", "-Hltnp", "sport = :8421"], check=True, capture_output=True, text=True).stdout
    found = [int(part[4:]) for part in out.replace(",", " ").replace(")", " ").split() if part.startswith("pid=")]
    return found[0] if found else None


def check_beside(args, tmp):
    fake_sim = subprocess.Popen([args.fake_sim, "--port", "921"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    console = None
    app = None
    try:
        line = fake_sim.stdout.readline().decode(errors="replace")
        expect(line.startswith("listening on 921"), f"fake GSPro listening: {line!r}")
        threading.Thread(target=fake_sim.stdout.read, daemon=True).start()
        console_out = os.path.join(tmp, "console-stdout.txt")
        with open(console_out, "wb") as out:
            console = subprocess.Popen([args.beside_console], stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while status_port_owner() != console.pid:
            expect(time.monotonic() < deadline, "the console bridge never served its status port")
            time.sleep(0.1)

        app = MenuBar(args.menubar, tmp, "beside")

        def titles(state):
            return [entry["title"] for entry in state["items"][0]["menu"]] if state["items"] else []
        app.wait_for("the console's status beside the line that says another one runs",
                     lambda s: shown(s) == (TITLE_WAITING, GSPRO_READY) and titles(s)[1:2] == [BESIDE])
        print("the console's status shown, read from its endpoint")
        # Absence has no event: two of the monitor's 3 s cycles to show itself.
        time.sleep(6)
        expect(connections_to_gspro() == 1, f"{connections_to_gspro()} connections to GSPro")
        expect(status_port_owner() == console.pid, "the status port is still the console's")
        print("no engine beside the console's: one connection to GSPro, the console's status port")

        console.kill()
        console.wait()
        app.wait_for("the app to take over",
                     lambda s: shown(s) == (TITLE_WAITING, GSPRO_READY) and BESIDE not in titles(s)
                     and status_port_owner() == app.proc.pid, limit=30)
        expect(connections_to_gspro() == 1, f"{connections_to_gspro()} connections to GSPro after the takeover")
        print("took over when the console was killed")
        app.quit()
        print("Quit ended the process with status 0")
    finally:
        for proc in (console, fake_sim):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        if app is not None:
            app.close()


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("menubar")
    parser.add_argument("fake_sim")
    parser.add_argument("connect_url")
    parser.add_argument("info_plist")
    parser.add_argument("--beside-console")
    args = parser.parse_args()
    tmp = tempfile.mkdtemp(prefix="lofthaven-appkit-")
    try:
        for check in (check_beside,) if args.beside_console else (check_bare, check_bundle, check_moved):
            check(args, tmp)
    except Failure as e:
        print(f"FAIL: {e}")
        for name in ("bare", "bundle", "moved", "beside", "console"):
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
