"""Talks to the stand-in phone inside bridge.exe (tools/winrt_phone).

Usage: phone_ctl.py PORT COMMAND...
Sends each command in turn and prints its reply. Waits up to 60 s for the
stand-in to listen: it starts when the bridge first asks for Bluetooth.
Exits 1 when a reply starts with "error".
"""
import socket
import sys
import time


def connect(port):
    deadline = time.monotonic() + 60
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    port = int(sys.argv[1])
    conn = connect(port)
    reader = conn.makefile("r", encoding="utf-8", newline="\n")
    failed = False
    for command in sys.argv[2:]:
        conn.sendall((command + "\n").encode())
        while True:
            line = reader.readline()
            if not line:
                sys.exit("stand-in closed the control connection")
            line = line.rstrip("\n")
            if command != "log" or line == "end":
                if command != "log":
                    print(line)
                    failed = failed or line.startswith("error")
                break
            print(line)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
