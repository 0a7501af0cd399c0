"""The golfer's page in WebKitGTK, the engine Safari is built on: opened by
top-level navigation from the running bridge, it updates by itself when a
new shot arrives.

  webkit_test.py URL PHONE_INPUT

PHONE_INPUT is the fake phone's standard input (a FIFO): one line is one shot.
Run under xvfb-run with /usr/bin/python3 (gi with WebKit2 4.1).
"""
import json
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

ROWS = ("JSON.stringify([...document.querySelectorAll('#shot-rows tr')]"
        ".map((tr) => [tr.querySelector('th').textContent, tr.querySelector('.badge').textContent]))")
SHOT = ('{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 2, "APIversion": "1", '
        '"BallData": {"Speed": 144.0, "CarryDistance": 222.2}}')


def evaluate(view, script, limit=10.0):
    """The value of script in the page, as JSON text, or None."""
    result = {}

    def done(source, task):
        try:
            result["value"] = source.evaluate_javascript_finish(task).to_string()
        except GLib.Error as e:
            result["value"] = None
            result["error"] = e.message

    view.evaluate_javascript(script, -1, None, None, None, done)
    end = time.monotonic() + limit
    while "value" not in result and time.monotonic() < end:
        Gtk.main_iteration_do(False)
        time.sleep(0.005)
    return result.get("value")


def wait_for(view, what, script, accept, limit=30.0):
    end = time.monotonic() + limit
    value = None
    while time.monotonic() < end:
        value = evaluate(view, script)
        if value is not None and accept(value):
            return value
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:
            Gtk.main_iteration_do(False)
            time.sleep(0.01)
    sys.exit(f"FAIL: {what} (within {limit} s); last seen: {value}")


def main():
    url, phone_input = sys.argv[1], sys.argv[2]
    window = Gtk.Window()
    window.set_default_size(1280, 800)
    view = WebKit2.WebView()
    window.add(view)
    window.show_all()
    view.load_uri(url)

    wait_for(view, "the status from the bridge", "document.getElementById('sim-value').textContent",
             lambda v: v == "GSPro")
    wait_for(view, "the first shot", ROWS, lambda v: json.loads(v) == [["1", "Accepted"]])
    with open(phone_input, "w") as phone:
        phone.write(SHOT + "\n")
    rows = wait_for(view, "the new shot, newest first, without a reload", ROWS,
                    lambda v: json.loads(v) == [["2", "Accepted"], ["1", "Accepted"]])
    carry = evaluate(view, "document.querySelector('#shot-rows tr td.carry').textContent")
    if carry != "222.2 yd":
        sys.exit(f"FAIL: the new shot's carry: {carry}")
    print("PASS", rows)


if __name__ == "__main__":
    main()
