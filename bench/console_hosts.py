#!/usr/bin/env python3
"""Loads a running server with GET requests on keep-alive connections and prints, per kind of
request, the requests per second and the server's processor time per request (user + system, read
from /proc/PID/stat before and after). Python standard library only.

Kinds: `ping` (GET /api/v5/ping), `script-same-host` (the console's script, gzip accepted, one Host
throughout) and `script-new-host` (the same with a Host never sent before on every request, the
way a client that rotates host names makes the server prepare the script for a new origin).

Usage: console_hosts.py PORT PID SCRIPT_PATH [SECONDS] [CONNECTIONS]
"""
import os
import socket
import sys
import threading
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; fields[0] is the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_answer(conn, buffer):
    while b"\r\n\r\n" not in buffer:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buffer += chunk
    head, _, rest = buffer.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(max(65536, length - len(rest)))
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return status, rest[length:]


def worker(port, path, kind, index, stop, counts, errors):
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buffer = b""
    n = 0
    while not stop.is_set():
        if kind == "ping":
            request = f"GET /api/v5/ping HTTP/1.1\r\nHost: bench:1\r\n\r\n"
        else:
            host = f"h{index}-{n}.bench:8080" if kind == "script-new-host" else "bench:8080"
            request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nAccept-Encoding: gzip\r\n\r\n"
        conn.sendall(request.encode())
        status, buffer = read_answer(conn, buffer)
        if status != 200:
            errors[index] += 1
        n += 1
    counts[index] = n
    conn.close()


def run(port, pid, path, kind, seconds, connections):
    stop = threading.Event()
    counts = [0] * connections
    errors = [0] * connections
    threads = [threading.Thread(target=worker, args=(port, path, kind, i, stop, counts, errors))
               for i in range(connections)]
    cpu_before = cpu_seconds(pid)
    start = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(pid) - cpu_before
    total = sum(counts)
    per_request_us = cpu / total * 1e6 if total else float("nan")
    print(f"{kind:18s} {total / elapsed:10.0f} req/s   server CPU {per_request_us:9.1f} µs/request"
          f"   ({total} requests, {cpu:.2f} s CPU, {sum(errors)} not 200)")


def main():
    port, pid, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 5
    connections = int(sys.argv[5]) if len(sys.argv) > 5 else 4
    print(f"console_hosts: {seconds:g} s per run, {connections} keep-alive connections, {path}")
    for kind in ("ping", "script-same-host", "script-new-host"):
        run(port, pid, path, kind, seconds, connections)


if __name__ == "__main__":
    main()
