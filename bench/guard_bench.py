"""The measuring half of bench/guard.sh: runs upsinfo-guard under the emulated UPS and takes its
figures. bench/guard.sh builds the programs and writes the settings, scenarios and the recording
command this reads; run that, not this.

Usage:
  guard_bench.py idle WORK SECONDS         CPU and memory of the guard watching one UPS on line
  guard_bench.py lowbattery WORK RUNS      battery low to shutdown command, RUNS times
  guard_bench.py stale WORK RUNS           shutdown decided to command, with stale events queued
                                           behind slow hooks, RUNS times
  guard_bench.py export WORK RUNS          CPU of one run of upsinfo-export, RUNS runs
  guard_bench.py summary WORK              prints the figures of the four above
  guard_bench.py passes WORK SECONDS ROUNDS
                                           CPU per pass of the guard and of floor-client (bench/
                                           pass.sh), side by side: ROUNDS rounds, each a window of
                                           SECONDS for each, in turn (and for an earlier build of
                                           the guard, when paths.json names one as guard_before)
  guard_bench.py passes-summary WORK       prints the figures of passes

WORK holds guard.conf, record (the shutdown command), the scenarios and the programs' paths in
paths.json, and receives the raw figures as JSON. Not a test: it prints figures, and stops with a
message when a run does not do its job (a figure of a guard that never read the UPS means nothing).

The guard is found and followed through its sd_notify messages: NOTIFY_SOCKET points at a socket
here, READY=1 comes after its first complete pass, every later pass ends with WATCHDOG=1 and a
STATUS line, and the kernel names the sender's PID on each message.
"""

import json
import os
import random
import re
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

CLOCK_TICK = os.sysconf("SC_CLK_TCK")
CORE = 100.0  # percent of one core


# The emulators started and not yet stopped: a run that fails ends them before it exits.
RUNNING = []


def fail(message):
    for emulator in RUNNING:
        emulator.terminate()
        try:
            emulator.wait(timeout=10)
        except subprocess.TimeoutExpired:
            emulator.kill()
    sys.exit("guard_bench: " + message)


class Notices:
    """The guard's sd_notify messages, each with its sender's PID and the CLOCK_REALTIME of arrival."""

    def __init__(self, path):
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.path = path

    def next(self, deadline):
        """(pid, fields, arrival ns), or None once the monotonic `deadline` has passed."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        self.sock.settimeout(left)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return None
        arrived = time.time_ns()
        pid = 0
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", payload[:12])[0]
        fields = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
        return pid, fields, arrived

    def wait_for(self, wanted, limit, what):
        """The first message for which wanted(fields) holds, within `limit` seconds, or fails."""
        deadline = time.monotonic() + limit
        while True:
            got = self.next(deadline)
            if got is None:
                fail(f"{what}: not within {limit} s")
            if wanted(got[1]):
                return got

    def close(self):
        self.sock.close()
        os.unlink(self.path)


def load(work):
    with open(os.path.join(work, "paths.json")) as f:
        return json.load(f)


def start_guard(work, paths, scenario, notices, control=None, config="guard.conf"):
    """The emulator running the guard (wrapped so that its own CPU time is kept at its end)."""
    env = dict(os.environ, NOTIFY_SOCKET=notices.path, TMPDIR="/tmp")
    env.pop("WATCHDOG_USEC", None)
    # No wake marker for this machine's shutdown hook: the guard leaves one only in the folder
    # systemd gives the service.
    env.pop("RUNTIME_DIRECTORY", None)
    emulator = [paths["emulator"]]
    if control:
        emulator += ["--control", control]
    wrapped = [sys.executable, os.path.abspath(__file__), "child", os.path.join(work, "rusage.json"),
               paths["guard"], "--config", os.path.join(work, config)]
    log = open(os.path.join(work, "guard.log"), "ab")
    started = subprocess.Popen(emulator + [scenario, "--"] + wrapped, env=env, stdout=log, stderr=log)
    RUNNING.append(started)
    return started


def stop_guard(emulator, pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        status = emulator.wait(timeout=20)
    except subprocess.TimeoutExpired:
        emulator.kill()
        fail("the guard did not stop within 20 s of SIGTERM")
    RUNNING.remove(emulator)
    if status != 0:
        fail(f"the emulator and guard ended with status {status}; see guard.log")


def cpu_ticks(pid):
    """utime + stime of the process (every thread, living or ended), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def child(out, command):
    """Runs `command`, then writes its own CPU time and peak memory (from wait4) to `out`."""
    proc = subprocess.Popen(command)
    signal.signal(signal.SIGTERM, lambda *_: proc.send_signal(signal.SIGTERM))
    _, status, usage = os.wait4(proc.pid, 0)
    with open(out, "w") as f:
        json.dump({"user": usage.ru_utime, "system": usage.ru_stime, "maxrss_kb": usage.ru_maxrss,
                   "status": os.waitstatus_to_exitcode(status)}, f)
    sys.exit(0 if os.waitstatus_to_exitcode(status) == 0 else 1)


GUARD_BUS_NAME = "invalid.noreply.users.upsinfo.Guard1"


def bus_owner():
    """The unique name that owns the guard's name on the bus of DBUS_SYSTEM_BUS_ADDRESS; "" for none."""
    run = subprocess.run(["busctl", "--system", "--json=short", "call", "org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", "s",
                          GUARD_BUS_NAME], capture_output=True, text=True, timeout=10)
    return json.loads(run.stdout)["data"][0] if run.returncode == 0 else ""


def idle(work, seconds):
    """CPU share and memory of the guard over `seconds` of polling one UPS on line, and the
    messages it sent on the bus meanwhile."""
    paths = load(work)
    notices = Notices(os.path.join(work, "notify"))
    emulator = start_guard(work, paths, paths["on_line"], notices)
    began = time.monotonic()
    pid, _, _ = notices.wait_for(lambda f: "READY" in f, 60, "READY from the guard")
    ready = time.monotonic() - began
    owner = ""
    while not owner and time.monotonic() - began < 60:
        owner = bus_owner()
    if not owner:
        fail("the guard did not take its name on the bench's bus")
    # Every message to or from the guard, from busctl, which says when it watches.
    monitor = subprocess.Popen(["busctl", "--system", "--json=short", "monitor", GUARD_BUS_NAME],
                               stdout=open(os.path.join(work, "bus-monitor.json"), "w"),
                               stderr=subprocess.STDOUT)
    time.sleep(1)
    # Settled: the second pass after READY has confirmed the states, whose change went out.
    notices.wait_for(lambda f: "WATCHDOG" in f, 60, "a pass after READY")
    notices.wait_for(lambda f: "WATCHDOG" in f, 60, "a second pass after READY")
    # The window opens and closes at the end of a pass, so that it holds whole poll cycles.
    start = (time.monotonic(), cpu_ticks(pid), cpu_ticks(emulator.pid))
    polls = 0
    statuses = set()
    while time.monotonic() - start[0] < seconds:
        got = notices.next(time.monotonic() + 60)
        if got is None:
            fail("the guard stopped telling of its passes")
        if "WATCHDOG" in got[1]:
            polls += 1
            statuses.add(got[1].get("STATUS"))
    end = (time.monotonic(), cpu_ticks(pid), cpu_ticks(emulator.pid))
    window_ns = (time.time_ns() - int((end[0] - start[0]) * 1e9), time.time_ns())
    hwm, rss = status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS")
    threads = len(os.listdir(f"/proc/{pid}/task"))
    monitor.terminate()
    monitor.wait(10)
    bus_messages = []
    with open(os.path.join(work, "bus-monitor.json")) as f:
        for line in f:
            if line.startswith("{"):
                message = json.loads(line)
                if window_ns[0] <= message.get("timestamp-realtime", 0) * 1000 <= window_ns[1]:
                    bus_messages.append(message.get("member", message.get("type")))
    stop_guard(emulator, pid)
    notices.close()
    if statuses != {"1 UPS: on line"}:
        fail(f"the guard's status was not only on line: {sorted(statuses)}")
    if os.path.exists(os.path.join(work, "times")):
        fail("the shutdown command ran while the UPS was on line")
    with open(os.path.join(work, "rusage.json")) as f:
        whole = json.load(f)
    span = end[0] - start[0]
    result = {
        "seconds": span, "polls": polls, "ready_s": ready, "threads": threads,
        "guard_ticks": end[1] - start[1], "emulator_ticks": end[2] - start[2],
        "vmhwm_kb": hwm, "vmrss_kb": rss, "whole_life": whole,
        "whole_life_s": end[0] - began, "bus_owner": owner, "bus_messages": bus_messages,
    }
    with open(os.path.join(work, "idle.json"), "w") as f:
        json.dump(result, f, indent=1)


def take_step(path, limit=10):
    """Asks the emulator for its next step; returns (sent ns, answered ns, answer)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(limit)
        s.connect(path)
        sent = time.time_ns()
        s.sendall(b"step\n")
        answer = s.makefile().readline().strip()
        return sent, time.time_ns(), answer


def read_times(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [int(line.strip().replace(".", "")) for line in f if line.strip()]


def lowbattery(work, runs):
    """Battery low to the shutdown command's start, `runs` times, the step placed at random."""
    paths = load(work)
    times_path = os.path.join(work, "times")
    results = []
    for run in range(runs):
        if os.path.exists(times_path):
            os.unlink(times_path)
        notices = Notices(os.path.join(work, "notify"))
        control = os.path.join(work, "steps")
        emulator = start_guard(work, paths, paths["low_step"], notices, control)
        pid, _, confirmed = notices.wait_for(lambda f: f.get("STATUS") == "1 UPS: on battery", 60,
                                             "the guard confirming the UPS on battery")
        # The end of every pass, as its sd_notify message arrives; read while waiting, so that
        # each is dated when it comes.
        passes = [confirmed]

        def listen(until):
            while (left := until - time.monotonic()) > 0:
                got = notices.next(time.monotonic() + min(left, 0.05))
                if got is not None and "WATCHDOG" in got[1]:
                    passes.append(got[2])

        # Anywhere in the 1 s cycle of polls on battery: the wait ranges over one whole cycle.
        listen(time.monotonic() + random.uniform(0, 1))
        sent, answered, answer = take_step(control)
        if answer != "step 1":
            fail(f"the emulator answered {answer!r} to the step")
        deadline = time.monotonic() + 15
        while not read_times(times_path):
            if time.monotonic() > deadline:
                fail("the shutdown command did not run within 15 s of battery low")
            listen(time.monotonic() + 0.01)
        started = read_times(times_path)[0]
        stop_guard(emulator, pid)
        notices.close()
        if len(read_times(times_path)) != 1:
            fail("the shutdown command ran more than once")
        results.append({"sent": sent, "answered": answered, "command": started,
                        "since_pass": answered - max(p for p in passes if p < sent),
                        "passes_between": len([p for p in passes if answered < p < started])})
    # What the recording itself costs: the script started the same way, without the guard.
    spawn = []
    for _ in range(20):
        os.unlink(times_path)
        before = time.time_ns()
        subprocess.run([os.path.join(work, "record")], env={"PATH": "/usr/bin:/bin"}, check=True)
        spawn.append(read_times(times_path)[0] - before)
    os.unlink(times_path)
    with open(os.path.join(work, "lowbattery.json"), "w") as f:
        json.dump({"runs": results, "record_start_ns": spawn}, f, indent=1)


def stale(work, runs):
    """From the shutdown's decision to the command's start, with events queued behind hooks that
    outlast their limit, `runs` times. The decision is the first STATUS that says the machine is
    shutting down, sent right after the poll that decided it."""
    paths = load(work)
    times_path = os.path.join(work, "times")
    log_path = os.path.join(work, "guard.log")
    results = []
    for run in range(runs):
        if os.path.exists(times_path):
            os.unlink(times_path)
        logged = os.path.getsize(log_path) if os.path.exists(log_path) else 0
        notices = Notices(os.path.join(work, "notify"))
        emulator = start_guard(work, paths, paths["flapping"], notices, config="stale.conf")
        pid, _, _ = notices.wait_for(lambda f: "READY" in f, 60, "READY from the guard")
        _, _, decided = notices.wait_for(lambda f: f.get("STATUS", "").startswith("shutting down"),
                                         120, "the shutdown's decision")
        deadline = time.monotonic() + 60
        while not read_times(times_path):
            if time.monotonic() > deadline:
                fail("the shutdown command did not run within 60 s of the decision")
            # Read on, as systemd does: a full socket would hold up the guard's next message.
            notices.next(time.monotonic() + 0.01)
        started = read_times(times_path)[0]
        stop_guard(emulator, pid)
        notices.close()
        with open(log_path, errors="replace") as f:
            f.seek(logged)
            text = f.read()
        match = re.search(r"without those of (\d+) earlier events? \(([^)]*)\)", text)
        results.append({"decided": decided, "command": started,
                        "stale": int(match.group(1)) if match else None,
                        "kinds": match.group(2) if match else ""})
    os.unlink(times_path)
    with open(os.path.join(work, "stale.json"), "w") as f:
        json.dump({"runs": results}, f, indent=1)


def export(work, runs):
    """CPU time of `runs` runs of upsinfo-export, inside one emulator. (Its peak memory is in
    bench/run.sh's figures: wait4's, for a child of Python, would count Python's pages.)"""
    paths = load(work)
    script = ("import json, os, subprocess, sys\n"
              "out = []\n"
              "for _ in range(int(sys.argv[2])):\n"
              "    p = subprocess.Popen(sys.argv[3:], stdout=subprocess.PIPE)\n"
              "    text = p.stdout.read()\n"
              "    _, status, u = os.wait4(p.pid, 0)\n"
              "    if status != 0 or b'upsinfo_up{port=\"1-1\"} 1\\n' not in text:\n"
              "        sys.exit('upsinfo-export did not read the UPS')\n"
              "    out.append(u.ru_utime + u.ru_stime)\n"
              "json.dump(out, open(sys.argv[1], 'w'))\n")
    out = os.path.join(work, "export.json")
    subprocess.run([paths["emulator"], paths["on_line"], "--", sys.executable, "-c", script, out,
                    str(runs), paths["export"]], env=dict(os.environ, TMPDIR="/tmp"), check=True,
                   timeout=60 + runs * 5)


def share(cpu_s, wall_s):
    return cpu_s / wall_s * CORE


def summary(work):
    with open(os.path.join(work, "idle.json")) as f:
        idle_r = json.load(f)
    with open(os.path.join(work, "lowbattery.json")) as f:
        low = json.load(f)
    with open(os.path.join(work, "export.json")) as f:
        exp = json.load(f)
    with open(os.path.join(work, "stale.json")) as f:
        stale_r = json.load(f)

    tick = 1.0 / CLOCK_TICK
    span = idle_r["seconds"]
    guard_cpu = idle_r["guard_ticks"] * tick
    emu_cpu = idle_r["emulator_ticks"] * tick
    whole = idle_r["whole_life"]
    whole_cpu = whole["user"] + whole["system"]
    print(f"\n== upsinfo-guard watching one UPS on line, default poll (5 s)")
    print(f"window: {span:.0f} s, {idle_r['polls']} passes after READY (READY {idle_r['ready_s']:.2f} s "
          f"after start); /proc/PID/stat in {tick * 1000:.0f} ms ticks")
    print(f"{'':<28} {'CPU s':>7} {'% of a core':>12} {'per pass ms':>12}")
    per_pass = guard_cpu / idle_r["polls"] * 1000 if idle_r["polls"] else float("nan")
    print(f"{'guard, window':<28} {guard_cpu:7.2f} {share(guard_cpu, span):11.4f}% {per_pass:12.2f}"
          f"   (+-{2 * tick / span * CORE:.4f}% from the ticks)")
    print(f"{'guard, whole life (wait4)':<28} {whole_cpu:7.3f} "
          f"{share(whole_cpu, idle_r['whole_life_s']):11.4f}%   "
          f"(user {whole['user']:.3f}, sys {whole['system']:.3f}, start and stop included)")
    print(f"{'emulator, window':<28} {emu_cpu:7.2f} {share(emu_cpu, span):11.4f}%   (not the product)")
    print(f"guard peak memory: VmHWM {idle_r['vmhwm_kb']} KB, VmRSS {idle_r['vmrss_kb']} KB at the end, "
          f"{idle_r['threads']} threads")
    bus = idle_r.get("bus_messages", [])
    print(f"system bus (its own, the guard as {idle_r.get('bus_owner')}): {len(bus)} messages to or "
          f"from the guard in the window, {len(bus) / span * 60:.2f} a minute"
          + (f": {sorted(set(bus))}" if bus else ""))

    per_run = exp
    med = statistics.median(per_run)
    print(f"\n== upsinfo-export, {len(per_run)} runs inside one emulator (its own process, wait4)")
    print(f"CPU per run: median {med * 1000:.2f} ms, min {min(per_run) * 1000:.2f}, "
          f"max {max(per_run) * 1000:.2f}")
    print(f"every 15 s (4 runs a minute): {share(med, 15):.4f}% of a core; "
          f"the guard costs {share(guard_cpu, span) / share(med, 15):.2f} times that")

    runs = low["runs"]
    delays = [(r["command"] - r["answered"]) / 1e6 for r in runs]
    from_sent = [(r["command"] - r["sent"]) / 1e6 for r in runs]
    spawn = [s / 1e6 for s in low["record_start_ns"]]
    print(f"\n== battery low to the shutdown command, {len(runs)} runs "
          f"(confirm 2, poll_on_battery 1 s, no hooks)")
    print("from the step's answer (the UPS answers battery low) to the command's first instant:")
    print(f"ms: min {min(delays):.1f}, median {statistics.median(delays):.1f}, "
          f"max {max(delays):.1f}; target <= 2100 "
          f"{'met' if max(delays) <= 2100 else 'MISSED'}")
    print("each run: ms from the answer (ms from the last pass's end to the answer, passes ended "
          "in between):")
    print("  " + ", ".join(f"{d:.0f} ({r['since_pass'] / 1e6:.0f}, {r['passes_between']})"
                           for d, r in zip(delays, runs)))
    print(f"from the step's request instead: median {statistics.median(from_sent):.1f} ms")
    print(f"the recording command's own start (sh, then date), run directly: median "
          f"{statistics.median(spawn):.1f} ms, max {max(spawn):.1f}")

    runs = stale_r["runs"]
    delays = [(r["command"] - r["decided"]) / 1e6 for r in runs]
    print(f"\n== shutdown decided to the shutdown command, {len(runs)} runs, events queued behind "
          f"hooks that sleep 30 s (hook_timeout 5 s)")
    print(f"ms: min {min(delays):.1f}, median {statistics.median(delays):.1f}, max {max(delays):.1f}; "
          f"target <= 6000 (hook_timeout + 1 s) {'met' if max(delays) <= 6000 else 'MISSED'}")
    print("each run: ms (hooks of queued events dropped at the decision):")
    print("  " + ", ".join(f"{d:.0f} ({r['stale']}: {r['kinds']})" for d, r in zip(delays, runs)))


def task_clock_ns(pid):
    """{thread id: ns it has run on a CPU} for every living thread of `pid` (schedstat's first
    field: exact, unlike the ticks of /proc/PID/stat, but blind to threads that have ended)."""
    ran = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ran[tid] = int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return ran


def cpu_sample(pid):
    return {"at": time.monotonic(), "ticks": cpu_ticks(pid), "threads": task_clock_ns(pid)}


def cpu_between(first, last):
    """CPU time between two samples: from schedstat when the same threads lived at both and no
    other thread came and went in between (exact to the ns), else from the ticks (each end
    rounded to a tick). A thread that lived only between the samples is missing from schedstat's
    sum: the ticks, which count it, then exceed that sum by more than their rounding."""
    tick_s = (last["ticks"] - first["ticks"]) / CLOCK_TICK
    same = first["threads"].keys() == last["threads"].keys()
    exact_s = (sum(last["threads"].values()) - sum(first["threads"].values())) / 1e9 if same else None
    if exact_s is not None and tick_s - exact_s > 2.0 / CLOCK_TICK:
        exact_s = None
    return {"seconds": last["at"] - first["at"], "tick_s": tick_s, "exact_s": exact_s,
            "threads": len(last["threads"])}


def settling(interval_ms):
    """Passes left out before a window opens: a few, or one where polls are seconds apart."""
    return 3 if interval_ms < 1000 else 1


def measure_floor(paths, seconds, interval_ms):
    """floor-client every `interval_ms` for a window of about `seconds` of whole passes."""
    env = dict(os.environ, TMPDIR="/tmp")
    emulator = subprocess.Popen([paths["emulator"], paths["on_line"], "--", paths["floor"],
                                 str(interval_ms)], env=env, stdout=subprocess.PIPE)
    RUNNING.append(emulator)
    lines = emulator.stdout

    # No limit of its own on a read: bench/pass.sh runs this under timeout.
    def next_pass():
        line = lines.readline()
        if not line.startswith(b"pass "):
            fail(f"floor-client stopped: {line!r}")
        return int(line.split()[1])

    next_pass()
    children = subprocess.run(["pgrep", "-P", str(emulator.pid)], capture_output=True, text=True)
    pid = int(children.stdout.split()[0])
    # A few passes to settle, then a window from the end of one pass to the end of another.
    for _ in range(settling(interval_ms)):
        next_pass()
    first, emu_first = cpu_sample(pid), cpu_ticks(emulator.pid)
    passes = 0
    while time.monotonic() - first["at"] < seconds:
        next_pass()
        passes += 1
    last, emu_last = cpu_sample(pid), cpu_ticks(emulator.pid)
    os.kill(pid, signal.SIGTERM)
    emulator.wait(timeout=20)
    RUNNING.remove(emulator)
    result = cpu_between(first, last)
    result.update(passes=passes, emulator_tick_s=(emu_last - emu_first) / CLOCK_TICK)
    return result


def measure_guard(work, paths, seconds, program):
    """The guard `program` with passes.conf (its poll as floor-client's) for a window of about
    `seconds`."""
    notices = Notices(os.path.join(work, "notify"))
    emulator = start_guard(work, dict(paths, guard=program), paths["on_line"], notices,
                           config="passes.conf")
    pid, _, _ = notices.wait_for(lambda f: "READY" in f, 60, "READY from the guard")
    for _ in range(settling(paths["interval_ms"])):
        notices.wait_for(lambda f: "WATCHDOG" in f, 10 + paths["interval_ms"] / 1000,
                         "a pass of the guard")
    first, emu_first = cpu_sample(pid), cpu_ticks(emulator.pid)
    passes = 0
    statuses = set()
    while time.monotonic() - first["at"] < seconds:
        got = notices.wait_for(lambda f: "WATCHDOG" in f, 10 + paths["interval_ms"] / 1000,
                               "a pass of the guard")
        statuses.add(got[1].get("STATUS"))
        passes += 1
    last, emu_last = cpu_sample(pid), cpu_ticks(emulator.pid)
    stop_guard(emulator, pid)
    notices.close()
    if statuses != {"1 UPS: on line"}:
        fail(f"the guard's status was not only on line: {sorted(statuses)}")
    result = cpu_between(first, last)
    result.update(passes=passes, emulator_tick_s=(emu_last - emu_first) / CLOCK_TICK)
    return result


def passes(work, seconds, rounds):
    """Rounds of floor-client and the guard, each watching the UPS on line with the same poll
    for a window of `seconds`, in turn (the first to go alternates), so that a change in the
    machine's load falls on both alike."""
    paths = load(work)
    interval_ms = paths["interval_ms"]
    # "before": another build of the guard (an earlier commit's), when the caller gave one.
    names = ["floor", "guard"] + (["before"] if paths.get("guard_before") else [])
    results = {"interval_ms": interval_ms, **{name: [] for name in names}}
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if name == "floor":
                got = measure_floor(paths, seconds, interval_ms)
            else:
                got = measure_guard(work, paths, seconds,
                                    paths["guard" if name == "guard" else "guard_before"])
            results[name].append(got)
            print(f"round {r + 1} {name}: {got['passes']} passes, "
                  f"{cpu_of(got) / got['passes'] * 1e3:.3f} ms a pass", flush=True)
    with open(os.path.join(work, "passes.json"), "w") as f:
        json.dump(results, f, indent=1)


def cpu_of(window):
    exact = window["exact_s"]
    # (Also for raw data written before the check above was made.)
    if exact is None or window["tick_s"] - exact > 2.0 / CLOCK_TICK:
        return window["tick_s"]
    return exact


def passes_summary(work, default_poll_s=5.0):
    with open(os.path.join(work, "passes.json")) as f:
        got = json.load(f)
    print(f"\n== CPU per watching pass, one UPS on line, polls {got['interval_ms']} ms apart; "
          f"{len(got['floor'])} rounds, each a window of whole passes for either, in turn")
    print(f"{'':<14} {'passes':>7} {'CPU s':>8} {'ms a pass':>10} {'% core @5s':>11} "
          f"{'threads':>8} {'ticks s':>8} {'emulator s':>11}")
    names = [name for name in ("floor", "guard", "before") if name in got]
    per = {}
    for name in names:
        rows = got[name]
        for i, w in enumerate(rows):
            cpu = cpu_of(w)
            print(f"{name + ' ' + str(i + 1):<14} {w['passes']:7d} {cpu:8.4f} "
                  f"{cpu / w['passes'] * 1e3:10.4f} {share(cpu / w['passes'], default_poll_s):10.5f}% "
                  f"{w['threads']:8d} {w['tick_s']:8.2f} {w['emulator_tick_s']:11.2f}"
                  f"{'' if cpu == w['exact_s'] else '  (ticks: threads came and went)'}")
        per[name] = [cpu_of(w) / w["passes"] for w in rows]
    for name in names:
        values = per[name]
        print(f"{name}: median {statistics.median(values) * 1e3:.4f} ms a pass "
              f"(min {min(values) * 1e3:.4f}, max {max(values) * 1e3:.4f}); "
              f"{share(statistics.median(values), default_poll_s):.5f}% of a core at the default "
              f"poll ({default_poll_s:.0f} s)")
    ratios = [g / f for g, f in zip(per["guard"], per["floor"])]
    print(f"guard / floor, round by round: " + ", ".join(f"{r:.2f}" for r in ratios))
    print(f"guard / floor, medians: {statistics.median(per['guard']) / statistics.median(per['floor']):.2f} "
          f"(target <= 1.5)")
    if "before" in per:
        print(f"before / floor, medians: "
              f"{statistics.median(per['before']) / statistics.median(per['floor']):.2f}; "
              f"the guard now costs {statistics.median(per['guard']) / statistics.median(per['before']):.2f} "
              f"times what it did before")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 4 and sys.argv[1] == "idle":
        idle(sys.argv[2], float(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "lowbattery":
        lowbattery(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "stale":
        stale(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 4 and sys.argv[1] == "export":
        export(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "summary":
        summary(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "passes":
        passes(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 3 and sys.argv[1] == "passes-summary":
        passes_summary(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
