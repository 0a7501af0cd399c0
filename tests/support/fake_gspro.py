"""A fake GSPro for the Windows tests, on the Linux side of loopback.

  fake_gspro.py serve PORT RECORD READY_FILE
      Listens on 127.0.0.1:PORT, touches READY_FILE once listening, and
      appends every byte of every connection (one after another) to RECORD.
  fake_gspro.py check RECORD SHOTS
      SHOTS holds one shot per line in hex. Exits 0 when RECORD is the ready
      message followed by exactly those shots, byte for byte and in order,
      with GSPro heartbeats allowed between them; 2 while RECORD is still a
      proper beginning of that; 1 (saying why) otherwise.
"""
import re
import socket
import sys

HEARTBEAT = re.compile(
    rb'\{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": \d+, "APIversion": "1", '
    rb'"ShotDataOptions": \{"ContainsBallData": false, "ContainsClubData": false, '
    rb'"LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": true\}\}\n'
)
READY = (
    b'{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 1, "APIversion": "1", '
    b'"ShotDataOptions": {"ContainsBallData": false, "ContainsClubData": false, '
    b'"LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": false}}\n'
)


def serve(port, record, ready):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    open(ready, "w").close()
    with open(record, "ab", buffering=0) as out:
        while True:
            conn, _ = server.accept()
            with conn:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    out.write(chunk)


def check(record, shots_file):
    with open(record, "rb") as f:
        data = f.read()
    with open(shots_file) as f:
        shots = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    if not READY.startswith(data[: len(READY)]):
        print("not the ready message first:", data[: len(READY)])
        return 1
    if len(data) < len(READY):
        return 2
    rest = data[len(READY):]
    for i, shot in enumerate(shots):
        while True:
            beat = HEARTBEAT.match(rest)
            if not beat:
                break
            rest = rest[beat.end():]
        if len(rest) < len(shot):
            return 2 if shot.startswith(rest) or rest.startswith(b'{"DeviceID"') else fail(i, shot, rest)
        if not rest.startswith(shot):
            return fail(i, shot, rest)
        rest = rest[len(shot):]
    while True:
        beat = HEARTBEAT.match(rest)
        if not beat:
            break
        rest = rest[beat.end():]
    if rest and not rest.startswith(b'{"DeviceID"'):
        print("bytes after the last shot:", rest[:200])
        return 1
    return 0


def fail(index, shot, rest):
    print(f"shot {index + 1} differs: expected {shot!r}, got {rest[: len(shot) + 40]!r}")
    return 1


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    else:
        sys.exit("usage: fake_gspro.py serve PORT RECORD READY_FILE | check RECORD SHOTS")
