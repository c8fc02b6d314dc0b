#!/usr/bin/env python3
"""Checks that upsinfo-export stays inside the sandbox of upsinfo-export.service.

Runs upsinfo-export under strace against every shipped scenario in the emulated UPS, then checks
every system call it made against the service's SystemCallFilter= (the groups expanded by
systemd-analyze, as systemd does) and every socket it opened against RestrictAddressFamilies=.
A call outside the filter would fail with EPERM in the service while every other test passes.
The emulator's preloaded library runs inside the traced process too, so its calls are checked
as well: the check can only be stricter than the service.

Usage: service_sandbox.py UPSINFO_EXPORT EMULATED_UPS SCENARIOS_DIR SERVICE_FILE
"""

import functools
import glob
import os
import re
import subprocess
import sys
import tempfile

# Always allowed by systemd, whatever the filter says (systemd.exec(5), SystemCallFilter=).
IMPLICIT = {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}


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


def traced_run(export, emulator, scenario, work):
    """Runs upsinfo-export under strace in the emulator; returns its exit status and the trace."""
    trace = os.path.join(work, "trace")
    run = subprocess.run(
        [emulator, scenario, "--", "strace", "-f", "-qq", "-o", trace, export,
         "--output", os.path.join(work, "upsinfo.prom")],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, check=False)
    with open(trace, encoding="utf-8", errors="replace") as lines:
        return run.returncode, run.stderr, lines.read().splitlines()


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    export, emulator, scenarios, service = argv[1:]
    os.environ["TMPDIR"] = "/tmp"
    settings = service_settings(service)
    allowed = allowed_calls(settings)
    families = set(" ".join(settings.get("RestrictAddressFamilies", [])).split())
    call = re.compile(r"^\d+\s+([a-z0-9_]+)\(")
    socket = re.compile(r"^\d+\s+socket\((AF_[A-Z0-9]+)")
    failed = 0
    for scenario in sorted(glob.glob(os.path.join(scenarios, "*.ups"))):
        name = os.path.basename(scenario)
        with tempfile.TemporaryDirectory(prefix="upsinfo-sandbox-", dir="/tmp") as work:
            status, stderr, trace = traced_run(export, emulator, scenario, work)
        used = {m.group(1) for m in map(call.match, trace) if m}
        opened = {m.group(1) for m in map(socket.match, trace) if m}
        problems = []
        if status > 1 or not used:
            problems.append(f"run exited {status}: {stderr.strip()}")
        if used - allowed:
            problems.append(f"system calls outside SystemCallFilter=: {sorted(used - allowed)}")
        if families and opened - families:
            problems.append(f"sockets outside RestrictAddressFamilies=: {sorted(opened - families)}")
        if problems:
            failed += 1
            print(f"FAIL {name}: " + "; ".join(problems), file=sys.stderr)
        else:
            print(f"ok   {name}: {len(used)} system calls, sockets {sorted(opened)}, all allowed")
    if failed == 0 and not glob.glob(os.path.join(scenarios, "*.ups")):
        print(f"FAIL: no scenario in {scenarios}", file=sys.stderr)
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
