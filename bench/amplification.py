#!/usr/bin/env python3
"""Anonymous memory amplification: large JSON bodies posted to login while a seat client works.

  amplification.py --port P --pid PID [--clients 8] [--body-mib 8] [--seconds 20]

First a seat client alone registers new users on licence 1 (POST /api/v5/license/1/user/register,
one request at a time, a fresh name each) for a few seconds: the reference latency. Then
`--clients` attackers each post a `[{},{},...]` body of `--body-mib` MiB to POST
/api/v5/auth/login, again and again (a new connection whenever the server closes one), for
`--seconds` (each attacker a process of its own), while the seat client goes on. The server's VmRSS is sampled every 50 ms throughout.
Prints the seat latencies alone and under the attack (p50, p99, max), the attackers' answers, the
peak VmRSS during the attack, VmRSS 3 s after it stopped, and VmHWM. Python standard library only.
"""

import argparse
import math
import multiprocessing
import socket
import sys
import threading
import time
from collections import Counter

RSS_GOAL_MB = 100
SEAT_P99_GOAL_MS = 50


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024  # kB -> MB
    return math.nan


def percentile(values, p):
    if not values:
        return math.nan
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(p / 100 * len(ordered)) - 1))]


def read_answer(sock):
    """Status of one answer read from `sock` (its body read by Content-Length), or None."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return status


class SeatClient(threading.Thread):
    """Registers a new user on licence 1 over one keep-alive connection, one request at a time."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.phase = "alone"
        self.latencies = {"alone": [], "attack": [], "after": []}
        self.failures = Counter()
        self.stop = threading.Event()

    def run(self):
        sock = None
        n = 0
        tag = int(time.time())
        while not self.stop.is_set():
            n += 1
            name = f"amp-{tag}-{n}"
            body = f'{{"username":"{name}","email":"{name}@bench.example"}}'.encode()
            request = (
                b"POST /api/v5/license/1/user/register HTTP/1.1\r\nHost: b\r\n"
                b"Content-Type: application/json\r\nContent-Length: "
                + str(len(body)).encode() + b"\r\n\r\n" + body
            )
            phase = self.phase
            started = time.monotonic()
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                sock.sendall(request)
                status = read_answer(sock)
            except OSError as e:
                status = None
                self.failures[type(e).__name__] += 1
            elapsed = (time.monotonic() - started) * 1000
            if status is None:
                if sock is not None:
                    sock.close()
                sock = None
                self.failures["no answer"] += 1
                continue
            if status != 200:
                self.failures[f"status {status}"] += 1
            if phase == self.phase:
                self.latencies[phase].append(elapsed)
            time.sleep(0.01)
        if sock is not None:
            sock.close()


def run_attacker(port, body_size, seconds, results):
    """One attacking client (a process of its own, so that the seat client's timings never wait
    for it): posts the body again and again until `seconds` have passed."""
    count = (body_size - 2) // 3
    body = b"[" + b"{}," * (count - 1) + b"{}]"
    request = (
        b"POST /api/v5/auth/login HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
        b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
    )
    outcomes = Counter()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                while time.monotonic() < deadline:
                    try:
                        sock.sendall(request)
                    except OSError:
                        pass  # refused before the body was read: the answer may still be there
                    try:
                        status = read_answer(sock)
                    except OSError:
                        status = None
                    outcomes[f"status {status}" if status else "closed without an answer"] += 1
                    if status is None or status == 413:
                        break
        except OSError as e:
            outcomes[type(e).__name__] += 1
            time.sleep(0.05)
    results.put(outcomes)


def summary(latencies):
    if not latencies:
        return "no answers"
    return (f"{len(latencies)} requests, p50 {percentile(latencies, 50):.1f} ms, "
            f"p99 {percentile(latencies, 99):.1f} ms, max {max(latencies):.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--body-mib", type=float, default=8)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--alone-seconds", type=float, default=5)
    args = parser.parse_args()

    size = int(args.body_mib * 1024 * 1024)
    count = (size - 2) // 3

    seat = SeatClient(args.port)
    seat.start()
    rss_before = proc_status(args.pid, "VmRSS")
    time.sleep(args.alone_seconds)

    samples = []
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            samples.append(proc_status(args.pid, "VmRSS"))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    seat.phase = "attack"
    results = multiprocessing.Queue()
    attackers = [multiprocessing.Process(target=run_attacker, args=(args.port, size, args.seconds, results))
                 for _ in range(args.clients)]
    for a in attackers:
        a.start()
    outcomes = Counter()
    for _ in attackers:
        outcomes.update(results.get(timeout=args.seconds + 120))
    for a in attackers:
        a.join()
    seat.phase = "after"
    sampling.set()
    sampler.join()
    time.sleep(3)
    rss_after = proc_status(args.pid, "VmRSS")
    hwm = proc_status(args.pid, "VmHWM")
    seat.stop.set()
    seat.join(timeout=70)

    attack = seat.latencies["attack"]
    print(f"attack: {args.clients} clients posting a {args.body_mib:g} MiB [{{}},...] body "
          f"({count:,} values) to /api/v5/auth/login for {args.seconds:g} s")
    print("attackers' answers: " + ", ".join(f"{k} x{v}" for k, v in sorted(outcomes.items())))
    print(f"seat registration alone:        {summary(seat.latencies['alone'])}")
    print(f"seat registration under attack: {summary(attack)} "
          f"(goal p99 < {SEAT_P99_GOAL_MS} ms)")
    if seat.failures:
        print("seat client failures: " + ", ".join(f"{k} x{v}" for k, v in seat.failures.items()))
    peak = max(samples) if samples else math.nan
    print(f"server VmRSS: {rss_before:.1f} MB before, peak {peak:.1f} MB during the attack, "
          f"{rss_after:.1f} MB 3 s after it (goal < {RSS_GOAL_MB} MB); VmHWM {hwm:.1f} MB")
    ok = (peak < RSS_GOAL_MB and rss_after < RSS_GOAL_MB and attack
          and percentile(attack, 99) < SEAT_P99_GOAL_MS)
    print("goals " + ("met" if ok else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
