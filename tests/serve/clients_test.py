#!/usr/bin/env python3
"""Real clients of the network UPS protocol against upsinfo-serve, which follows the real
upsinfo-guard on a private bus while the guard reads the emulated UPS: Debian's upsc and upsmon
(as a secondary, with the fixed names of Synology DSM and QNAP QTS), the Python client library
(python3-nut) and node-nut from npm. Then the mains fail and the battery runs low: the guard
decides to shut down (its command only leaves a marker), the server sets FSD, and every
secondary's shutdown command runs. Readings that stop are not served, nor is a guard that
stops; a guard that comes back is followed again.

Everything listens on 127.0.0.1 and ::1 only; upsmon runs with a private /run; each process is
stopped at the end. node-nut is installed from npm into NODE_NUT_DIR (the build tree), never
globally.

Usage: clients_test.py (UPSINFO_SERVE, UPSINFO_GUARD, EMULATED_UPS, NODE_NUT_DIR name the parts)
"""

import json
import os
import subprocess
import unittest

from serve_support import Bus, Guard, LineClient, Scratch, Serve, run_upsmon, wait_for

NODE_NUT_DIR = os.environ.get("NODE_NUT_DIR", "")
NODE_NUT_VERSION = "1.0.3"
# The guard's and the server's version: the project's, as both are built from it.
VERSION = os.environ.get("UPSINFO_VERSION", "")
USERS = {"monuser": ("secret", "secondary", False), "admin": ("123456", "secondary", False),
         "boss": ("pw", "primary", False)}

# The variables the on-line UPS must show, as upsc prints them.
ON_LINE = {
    "battery.voltage": "27.3", "battery.voltage.nominal": "24", "device.mfr": "ACME POWER",
    "device.model": "UPS-1000VA", "device.type": "ups", "driver.name": "upsinfo-guard",
    "driver.parameter.pollinterval": "0.5", "driver.parameter.port": "1-1", "driver.version": VERSION,
    "input.current.nominal": "4", "input.frequency": "50", "input.frequency.nominal": "50",
    "input.voltage": "228.4", "input.voltage.fault": "228.4", "input.voltage.nominal": "230",
    "output.voltage": "228.4", "ups.firmware": "V1.00", "ups.load": "15", "ups.mfr": "ACME POWER",
    "ups.model": "UPS-1000VA", "ups.status": "OL", "ups.temperature": "29",
    "server.info": f"upsinfo-serve {VERSION}", "server.version": VERSION,
}

PYNUT_CLIENT = """
import json, sys
import PyNUT

def text(value):
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, dict):
        return {text(k): text(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [text(v) for v in value]
    return value

client = PyNUT.PyNUTClient(host=sys.argv[1], port=int(sys.argv[2]), timeout=10)
print(json.dumps({"upses": text(client.GetUPSList()), "vars": text(client.GetUPSVars("ups")),
                  "commands": text(client.GetUPSCommands("ups")),
                  "rw": text(client.GetRWVars("ups"))}))
"""

NODE_CLIENT = """
const Nut = require('node-nut');
const nut = new Nut(Number(process.argv[2]), process.argv[1]);
const timer = setTimeout(() => { console.error('node-nut: no answer'); process.exit(2); }, 20000);
nut.on('error', (err) => { console.error('node-nut: ' + err); process.exit(1); });
nut.on('ready', () => {
  nut.GetUPSList((upses, err) => {
    if (err) { console.error(err); process.exit(1); }
    nut.GetUPSVars('ups', (vars, err2) => {
      if (err2) { console.error(err2); process.exit(1); }
      // Its results may be arrays with named members, which JSON leaves out: taken as objects.
      console.log(JSON.stringify({upses: Object.assign({}, upses), vars: Object.assign({}, vars)}));
      clearTimeout(timer);
      nut.close();
    });
  });
});
nut.start();
"""


def upsc(target):
    """upsc's variables of `target` as a dictionary, or its error line."""
    done = subprocess.run(["upsc", target], capture_output=True, text=True, timeout=30, check=False)
    if done.returncode != 0:
        return done.stderr.strip().splitlines()[-1]
    return dict(line.split(": ", 1) for line in done.stdout.splitlines())


def install_node_nut():
    """node-nut from npm into NODE_NUT_DIR, once."""
    if os.path.isdir(os.path.join(NODE_NUT_DIR, "node_modules", "node-nut")):
        return
    os.makedirs(NODE_NUT_DIR, exist_ok=True)
    subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--prefix", NODE_NUT_DIR,
                    f"node-nut@{NODE_NUT_VERSION}"], check=True, capture_output=True, timeout=300)


class Clients(unittest.TestCase):
    maxDiff = None
    """One world for the whole class: the bus, the guard on the emulated UPS, the server."""

    @classmethod
    def setUpClass(cls):
        install_node_nut()
        cls.scratch = Scratch()
        cls.parts = []
        try:
            cls.bus = Bus(cls.scratch)
            cls.parts.append(cls.bus)
            cls.guard = Guard(cls.scratch, cls.bus.address)
            cls.parts.append(cls.guard)
            cls.serve = Serve(cls.scratch, "alias.qnapups = ups\n", USERS, cls.bus.address)
            cls.parts.append(cls.serve)
            cls.target = f"ups@127.0.0.1:{cls.serve.port}"
            wait_for(lambda: isinstance(upsc(cls.target), dict), 20, "the guard's readings through upsc")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in reversed(cls.parts):
            part.stop()
        cls.scratch.remove()

    def test_1_readers_see_the_ups(self):
        self.assertEqual(upsc(self.target), ON_LINE)
        self.assertEqual(upsc(f"ups@[::1]:{self.serve.port}"), ON_LINE)
        self.assertEqual(upsc(f"qnapups@127.0.0.1:{self.serve.port}"), ON_LINE)
        listed = subprocess.run(["upsc", "-l", f"127.0.0.1:{self.serve.port}"], capture_output=True,
                                text=True, timeout=30, check=True)
        self.assertEqual(listed.stdout, "ups\n")
        self.assertEqual(upsc(f"nas@127.0.0.1:{self.serve.port}"), "Error: Unknown UPS")

        done = subprocess.run(["/usr/bin/python3", "-c", PYNUT_CLIENT, "127.0.0.1", str(self.serve.port)],
                              capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        pynut = json.loads(done.stdout)
        # An empty LIST CMD (framed, not an error, or the library would raise) comes back from
        # this library as one command without a name; LIST RW as nothing.
        self.assertEqual(pynut, {"upses": {"ups": "Unavailable"}, "vars": ON_LINE,
                                 "commands": {"": ""}, "rw": {}})

        node = subprocess.run(["node", "-e", NODE_CLIENT, "::1", str(self.serve.port)],
                              capture_output=True, text=True, timeout=60, check=True,
                              env=dict(os.environ, NODE_PATH=os.path.join(NODE_NUT_DIR, "node_modules")))
        self.assertEqual(json.loads(node.stdout), {"upses": {"ups": "Unavailable"}, "vars": ON_LINE})

    def test_2_secondaries_with_fixed_names_shut_down_on_fsd(self):
        port = self.serve.port
        synology, synologyMarker = run_upsmon(self.scratch, "synology", f"ups@127.0.0.1:{port} 1 monuser secret")
        qnap, qnapMarker = run_upsmon(self.scratch, "qnap", f"qnapups@127.0.0.1:{port} 1 admin 123456")
        try:
            client = LineClient(port)
            wait_for(lambda: client.ask("GET NUMLOGINS ups") == "NUMLOGINS ups 2", 20,
                     "both secondaries to attach")
            clients = client.ask("LIST CLIENT qnapups")
            self.assertEqual(clients, ["BEGIN LIST CLIENT qnapups", "CLIENT qnapups 127.0.0.1",
                                       "CLIENT qnapups 127.0.0.1", "END LIST CLIENT qnapups"])
            self.serve.await_output("monuser@127.0.0.1 attached to ups.")
            self.serve.await_output("admin@127.0.0.1 attached to ups.")

            self.guard.step()  # the mains fail
            wait_for(lambda: client.ask("GET VAR ups ups.status") == 'VAR ups ups.status "OB"', 10,
                     "the guard to confirm the mains failure")
            self.assertFalse(os.path.exists(synologyMarker) or os.path.exists(qnapMarker))
            self.guard.step()  # the battery runs low: the guard shuts down, FSD is set
            wait_for(lambda: os.path.exists(self.guard.marker), 10, "the guard's shutdown command")
            wait_for(lambda: client.ask("GET VAR ups ups.status") == 'VAR ups ups.status "FSD OB LB"', 5,
                     "FSD in ups.status")
            self.serve.await_output("FSD set on ups: upsinfo-guard is shutting this machine down")
            wait_for(lambda: os.path.exists(synologyMarker), 20, "the Synology recipe's shutdown")
            wait_for(lambda: os.path.exists(qnapMarker), 20, "the QNAP recipe's shutdown")
            client.close()
        finally:
            for monitor in (synology, qnap):
                monitor.stop()
        for monitor in (synology, qnap):
            self.assertIn("Executing automatic power-fail shutdown", monitor.output())

    def test_3_readings_that_stop_and_a_guard_that_stops(self):
        client = LineClient(self.serve.port)
        self.guard.step()  # the status can no longer be read: the readings grow old
        wait_for(lambda: client.ask("GET VAR ups input.voltage") == "ERR DATA-STALE", 10,
                 "DATA-STALE for readings older than 3 polls")
        # FSD, once set, is served whatever happens to the readings.
        self.assertEqual(client.ask("GET VAR ups ups.status"), 'VAR ups ups.status "FSD OB LB"')
        self.guard.stop()
        wait_for(lambda: client.ask("GET VAR ups input.voltage") == "ERR DRIVER-NOT-CONNECTED", 10,
                 "DRIVER-NOT-CONNECTED without the guard")
        self.assertEqual(client.ask("GET VAR ups ups.status"), 'VAR ups ups.status "FSD"')
        self.serve.await_output("upsinfo-guard has left the system bus")
        self.guard.start()
        wait_for(lambda: client.ask("GET VAR ups input.voltage") == 'VAR ups input.voltage "228.4"', 20,
                 "the guard's readings again after it came back")
        self.assertEqual(client.ask("GET VAR ups ups.status"), 'VAR ups ups.status "FSD OL"')
        client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
