"""What the tests of upsinfo-serve share: scratch folders, the server as a process, a private
system bus, the real upsinfo-guard under the emulated UPS, and a plain line client.

Every process a test starts dies with the test (PR_SET_PDEATHSIG) and is stopped in teardown;
every wait has a deadline. Nothing listens beyond 127.0.0.1 and ::1.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PR_SET_PDEATHSIG = 1
SERVE = os.environ.get("UPSINFO_SERVE", "")
GUARD = os.environ.get("UPSINFO_GUARD", "")
EMULATOR = os.environ.get("EMULATED_UPS", "")
SCENARIOS = os.environ.get("SCENARIOS_DIR", "")


def die_with_parent():
    """Runs in a child before exec: it gets SIGTERM when the test dies, however it dies."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port():
    """A TCP port that nothing listens on right now, on 127.0.0.1 and ::1."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as four:
            four.bind(("127.0.0.1", 0))
            port = four.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as six:
                    six.bind(("::1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def wait_for(condition, deadline, what, step=0.05):
    """Calls condition() until it is true; fails with `what` after `deadline` seconds."""
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {deadline} s waiting for {what}")
        time.sleep(step)


class Scratch:
    """A folder under /tmp that only root can change (the server trusts only such files)."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="serve-", dir="/tmp")
        os.chmod(self.path, 0o755)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        os.chmod(path, mode)
        return path

    def file(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def hash_password(password):
    """The yescrypt hash upsinfo-serve --hash-password makes of `password`."""
    done = subprocess.run([SERVE, "--hash-password"], input=password + "\n", capture_output=True,
                          text=True, timeout=30, check=True)
    return done.stdout.strip()


def users_file(users):
    """A users file for {name: (password, role, fsd)}."""
    text = ""
    for name, (password, role, fsd) in users.items():
        text += f"[{name}]\npassword = {hash_password(password)}\nrole = {role}\n"
        text += "fsd = yes\n" if fsd else ""
    return text


class Process:
    """A child process with its output in a file; stop() ends it (SIGTERM, then SIGKILL)."""

    def __init__(self, argv, log, env=None):
        self.log_path = log
        self.log_file = open(log, "wb")  # pylint: disable=consider-using-with
        self.proc = subprocess.Popen(argv, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     env=env, preexec_fn=die_with_parent, start_new_session=True)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def running(self):
        return self.proc.poll() is None

    def stop(self, limit=10):
        """Sends SIGTERM and waits; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.log_file.close()
        return self.proc.returncode


class Bus:
    """A private bus daemon that plays the system bus for the guard and the server."""

    def __init__(self, scratch):
        self.socket = scratch.file("bus")
        self.address = "unix:path=" + self.socket
        config = scratch.write("bus.conf", f"""<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>{self.address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
""")
        self.process = Process(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config],
                               scratch.file("bus.log"))
        try:
            wait_for(lambda: os.path.exists(self.socket), 10, "the bus daemon's socket")
        except BaseException:
            self.process.stop()
            raise

    def stop(self):
        self.process.stop()


class Serve:
    """upsinfo-serve on 127.0.0.1 and ::1 (and the IPv4 addresses in `listen`) at a free port,
    with `conf` and `users` in scratch."""

    def __init__(self, scratch, conf="", users=None, bus_address=None, extra_env=None, listen=()):
        self.scratch = scratch
        users_path = scratch.write("serve.users", users_file(users or {}), 0o600)
        self.conf = scratch.write("serve.conf", f"users = {users_path}\n{conf}")
        self.port = free_port()
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address or "unix:path=" + scratch.file("no-bus")
        env.pop("JOURNAL_STREAM", None)
        env.pop("NOTIFY_SOCKET", None)
        env.update(extra_env or {})
        self.process = Process([SERVE, "--config", self.conf, "--listen", f"127.0.0.1:{self.port}",
                                "--listen", f"[::1]:{self.port}"]
                               + [word for address in listen for word in ("--listen", f"{address}:{self.port}")],
                               scratch.file("serve.log"), env)
        try:
            wait_for(self.accepts, 10, "upsinfo-serve to listen")
        except BaseException:
            self.process.stop()
            raise

    def accepts(self):
        if not self.process.running():
            raise AssertionError("upsinfo-serve ended: " + self.process.output())
        # From an address of its own, so that this probe never counts against the tests' own
        # connections from 127.0.0.1 while the server has yet to see it go.
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1,
                                          source_address=("127.0.0.2", 0)):
                return True
        except OSError:
            return False

    def output(self):
        return self.process.output()

    def await_output(self, text, deadline=10):
        wait_for(lambda: text in self.output(), deadline, f"'{text}' from upsinfo-serve")

    def stop(self, limit=10):
        return self.process.stop(limit)


class LineClient:
    """A plain client: sends request lines, reads reply lines."""

    def __init__(self, port, host="127.0.0.1", timeout=5):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed by the server")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def ask(self, request):
        """The reply to `request`: one line, or every line of a list."""
        self.send(request.encode() + b"\n")
        first = self.line()
        if not first.startswith("BEGIN LIST "):
            return first
        lines = [first]
        while not lines[-1].startswith("END LIST "):
            lines.append(self.line())
        return lines

    def closed(self):
        """Whether the server has closed the connection (after any lines still to read)."""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buffer += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


# The UPS of scenarios/on-line.ups, one step at a time: step 1 the mains fail, step 2 the battery
# runs low, step 3 its status can no longer be read. Status flags, from the left: test running,
# battery mode, line mode, overloaded, UPS failed, bypass active, battery low, utility fail.
STEPPED_UPS = """device /devices/pci0000:00/0000:00:14.0/usb1/1-1
  bus 1
  address 2
  id ffff:0000
  config ups
  string 1 "ACME POWER"
  string 2 "UPS-1000VA"
  string 12 "#ACME POWER     UPS-1000VA V1.00"
  string 13 "#230.0 004 24.0 50.0"
  string 3 "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"

step device 1-1
  string 3 "(000.0 000.0 220.0 016 50.0 25.6 29.2 01000001"
step device 1-1
  string 3 "(000.0 000.0 220.0 016 50.0 21.4 30.1 01000011"
step device 1-1
  string 3 stall
"""


# The guard sends its events to the journal with the message IDs an administrator watches for, and
# upsmon logs to syslog: the made-up power failures of a test must not reach this machine's log.
# They run in a mount namespace of their own where an empty folder stands where journald listens
# and /dev/log leads nowhere; their lines go to standard error, where the tests read them.
HIDE_LOGS = ("if [ -e /run/systemd/journal ]; then "
             "mount -t tmpfs -o size=4k,mode=0755 upsinfo-test /run/systemd/journal || exit 1; fi; "
             "if [ -e /dev/log ]; then mount --bind /dev/null /dev/log || exit 1; fi; ")
WITHOUT_THE_JOURNAL = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       HIDE_LOGS + 'exec "$@"', "sh"]


class Guard:
    """The real upsinfo-guard under the emulated UPS of `scenario`, on the bus at `bus_address`,
    polling every 500 ms and, when it decides to shut down, running a script that only leaves a
    marker (action = command): nothing here powers anything off."""

    def __init__(self, scratch, bus_address, scenario=STEPPED_UPS):
        if os.path.exists("/run/upsinfo-guard"):
            raise AssertionError("/run/upsinfo-guard exists (the guard's package is installed here): "
                                 "a shutdown of the test's guard would arm this machine's wake alarm")
        self.scratch = scratch
        self.marker = scratch.file("guard-shut-down")
        script = scratch.write("guard-shutdown", f"#!/bin/sh\ndate +%s.%N > {self.marker}\n", 0o755)
        os.makedirs(scratch.file("events.d"), mode=0o755, exist_ok=True)
        conf = scratch.write("guard.conf", f"poll = 500ms\npoll_on_battery = 200ms\nconfirm = 2\n"
                             f"action = command\ncommand = {script}\nwall = no\n"
                             f"hooks = {scratch.file('events.d')}\nhook_timeout = 5s\n")
        self.scenario = scratch.write("ups.scenario", scenario)
        self.control = scratch.file("steps")
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_address
        env.pop("NOTIFY_SOCKET", None)
        env.pop("WATCHDOG_USEC", None)
        self.env = env
        self.conf = conf
        self.process = None
        self.start()

    def start(self):
        self.process = Process(WITHOUT_THE_JOURNAL + [EMULATOR, "--control", self.control, self.scenario,
                                                      "--", GUARD, "--config", self.conf],
                               self.scratch.file("guard.log"), self.env)

    def step(self):
        """Takes the scenario's next step; returns once it has taken effect."""
        with socket.socket(socket.AF_UNIX) as control:
            control.settimeout(10)
            control.connect(self.control)
            control.sendall(b"step\n")
            answer = control.makefile().readline().strip()
        if not answer.startswith("step "):
            raise AssertionError(f"the emulator answered '{answer}' to a step")
        return answer

    def output(self):
        return self.process.output()

    def stop(self):
        return self.process.stop()


def run_upsmon(scratch, name, monitor, extra=""):
    """Debian's upsmon as a secondary with `monitor` (a MONITOR line's UPS, user, password), its
    settings and state in scratch, in a mount namespace of its own with /run a private tmpfs (its
    PID file goes there, never to the machine's /run). Its shutdown command only writes a marker.
    Returns the process and the marker's path."""
    folder = scratch.file(name)
    os.makedirs(folder, mode=0o755, exist_ok=True)
    marker = os.path.join(folder, "shut-down")
    scratch.write(f"{name}/nut.conf", "MODE=netclient\n")
    scratch.write(f"{name}/upsmon.conf", f"""MONITOR {monitor} secondary
MINSUPPLIES 1
SHUTDOWNCMD "/bin/sh -c 'date +%s.%N > {marker}'"
POWERDOWNFLAG {folder}/killpower
POLLFREQ 1
POLLFREQALERT 1
HOSTSYNC 5
DEADTIME 15
FINALDELAY 0
RUN_AS_USER root
{extra}""", 0o600)
    env = dict(os.environ)
    env["NUT_CONFPATH"] = folder
    env["NUT_STATEPATH"] = folder
    command = (HIDE_LOGS + "mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 770 /run/nut && "
               "exec /lib/nut/upsmon -D")
    process = Process(["unshare", "--mount", "--propagation", "private", "sh", "-c", command],
                      os.path.join(folder, "upsmon.log"), env)
    return process, marker
