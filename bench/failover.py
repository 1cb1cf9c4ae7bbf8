#!/usr/bin/env python3
"""Many clients on one ten-seat licence through a load balancer in front of two instances, one of
which is killed (SIGKILL) in the middle of the run.

  failover.py --port P --kill PID [--clients 500] [--licence 500] [--seats 10]
              [--before 5] [--after 10] [--every 1]

Each client asks for its seat (POST .../user/register) every EVERY seconds on a connection it opens
again whenever the previous one fails. A 200 answer means the client holds a seat (a first
registration or a renewal); any other answer from a server is a refusal. BEFORE seconds in, PID is
killed; the run goes on for AFTER seconds. Prints how many clients held a seat at once (the
server's own count, read every 0.2 s: never above SEATS), the holders before the kill and whether
each still holds its seat afterwards (renewed through the survivor), and the time from the kill
until every client had been answered by a server again. Exits 1 when a rule was broken. Python
standard library only (asyncio).
"""

import argparse
import asyncio
import json
import os
import signal
import sys
import time


async def exchange(host, port, request, timeout):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    try:
        writer.write(request)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        body = await asyncio.wait_for(reader.readexactly(length), timeout) if length else b""
        return status, body
    finally:
        writer.close()


def post(path, body):
    data = json.dumps(body).encode()
    return (f"POST {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data


async def client(i, args, state):
    name = f"failover-{i}"
    request = post(f"/api/v5/license/{args.licence}/user/register", {"username": name})
    await asyncio.sleep(args.every * i / args.clients)
    while time.monotonic() < state["end"]:
        asked = time.monotonic()
        try:
            status, body = await exchange("127.0.0.1", args.port, request, 5)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError):
            status, body = None, b""
        now = time.monotonic()
        # A 502 or 504 is the balancer's own: no server answered.
        served = status is not None and status not in (502, 503, 504)
        if served and state["killed"] is not None and asked >= state["killed"]:
            state["served_after"].setdefault(i, now - state["killed"])
        if status == 200:
            state["holds"][i] = now
        elif served:
            state["holds"].pop(i, None)
        elif status is not None:
            state["balancer_errors"] += 1
        else:
            state["failures"] += 1
        await asyncio.sleep(max(0.0, args.every - (time.monotonic() - asked)))


async def watch(args, state):
    request = f"GET /api/v5/license/{args.licence} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
    while time.monotonic() < state["end"]:
        try:
            status, body = await exchange("127.0.0.1", args.port, request, 5)
            if status == 200:
                used = json.loads(body).get("floating_in_use_devices", 0)
                state["peak"] = max(state["peak"], used)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            pass
        await asyncio.sleep(0.2)


async def killer(args, state):
    await asyncio.sleep(args.before)
    # The holders as they stand at the kill: each must renew its seat through the survivor.
    state["holders_before"] = {i for i, at in state["holds"].items() if time.monotonic() - at < 2 * args.every}
    os.kill(args.kill, signal.SIGKILL)
    state["killed"] = time.monotonic()


async def main(args):
    started = time.monotonic()
    state = {"end": started + args.before + args.after, "holds": {}, "served_after": {},
             "killed": None, "peak": 0, "failures": 0, "balancer_errors": 0, "holders_before": set()}
    await asyncio.gather(watch(args, state), killer(args, state),
                         *(client(i, args, state) for i in range(args.clients)))
    broken = False
    print(f"failover: {args.clients} clients on a {args.seats}-seat licence through the balancer; "
          f"instance {args.kill} killed {args.before:.0f} s in, run {args.before + args.after:.0f} s")
    print(f"failover: most seats held at once (server's count): {state['peak']} (cap {args.seats})")
    broken |= state["peak"] > args.seats
    holders_after = set(state["holds"])
    print(f"failover: holders at the kill: {len(state['holders_before'])}; "
          f"still holding at the end: {len(state['holders_before'] & holders_after)}; "
          f"holders at the end: {len(holders_after)}")
    broken |= not state["holders_before"] <= holders_after or len(holders_after) > args.seats
    broken |= len(state["holders_before"]) != args.seats
    waits = sorted(state["served_after"].values())
    if len(waits) == args.clients:
        print(f"failover: every client answered again by a server {waits[-1]:.2f} s after the kill "
              f"(median {waits[len(waits) // 2]:.2f} s)")
    else:
        print(f"failover: only {len(waits)} of {args.clients} clients were answered after the kill")
        broken = True
    print(f"failover: requests without an answer: {state['failures']}; balancer errors (502/503/504): "
          f"{state['balancer_errors']}")
    return 1 if broken else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--kill", type=int, required=True)
    parser.add_argument("--clients", type=int, default=500)
    parser.add_argument("--licence", type=int, default=500)
    parser.add_argument("--seats", type=int, default=10)
    parser.add_argument("--before", type=float, default=5)
    parser.add_argument("--after", type=float, default=10)
    parser.add_argument("--every", type=float, default=1)
    sys.exit(asyncio.run(main(parser.parse_args())))
