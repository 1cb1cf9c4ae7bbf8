#!/usr/bin/env python3
"""Connection load for the benchmark, with the latency one more client sees meanwhile.

  clients.py idle N --port P [--pid PID]   N keep-alive connections, each used once, then held
  clients.py slow N --port P [--pid PID]   N clients sending one header line every few seconds

In both modes one further connection sends GET /api/v5/ping again and again, one request at a
time, and the round trips are printed as p50/p99/max. With --pid the server's VmRSS and VmHWM are
printed as well (in idle mode while the N connections are still held). Python standard library
only; the connections are driven with epoll, and the open-file limit is raised to the hard limit.
"""

import argparse
import errno
import heapq
import math
import multiprocessing
import resource
import selectors
import socket
import sys
import time
from collections import Counter

PING_PATH = "/api/v5/ping"
LATENCY_GOAL_MS = 50
RSS_GOAL_MB = 128
# Connections being opened or waiting for their first answer at one time: the rest queue here
# rather than in the server's listen backlog, whose overflow would show up as 1 s SYN retries.
MAX_IN_FLIGHT = 256


class ProtocolError(Exception):
    pass


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def split_response(buf):
    """(length, status) of the first complete answer in buf, or None while it is incomplete."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if len(buf) > 64 * 1024:
            raise ProtocolError("no end of the headers in the first 64 KiB of the answer")
        return None
    lines = bytes(buf[:end]).decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/") or not parts[1].isdigit():
        raise ProtocolError(f"not an HTTP answer: {lines[0][:80]!r}")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            if not value.strip().isdigit():
                raise ProtocolError(f"bad Content-Length: {value.strip()[:40]!r}")
            length = int(value.strip())
        elif name == "transfer-encoding":
            raise ProtocolError("a chunked answer to ping was not expected")
    total = end + 4 + length
    return (total, int(parts[1])) if len(buf) >= total else None


def ping_request(host, port):
    return f"GET {PING_PATH} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()


class PingClient:
    """One blocking keep-alive connection that times ping round trips."""

    def __init__(self, host, port, timeout):
        self.address = (host, port)
        self.request = ping_request(host, port)
        self.timeout = timeout
        self.sock = None
        self.buf = bytearray()
        self.reconnects = -1

    def _connect(self):
        self.sock = socket.create_connection(self.address, timeout=self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf.clear()
        self.reconnects += 1

    def ping(self):
        """Seconds from sending the request to the last byte of a 200 answer."""
        if self.sock is None:
            self._connect()
        start = time.perf_counter()
        try:
            self.sock.sendall(self.request)
            while (answer := split_response(self.buf)) is None:
                data = self.sock.recv(65536)
                if not data:
                    raise ProtocolError("the server closed the connection before answering")
                self.buf += data
        except (OSError, ProtocolError):
            self.close()
            raise
        elapsed = time.perf_counter() - start
        length, status = answer
        del self.buf[:length]
        if status != 200:
            self.close()  # the server may close after a refusal; start afresh either way
            raise ProtocolError(f"ping answered with status {status}")
        return elapsed

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def measure_pings(host, port, count, gap):
    """Latencies (s) of count sequential pings, gap seconds apart, and what went wrong."""
    client = PingClient(host, port, timeout=10)
    latencies, failures = [], Counter()
    try:
        for _ in range(count):
            try:
                latencies.append(client.ping())
            except (OSError, ProtocolError) as e:
                failures[str(e) or type(e).__name__] += 1
            if gap > 0:
                time.sleep(gap)
    finally:
        client.close()
    return latencies, failures, max(client.reconnects, 0)


def percentile(sorted_values, fraction):
    return sorted_values[max(0, math.ceil(fraction * len(sorted_values)) - 1)]


def report_pings(label, latencies, failures, reconnects, gap):
    spacing = f", {gap * 1000:g} ms apart" if gap > 0 else ", back to back"
    if latencies:
        s = sorted(latencies)
        print(
            f"{label}: ping from one more connection, {len(s):,} sequential{spacing}: "
            f"p50 {percentile(s, 0.5) * 1000:.2f} ms, "
            f"p99 {percentile(s, 0.99) * 1000:.2f} ms (goal < {LATENCY_GOAL_MS} ms), "
            f"max {s[-1] * 1000:.2f} ms"
        )
    else:
        print(f"{label}: no ping was answered")
    for reason, n in failures.items():
        print(f"{label}: {n:,} pings failed: {reason}")
    if reconnects:
        print(f"{label}: the ping connection had to be opened again {reconnects:,} times")


def read_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) * 1024  # /proc counts in KiB
    return fields


def report_rss(label, pid, with_goal):
    try:
        fields = read_status(pid)
    except OSError as e:
        print(f"{label}: server RSS unreadable: {e}")
        return
    mb = {k: v / 1e6 for k, v in fields.items()}
    goal = f" (goal < {RSS_GOAL_MB} MB)" if with_goal else ""
    print(f"{label}: RSS {mb['VmRSS']:.1f} MB{goal}, peak (VmHWM) {mb['VmHWM']:.1f} MB")


def error_name(code):
    return errno.errorcode.get(code, str(code))


class IdleConnection:
    CONNECTING, WAITING, HELD = range(3)

    def __init__(self):
        self.state = self.CONNECTING
        self.buf = bytearray()


def open_idle(host, port, n, timeout):
    """Opens n connections, sends one ping on each and reads its answer; the answered ones stay
    registered (for reading) in the returned selector. Returns (selector, held, failures)."""
    address, request = (host, port), ping_request(host, port)
    sel = selectors.EpollSelector()
    failures = Counter()
    started = held = in_flight = 0
    deadline = time.monotonic() + timeout

    def fail(sock, conn, reason):
        nonlocal in_flight
        failures[reason] += 1
        if conn.state != IdleConnection.HELD:
            in_flight -= 1
        sel.unregister(sock)
        sock.close()

    while held + sum(failures.values()) < n:
        while started < n and in_flight < MAX_IN_FLIGHT:
            started += 1
            try:
                sock = socket.socket()
            except OSError as e:
                failures[f"socket: {error_name(e.errno)}"] += 1
                continue
            sock.setblocking(False)
            code = sock.connect_ex(address)
            if code not in (0, errno.EINPROGRESS):
                failures[f"connect: {error_name(code)}"] += 1
                sock.close()
                continue
            sel.register(sock, selectors.EVENT_WRITE, IdleConnection())
            in_flight += 1
        if time.monotonic() > deadline:
            for key in list(sel.get_map().values()):
                if key.data.state != IdleConnection.HELD:
                    fail(key.fileobj, key.data, f"not answered within {timeout:g} s")
            failures[f"not started within {timeout:g} s"] += n - started
            break
        for key, _ in sel.select(1.0):
            sock, conn = key.fileobj, key.data
            if conn.state == IdleConnection.CONNECTING:
                code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if code:
                    fail(sock, conn, f"connect: {error_name(code)}")
                    continue
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                try:
                    # A fresh socket's send buffer takes the whole small request at once.
                    sock.send(request)
                except OSError as e:
                    fail(sock, conn, f"send: {error_name(e.errno)}")
                    continue
                conn.state = IdleConnection.WAITING
                sel.modify(sock, selectors.EVENT_READ, conn)
                continue
            try:
                data = sock.recv(65536)
            except OSError as e:
                data, closed = b"", f"read: {error_name(e.errno)}"
            else:
                closed = "closed by the server"
            if conn.state == IdleConnection.HELD:
                # Nothing more was asked: anything readable means the server gave the connection up.
                held -= 1
                fail(sock, conn, f"held, then {closed}")
                continue
            if not data:
                fail(sock, conn, f"{closed} before answering")
                continue
            conn.buf += data
            try:
                answer = split_response(conn.buf)
            except ProtocolError as e:
                fail(sock, conn, str(e))
                continue
            if answer is None:
                continue
            if answer[1] != 200:
                fail(sock, conn, f"answered with status {answer[1]}")
                continue
            conn.state = IdleConnection.HELD
            conn.buf = None
            held += 1
            in_flight -= 1
    return sel, held, failures


def count_closed(sel):
    """How many held connections the server has closed (readable: EOF, reset or an answer)."""
    return sum(1 for key, _ in sel.select(0) if key.data.state == IdleConnection.HELD)


def run_idle(args):
    label = "idle"
    if args.pid:
        report_rss(f"{label}: before", args.pid, with_goal=False)
    start = time.monotonic()
    sel, held, failures = open_idle(args.host, args.port, args.connections, args.timeout)
    print(
        f"{label}: {held:,} of {args.connections:,} keep-alive connections opened, answered "
        f"one ping each and held ({time.monotonic() - start:.1f} s)"
    )
    for reason, n in failures.most_common():
        print(f"{label}: {n:,} connections failed: {reason}")
    try:
        latencies, ping_failures, reconnects = measure_pings(
            args.host, args.port, args.pings, args.gap
        )
        report_pings(label, latencies, ping_failures, reconnects, args.gap)
        closed = count_closed(sel)
        print(f"{label}: {held - closed:,} of {args.connections:,} still open at the end")
        if args.pid:
            report_rss(f"{label}: with {held - closed:,} held", args.pid, with_goal=True)
    finally:
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        sel.close()
    return 0 if latencies else 1


class SlowClient:
    CONNECTING, SENDING = range(2)

    def __init__(self):
        self.sock = None
        self.state = None
        self.generation = 0  # timers of an earlier connection are stale
        self.first_byte = 0.0
        self.lines = 0
        self.tried = False  # its first connection attempt has succeeded or failed


def trickle(host, port, n, interval, control):
    """Runs in a child process: keeps n clients sending their headers slowly until told to stop,
    then sends back what the server did with them."""
    address = (host, port)
    request_line = f"GET {PING_PATH} HTTP/1.1\r\nHost: {host}:{port}\r\n".encode()
    sel = selectors.EpollSelector()
    sel.register(control, selectors.EVENT_READ, None)
    clients = [SlowClient() for _ in range(n)]
    timers = []
    seq = 0
    stats = {
        "connections": 0,
        "connect_failures": Counter(),
        "silent_cuts": 0,
        "answers": Counter(),
        "held_for": [],
    }
    tried = 0

    def schedule(client, due):
        nonlocal seq
        seq += 1
        heapq.heappush(timers, (due, seq, client, client.generation))

    def drop(client, now, retry_after):
        sel.unregister(client.sock)
        client.sock.close()
        client.sock, client.state = None, None
        client.generation += 1
        schedule(client, now + retry_after)

    def attempted(client):
        nonlocal tried
        if not client.tried:
            client.tried = True
            tried += 1
            if tried == n:
                control.send("ready")

    def cut(client, now, answer):
        if answer:
            first = answer.split(b"\r\n", 1)[0].split(b" ")
            stats["answers"][first[1].decode("latin-1") if len(first) > 1 else "?"] += 1
        else:
            stats["silent_cuts"] += 1
        stats["held_for"].append(now - client.first_byte)
        drop(client, now, 0)

    def send(client, data, now):
        try:
            client.sock.send(data)
        except OSError:
            # Reset or broken pipe: the server gave the request up.
            cut(client, now, b"")
            return False
        return True

    start = time.monotonic()
    for i, client in enumerate(clients):
        schedule(client, start + interval * i / n)  # spread the lines over the interval
    while True:
        now = time.monotonic()
        wait = min(max(0.0, timers[0][0] - now), 1.0) if timers else 1.0
        for key, _ in sel.select(wait):
            now = time.monotonic()
            client = key.data
            if client is None:
                control.recv()
                for c in clients:
                    if c.sock is not None:
                        c.sock.close()
                stats["open_at_end"] = sum(1 for c in clients if c.state == SlowClient.SENDING)
                control.send(stats)
                return
            if client.state == SlowClient.CONNECTING:
                code = client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                attempted(client)
                if code:
                    stats["connect_failures"][f"connect: {error_name(code)}"] += 1
                    drop(client, now, interval)
                    continue
                stats["connections"] += 1
                client.state = SlowClient.SENDING
                client.first_byte = now
                client.lines = 0
                sel.modify(client.sock, selectors.EVENT_READ, client)
                if send(client, request_line, now):
                    schedule(client, now + interval)
                continue
            try:
                answer = client.sock.recv(65536)
            except OSError:
                answer = b""
            cut(client, now, answer)
        now = time.monotonic()
        while timers and timers[0][0] <= now:
            _, _, client, generation = heapq.heappop(timers)
            if generation != client.generation:
                continue
            if client.sock is None:
                try:
                    sock = socket.socket()
                except OSError as e:
                    attempted(client)
                    stats["connect_failures"][f"socket: {error_name(e.errno)}"] += 1
                    schedule(client, now + interval)
                    continue
                sock.setblocking(False)
                code = sock.connect_ex(address)
                client.sock, client.state = sock, SlowClient.CONNECTING
                sel.register(sock, selectors.EVENT_WRITE, client)
                if code not in (0, errno.EINPROGRESS):
                    attempted(client)
                    stats["connect_failures"][f"connect: {error_name(code)}"] += 1
                    drop(client, now, interval)
            elif client.state == SlowClient.SENDING:
                client.lines += 1
                if send(client, f"X-Slow-{client.lines}: v\r\n".encode(), now):
                    schedule(client, now + interval)


def run_slow(args):
    label = "slow"
    parent_end, child_end = multiprocessing.Pipe()
    child = multiprocessing.Process(
        target=trickle,
        args=(args.host, args.port, args.connections, args.interval, child_end),
        daemon=True,
    )
    child.start()
    try:
        if not parent_end.poll(args.timeout) or parent_end.recv() != "ready":
            print(f"{label}: the slow clients did not start within {args.timeout:g} s")
            return 1
        latencies, failures, reconnects = measure_pings(args.host, args.port, args.pings, args.gap)
        parent_end.send("stop")
        if not parent_end.poll(30):
            print(f"{label}: the slow clients did not report back")
            return 1
        stats = parent_end.recv()
    finally:
        child.join(5)
        if child.is_alive():
            child.terminate()
    held = sorted(stats["held_for"])
    cuts = stats["silent_cuts"] + sum(stats["answers"].values())
    print(
        f"{label}: {args.connections:,} clients sending one header line every {args.interval:g} s; "
        f"{stats['connections']:,} connections opened, {stats['open_at_end']:,} still trickling "
        f"at the end"
    )
    if held:
        how = [f"{stats['silent_cuts']:,} closed without an answer"]
        how += [f"{n:,} answered {status}" for status, n in stats["answers"].items()]
        print(
            f"{label}: the server cut {cuts:,} slow requests after p50 "
            f"{percentile(held, 0.5):.1f} s, max {held[-1]:.1f} s ({', '.join(how)})"
        )
    else:
        print(f"{label}: the server cut no slow request while the pings ran")
    for reason, n in stats["connect_failures"].most_common():
        print(f"{label}: {n:,} slow connections failed: {reason}")
    report_pings(label, latencies, failures, reconnects, args.gap)
    if args.pid:
        report_rss(label, args.pid, with_goal=False)
    return 0 if latencies else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, help="server process whose RSS is printed")
    parser.add_argument("--pings", type=int, default=2000, help="sequential pings measured")
    parser.add_argument("--timeout", type=float, default=120, help="seconds to set the load up")
    modes = parser.add_subparsers(dest="mode", required=True)
    idle = modes.add_parser("idle", help="hold N used keep-alive connections open")
    idle.add_argument("connections", type=int, metavar="N")
    idle.add_argument("--gap", type=float, default=0, help="seconds between pings")
    slow = modes.add_parser("slow", help="N clients trickling their headers")
    slow.add_argument("connections", type=int, metavar="N")
    slow.add_argument("--interval", type=float, default=2, help="seconds between header lines")
    # 2,000 pings 10 ms apart span two of the server's 10 s header deadlines, so the pings also
    # meet the moments when it cuts the slow requests and they reconnect.
    slow.add_argument("--gap", type=float, default=0.01, help="seconds between pings")
    args = parser.parse_args()
    if args.connections < 1 or args.pings < 1:
        parser.error("N and --pings must be at least 1")
    limit = raise_open_file_limit()
    if args.connections + 64 > limit:
        parser.error(f"{args.connections:,} connections do not fit the open-file limit {limit:,}")
    return run_idle(args) if args.mode == "idle" else run_slow(args)


if __name__ == "__main__":
    sys.exit(main())
