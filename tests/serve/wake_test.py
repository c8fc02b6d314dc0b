#!/usr/bin/env python3
"""Wake-on-LAN from the primary: upsinfo-serve, fed by the real upsinfo-guard under the emulated
UPS on a private bus, keeps the hardware address of a secondary attached over a veth pair when the
guard shuts the machine down, and, started again, sends it a magic packet once the UPS is on line.

The test runs in a network namespace of its own (it re-executes itself under `unshare --net`), with
a second one for the secondary's side of the veth pair: the neighbour table it reads is the test's,
the packets never leave it, and nothing of this machine's network is touched. The guard's shutdown
is action = command with a script that only leaves a marker.

Usage: wake_test.py (as root; UPSINFO_SERVE, UPSINFO_GUARD, EMULATED_UPS name the programs)
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

if os.geteuid() != 0:
    print("wake_test.py: skipped: network namespaces and veth pairs need root")
    sys.exit(77)  # ctest's SKIP_RETURN_CODE
if os.environ.get("UPSINFO_WAKE_NETNS") != "1":
    os.environ["UPSINFO_WAKE_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable] + sys.argv)

# pylint: disable=wrong-import-position
from serve_support import STEPPED_UPS, Bus, Guard, LineClient, Process, Scratch, Serve, wait_for
from server_test import USERS

PRIMARY = "198.51.100.1"
SECONDARY = "198.51.100.2"
SECONDARY_MAC = "02:00:5e:10:00:02"
EXTRA_MAC = "02:00:5e:10:00:99"

# The UPS on battery when the primary comes back, then the mains return.
BACK_ON_BATTERY = STEPPED_UPS.split("\n\nstep")[0].replace(
    '"(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"',
    '"(000.0 000.0 220.0 016 50.0 25.6 29.2 01000001"') + """

step device 1-1
  string 3 "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"
"""

# On line, the battery runs low, the mains come back before the machine has gone.
CALLED_OFF = STEPPED_UPS.split("\n\nstep")[0] + """

step device 1-1
  string 3 "(000.0 000.0 220.0 016 50.0 21.4 30.1 01000011"
step device 1-1
  string 3 "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"
"""

# In the secondary's namespace: attached as a secondary, and every UDP datagram to port 9 written
# to a file, one a line: the address it was sent to, and its bytes in hex.
SECONDARY_SCRIPT = r"""
import socket, sys, threading, time
port, caught = int(sys.argv[1]), sys.argv[2]
catcher = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
catcher.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
catcher.setsockopt(socket.IPPROTO_IP, 8, 1)  # IP_PKTINFO: the address each was sent to
catcher.bind(("", 9))
def catch():
    while True:
        data, ancillary, _, _ = catcher.recvmsg(2048, 256)
        to = [socket.inet_ntoa(info[8:12]) for level, kind, info in ancillary if kind == 8]
        with open(caught, "a") as out:
            out.write(to[0] + " " + data.hex() + "\n")
threading.Thread(target=catch, daemon=True).start()
client = socket.create_connection((sys.argv[3], port), timeout=10)
client.settimeout(None)
client.sendall(b"USERNAME monuser\nPASSWORD secret\nLOGIN ups\n")
replies = b""
while replies.count(b"\n") < 3:
    replies += client.recv(100)
print("attached:", replies.decode().split(), flush=True)
while client.recv(100):
    pass
# Detached (its server went down), the machine waits for its magic packet until the test ends.
time.sleep(600)
"""


def run(*argv):
    subprocess.run(argv, check=True, timeout=30, capture_output=True)


def magic(mac):
    return "ff" * 6 + mac.replace(":", "") * 16


class Network:
    """This namespace's end of a veth pair, wk0 with PRIMARY and a default route, and the other
    end, wk1 with SECONDARY and SECONDARY_MAC, in a namespace held by a sleeping child."""

    def __init__(self, scratch):
        run("ip", "link", "set", "lo", "up")
        self.holder = Process(["unshare", "--net", "sleep", "600"], scratch.file("netns.log"))
        pid = str(self.holder.proc.pid)
        # unshare has made the namespace once its child is sleep, not unshare itself.
        wait_for(lambda: os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net")
                 and os.readlink(f"/proc/{pid}/exe").endswith("sleep"), 10, "the secondary's namespace")
        self.pid = pid
        run("ip", "link", "add", "wk0", "type", "veth", "peer", "name", "wk1", "netns", pid)
        run("ip", "addr", "add", PRIMARY + "/24", "dev", "wk0")
        run("ip", "link", "set", "wk0", "up")
        run("ip", "route", "add", "default", "dev", "wk0")
        self.inside("ip", "link", "set", "lo", "up")
        self.inside("ip", "link", "set", "wk1", "address", SECONDARY_MAC)
        self.inside("ip", "addr", "add", SECONDARY + "/24", "dev", "wk1")
        self.inside("ip", "link", "set", "wk1", "up")

    def inside(self, *argv):
        run("nsenter", "--target", self.pid, "--net", *argv)

    def stop(self):
        self.holder.stop()


class WakeOnLan(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.state = tempfile.mkdtemp(prefix="serve-state-", dir="/tmp")
        self.wake_hosts = os.path.join(self.state, "wake-hosts")
        self.caught = self.scratch.file("caught")
        self.parts = []
        try:
            self.network = Network(self.scratch)
            self.parts.append(self.network)
            self.bus = Bus(self.scratch)
            self.parts.append(self.bus)
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        for part in reversed(self.parts):
            part.stop()
        self.scratch.remove()
        shutil.rmtree(self.state, ignore_errors=True)

    def start(self, part):
        self.parts.append(part)
        return part

    def stop(self, part):
        part.stop()
        self.parts.remove(part)

    def guard(self, scenario, scratch):
        guard = self.start(Guard(scratch, self.bus.address, scenario))
        return guard

    def serve(self, scratch):
        return self.start(Serve(scratch, f"hostsync = 0s\nwake_extra = {EXTRA_MAC}\n", USERS,
                                self.bus.address, {"STATE_DIRECTORY": self.state}, listen=[PRIMARY]))

    def attach_secondary(self, serve):
        script = self.scratch.write("secondary.py", SECONDARY_SCRIPT)
        secondary = self.start(Process(["nsenter", "--target", self.network.pid, "--net", sys.executable,
                                        script, str(serve.port), self.caught, PRIMARY],
                                       self.scratch.file("secondary.log")))
        serve.await_output(f"monuser@{SECONDARY} attached to ups.")
        return secondary

    def caught_packets(self):
        if not os.path.exists(self.caught):
            return []
        with open(self.caught, encoding="ascii") as caught:
            return [tuple(line.split()) for line in caught.read().splitlines()]

    def status(self, port):
        client = LineClient(port)
        try:
            reply = client.ask("GET VAR ups ups.status")
        finally:
            client.close()
        return reply[len('VAR ups ups.status "'):-1] if reply.startswith("VAR ") else reply

    def test_the_attached_secondary_is_woken_once_the_mains_are_back(self):
        guard = self.guard(STEPPED_UPS, self.scratch)
        serve = self.serve(self.scratch)
        wait_for(lambda: self.status(serve.port) == "OL", 20, "the guard's readings")
        self.attach_secondary(serve)
        local = LineClient(serve.port)
        for line in ("USERNAME monuser", "PASSWORD secret", "LOGIN ups"):
            self.assertEqual(local.ask(line), "OK")

        guard.step()  # the mains fail
        guard.step()  # the battery runs low: the guard shuts the machine down
        serve.await_output("Kept 1 host to wake when the mains are back: "
                           f"{SECONDARY_MAC} ({SECONDARY}).", 20)
        self.assertIn(f"The client at 127.0.0.1 is this machine", serve.output())
        with open(self.wake_hosts, encoding="ascii") as kept:
            self.assertIn(f"{SECONDARY_MAC} wk0 {SECONDARY}\n", kept.read())
        self.assertEqual(self.caught_packets(), [])
        local.close()
        self.stop(serve)
        self.stop(guard)

        # This machine comes back while the UPS is still on battery: nothing yet.
        again = Scratch()
        self.addCleanup(again.remove)
        guard = self.guard(BACK_ON_BATTERY, again)
        serve = self.serve(again)
        serve.await_output("This machine went down for its UPS: 1 host and wake_extra are woken "
                           "once the UPS is on line.")
        wait_for(lambda: self.status(serve.port) == "OB", 20, "the guard's readings")
        time.sleep(1)
        self.assertEqual(self.caught_packets(), [])
        self.assertTrue(os.path.exists(self.wake_hosts))

        guard.step()  # the mains are back
        serve.await_output(f"Sent a Wake-on-LAN packet to {SECONDARY_MAC} ({SECONDARY})", 20)
        serve.await_output(f"Sent a Wake-on-LAN packet to {EXTRA_MAC} (255.255.255.255)")
        wait_for(lambda: len(self.caught_packets()) == 2, 10, "both magic packets on the wire")
        # The recorded host's to its interface's broadcast address, the extra one's to everyone.
        self.assertEqual(sorted(self.caught_packets()),
                         [("198.51.100.255", magic(SECONDARY_MAC)), ("255.255.255.255", magic(EXTRA_MAC))])
        self.assertFalse(os.path.exists(self.wake_hosts))

        # Started once more, there is nothing left to send.
        self.stop(serve)
        serve = self.serve(again)
        wait_for(lambda: self.status(serve.port) == "OL", 20, "the guard's readings")
        self.assertNotIn("went down for its UPS", serve.output())

    def test_a_shutdown_called_off_forgets_the_hosts_and_wakes_nobody(self):
        guard = self.guard(CALLED_OFF, self.scratch)
        serve = self.serve(self.scratch)
        wait_for(lambda: self.status(serve.port) == "OL", 20, "the guard's readings")
        self.attach_secondary(serve)
        guard.step()  # on battery and low at once: the guard shuts the machine down
        serve.await_output("Kept 1 host to wake", 20)
        self.assertTrue(os.path.exists(self.wake_hosts))
        guard.step()  # the mains are back before the machine has gone
        serve.await_output("The shutdown was called off: the hosts kept to wake are forgotten.", 20)
        self.assertFalse(os.path.exists(self.wake_hosts))
        self.stop(serve)
        serve = self.serve(self.scratch)
        wait_for(lambda: self.status(serve.port) == "OL", 20, "the guard's readings")
        time.sleep(1)
        self.assertEqual(self.caught_packets(), [])
        self.assertNotIn("Sent a Wake-on-LAN packet", serve.output())


if __name__ == "__main__":
    unittest.main()
