#!/usr/bin/env python3
"""The server's resident memory before, at the peak of and after three bursts, from
/proc/PID/status, against a running server on this machine:

  pages    MESSAGES messages of MESSAGE_BYTES (default 100 of 1,000) posted, then PAGES
           WebSocket pages (default 10,000) open at once, each reading its history; then all
           closed.
  history  MESSAGES messages of MESSAGE_BYTES (default 100 of 64,900) posted, then PAGES raw
           upgrades (default 400) that never read and send an unasked pong every second, as a
           page answering its pings would; then all closed.
  frames   CONNECTIONS WebSocket pages (default 100) each sending all but the last byte of a
           frame of FRAME_MB (default 16), then all closed.

"After" is read SETTLE seconds (default 5) after the last connection closed. Run it where the
server runs, with a descriptor limit above the pages:

    bench/memory_attacks.py pages --port 7777 --server-pid PID --pages 10000
    bench/memory_attacks.py history --port 7777 --server-pid PID
    bench/memory_attacks.py frames --port 7777 --server-pid PID
"""
import argparse
import base64
import json
import os
import selectors
import socket
import struct
import time
import urllib.request

# The server's resident memory and whether a connection is still open, as the unfinished
# heads' scenario reads them.
from unfinished_heads import resident_bytes, still_open


class Peak:
    def __init__(self, pid, port):
        self.pid = pid
        self.port = port
        self.before = resident_bytes(pid)
        self.peak = self.before

    def sample(self):
        now = resident_bytes(self.pid)
        self.peak = max(self.peak, now)
        return now

    def settle(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sample()
            time.sleep(0.05)


def upgrade_request(port, user):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /ws?user={user} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def masked_frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    length = len(payload)
    if length < 126:
        head += bytes([0x80 | length])
    elif length <= 0xFFFF:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    return head + b"\0\0\0\0" + payload  # a zero mask leaves the payload as it is


def frame_head(opcode, length):
    return bytes([0x80 | opcode, 0x80 | 127]) + struct.pack("!Q", length) + b"\0\0\0\0"


def open_pages(port, count, user, receive_buffer=0, read_answer=True, peak=None):
    """Opens `count` WebSocket connections, sending every handshake before reading any answer;
    with `read_answer`, waits for each 101 (and reads nothing more)."""
    pages = []
    for i in range(count):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        connection.connect(("127.0.0.1", port))
        connection.sendall(upgrade_request(port, f"{user}{i}"))
        pages.append(connection)
        if peak and i % 100 == 0:
            peak.sample()
    if read_answer:
        for connection in pages:
            answer = b""
            while b"\r\n\r\n" not in answer:
                got = connection.recv(4096)
                if not got:
                    break
                answer += got
            if not answer.startswith(b"HTTP/1.1 101"):
                raise SystemExit("handshake refused: " + answer[:200].decode(errors="replace"))
    return pages



def metric(port, name):
    """A value of the server's /metrics, or None."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics") as answer:
        for line in answer.read().decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
    return None


def report(name, peak, extra):
    print(json.dumps({"scenario": name, "rss_before_mib": round(peak.before / 2**20, 1),
                      "rss_peak_mib": round(peak.peak / 2**20, 1),
                      "rss_after_mib": round(resident_bytes(peak.pid) / 2**20, 1), **extra,
                      "pages_connected_after": metric(peak.port, "palaverly_pages_connected")}))


def drain(pages, seconds, peak):
    """Reads what the pages are sent, as a browser would, until they have been quiet a while."""
    selector = selectors.DefaultSelector()
    for connection in pages:
        connection.setblocking(False)
        selector.register(connection, selectors.EVENT_READ)
    received = 0
    quiet_until = time.monotonic() + seconds
    while time.monotonic() < quiet_until:
        events = selector.select(timeout=0.1)
        for key, _ in events:
            try:
                got = key.fileobj.recv(1 << 20)
            except OSError:
                got = b""
            if not got:
                selector.unregister(key.fileobj)
            received += len(got)
        if events:
            quiet_until = time.monotonic() + seconds
        peak.sample()
    return received


def scenario_pages(args):
    text = "p" * max(0, args.message_bytes - 60)
    for i in range(args.messages):
        post(args.port, f"{i} {text}")
    peak = Peak(args.server_pid, args.port)
    pages = open_pages(args.port, args.pages, "burst", peak=peak)
    received = drain(pages, 1.0, peak)
    for connection in pages:
        connection.close()
    peak.settle(args.settle)
    report("pages", peak, {"pages": args.pages, "messages": args.messages, "message_bytes": args.message_bytes,
                           "bytes_received": received})


def post(port, text):
    body = json.dumps({"from": "bench", "text": text}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/send", data=body,
                                     headers={"Content-Type": "application/json"})
    urllib.request.urlopen(request).read()


def scenario_history(args):
    text = "h" * (args.message_bytes - 60)  # the frame's JSON around it brings it to about the size
    for i in range(args.messages):
        post(args.port, f"{i} {text}")
    peak = Peak(args.server_pid, args.port)
    pages = open_pages(args.port, args.pages, "stalled", receive_buffer=4096, read_answer=False, peak=peak)
    pong = masked_frame(0xA, b"")
    end = time.monotonic() + args.hold
    while time.monotonic() < end:
        for connection in pages:
            try:
                connection.send(pong, socket.MSG_DONTWAIT)
            except OSError:
                pass
        peak.settle(1.0)
    connected = metric(args.port, "palaverly_pages_connected")
    dropped = metric(args.port, "palaverly_pages_dropped_memory_total")
    for connection in pages:
        connection.close()
    peak.settle(args.settle)
    report("history", peak, {"pages": args.pages, "messages": args.messages,
                             "message_bytes": args.message_bytes, "pages_connected_at_the_end": connected,
                             "pages_dropped_memory": dropped})


def scenario_frames(args):
    length = args.frame_mb << 20
    head = frame_head(0x2, length)
    pages = open_pages(args.port, args.connections, "sender")
    peak = Peak(args.server_pid, args.port)
    selector = selectors.DefaultSelector()
    pending = {}
    chunk = b"x" * (256 * 1024)
    for connection in pages:
        connection.setblocking(False)
        pending[connection] = [head, length - 1]  # the head, then all but the last byte
        selector.register(connection, selectors.EVENT_WRITE)
    closed = 0
    while pending:
        for key, _ in selector.select(timeout=1.0):
            connection = key.fileobj
            state = pending[connection]
            try:
                if state[0]:
                    sent = connection.send(state[0])
                    state[0] = state[0][sent:]
                else:
                    sent = connection.send(chunk[:min(len(chunk), state[1])])
                    state[1] -= sent
            except OSError:  # the server closed it
                state[0], state[1] = b"", 0
                closed += 1
            if not state[0] and state[1] == 0:
                del pending[connection]
                selector.unregister(connection)
        peak.sample()
    peak.settle(2.0)
    open_now = sum(1 for connection in pages if still_open(connection))
    closed_for_room = metric(args.port, "palaverly_unfinished_requests_closed_total")
    for connection in pages:
        connection.close()
    peak.settle(args.settle)
    report("frames", peak, {"connections": args.connections, "frame_mib": args.frame_mb,
                            "closed_while_sending": closed, "open_at_the_end": open_now,
                            "unfinished_requests_closed": closed_for_room})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["pages", "history", "frames"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--server-pid", type=int, required=True)
    parser.add_argument("--pages", type=int)
    parser.add_argument("--messages", type=int)
    parser.add_argument("--message-bytes", type=int)
    parser.add_argument("--hold", type=float, default=5.0, help="seconds the stalled pages stay")
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--frame-mb", type=int, default=16)
    parser.add_argument("--settle", type=float, default=5.0)
    args = parser.parse_args()
    if args.pages is None:
        args.pages = 10000 if args.scenario == "pages" else 400
    if args.messages is None:
        args.messages = 100
    if args.message_bytes is None:
        args.message_bytes = 1000 if args.scenario == "pages" else 64900
    {"pages": scenario_pages, "history": scenario_history, "frames": scenario_frames}[args.scenario](args)


if __name__ == "__main__":
    main()
