#!/usr/bin/env python3
"""A site's worth of client applications against one server.

  site.py --port P --pid PID [--clients 10000] [--licences 1000] [--first 1001] [--seconds 60]

Each simulated client keeps one keep-alive connection, registers (and from then on renews) its seat
on licence FIRST + i % LICENCES every 10 s, and reads that licence every 60 s; the clients start
spread over the first 10 s. Prints the rate achieved, the p50/p99 latency of renewals and reads,
the requests refused or failed (goal: none) and the server's share of the processor over the run
(from /proc/PID/stat; 1.0 is one core). Python standard library only (asyncio).
"""

import argparse
import asyncio
import os
import random
import resource
import time

RENEW_EVERY = 10.0
READ_EVERY = 60.0


def percentile(values, fraction):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(fraction * len(values)))]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def exchange(reader, writer, request):
    writer.write(request)
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    if length:
        await reader.readexactly(length)
    return status


async def client(i, args, deadline, stats):
    licence = args.first + i % args.licences
    name = f"site-{i}"
    body = f'{{"username":"{name}"}}'.encode()
    renew = (f"POST /api/v5/license/{licence}/user/register HTTP/1.1\r\nHost: bench\r\n"
             f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
    read = f"GET /api/v5/license/{licence} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    await asyncio.sleep(random.uniform(0, RENEW_EVERY))
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
    except OSError:
        stats["failed"] += 1
        return
    next_read = time.monotonic() + random.uniform(0, READ_EVERY)
    next_renew = time.monotonic()
    try:
        while True:
            now = time.monotonic()
            if now >= deadline:
                break
            kind, request = ("renew", renew)
            if next_read <= next_renew:
                kind, request = ("read", read)
            wait = (next_read if kind == "read" else next_renew) - now
            if wait > 0:
                await asyncio.sleep(wait)
                if time.monotonic() >= deadline:
                    break
            started = time.monotonic()
            status = await exchange(reader, writer, request)
            stats[kind].append((time.monotonic() - started) * 1000)
            if status != 200:
                stats["refused"] += 1
            if kind == "read":
                next_read += READ_EVERY
            else:
                next_renew += RENEW_EVERY
    except (OSError, asyncio.IncompleteReadError, ValueError, IndexError):
        stats["failed"] += 1
    finally:
        writer.close()


async def main(args):
    stats = {"renew": [], "read": [], "refused": 0, "failed": 0}
    started = time.monotonic()
    deadline = started + args.seconds
    cpu_before = cpu_seconds(args.pid)
    await asyncio.gather(*(client(i, args, deadline, stats) for i in range(args.clients)))
    elapsed = time.monotonic() - started
    cpu = (cpu_seconds(args.pid) - cpu_before) / elapsed
    total = len(stats["renew"]) + len(stats["read"])
    # The rate over the window the requests were sent in; a run that ends much later than its
    # window shows a load generator that could not keep up (its own processor), not the server.
    print(f"site: {args.clients:,} clients over {args.licences:,} licences for {args.seconds:.0f} s: "
          f"{total / args.seconds:,.0f} requests a second ({len(stats['renew']):,} renewals, "
          f"{len(stats['read']):,} reads; expected about "
          f"{args.clients / RENEW_EVERY + args.clients / READ_EVERY:,.0f} a second once all have "
          f"started); the run ended {elapsed - args.seconds:.1f} s after its window")
    for kind in ("renew", "read"):
        print(f"site: {kind}: p50 {percentile(stats[kind], 0.5):.2f} ms, "
              f"p99 {percentile(stats[kind], 0.99):.2f} ms")
    print(f"site: refused {stats['refused']}, failed {stats['failed']} (goal: none); "
          f"server processor share {cpu:.2f} of one core")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--clients", type=int, default=10000)
    parser.add_argument("--licences", type=int, default=1000)
    parser.add_argument("--first", type=int, default=1001)
    parser.add_argument("--seconds", type=float, default=60)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(parser.parse_args()))
