#!/usr/bin/env python3
"""Memory held for requests that never finish: opens CONNECTIONS connections to a running
server, sends each HEAD_BYTES of a request head that never ends, waits until the server has
read what it will, and prints the server's resident memory before and after, from
/proc/PID/status. Run it where the server runs:

    bench/unfinished_heads.py --port 7777 --server-pid PID --connections 2000 --head-kb 900
"""
import argparse
import selectors
import socket
import time


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def still_open(connection):
    try:
        return connection.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--server-pid", type=int, required=True)
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--head-kb", type=int, default=900)
    parser.add_argument("--settle", type=float, default=3.0, help="seconds to wait once all is sent")
    args = parser.parse_args()

    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (args.head_kb * 1024)
    before = resident_bytes(args.server_pid)
    selector = selectors.DefaultSelector()
    pending = {}
    connections = []  # held to the end: a socket dropped here would close
    for _ in range(args.connections):
        connection = socket.create_connection(("127.0.0.1", args.port))
        connections.append(connection)
        connection.setblocking(False)
        pending[connection] = memoryview(head)
        selector.register(connection, selectors.EVENT_WRITE)
    peak = before
    closed = 0
    while pending:
        for key, _ in selector.select(timeout=1.0):
            connection = key.fileobj
            try:
                sent = connection.send(pending[connection][:256 * 1024])
            except OSError:  # the server closed it
                sent = len(pending[connection])
                closed += 1
            pending[connection] = pending[connection][sent:]
            if not pending[connection]:
                del pending[connection]
                selector.unregister(connection)
        peak = max(peak, resident_bytes(args.server_pid))
    deadline = time.monotonic() + args.settle
    while time.monotonic() < deadline:
        peak = max(peak, resident_bytes(args.server_pid))
        time.sleep(0.05)
    after = resident_bytes(args.server_pid)
    open_now = sum(1 for connection in connections if still_open(connection))
    print(f"connections {args.connections} x {args.head_kb} KB of unfinished head; "
          f"closed by the server while sending: {closed}, open at the end: {open_now}")
    print(f"server VmRSS before {before / 2**20:.1f} MiB, peak {peak / 2**20:.1f} MiB, after {after / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
