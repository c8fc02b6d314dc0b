#!/usr/bin/env python3
"""End to end through the real monitoring stack, on 127.0.0.1 only.

For each case, upsinfo-export runs against an emulated UPS and writes its .prom file into a fresh
textfile folder, as the systemd timer does every 15 seconds; a real node_exporter with only the
textfile collector serves it; a real Prometheus scrapes that every second and evaluates the
shipped alert rules (packaging/upsinfo-alerts.yml, unchanged) every second. Then:

- on-battery-low: UpsOnBattery and UpsBatteryLow fire, and nothing else is pending or firing;
- on-line: once the data has been scraped and the rules evaluated three times, nothing is pending
  or firing; after the file is made 5 minutes old, UpsinfoExportStale fires, and only it.

Every rule must evaluate without error. Each wait polls the HTTP API against a deadline; both
servers are stopped at the end, also on failure (and die with this script if it is killed).

Usage: prometheus_e2e.py UPSINFO_EXPORT EMULATED_UPS SCENARIOS_DIR ALERT_RULES
"""

import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

PR_SET_PDEATHSIG = 1
# As often as the systemd timer runs upsinfo-export.
EXPORT_INTERVAL = 15.0
START_DEADLINE = 30.0
ALERT_DEADLINE = 90.0
QUIET_EVALUATIONS = 3
RULE_GROUP = "upsinfo"


class Failure(Exception):
    """A check that did not hold; the message says which."""


def die_with_parent():
    """Runs in the child before exec: it gets SIGTERM when this script dies, however it dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def http_get(url):
    """The body of GET url, or None when the server does not answer it with 200."""
    try:
        with urllib.request.urlopen(url, timeout=2) as response:
            return response.read().decode() if response.status == 200 else None
    except (urllib.error.URLError, ConnectionError, TimeoutError):
        return None


def api(base, path, **params):
    """The data of a Prometheus HTTP API call."""
    body = http_get(f"{base}{path}?{urllib.parse.urlencode(params)}")
    if body is None:
        raise Failure(f"Prometheus did not answer {path}")
    answer = json.loads(body)
    if answer.get("status") != "success":
        raise Failure(f"Prometheus answered {path} with {answer}")
    return answer["data"]


class Server:
    """A server process on a free port of 127.0.0.1, with its output in a log file."""

    def __init__(self, name, work):
        self.name = name
        self.log_path = os.path.join(work, f"{name}.log")
        self.process = None
        self.base = None

    def start(self, command_for_port, ready_path):
        """Starts it on a free port, retrying with another port if it exits; waits until ready."""
        for _ in range(3):
            port = free_port()
            self.base = f"http://127.0.0.1:{port}"
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    command_for_port(port), stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
            deadline = time.monotonic() + START_DEADLINE
            while time.monotonic() < deadline and self.process.poll() is None:
                if http_get(self.base + ready_path) is not None:
                    return
                time.sleep(0.2)
            if self.process.poll() is None:
                raise Failure(f"{self.name} not ready within {START_DEADLINE:.0f} s")
            # It exited, most likely because another test took the port meanwhile.
        raise Failure(f"{self.name} exited at start three times:\n{self.log_tail()}")

    def stop(self):
        """Stops it: SIGTERM, then SIGKILL after 10 seconds."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def log_tail(self):
        """The last lines of its output, for a failure report."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as log:
                return "".join(log.readlines()[-20:])
        except OSError:
            return ""


class Stack:
    """upsinfo-export, node_exporter and Prometheus for one scenario."""

    def __init__(self, args, scenario, work):
        self.args = args
        self.scenario = os.path.join(args["scenarios"], scenario)
        self.textfiles = os.path.join(work, "textfiles")
        self.prom_file = os.path.join(self.textfiles, "upsinfo.prom")
        self.work = work
        self.node = Server("node_exporter", work)
        self.prometheus = Server("prometheus", work)
        self.last_export = None
        os.mkdir(self.textfiles)

    def export(self):
        """Runs upsinfo-export once under the emulated UPS, as the timer does."""
        run = subprocess.run(
            [self.args["emulator"], self.scenario, "--", self.args["export"],
             "--output", self.prom_file],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, check=False)
        if run.returncode != 0:
            raise Failure(f"upsinfo-export exited {run.returncode}: {run.stderr.strip()}")
        # node_exporter runs as the user prometheus, who is neither the owner nor in the group.
        mode = os.stat(self.prom_file).st_mode
        if not mode & 0o004:
            raise Failure(f"upsinfo.prom has mode {mode & 0o777:o}: others cannot read it")
        self.last_export = time.monotonic()

    def export_when_due(self):
        """Runs upsinfo-export again when the timer would have."""
        if time.monotonic() - self.last_export >= EXPORT_INTERVAL:
            self.export()

    def start(self):
        """Writes the file, then starts node_exporter and Prometheus reading it."""
        self.export()
        self.node.start(lambda port: [
            "prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{port}",
            "--collector.disable-defaults", "--collector.textfile",
            f"--collector.textfile.directory={self.textfiles}"], "/metrics")
        metrics = http_get(self.node.base + "/metrics") or ""
        for needed in ('upsinfo_up{port="1-1"} 1', "node_textfile_mtime_seconds{",
                       "node_textfile_scrape_error 0"):
            if needed not in metrics:
                raise Failure(f"node_exporter does not serve {needed!r}:\n{metrics}")
        node_target = self.node.base.removeprefix("http://")
        config = os.path.join(self.work, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as out:
            out.write(
                "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                f"rule_files:\n  - {json.dumps(self.args['rules'])}\n"
                "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                f"      - targets: [{json.dumps(node_target)}]\n")
        self.prometheus.start(lambda port: [
            "prometheus", f"--config.file={config}",
            f"--storage.tsdb.path={os.path.join(self.work, 'data')}",
            f"--web.listen-address=127.0.0.1:{port}"], "/-/ready")
        self.node_instance = node_target

    def stop(self):
        """Stops both servers."""
        self.prometheus.stop()
        self.node.stop()

    def alerts(self):
        """The pending and firing alerts, as (name, state, labels, annotations)."""
        return [(a["labels"]["alertname"], a["state"], a["labels"], a["annotations"])
                for a in api(self.prometheus.base, "/api/v1/alerts")["alerts"]]

    def check_rules_healthy(self):
        """Every rule of the shipped file is loaded and evaluates without error."""
        groups = api(self.prometheus.base, "/api/v1/rules")["groups"]
        rules = [rule for group in groups for rule in group["rules"]]
        if not rules:
            raise Failure("Prometheus loaded no rules")
        broken = [(r["name"], r.get("lastError")) for r in rules if r.get("health") != "ok"]
        if broken:
            raise Failure(f"rules that do not evaluate: {broken}")

    def evaluations(self):
        """How many times Prometheus has evaluated the upsinfo rule group so far."""
        metrics = http_get(self.prometheus.base + "/metrics") or ""
        for line in metrics.splitlines():
            if (line.startswith("prometheus_rule_group_iterations_total{")
                    and f';{RULE_GROUP}"' in line):
                return int(float(line.rsplit(" ", 1)[1]))
        return 0

    def wait_for(self, what, condition, refresh=True):
        """Polls condition() until it returns a true value, or fails at the deadline."""
        deadline = time.monotonic() + ALERT_DEADLINE
        while time.monotonic() < deadline:
            if refresh:
                self.export_when_due()
            result = condition()
            if result:
                return result
            time.sleep(0.5)
        raise Failure(f"no {what} within {ALERT_DEADLINE:.0f} s; alerts: {self.alerts()}")

    def wait_for_firing(self, name, refresh=True):
        """Waits until alert `name` fires; returns all pending and firing alerts at that moment."""
        def firing():
            now = self.alerts()
            return now if any(a[0] == name and a[1] == "firing" for a in now) else None
        return self.wait_for(f"firing {name}", firing, refresh)

    def check_exactly(self, alerts, expected):
        """The alerts are exactly `expected` (name -> state), all for this UPS and machine."""
        got = {(a[0], a[1]) for a in alerts}
        if got != set(expected.items()) or len(alerts) != len(expected):
            raise Failure(f"alerts {sorted(got)}, expected {sorted(expected.items())}")
        for name, _, labels, annotations in alerts:
            if labels.get("instance") != self.node_instance or labels.get("job") != "node":
                raise Failure(f"{name} has labels {labels}")
            if self.node_instance not in annotations.get("summary", ""):
                raise Failure(f"{name}'s summary does not name the machine: {annotations}")


def on_battery_low(stack):
    """The UPS on battery with a low battery: those two alerts fire, nothing else."""
    alerts = stack.wait_for_firing("UpsOnBattery")
    stack.check_rules_healthy()
    stack.check_exactly(alerts, {"UpsOnBattery": "firing", "UpsBatteryLow": "firing"})
    for name, _, labels, annotations in alerts:
        if labels.get("port") != "1-1" or "1-1" not in annotations.get("summary", ""):
            raise Failure(f"{name} does not name port 1-1: {labels} {annotations}")


def on_line(stack):
    """A healthy UPS: quiet after the data is in; a stale file then raises the stale alert."""
    def scraped():
        result = api(stack.prometheus.base, "/api/v1/query", query='upsinfo_up{port="1-1"}')
        return bool(result["result"]) and result["result"][0]["value"][1] == "1"
    stack.wait_for("upsinfo_up in Prometheus", scraped)
    start = stack.evaluations()
    stack.wait_for(f"{QUIET_EVALUATIONS} rule evaluations",
                   lambda: stack.evaluations() >= start + QUIET_EVALUATIONS)
    stack.check_rules_healthy()
    quiet = stack.alerts()
    if quiet:
        raise Failure(f"alerts for a healthy UPS: {quiet}")

    # The timer stops: the file stays, last written 5 minutes ago.
    old = time.time() - 300
    os.utime(stack.prom_file, (old, old))
    alerts = stack.wait_for_firing("UpsinfoExportStale", refresh=False)
    stack.check_exactly(alerts, {"UpsinfoExportStale": "firing"})
    stack.check_rules_healthy()


CASES = [
    ("on-battery-low.ups", on_battery_low),
    ("on-line.ups", on_line),
]


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    args = {"export": os.path.abspath(argv[1]), "emulator": os.path.abspath(argv[2]),
            "scenarios": os.path.abspath(argv[3]), "rules": os.path.abspath(argv[4])}
    # The emulator's socket paths must stay short; a SIGTERM (ctest's timeout) still cleans up.
    os.environ["TMPDIR"] = "/tmp"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    failed = 0
    for scenario, check in CASES:
        with tempfile.TemporaryDirectory(prefix="upsinfo-e2e-", dir="/tmp") as work:
            stack = Stack(args, scenario, work)
            began = time.monotonic()
            try:
                stack.start()
                check(stack)
                print(f"ok   {scenario}: {check.__doc__} ({time.monotonic() - began:.0f} s)")
            except (Failure, subprocess.SubprocessError, OSError) as error:
                failed += 1
                print(f"FAIL {scenario}: {error}", file=sys.stderr)
                for server in (stack.node, stack.prometheus):
                    print(f"--- {server.name} log:\n{server.log_tail()}", file=sys.stderr)
            finally:
                stack.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
