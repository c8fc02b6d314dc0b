#!/usr/bin/env python3
"""Checks that upsinfo-export and upsinfo-guard stay inside the sandboxes of their services.

Runs the program under strace in the emulated UPS, then checks every system call it made against
the service's SystemCallFilter= (the groups expanded by systemd-analyze, as systemd does) and
every socket it opened against RestrictAddressFamilies=. A call outside the filter would fail
with EPERM in the service while every other test passes. The emulator's preloaded library runs
inside the traced process too, so its calls are checked as well: the check can only be stricter
than the service.

export: upsinfo-export against every shipped scenario.
guard:  upsinfo-guard along its rarely used paths, which the other tests see only without the
        filter: a UPS on battery and low, a hook that ignores SIGTERM and is killed, a wall message
        to a logged-in user's terminal, the shutdown command, and the stop. Hooks and the command
        run in the service's sandbox too, so their calls are checked as well. It runs as root, in
        a mount namespace of its own with a scratch /run: the wall message goes to a terminal the
        test made, listed in a utmp of its own, never to this machine's users, and neither the
        machine's journal nor the guard's runtime folder are reached.

Usage: service_sandbox.py export|guard PROGRAM EMULATED_UPS SCENARIOS_DIR SERVICE_FILE
"""

import functools
import glob
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

# Always allowed by systemd, whatever the filter says (systemd.exec(5), SystemCallFilter=).
IMPLICIT = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}
# ctest's SKIP_RETURN_CODE for this test.
SKIPPED = 77


def service_settings(path):
    """The values of each [Service] setting of the unit file, in order."""
    settings = {}
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if line and not line.startswith(("#", ";", "[")) and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


@functools.cache
def expand(name):
    """The system calls a filter entry stands for: a @group expanded as systemd does, or itself."""
    if not name.startswith("@"):
        return frozenset({name})
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                             capture_output=True, text=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= expand(entry)
    return frozenset(calls)


def allowed_calls(settings):
    """The system calls the service's SystemCallFilter= lines allow (allow lists, then denials)."""
    allowed, denied = set(), set()
    for value in settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        for entry in value.lstrip("~").split():
            (denied if deny else allowed).update(expand(entry.split(":")[0]))
    if not allowed:
        raise SystemExit("the service has no SystemCallFilter= allow list")
    return (allowed - denied) | IMPLICIT


CALL = re.compile(r"^\d+\s+([a-z0-9_]+)\(")
SOCKET = re.compile(r"^\d+\s+socket\((AF_[A-Z0-9]+)")


def sandbox_problems(settings, trace):
    """What in `trace` (strace -f lines) the service's sandbox would refuse, and how many calls
    the trace holds."""
    used = {m.group(1) for m in map(CALL.match, trace) if m}
    opened = {m.group(1) for m in map(SOCKET.match, trace) if m}
    families = set(" ".join(settings.get("RestrictAddressFamilies", [])).split())
    problems = []
    outside = used - allowed_calls(settings)
    if outside:
        problems.append(f"system calls outside SystemCallFilter=: {sorted(outside)}")
    if families and opened - families:
        problems.append(f"sockets outside RestrictAddressFamilies=: {sorted(opened - families)}")
    return problems, used, opened


def read_trace(path):
    with open(path, encoding="utf-8", errors="replace") as lines:
        return lines.read().splitlines()


def check_export(export, emulator, scenarios, settings):
    """upsinfo-export under strace against every shipped scenario; returns the failures."""
    failed = 0
    for scenario in sorted(glob.glob(os.path.join(scenarios, "*.ups"))):
        name = os.path.basename(scenario)
        with tempfile.TemporaryDirectory(prefix="upsinfo-sandbox-", dir="/tmp") as work:
            trace = os.path.join(work, "trace")
            run = subprocess.run(
                [emulator, scenario, "--", "strace", "-f", "-qq", "-o", trace, export,
                 "--output", os.path.join(work, "upsinfo.prom")],
                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                check=False)
            lines = read_trace(trace)
        problems, used, opened = sandbox_problems(settings, lines)
        if run.returncode > 1 or not used:
            problems.insert(0, f"run exited {run.returncode}: {run.stderr.strip()}")
        if problems:
            failed += 1
            print(f"FAIL {name}: " + "; ".join(problems), file=sys.stderr)
        else:
            print(f"ok   {name}: {len(used)} system calls, sockets {sorted(opened)}, all allowed")
    if not glob.glob(os.path.join(scenarios, "*.ups")):
        print(f"FAIL: no scenario in {scenarios}", file=sys.stderr)
        return 1
    return failed


# struct utmpx of glibc on 64-bit Linux: type, pid, line, id, user, host, exit status, session,
# time, address, reserved.
UTMPX = struct.Struct("<hhi32s4s32s256shhiii4i20s")
USER_PROCESS = 7

# Run inside the new mount namespace: a scratch /run, holding only the test's utmp; then the
# emulator with the traced guard.
IN_NAMESPACE = 'mount -t tmpfs -o mode=0755 upsinfo-sandbox /run && cp "$1" /run/utmp && shift && exec "$@"'

# The hook: ignores SIGTERM while it runs for the shutdown, so that the guard kills it before
# the shutdown command runs.
STUBBORN_HOOK = """#!/bin/sh
trap '' TERM
[ "$UPSINFO_EVENT" = shutdown ] || exit 0
sleep 60
"""


def wait_until(condition, limit):
    """Checks `condition` every 50 ms until it holds or `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def write_file(path, text, mode):
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    os.chmod(path, mode)


def check_guard(guard, emulator, scenarios, settings):
    """upsinfo-guard under strace along its rare paths; returns the failures, or SKIPPED."""
    if os.geteuid() != 0:
        print("skipped: the guard trusts only root's settings, and the scratch /run needs root")
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="upsinfo-sandbox-", dir="/tmp") as work:
        hooks = os.path.join(work, "events.d")
        os.mkdir(hooks, 0o755)
        write_file(os.path.join(hooks, "10-stubborn"), STUBBORN_HOOK, 0o755)
        ran = os.path.join(work, "shutdown-ran")
        write_file(os.path.join(work, "shutdown"), f"#!/bin/sh\ntouch {ran}\n", 0o755)
        config = os.path.join(work, "guard.conf")
        write_file(config, "".join(f"{line}\n" for line in [
            "poll = 200ms", "poll_on_battery = 200ms", "confirm = 2", f"hooks = {hooks}",
            "hook_timeout = 300ms", "wall = yes", "action = command",
            f"command = {os.path.join(work, 'shutdown')}", "wake_after = off"]), 0o644)
        master, terminal = pty.openpty()
        line = os.ttyname(terminal)[len("/dev/"):]
        utmp = os.path.join(work, "utmp")
        with open(utmp, "wb") as out:
            out.write(UTMPX.pack(USER_PROCESS, 0, os.getpid(), line.encode(), b"test", b"tester",
                                 b"", 0, 0, 0, int(time.time()), 0, 0, 0, 0, 0, b""))
        trace = os.path.join(work, "trace")
        errors = os.path.join(work, "err")
        with open(errors, "wb") as err:
            run = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_NAMESPACE, "sh",
                 utmp, emulator, os.path.join(scenarios, "on-battery-low.ups"), "--",
                 "strace", "-f", "-qq", "-o", trace, guard, "--config", config],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                start_new_session=True)
        # It outlives SIGTERM at its limit: SIGKILL ends it, and the report names when.
        killed = "hook 10-stubborn: killed with SIGKILL after "
        try:
            reached = wait_until(lambda: os.path.exists(ran) and killed in read_text(errors), 60)
            # The guard is the first process of the trace; stopping it ends the emulator too.
            first = read_trace(trace)[0].split()[0] if os.path.exists(trace) else ""
            if first.isdigit():
                os.kill(int(first), signal.SIGTERM)
            status = run.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = "timeout"
        finally:
            if run.poll() is None:
                os.killpg(run.pid, signal.SIGKILL)
                run.wait()
        banner = read_available(master)
        os.close(master)
        os.close(terminal)
        lines = read_trace(trace) if os.path.exists(trace) else []
        stderr = read_text(errors)
    problems, used, opened = sandbox_problems(settings, lines)
    if not reached:
        problems.insert(0, "the hook was not killed or the shutdown command did not run in 60 s")
    if "Broadcast message from upsinfo-guard" not in banner:
        problems.insert(0, f"no wall message reached the test's terminal: {banner!r}")
    if status != 0 or not used:
        problems.insert(0, f"the guard ended with {status}")
    if problems:
        print("FAIL guard: " + "; ".join(problems) + "\nits standard error:\n" + stderr,
              file=sys.stderr)
        return 1
    print(f"ok   guard: hook killed, wall sent, command run, stopped: {len(used)} system calls, "
          f"sockets {sorted(opened)}, all allowed")
    return 0


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            return text.read()
    except FileNotFoundError:
        return ""


def read_available(fd):
    """What can be read from `fd` without waiting."""
    os.set_blocking(fd, False)
    data = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except (BlockingIOError, OSError):
            break
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")


def main(argv):
    if len(argv) != 6 or argv[1] not in ("export", "guard"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    mode, program, emulator, scenarios, service = argv[1:]
    os.environ["TMPDIR"] = "/tmp"
    settings = service_settings(service)
    check = check_export if mode == "export" else check_guard
    failed = check(program, emulator, scenarios, settings)
    return failed if failed == SKIPPED else (1 if failed else 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
