"""A stand-in GSPro whose answers the test writes: it answers the bridge's
ready message with player information, ignores heartbeats, and answers the
n-th shot with line n of REPLIES (read afresh for each shot): a reply
object sent as it stands, or "none" for silence. Whatever is not a JSON
object never reaches it as a shot, as with the real one.

  scripted_gspro.py PORT REPLIES READY_FILE CLUB
"""
import json
import socket
import sys


def objects(buffer):
    """Splits whole JSON objects off the front of buffer (text)."""
    found, depth, in_string, escaped, start = [], 0, False, False, None
    for i, c in enumerate(buffer):
        if in_string:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"' and depth > 0:
            in_string = True
        elif c == "{":
            if depth == 0:
                start = i
            depth += 1
        elif c == "}" and depth > 0:
            depth -= 1
            if depth == 0:
                found.append(buffer[start:i + 1])
                start = None
    rest = buffer[start:] if start is not None else ""
    return found, rest


def main():
    port, replies_file, ready_file, club = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    open(ready_file, "w").close()
    shots = 0
    player = json.dumps({"Code": 201, "Message": "GSPro Player Information",
                         "Player": {"Handed": "RH", "Club": club}})
    while True:
        conn, _ = server.accept()
        pending = ""
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                found, pending = objects(pending + chunk.decode("utf-8", "replace"))
                for text in found:
                    try:
                        message = json.loads(text)
                    except ValueError:
                        continue
                    options = message.get("ShotDataOptions", {}) if isinstance(message, dict) else {}
                    if options.get("IsHeartBeat") is True:
                        continue
                    if options.get("IsHeartBeat") is False:
                        conn.sendall((player + player + "\n").encode())
                        conn.sendall(b'{"Code":202,"Message":"GSPro ready"}\n')
                        continue
                    shots += 1
                    with open(replies_file, encoding="utf-8") as f:
                        lines = f.read().splitlines()
                    reply = lines[shots - 1] if shots <= len(lines) else "none"
                    if reply != "none":
                        conn.sendall(reply.encode() + b"\n")


if __name__ == "__main__":
    main()
