#!/usr/bin/env python3
"""upsinfo-guard as a secondary: a guard that watches a network UPS (ups = NAME@HOST:PORT, no USB
at all) against upsinfo-serve on 127.0.0.1, and against a scripted server on 127.0.0.1 that
answers ups.status with the words a test sets. Its shutdown is action = command with a script
that only leaves a marker, so nothing here powers anything off.

Usage: secondary_test.py (UPSINFO_SERVE and UPSINFO_GUARD name the programs)
"""

import os
import socket
import socketserver
import threading
import unittest

from serve_support import (GUARD, WITHOUT_THE_JOURNAL, Bus, Guard, LineClient, Process, Scratch,
                           Serve, wait_for)
from server_test import USERS, make_certificate

USERS = dict(USERS, fsduser=("fsdpw", "primary", True))


class ScriptedServer(socketserver.ThreadingTCPServer):
    """A server on 127.0.0.1 whose UPS "ups" has the status words in `status` (None: the UPS's
    data is stale). It accepts any login and keeps every request line it was sent."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.status = "OL"
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), ScriptedHandler)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join(10)

    def sent(self):
        with self.lock:
            return list(self.requests)


class ScriptedHandler(socketserver.StreamRequestHandler):
    def handle(self):
        server = self.server
        self.request.settimeout(30)
        for raw in self.rfile:
            line = raw.decode(errors="replace").rstrip("\n")
            with server.lock:
                server.requests.append(line)
            words = line.split(" ")
            if words[0] == "STARTTLS":
                reply = "ERR FEATURE-NOT-CONFIGURED"
            elif words[0] in ("USERNAME", "PASSWORD", "LOGIN"):
                reply = "OK"
            elif words[:2] == ["GET", "VAR"] and words[2:] == ["ups", "ups.status"]:
                status = server.status
                reply = 'VAR ups ups.status "%s"' % status if status is not None else "ERR DATA-STALE"
            else:
                reply = "ERR UNKNOWN-COMMAND"
            self.wfile.write((reply + "\n").encode())


class SilentServer:
    """A port on 127.0.0.1 that takes connections (the kernel completes the handshake for a
    listening socket) and never answers a line."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.port = self.socket.getsockname()[1]

    def stop(self):
        self.socket.close()


def cpu_seconds(pid):
    """The CPU time the process has used, user and system."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Secondary:
    """upsinfo-guard watching `target` only, polling every 300 ms, its events' lines read from
    its standard error; its shutdown script leaves a marker."""

    def __init__(self, scratch, target, extra=""):
        self.scratch = scratch
        self.marker = scratch.file("secondary-shut-down")
        script = scratch.write("secondary-shutdown", f"#!/bin/sh\necho \"$UPSINFO_EVENT\" > {self.marker}\n",
                               0o755)
        os.makedirs(scratch.file("secondary-events.d"), mode=0o755, exist_ok=True)
        self.conf = scratch.write("secondary.conf", f"ups = {target}\npoll = 300ms\n"
                                  f"poll_on_battery = 200ms\ntimeout = 1s\nconfirm = 2\n"
                                  f"lost_contact_on_battery = 3s\naction = command\n"
                                  f"command = {script}\nwall = no\n"
                                  f"hooks = {scratch.file('secondary-events.d')}\n{extra}")
        env = dict(os.environ)
        for name in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "CREDENTIALS_DIRECTORY", "JOURNAL_STREAM"):
            env.pop(name, None)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + scratch.file("no-bus")
        self.process = Process(WITHOUT_THE_JOURNAL + [GUARD, "--config", self.conf],
                               scratch.file("secondary.log"), env)

    def output(self):
        return self.process.output()

    def await_output(self, text, deadline=15):
        wait_for(lambda: text in self.output(), deadline, f"'{text}' from the secondary guard")

    def shut_down(self):
        return os.path.exists(self.marker)

    def stop(self):
        return self.process.stop()


def credentials(scratch, user="monuser", password="secret"):
    return scratch.write("network.credentials", f"username = {user}\npassword = {password}\n", 0o600)


class WithServe(unittest.TestCase):
    """The guard against the real upsinfo-serve, which follows no guard here: the UPS's data is
    missing until a primary sets FSD."""

    def setUp(self):
        self.scratch = Scratch()
        self.parts = []

    def tearDown(self):
        for part in reversed(self.parts):
            part.stop()
        self.scratch.remove()

    def start_serve(self, conf=""):
        serve = Serve(self.scratch, conf, USERS)
        self.parts.append(serve)
        return serve

    def start_secondary(self, port, extra=""):
        secondary = Secondary(self.scratch, f"ups@127.0.0.1:{port}",
                              f"credentials = {credentials(self.scratch)}\n{extra}")
        self.parts.append(secondary)
        return secondary

    def numlogins(self, serve):
        client = LineClient(serve.port)
        try:
            return client.ask("GET NUMLOGINS ups")
        finally:
            client.close()

    def test_attached_and_no_data_is_no_contact_then_fsd_shuts_down_at_once(self):
        serve = self.start_serve()
        secondary = self.start_secondary(serve.port)
        secondary.await_output("UPS ups@127.0.0.1:%d: logged in to its server as monuser and attached "
                               "as a secondary, in plain text." % serve.port)
        wait_for(lambda: self.numlogins(serve) == "NUMLOGINS ups 1", 10, "the guard attached")
        secondary.await_output(f"Lost contact with UPS ups@127.0.0.1:%d" % serve.port)
        self.assertIn("answers ERR DRIVER-NOT-CONNECTED", secondary.output())
        self.assertFalse(secondary.shut_down())

        primary = LineClient(serve.port)
        for request in ("USERNAME fsduser", "PASSWORD fsdpw", "LOGIN ups"):
            self.assertEqual(primary.ask(request), "OK")
        self.assertEqual(primary.ask("FSD ups"), "OK FSD-SET")
        wait_for(secondary.shut_down, 10, "the secondary's shutdown command")
        with open(secondary.marker, encoding="utf-8") as marker:
            self.assertEqual(marker.read().strip(), "shutdown")
        self.assertIn("its primary ordered the shutdown (FSD)", secondary.output())
        primary.close()

    def test_server_stopped_while_on_line_is_lost_contact_and_attached_again_when_back(self):
        serve = self.start_serve()
        port = serve.port
        secondary = self.start_secondary(port)
        attached = "logged in to its server as monuser and attached as a secondary"
        secondary.await_output(attached)
        self.assertEqual(serve.stop(), 0)
        self.parts.remove(serve)
        secondary.await_output("the connection to its server is lost")
        # Back on the same port: the guard finds it, logs in and attaches again.
        again = Process(serve.process.proc.args, self.scratch.file("serve-again.log"),
                        serve_env(serve))
        self.parts.append(again)
        wait_for(lambda: secondary.output().count(attached) == 2, 40, "the guard attached again")
        self.assertFalse(secondary.shut_down())
        self.assertNotIn("shutting down", secondary.output())

    def test_tls_required_against_a_server_without_tls_sends_no_password(self):
        scripted = ScriptedServer()
        self.parts.append(scripted)
        secondary = Secondary(self.scratch, f"ups@127.0.0.1:{scripted.port}",
                              f"credentials = {credentials(self.scratch)}\ntls = required\n")
        self.parts.append(secondary)
        secondary.await_output("offers no TLS, and tls = required: no password was sent")
        secondary.await_output(f"Lost contact with UPS ups@127.0.0.1:{scripted.port}")
        self.assertTrue(scripted.sent())
        self.assertTrue(all(line == "STARTTLS" for line in scripted.sent()), scripted.sent())
        self.assertFalse(secondary.shut_down())

    def test_tls_required_verifies_the_certificate_and_logs_in_inside_it(self):
        cert, key = make_certificate(self.scratch)
        serve = self.start_serve(f"tls = required\ncertificate = {cert}\nkey = {key}\n")
        secondary = self.start_secondary(serve.port, f"tls = required\ntls_ca = {cert}\n")
        secondary.await_output("attached as a secondary, over TLS.")
        wait_for(lambda: self.numlogins(serve) == "NUMLOGINS ups 1", 10, "the guard attached")

    def test_a_certificate_of_another_ca_is_no_contact(self):
        cert, key = make_certificate(self.scratch)
        other = self.scratch.write("other-ca.pem", open(cert, encoding="utf-8").read())
        os.remove(cert)
        os.remove(key)
        cert, key = make_certificate(self.scratch)
        serve = self.start_serve(f"tls = required\ncertificate = {cert}\nkey = {key}\n")
        secondary = self.start_secondary(serve.port, f"tls = required\ntls_ca = {other}\n")
        secondary.await_output("the server's certificate: ")
        secondary.await_output(f"Lost contact with UPS ups@127.0.0.1:{serve.port}")
        self.assertNotIn("attached as a secondary", secondary.output())
        self.assertEqual(self.numlogins(serve), "NUMLOGINS ups 0")

    def test_a_server_that_never_answers_is_no_contact_and_the_guard_idles(self):
        silent = SilentServer()
        self.parts.append(silent)
        secondary = self.start_secondary(silent.port)
        # The first pass ends at `timeout` without an answer; the guard is ready and says so.
        secondary.await_output(f"Lost contact with UPS ups@127.0.0.1:{silent.port}", 10)
        self.assertIn(f"no answer from its server at 127.0.0.1 port {silent.port} within 1s",
                      secondary.output())
        # Waiting for an answer, or for its next attempt, the guard sleeps in its loop: one that
        # spins burns the whole two seconds.
        pid = secondary.process.proc.pid
        before = cpu_seconds(pid)
        threading.Event().wait(2)
        self.assertLess(cpu_seconds(pid) - before, 0.5)
        self.assertFalse(secondary.shut_down())

    def test_a_refused_login_is_a_clear_line_and_no_contact(self):
        serve = self.start_serve()
        secondary = Secondary(self.scratch, f"ups@127.0.0.1:{serve.port}",
                              f"credentials = {credentials(self.scratch, password='wrong')}\n")
        self.parts.append(secondary)
        secondary.await_output("refused the login of monuser")
        secondary.await_output(f"Lost contact with UPS ups@127.0.0.1:{serve.port}")
        self.assertNotIn("wrong", secondary.output())


def serve_env(serve):
    env = dict(os.environ)
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + serve.scratch.file("no-bus")
    env.pop("JOURNAL_STREAM", None)
    env.pop("NOTIFY_SOCKET", None)
    return env


class WithTheGuardAsPrimary(unittest.TestCase):
    """The whole chain on one machine: the real guard on the emulated UPS publishes on a private
    bus, upsinfo-serve serves it on 127.0.0.1, and a second guard follows it as a secondary."""

    def setUp(self):
        self.scratch = Scratch()
        self.parts = []
        try:
            self.bus = Bus(self.scratch)
            self.parts.append(self.bus)
            self.primary = Guard(self.scratch, self.bus.address)
            self.parts.append(self.primary)
            self.serve = Serve(self.scratch, "", USERS, self.bus.address)
            self.parts.append(self.serve)
            self.client = LineClient(self.serve.port)
            wait_for(lambda: self.status() == "OL", 20, "the primary guard's readings")
            self.secondary = Secondary(self.scratch, f"ups@127.0.0.1:{self.serve.port}",
                                       f"credentials = {credentials(self.scratch)}\n")
            self.parts.append(self.secondary)
            self.secondary.await_output("attached as a secondary")
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        for part in reversed(self.parts):
            part.stop()
        self.scratch.remove()

    def status(self):
        reply = self.client.ask("GET VAR ups ups.status")
        return reply[len('VAR ups ups.status "'):-1] if reply.startswith("VAR ") else reply

    def test_mains_fail_then_battery_low_shuts_the_secondary_down(self):
        label = f"ups@127.0.0.1:{self.serve.port}"
        # On line: attached, and nothing happens.
        self.serve.await_output("monuser@127.0.0.1 attached to ups.")
        self.assertFalse(self.secondary.shut_down())
        self.primary.step()  # the mains fail
        self.secondary.await_output(f"UPS {label} is on battery")
        self.assertFalse(self.secondary.shut_down())
        self.primary.step()  # the battery runs low: the primary goes down and sets FSD
        wait_for(self.secondary.shut_down, 20, "the secondary's shutdown command")
        wait_for(lambda: os.path.exists(self.primary.marker), 10, "the primary's shutdown command")


class WithScriptedStatus(unittest.TestCase):
    """The guard's reading of the status words, against a server that says what a test sets."""

    def setUp(self):
        self.scratch = Scratch()
        self.server = ScriptedServer()
        self.secondary = Secondary(self.scratch, f"ups@127.0.0.1:{self.server.port}", "primary_wait = 2s\n")
        self.label = f"ups@127.0.0.1:{self.server.port}"

    def tearDown(self):
        self.secondary.stop()
        self.server.stop()
        self.scratch.remove()

    def test_on_battery_then_low_battery_waits_primary_wait_for_fsd_then_shuts_down(self):
        self.secondary.await_output(f"reading its server without a login, in plain text.")
        self.server.status = "OB DISCHRG"
        self.secondary.await_output(f"UPS {self.label} is on battery")
        self.assertFalse(self.secondary.shut_down())
        self.server.status = "OB LB"
        # Confirmed low, it gives the primary primary_wait (2 s) to order the shutdown.
        self.secondary.await_output(f"UPS {self.label} reports its battery low")
        self.assertFalse(self.secondary.shut_down())
        wait_for(self.secondary.shut_down, 10, "the secondary's shutdown command")
        self.assertIn("battery low on battery, and no FSD from its primary within 2s", self.secondary.output())
        # No login without credentials: it reads, and never attaches.
        self.assertFalse([line for line in self.server.sent() if line.startswith(("USERNAME", "LOGIN"))])

    def test_low_battery_on_line_and_stale_data_on_line_never_shut_down(self):
        self.server.status = "OL CHRG LB"
        self.secondary.await_output(f"UPS {self.label} reports its battery low")
        self.server.status = None
        self.secondary.await_output(f"Lost contact with UPS {self.label}")
        self.secondary.await_output("answers ERR DATA-STALE")
        # Well past lost_contact_on_battery (3 s): last seen on line, so it stays up.
        wait_for(lambda: len(self.server.sent()) > 40, 20, "many polls")
        self.assertFalse(self.secondary.shut_down())

    def test_stale_data_while_on_battery_shuts_down_after_lost_contact_on_battery(self):
        self.server.status = "OB"
        self.secondary.await_output(f"UPS {self.label} is on battery")
        self.server.status = None
        self.secondary.await_output(f"Lost contact with UPS {self.label}")
        wait_for(self.secondary.shut_down, 15, "the secondary's shutdown command")
        self.assertIn("since it was seen on battery", self.secondary.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
