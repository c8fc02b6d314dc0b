#!/usr/bin/env python3
"""Measures upsinfo-serve as a whole process, with the real upsinfo-guard reading the emulated UPS
on a private bus (the parts of tests/serve/serve_support.py), everything on 127.0.0.1:

1. Load: CLIENTS connections, each asking `GET VAR ups ups.status` once a second (each at its
   own phase of the second) for SECONDS; the latency of every reply (request written to reply
   line read, CLOCK_MONOTONIC, in this process); the server's CPU time over the window from
   /proc/PID/stat (utime + stime, ticks) and its peak memory (VmHWM).
2. Idle: IDLE connections opened and held (each answers PROTVER once at the start and once at
   the end, so every one is really served); the server's memory with them all open.
3. FSD: a UPS on battery; the battery runs low (an emulator step); the guard decides to shut
   down (its command only writes a file); a client polling `GET VAR ups ups.status` every
   millisecond sees FSD. Figure: that moment (CLOCK_REALTIME) less the guard's ShutdownTime
   property, read from the bus. RUNS runs, a fresh guard and server each.

Not a test: it prints figures. Usage: serve_bench.py OUT_DIR [SECONDS CLIENTS IDLE RUNS]
(environment: UPSINFO_SERVE, UPSINFO_GUARD, EMULATED_UPS as for the tests).
"""

import collections
import os
import random
import selectors
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
# pylint: disable=wrong-import-position
from serve_support import Bus, Guard, LineClient, Scratch, Serve, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory(pid):
    found = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                found[key] = int(value.split()[0])
    return found


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def world(scratch, conf):
    bus = Bus(scratch)
    guard = Guard(scratch, bus.address)
    serve = Serve(scratch, conf, {}, bus.address)
    client = LineClient(serve.port)
    wait_for(lambda: client.ask("GET VAR ups ups.status") == 'VAR ups ups.status "OL"', 20,
             "the guard's readings")
    client.close()
    return bus, guard, serve


def load(seconds, clients):
    scratch = Scratch()
    bus, guard, serve = world(scratch, "max_connections_per_address = 4096\nmax_connections = 4096\n")
    pid = serve.process.proc.pid
    try:
        selector = selectors.DefaultSelector()
        socks = []
        for _ in range(clients):
            sock = socket.create_connection(("127.0.0.1", serve.port))
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(sock)
        state = {}
        start = time.monotonic()
        for i, sock in enumerate(socks):
            state[sock] = {"next": start + random.random(), "sent": None, "buffer": b""}
            selector.register(sock, selectors.EVENT_READ)
        latencies = []
        errors = 0
        wrong = collections.Counter()
        cpu_before = cpu_seconds(pid)
        window_start = time.monotonic()
        end = window_start + seconds
        while time.monotonic() < end:
            now = time.monotonic()
            soonest = end
            for sock in socks:
                entry = state[sock]
                if entry["sent"] is None and entry["next"] <= now:
                    sock.send(b"GET VAR ups ups.status\n")
                    entry["sent"] = time.monotonic()
                    entry["next"] += 1.0
                if entry["sent"] is None:
                    soonest = min(soonest, entry["next"])
            for key, _ in selector.select(max(0.0, min(soonest - time.monotonic(), 0.05))):
                sock = key.fileobj
                entry = state[sock]
                entry["buffer"] += sock.recv(4096)
                while b"\n" in entry["buffer"]:
                    line, entry["buffer"] = entry["buffer"].split(b"\n", 1)
                    if entry["sent"] is not None:
                        latencies.append((time.monotonic() - entry["sent"]) * 1000)
                        entry["sent"] = None
                    if line != b'VAR ups ups.status "OL"':
                        errors += 1
                        wrong[line.decode(errors="replace")] += 1
        window = time.monotonic() - window_start
        cpu = cpu_seconds(pid) - cpu_before
        mem = memory(pid)
        for sock in socks:
            sock.close()
        print(f"== {clients} clients, GET VAR ups ups.status once a second each, {seconds} s")
        print(f"replies: {len(latencies)} ({len(latencies) / window:.1f}/s), wrong: {errors}"
              + "".join(f"; {count} x {text}" for text, count in wrong.most_common()))
        print(f"latency ms: p50 {percentile(latencies, 0.5):.3f}, p99 {percentile(latencies, 0.99):.3f}, "
              f"max {max(latencies):.3f}   (goal: p99 < 5)")
        print(f"server CPU: {cpu:.2f} s in {window:.1f} s = {100 * cpu / window:.3f}% of a core "
              f"(+-{100 / TICK / window:.3f}% from the ticks)   (goal: < 1%)")
        print(f"server memory: VmHWM {mem['VmHWM']} KB, VmRSS {mem['VmRSS']} KB   (goal: < 10 MB)")
    finally:
        serve.stop()
        guard.stop()
        bus.stop()
        scratch.remove()


def idle(count):
    scratch = Scratch()
    bus, guard, serve = world(scratch, "max_connections_per_address = 4096\nmax_connections = 4096\n")
    pid = serve.process.proc.pid
    try:
        before = memory(pid)
        clients = []
        for _ in range(count):
            client = LineClient(serve.port, timeout=10)
            clients.append(client)
        for client in clients:
            client.send(b"PROTVER\n")
        answered = sum(client.line() == "1.3" for client in clients)
        time.sleep(5)
        for client in clients:
            client.send(b"PROTVER\n")
        still = sum(client.line() == "1.3" for client in clients)
        held = memory(pid)
        print(f"== {count} idle connections held")
        print(f"answered at the start: {answered}, still served after 5 s: {still}")
        print(f"server memory: VmRSS {before['VmRSS']} KB before, {held['VmRSS']} KB with them open, "
              f"VmHWM {held['VmHWM']} KB; {(held['VmRSS'] - before['VmRSS']) * 1024 / count:.0f} bytes each")
        for client in clients:
            client.close()
    finally:
        serve.stop()
        guard.stop()
        bus.stop()
        scratch.remove()


def shutdown_time(bus, guard):
    done = subprocess.run(["busctl", "--system", "get-property", "invalid.noreply.users.upsinfo.Guard1",
                           "/invalid/noreply/users/upsinfo/Guard1",
                           "invalid.noreply.users.upsinfo.Guard1.Manager", "ShutdownTime"],
                          capture_output=True, text=True, timeout=10, check=True,
                          env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address))
    del guard
    return int(done.stdout.split()[1]) / 1e6


def fsd(runs):
    delays = []
    for _ in range(runs):
        scratch = Scratch()
        bus, guard, serve = world(scratch, "")
        try:
            client = LineClient(serve.port)
            guard.step()  # the mains fail
            wait_for(lambda: client.ask("GET VAR ups ups.status") == 'VAR ups ups.status "OB"', 10,
                     "the mains failure confirmed")
            time.sleep(random.random())
            guard.step()  # the battery runs low
            seen = None
            deadline = time.monotonic() + 20
            while seen is None and time.monotonic() < deadline:
                if client.ask("GET VAR ups ups.status").startswith('VAR ups ups.status "FSD'):
                    seen = time.time()
                else:
                    time.sleep(0.001)
            if seen is None:
                raise AssertionError("FSD never came")
            delays.append((seen - shutdown_time(bus, guard)) * 1000)
            client.close()
        finally:
            serve.stop()
            guard.stop()
            bus.stop()
            scratch.remove()
    print(f"== the guard's decision (ShutdownTime) to FSD in ups.status, {runs} runs")
    print(f"ms: min {min(delays):.1f}, median {statistics.median(delays):.1f}, max {max(delays):.1f}"
          "   (goal: < 100)")


def main():
    seconds, clients, idle_count, runs = 60, 200, 2000, 5
    if len(sys.argv) > 2:
        seconds, clients, idle_count, runs = (int(x) for x in sys.argv[2:6])
    load(seconds, clients)
    idle(idle_count)
    fsd(runs)


if __name__ == "__main__":
    main()
