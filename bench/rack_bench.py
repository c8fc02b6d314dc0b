#!/usr/bin/env python3
"""The measuring half of bench/rack.sh: a small rack on one machine, all on 127.0.0.1, with the
real programs (the parts of tests/serve/serve_support.py):

- the primary: upsinfo-guard under the emulated UPS, publishing on a private bus, and
  upsinfo-serve serving that UPS as "ups";
- a secondary running upsinfo-guard with `ups = ups@127.0.0.1:PORT` (user "rack");
- a secondary running Debian's upsmon (nut-client, a black-box peer) standing for a NAS (user
  "nas").

Every machine's shutdown is a recorder: action = command (the guards) or SHUTDOWNCMD (upsmon)
with a script that appends CLOCK_REALTIME to a file. Nothing here powers anything off; the
guards and upsmon run in mount namespaces where the journal and /dev/log lead nowhere.

Two measures:

1. timing RUNS: a fresh rack each run, every setting at its default (poll 5 s, poll_on_battery
   1 s, confirm 2; upsmon POLLFREQALERT 1 s), each secondary started at a random moment of its
   poll cycle against the primary's. The mains fail; once the primary has confirmed it
   and the secondary guard has seen OB, the bench waits a random part of the primary's 1 s cycle
   of polls on battery and takes the emulator's step to battery low, dated by the step's request
   and its answer. Figures: from that answer to each machine's recorder starting.
2. random RUNS SEED: one rack for all runs, the secondaries connected through a TCP relay that
   the bench cuts. Each run is one of, drawn with random.Random(SEED):
   - a mains blip: battery for 0.1 to 1.9 s (under confirm x poll_on_battery = 2 s; the primary
     polls every 1 s here instead of 5, so that more blips fall into its readings and some are
     confirmed), then line;
   - a network cut of 0.5 to 10 s between the secondaries and the server, either "hold" (nothing
     moves; what was sent waits in the kernel and flows when the link is back, as TCP over a
     link that went down) or "reset" (every connection reset, new ones reset at once);
   - a server restart: upsinfo-serve stopped (SIGTERM), down for 0.2 to 5 s, started again on
     the same port.
   After each run the bench waits until the server reads the UPS on line and both secondaries
   are attached again, then pauses 0.5 to 2 s. Every shutdown recorded is a false one: no run
   calls for any. At the end the battery runs low for real, and every machine's recorder must
   run: the proof that a shutdown would have been seen.

Usage: rack_bench.py OUT timing RUNS
       rack_bench.py OUT random RUNS SEED
       rack_bench.py OUT summary
       rack_bench.py OUT selfcheck   (a blip, a cut and a restart, then battery low: the ctest)
(environment: UPSINFO_SERVE, UPSINFO_GUARD, EMULATED_UPS as for the tests). Not a test: it prints
figures, and stops with a message when a run does not do its job.
"""

import json
import os
import random
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve"))
# pylint: disable=wrong-import-position
from serve_support import (EMULATOR, GUARD, STEPPED_UPS, WITHOUT_THE_JOURNAL, Bus, LineClient,  # noqa: E402
                           Process, Scratch, Serve, run_upsmon, wait_for)

USERS = {"rack": ("rackpw", "secondary", False), "nas": ("naspw", "secondary", False)}

# The emulated UPS on line, before any step (the head of the tests' stepped UPS).
ON_LINE_HEAD = STEPPED_UPS.split("\nstep ")[0].rstrip("\n") + "\n"
ON_BATTERY = 'step device 1-1\n  string 3 "(000.0 000.0 220.0 016 50.0 25.6 29.2 01000001"\n'
ON_LINE = 'step device 1-1\n  string 3 "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"\n'
BATTERY_LOW = 'step device 1-1\n  string 3 "(000.0 000.0 220.0 016 50.0 21.4 30.1 01000011"\n'


def recorder(scratch, name):
    """A shutdown command that appends CLOCK_REALTIME to a file; returns (script, file)."""
    times = scratch.file(name + "-shutdowns")
    script = scratch.write(name + "-shutdown", f"#!/bin/sh\nexec /bin/date +%s.%N >>{times}\n", 0o755)
    return script, times


def recorded(path):
    """The recorder's times, in seconds; [] while it has not run."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="ascii") as times:
        return [float(line) for line in times if line.strip()]


def guard_env(bus_address):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address, TMPDIR="/tmp")
    # No sd_notify, no credentials of a unit, and no wake marker in this machine's folders: the
    # guard leaves one only in the folder systemd gives the service.
    for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "CREDENTIALS_DIRECTORY", "JOURNAL_STREAM",
                 "RUNTIME_DIRECTORY"):
        env.pop(name, None)
    return env


class Primary:
    """upsinfo-guard under the emulated UPS of `scenario` on the bus at `bus_address`, every
    setting at its default but `extra` and the recorder."""

    def __init__(self, scratch, bus_address, scenario, extra=""):
        if os.path.exists("/run/upsinfo-guard"):
            sys.exit("rack_bench: /run/upsinfo-guard exists (the guard's package is installed here): "
                     "a shutdown of the bench's guard could arm this machine's wake alarm")
        self.scratch = scratch
        script, self.times = recorder(scratch, "primary")
        os.makedirs(scratch.file("primary-events.d"), mode=0o755, exist_ok=True)
        conf = scratch.write("primary.conf", f"action = command\ncommand = {script}\nwall = no\n"
                             f"hooks = {scratch.file('primary-events.d')}\n{extra}")
        self.control = scratch.file("steps")
        self.process = Process(WITHOUT_THE_JOURNAL + [EMULATOR, "--control", self.control,
                                                      scratch.write("ups.scenario", scenario), "--",
                                                      GUARD, "--config", conf],
                               scratch.file("primary.log"), guard_env(bus_address))

    def step(self):
        """Takes the scenario's next step; returns the CLOCK_REALTIME of the request and of the
        answer, between which the emulator's answers changed."""
        with socket.socket(socket.AF_UNIX) as control:
            control.settimeout(10)
            control.connect(self.control)
            sent = time.time()
            control.sendall(b"step\n")
            answer = control.makefile().readline().strip()
            answered = time.time()
        if not answer.startswith("step "):
            sys.exit(f"rack_bench: the emulator answered '{answer}' to a step")
        return sent, answered

    def output(self):
        return self.process.output()

    def stop(self):
        return self.process.stop()


class SecondaryGuard:
    """upsinfo-guard following ups@127.0.0.1:`port` as user rack, every setting at its default
    but the recorder; without a bus (the primary's guard has the private one)."""

    def __init__(self, scratch, port):
        script, self.times = recorder(scratch, "secondary")
        credentials = scratch.write("rack.credentials", "username = rack\npassword = rackpw\n", 0o600)
        os.makedirs(scratch.file("secondary-events.d"), mode=0o755, exist_ok=True)
        conf = scratch.write("secondary.conf", f"ups = ups@127.0.0.1:{port}\ncredentials = {credentials}\n"
                             f"action = command\ncommand = {script}\nwall = no\n"
                             f"hooks = {scratch.file('secondary-events.d')}\n")
        self.process = Process(WITHOUT_THE_JOURNAL + [GUARD, "--config", conf],
                               scratch.file("secondary.log"),
                               guard_env("unix:path=" + scratch.file("no-bus")))

    def output(self):
        return self.process.output()

    def stop(self):
        return self.process.stop()


class Nas:
    """Debian's upsmon as a secondary of ups@127.0.0.1:`port` as user nas (POLLFREQ 1,
    POLLFREQALERT 1, DEADTIME 15); its SHUTDOWNCMD writes CLOCK_REALTIME to a file."""

    def __init__(self, scratch, port):
        self.process, self.times = run_upsmon(scratch, "nas", f"ups@127.0.0.1:{port} 1 nas naspw")

    def shutdowns(self):
        return self.process.output().count("Executing automatic power-fail shutdown")

    def stop(self):
        return self.process.stop()


def ask(port, request):
    """The server's one-line reply to `request` on a connection of its own; None when it cannot
    be reached."""
    try:
        client = LineClient(port, timeout=3)
    except OSError:
        return None
    try:
        return client.ask(request)
    except OSError:
        return None
    finally:
        client.close()


def status(port):
    reply = ask(port, "GET VAR ups ups.status")
    return reply[len('VAR ups ups.status "'):-1] if reply and reply.startswith("VAR ") else reply


class Relay:
    """A TCP relay on 127.0.0.1 in front of 127.0.0.1:`target`: the link between the secondaries
    and the server. cut("hold"): nothing moves and new connections wait in the listen queue
    unanswered, as over a link that is down; cut("reset"): every connection is reset, and new
    ones are reset as soon as they come; restore(): traffic flows again."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.peer = {}
        self.mode = "pass"
        self.lock = threading.Lock()
        self.wake_read, self.wake_write = socket.socketpair()
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def _set(self, mode):
        with self.lock:
            self.mode = mode
        self.wake_write.send(b"x")

    def cut(self, how):
        self._set(how)

    def restore(self):
        self._set("pass")

    @staticmethod
    def _reset(sock):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def _drop(self, sock, reset=False):
        other = self.peer.pop(sock, None)
        self.peer.pop(other, None)
        for one in (sock, other):
            if one is not None:
                if reset:
                    self._reset(one)
                else:
                    one.close()

    def _accept(self, mode):
        client, _ = self.listener.accept()
        if mode == "reset":
            self._reset(client)
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", self.target), timeout=2)
        except OSError:
            # The server is away: the client sees its connection reset, as it would be refused.
            self._reset(client)
            return
        for one in (client, upstream):
            one.settimeout(5)
        self.peer[client] = upstream
        self.peer[upstream] = client

    def run(self):
        while not self.done:
            with self.lock:
                mode = self.mode
            if mode == "reset":
                for sock in list(self.peer):
                    if sock in self.peer:
                        self._drop(sock, reset=True)
            watched = [self.wake_read] + ([] if mode == "hold" else [self.listener] + list(self.peer))
            readable, _, _ = select.select(watched, [], [], 0.5)
            for sock in readable:
                if sock is self.wake_read:
                    self.wake_read.recv(64)
                elif sock is self.listener:
                    self._accept(mode)
                elif sock in self.peer:
                    try:
                        data = sock.recv(65536)
                        if data:
                            self.peer[sock].sendall(data)
                    except OSError:
                        data = b""
                    if not data:
                        self._drop(sock)

    def stop(self):
        self.done = True
        self.wake_write.send(b"x")
        self.thread.join(10)
        for sock in list(self.peer):
            if sock in self.peer:
                self._drop(sock)
        self.listener.close()
        return 0


class Rack:
    """The parts of one rack, stopped in reverse order."""

    def __init__(self):
        self.scratch = Scratch()
        self.parts = []

    def add(self, part):
        self.parts.append(part)
        return part

    def stop(self):
        for part in reversed(self.parts):
            part.stop()
        self.parts = []

    def remove(self):
        self.scratch.remove()


def attached(port, count=2):
    return ask(port, "GET NUMLOGINS ups") == f"NUMLOGINS ups {count}"


def start_rack(rack, scenario, primary_extra="", relay=False, rng=None):
    """Bus, primary (guard + server), the two secondaries, attached; returns them. With `rng`,
    each secondary starts at a random moment of its poll cycle (5 s, upsmon's 1 s) against the
    primary's, so that how their polls fall against each other varies from run to run."""
    bus = rack.add(Bus(rack.scratch))
    primary = rack.add(Primary(rack.scratch, bus.address, scenario, primary_extra))
    serve = rack.add(Serve(rack.scratch, "", USERS, bus.address))
    wait_for(lambda: status(serve.port) == "OL", 30, "the primary's first reading on its server", 0.2)
    link = rack.add(Relay(serve.port)) if relay else None
    port = link.port if link else serve.port
    if rng:
        time.sleep(rng.uniform(0, 5))
    secondary = rack.add(SecondaryGuard(rack.scratch, port))
    if rng:
        time.sleep(rng.uniform(0, 1))
    nas = rack.add(Nas(rack.scratch, port))
    wait_for(lambda: attached(serve.port), 30, "both secondaries attached", 0.2)
    return primary, serve, link, secondary, nas


def timing(out, runs):
    """Battery low on the primary to each machine's recorder, `runs` times, a fresh rack each."""
    rng = random.Random()
    results = []
    scenario = ON_LINE_HEAD + "\n" + ON_BATTERY + BATTERY_LOW
    for run in range(runs):
        rack = Rack()
        try:
            primary, serve, _, secondary, nas = start_rack(rack, scenario, rng=rng)
            label = f"UPS ups@127.0.0.1:{serve.port} is on battery"
            primary.step()  # the mains fail
            wait_for(lambda: status(serve.port) == "OB", 30, "the primary confirming the mains failure", 0.1)
            wait_for(lambda: label in secondary.output(), 15, "the secondary guard seeing OB", 0.1)
            # Anywhere in the primary's 1 s cycle of polls on battery (and a second for upsmon,
            # which polls every second, to have seen OB too).
            time.sleep(1 + rng.uniform(0, 1))
            sent, answered = primary.step()  # the battery runs low
            wait_for(lambda: recorded(primary.times) and recorded(secondary.times) and recorded(nas.times),
                     30, "every machine's shutdown command", 0.02)
            guard_log = secondary.output()
            results.append({"sent": sent, "answered": answered, "primary": recorded(primary.times)[0],
                            "guard": recorded(secondary.times)[0], "nas": recorded(nas.times)[0],
                            "guard_on_fsd": "its primary ordered the shutdown (FSD)" in guard_log})
            r = results[-1]
            print(f"run {run + 1}: primary {1000 * (r['primary'] - answered):.0f} ms, secondary guard "
                  f"{1000 * (r['guard'] - answered):.0f} ms{' (FSD)' if r['guard_on_fsd'] else ''}, "
                  f"upsmon {1000 * (r['nas'] - answered):.0f} ms", flush=True)
        finally:
            rack.stop()
            rack.remove()
    # What the recording itself costs: the recorder started directly, as the guard starts it.
    spawn = []
    scratch = Scratch()
    try:
        script, times = recorder(scratch, "alone")
        for _ in range(20):
            before = time.time()
            subprocess.run([script], env={"PATH": "/usr/bin:/bin"}, check=True, timeout=10)
            spawn.append(recorded(times)[-1] - before)
    finally:
        scratch.remove()
    with open(os.path.join(out, "timing.json"), "w", encoding="utf-8") as raw:
        json.dump({"runs": results, "recorder_start": spawn}, raw, indent=1)


def false_shutdowns(primary, secondary, nas):
    return {"primary": len(recorded(primary.times)), "guard": len(recorded(secondary.times)),
            "upsmon": nas.shutdowns()}


# What each machine said of a run, counted in its log: the primary's confirmed mains failures,
# the secondary guard's lost connections (or a server it could not reach), its confirmed lost
# contact and its attaching again, and upsmon's lost communications.
SAID = {"primary_on_battery": ("primary", "UPS 1-1 is on battery"),
        "guard_on_battery": ("guard", "is on battery"),
        "guard_connection_lost": ("guard", "the connection to its server is lost"),
        "guard_unreachable": ("guard", "cannot be read: "),
        "guard_lost_contact": ("guard", "Lost contact with UPS"),
        "guard_attached": ("guard", "attached as a secondary"),
        "upsmon_lost": ("upsmon", " lost\n"),
        "upsmon_on_battery": ("upsmon", " on battery\n")}


def observed(primary, secondary, nas):
    """How often each line of SAID is in its machine's log so far."""
    logs = {"primary": primary.output(), "guard": secondary.output(), "upsmon": nas.process.output()}
    return {key: logs[who].count(text) for key, (who, text) in SAID.items()}


def settled(serve_port, what, shut_down):
    """Waits until the server reads the UPS on line and both secondaries are attached; False at
    once when shut_down() says the primary has shut down (its FSD stays: the rack cannot settle)."""
    wait_for(lambda: status(serve_port) == "OL" or shut_down(), 30,
             f"the UPS on line again after {what}", 0.2)
    if shut_down():
        return False
    # Attached and staying so: a connection that a held link left behind is not counted twice.
    wait_for(lambda: attached(serve_port) and (time.sleep(1) or attached(serve_port)), 90,
             f"both secondaries attached again after {what}", 0.2)
    return True


def restart_serve(serve, bus_address, down, count):
    """Stops upsinfo-serve, waits `down` seconds, starts it again on the same port."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus_address)
    for name in ("JOURNAL_STREAM", "NOTIFY_SOCKET"):
        env.pop(name, None)
    argv = serve.process.proc.args
    if serve.stop() != 0:
        sys.exit("rack_bench: upsinfo-serve did not end cleanly on SIGTERM; see its log")
    time.sleep(down)
    serve.process = Process(argv, serve.scratch.file(f"serve-{count}.log"), env)
    wait_for(serve.accepts, 10, "upsinfo-serve listening again")


# How long each kind of disturbance lasts, in seconds: drawn between these.
SPANS = {"blip": (0.1, 1.9), "cut": (0.5, 10), "restart": (0.2, 5)}


def randomized(out, runs, seed, kinds=None, cut=None, spans=None):
    """`runs` randomized disturbances on one rack (of `kinds`, when given, in that order; cuts
    of the kind `cut`, when given; lasting within `spans` instead of SPANS, when given); counts
    every shutdown of any machine."""
    spans = dict(SPANS, **(spans or {}))
    rng = random.Random(seed)
    kinds = kinds or [rng.choice(("blip", "cut", "restart")) for _ in range(runs)]
    scenario = ON_LINE_HEAD + "\n" + "".join(ON_BATTERY + ON_LINE for kind in kinds if kind == "blip")
    scenario += ON_BATTERY + BATTERY_LOW
    rack = Rack()
    results = []
    proven = False
    began = time.monotonic()
    try:
        # The primary polls every second, so that it sees most blips.
        primary, serve, relay, secondary, nas = start_rack(rack, scenario, "poll = 1s\n", relay=True)
        bus_address = rack.parts[0].address
        restarts = 0
        for run, kind in enumerate(kinds):
            seen_before = observed(primary, secondary, nas)
            entry = {"kind": kind}
            started = time.monotonic()
            if kind == "blip":
                entry["seconds"] = rng.uniform(*spans["blip"])
                primary.step()
                time.sleep(entry["seconds"])
                primary.step()
                # Long enough for a blip the primary confirmed to be called off again.
                time.sleep(3)
            elif kind == "cut":
                entry["how"] = cut or rng.choice(("hold", "reset"))
                entry["seconds"] = rng.uniform(*spans["cut"])
                relay.cut(entry["how"])
                time.sleep(entry["seconds"])
                relay.restore()
            else:
                entry["seconds"] = rng.uniform(*spans["restart"])
                restarts += 1
                restart_serve(serve, bus_address, entry["seconds"], restarts)
            calm = settled(serve.port, f"run {run + 1} ({kind})", lambda: recorded(primary.times))
            entry["took"] = time.monotonic() - started
            now = observed(primary, secondary, nas)
            entry.update({key: now[key] - seen_before[key] for key in now})
            entry["shutdowns"] = false_shutdowns(primary, secondary, nas)
            results.append(entry)
            print(f"run {run + 1}: {kind} {entry.get('how', '')} {entry['seconds']:.2f} s; "
                  f"shutdowns so far {entry['shutdowns']}", flush=True)
            if not calm:
                print(f"rack_bench: the primary shut down in run {run + 1}; the runs stop here")
                break
            time.sleep(rng.uniform(0.5, 2))
        # A late decision still counts.
        time.sleep(5)
        final = false_shutdowns(primary, secondary, nas)
        if not recorded(primary.times):
            # Now the battery runs low for real: every recorder must run, or a false shutdown
            # would not have been seen either.
            primary.step()
            wait_for(lambda: "OB" in (status(serve.port) or "").split(), 30,
                     "the primary confirming the last mains failure", 0.1)
            primary.step()
            wait_for(lambda: (len(recorded(primary.times)) > final["primary"]
                              and len(recorded(secondary.times)) > final["guard"]
                              and nas.shutdowns() > final["upsmon"]), 60,
                     "every machine's shutdown command on the final battery low", 0.1)
            proven = True
    finally:
        rack.stop()
        kept = os.path.join(out, "random-logs")
        os.makedirs(kept, exist_ok=True)
        logs = [name for name in os.listdir(rack.scratch.path) if name.endswith(".log")]
        for name in logs + ["nas/upsmon.log"]:
            if os.path.exists(rack.scratch.file(name)):
                with open(rack.scratch.file(name), "rb") as src, \
                        open(os.path.join(kept, os.path.basename(name)), "wb") as dst:
                    dst.write(src.read())
        rack.remove()
    with open(os.path.join(out, "random.json"), "w", encoding="utf-8") as raw:
        json.dump({"seed": seed, "runs": results, "false_shutdowns": final, "proven": proven,
                   "planned": len(kinds),
                   "seconds": time.monotonic() - began}, raw, indent=1)


def selfcheck(out):
    """One blip, one reset cut and one restart, then battery low: fails unless the secondary
    guard saw the connection go in the cut and the restart, every machine's shutdown command ran
    at the battery low, and none before it. A check that the bench does its job, and quick."""
    kinds = ["blip", "cut", "restart"]
    # Short ones, so that the check stays quick.
    randomized(out, len(kinds), 1, kinds, "reset", {"cut": (2, 3), "restart": (0.5, 1)})
    with open(os.path.join(out, "random.json"), encoding="utf-8") as raw:
        got = json.load(raw)
    if sum(got["false_shutdowns"].values()) or not got["proven"]:
        sys.exit(f"rack_bench: shutdowns that nothing called for: {got['false_shutdowns']}")
    for run in got["runs"][1:]:
        if run["guard_connection_lost"] + run["guard_unreachable"] == 0:
            sys.exit(f"rack_bench: the secondary guard did not see the connection go: {run}")
    print("rack_bench: self-check passed")


def summary(out):
    if os.path.exists(os.path.join(out, "timing.json")):
        timing_summary(out)
    random_summary(out)


def timing_summary(out):
    with open(os.path.join(out, "timing.json"), encoding="utf-8") as raw:
        got = json.load(raw)
    runs = got["runs"]
    ms = {who: [1000 * (r[who] - r["answered"]) for r in runs] for who in ("primary", "guard", "nas")}
    window = [1000 * (r["answered"] - r["sent"]) for r in runs]
    spawn = [1000 * s for s in got["recorder_start"]]
    print(f"\n== battery low on the primary to each machine's shutdown command, {len(runs)} runs")
    print("(every setting at its default: poll 5 s, poll_on_battery 1 s, confirm 2; upsmon "
          "POLLFREQALERT 1 s)")
    print(f"{'ms from the step to battery low':<34} {'min':>7} {'median':>7} {'max':>7}")
    names = {"primary": "primary (upsinfo-guard)", "guard": "secondary upsinfo-guard",
             "nas": "secondary upsmon"}
    for who, name in names.items():
        print(f"{name:<34} {min(ms[who]):7.0f} {statistics.median(ms[who]):7.0f} {max(ms[who]):7.0f}")
    for who in ("guard", "nas"):
        after = [s - p for s, p in zip(ms[who], ms["primary"])]
        print(f"{names[who]} after the primary: median {statistics.median(after):.0f} ms, max "
              f"{max(after):.0f}; within one secondary poll on battery (1000 ms) in "
              f"{sum(a <= 1000 for a in after)} of {len(after)} runs: goal "
              f"{'met' if max(after) <= 1000 else 'MISSED'}")
    print("each run, ms (primary / secondary guard / upsmon):")
    print("  " + ", ".join(f"{p:.0f}/{g:.0f}/{n:.0f}"
                           for p, g, n in zip(ms["primary"], ms["guard"], ms["nas"])))
    fsd = sum(r["guard_on_fsd"] for r in runs)
    print(f"the secondary guard went down on the primary's FSD in {fsd} of {len(runs)} runs "
          "(else on its own confirmed OB LB)")
    print(f"method: the step's request to its answer {statistics.median(window):.1f} ms median, "
          f"{max(window):.1f} max (the change falls inside it); the recorder's own start (sh, "
          f"date) {statistics.median(spawn):.1f} ms median, {max(spawn):.1f} max")



def random_summary(out):
    path = os.path.join(out, "random.json")
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8") as raw:
        got = json.load(raw)
    runs = got["runs"]
    print(f"\n== false shutdowns in {len(runs)} randomized runs, seed {got['seed']} "
          f"({got['seconds'] / 60:.1f} min)")
    print(f"{'':<16} {'runs':>4} {'seconds':>12}  in how many runs each machine said so")
    for kind, what in (("blip", "mains blips"), ("cut", "network cuts"), ("restart", "server restarts")):
        these = [r for r in runs if r["kind"] == kind]
        if not these:
            continue
        seconds = [r["seconds"] for r in these]

        def said(key, rows=these):
            return sum(r[key] > 0 for r in rows)
        if kind == "blip":
            told = (f"primary on battery {said('primary_on_battery')}, secondary guard "
                    f"{said('guard_on_battery')}, upsmon {said('upsmon_on_battery')}")
        else:
            gone = sum(r["guard_connection_lost"] + r["guard_unreachable"] > 0 for r in these)
            told = (f"guard: connection lost or unreachable {gone}, "
                    f"lost contact {said('guard_lost_contact')}, attached again {said('guard_attached')}; "
                    f"upsmon lost {said('upsmon_lost')}")
        print(f"{what:<16} {len(these):4d} {min(seconds):4.1f} to {max(seconds):4.1f}  {told}")
        if kind == "cut":
            print(f"{'':<16} {'':4} {'':12}  (hold {sum(r['how'] == 'hold' for r in these)}, "
                  f"reset {sum(r['how'] == 'reset' for r in these)})")
    took = [r["took"] for r in runs]
    print(f"a run and the rack settled after it: median {statistics.median(took):.1f} s, max {max(took):.1f}")
    final = got["false_shutdowns"]
    total = sum(final.values())
    print(f"shutdown commands that no run called for: {total} (primary {final['primary']}, secondary "
          f"guard {final['guard']}, upsmon {final['upsmon']}); goal 0 {'met' if total == 0 else 'MISSED'}")
    if len(runs) < got.get("planned", len(runs)):
        print(f"the runs stopped after run {len(runs)} of {got['planned']}: the primary had shut down")
    if got["proven"]:
        print("then battery low for real: all three shutdown commands ran (the count can see one)")


def main():
    if len(sys.argv) >= 3:
        os.makedirs(sys.argv[1], exist_ok=True)
    if len(sys.argv) == 4 and sys.argv[2] == "timing":
        timing(sys.argv[1], int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[2] == "random":
        randomized(sys.argv[1], int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[2] == "selfcheck":
        selfcheck(sys.argv[1])
    elif len(sys.argv) == 3 and sys.argv[2] == "summary":
        summary(sys.argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
