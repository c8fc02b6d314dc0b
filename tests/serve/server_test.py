#!/usr/bin/env python3
"""upsinfo-serve as a process on 127.0.0.1 and ::1, without a guard to follow: its limits against
careless and hostile clients (each with its journal line), STARTTLS with a certificate made here
and a client that verifies it, tls = required, logins, the refusals of Debian's command tools,
and its settings checked at start and with --check-config.

Usage: server_test.py (UPSINFO_SERVE names the program)
"""

import os
import socket
import ssl
import subprocess
import time
import unittest

from serve_support import SERVE, LineClient, Process, Scratch, Serve, free_port, wait_for

USERS = {"monuser": ("secret", "secondary", False), "boss": ("pw", "primary", False)}


def make_certificate(scratch):
    """A self-signed certificate for localhost and 127.0.0.1, and its key, owned by root."""
    cert, key = scratch.file("tls/certificate.pem"), scratch.file("tls/key.pem")
    os.makedirs(scratch.file("tls"), mode=0o755, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o600)
    os.chmod(cert, 0o644)
    return cert, key


class Limits(unittest.TestCase):
    """Every limit bites, says so in the journal, and leaves the other clients served."""

    def setUp(self):
        self.scratch = Scratch()
        self.serve = Serve(self.scratch, "max_connections = 6\nmax_connections_per_address = 3\n"
                           "max_line_length = 300\npartial_line_timeout = 1s\nsend_timeout = 1s\n")

    def tearDown(self):
        self.assertEqual(self.serve.stop(), 0)
        self.scratch.remove()

    def assert_served(self):
        client = LineClient(self.serve.port, "::1")
        self.assertEqual(client.ask("NETVER"), "1.3")
        client.close()

    def test_a_line_too_long_gets_an_error_and_the_connection_is_closed(self):
        for line in (b"GET VAR ups " + b"x" * 300 + b"\n", b"y" * 5000):
            client = LineClient(self.serve.port)
            client.send(b"VER\n" + line)
            self.assertTrue(client.line().startswith("upsinfo-serve "))
            self.assertEqual(client.line(), "ERR TOO-LONG")
            self.assertTrue(client.closed())
            client.close()
        self.serve.await_output("is longer than max_line_length (300 bytes); the connection is closed")
        # One line per minute for the same limit, however often it bites.
        self.assertEqual(self.serve.output().count("max_line_length"), 1)
        self.assert_served()

    def test_a_line_of_the_longest_length_is_served(self):
        client = LineClient(self.serve.port)
        self.assertEqual(client.ask("GET VAR ups " + "x" * 280), "ERR DRIVER-NOT-CONNECTED")
        client.close()

    def test_half_a_line_and_then_nothing(self):
        client = LineClient(self.serve.port)
        client.send(b"GET VAR ups ups.sta")
        client.sock.settimeout(5)
        self.assertTrue(client.closed())
        self.serve.await_output("sent half a line and nothing more for partial_line_timeout (1s)")
        self.assert_served()

    def test_a_client_that_never_reads(self):
        client = LineClient(self.serve.port)
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.sock.settimeout(0.2)
        sent = 0
        requests = b"HELP\n" * 1000
        try:
            while sent < 20_000_000:
                client.sock.send(requests)
                sent += len(requests)
        except (socket.timeout, BlockingIOError):
            pass  # the server stopped reading: its replies wait for this client
        except (ConnectionResetError, BrokenPipeError):
            pass
        self.serve.await_output("has not read its replies for send_timeout (1s)", deadline=15)
        client.close()
        self.assert_served()

    def test_connections_per_address_and_in_all(self):
        kept = [LineClient(self.serve.port) for _ in range(3)]
        for client in kept:
            self.assertEqual(client.ask("PROTVER"), "1.3")
        refused = LineClient(self.serve.port)
        self.assertTrue(refused.closed())
        refused.close()
        self.serve.await_output("it has max_connections_per_address (3) open")
        more = [LineClient(self.serve.port, "::1") for _ in range(3)]
        for client in more:
            self.assertEqual(client.ask("PROTVER"), "1.3")
        # Six in all now: a seventh is refused whatever its address.
        seventh = LineClient(self.serve.port, "::1")
        self.assertTrue(seventh.closed())
        seventh.close()
        self.serve.await_output("max_connections (6) are open")
        kept.pop().close()
        wait_for(lambda: LineClient(self.serve.port).ask("PROTVER") == "1.3", 5,
                 "a place to free up")
        for client in kept + more:
            client.close()

    def test_a_silent_peer_is_probed(self):
        # A secondary that lost its power says nothing: the server's end of every connection
        # keeps TCP alive, so that the kernel finds such a peer gone (the timer ss shows).
        client = LineClient(self.serve.port)
        self.assertEqual(client.ask("PROTVER"), "1.3")
        shown = subprocess.run(["ss", "-Htno", "state", "established", f"( sport = :{self.serve.port} )"],
                               check=True, capture_output=True, text=True, timeout=10).stdout
        self.assertRegex(shown, r"timer:\(keepalive,(30sec|2\dsec|\dsec),0\)")
        client.close()


class Tls(unittest.TestCase):
    """STARTTLS with a certificate made here, as a verifying client sees it."""

    def setUp(self):
        self.scratch = Scratch()
        self.cert, self.key = make_certificate(self.scratch)

    def tearDown(self):
        self.scratch.remove()

    def start(self, tls):
        return Serve(self.scratch, f"tls = {tls}\ncertificate = {self.cert}\nkey = {self.key}\n", USERS)

    def verified_session(self, serve):
        """A client that asks for STARTTLS, then verifies the certificate and the name."""
        plain = socket.create_connection(("127.0.0.1", serve.port), timeout=5)
        plain.sendall(b"STARTTLS\n")
        reply = b""
        while not reply.endswith(b"\n"):
            reply += plain.recv(1)
        self.assertEqual(reply, b"OK STARTTLS\n")
        context = ssl.create_default_context(cafile=self.cert)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        wrapped = context.wrap_socket(plain, server_hostname="localhost")
        client = LineClient.__new__(LineClient)
        client.sock, client.buffer = wrapped, b""
        return client

    def test_a_verifying_client_logs_in_inside_tls(self):
        serve = self.start("required")
        client = self.verified_session(serve)
        self.assertIn(client.sock.version(), ("TLSv1.2", "TLSv1.3"))
        for request, reply in (("STARTTLS", "ERR ALREADY-SSL-MODE"), ("USERNAME monuser", "OK"),
                               ("PASSWORD secret", "OK"), ("LOGIN ups", "OK"),
                               ("GET NUMLOGINS ups", "NUMLOGINS ups 1"), ("LOGOUT", "OK Goodbye")):
            self.assertEqual(client.ask(request), reply)
        client.close()
        self.assertEqual(serve.stop(), 0)

    def test_required_refuses_a_password_in_clear(self):
        serve = self.start("required")
        client = LineClient(serve.port)
        for request, reply in (("USERNAME monuser", "ERR TLS-NOT-ENABLED"),
                               ("PASSWORD secret", "ERR TLS-NOT-ENABLED"),
                               ("LOGIN ups", "ERR TLS-NOT-ENABLED"),
                               ("LIST UPS", ["BEGIN LIST UPS", 'UPS ups "Unavailable"', "END LIST UPS"])):
            self.assertEqual(client.ask(request), reply)
        client.close()
        self.assertEqual(serve.stop(), 0)

    def test_a_real_client_sending_its_password_in_clear_is_refused(self):
        # The Python client library (python3-nut) knows no TLS: it sends USERNAME and PASSWORD
        # as soon as it connects.
        serve = self.start("required")
        client = ("import sys, PyNUT\n"
                  "try:\n"
                  "    PyNUT.PyNUTClient(host='127.0.0.1', port=int(sys.argv[1]), login='monuser',\n"
                  "                      password='secret', timeout=10)\n"
                  "except PyNUT.PyNUTError as err:\n"
                  "    print(err)\n"
                  "    sys.exit(3)\n")
        done = subprocess.run(["/usr/bin/python3", "-c", client, str(serve.port)], capture_output=True,
                              text=True, timeout=60, check=False)
        self.assertEqual(done.returncode, 3)
        self.assertIn("ERR TLS-NOT-ENABLED", done.stdout)
        self.assertEqual(serve.stop(), 0)

    def test_plain_words_sent_behind_starttls_are_not_taken_as_inside_tls(self):
        serve = self.start("optional")
        client = LineClient(serve.port)
        client.send(b"STARTTLS\nUSERNAME monuser\n")
        self.assertTrue(client.closed())
        self.assertEqual(client.buffer, b"")
        serve.await_output("sent more after STARTTLS before the TLS handshake")
        self.assertEqual(serve.stop(), 0)

    def test_a_handshake_that_never_comes(self):
        serve = Serve(self.scratch, f"certificate = {self.cert}\nkey = {self.key}\n"
                      "partial_line_timeout = 1s\n", USERS)
        client = LineClient(serve.port)
        self.assertEqual(client.ask("STARTTLS"), "OK STARTTLS")
        client.sock.settimeout(5)
        self.assertTrue(client.closed())
        serve.await_output("sent a TLS handshake and nothing more")
        self.assertEqual(serve.stop(), 0)


class Settings(unittest.TestCase):
    """Bad settings stop the server at start, and --check-config finds the same."""

    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()

    def check(self, conf, users_text=None, users_mode=0o600, start=True):
        """--check-config's exit status and errors, which a start must give too when `start`."""
        users = self.scratch.write("serve.users", users_text or "", users_mode)
        path = self.scratch.write("serve.conf", f"users = {users}\n{conf}")
        outcomes = []
        for extra in (["--check-config"], ["--listen", "127.0.0.1:1"])[:2 if start else 1]:
            done = subprocess.run([SERVE, "--config", path] + extra, capture_output=True, text=True,
                                  timeout=30, check=False)
            outcomes.append((done.returncode, done.stderr))
        self.assertEqual(outcomes[0], outcomes[-1])
        return outcomes[0]

    def test_errors_name_the_file_and_line(self):
        status, errors = self.check("max_age = soon\ntls = required\n")
        self.assertEqual(status, 1)
        self.assertIn(f'{self.scratch.file("serve.conf")}:2: max_age: "soon" is not a whole number', errors)

    def test_a_password_in_clear_is_refused_and_never_shown(self):
        status, errors = self.check("", "[monuser]\npassword = hunter2-secret\n")
        self.assertEqual(status, 1)
        self.assertIn("password: a password in clear is refused; put its hash here, made with "
                      "upsinfo-serve --hash-password", errors)
        self.assertNotIn("hunter2", errors)

    def test_a_users_file_others_may_read(self):
        status, errors = self.check("", "", 0o644)
        self.assertEqual(status, 1)
        self.assertIn("readable by others than root (mode 0644; chmod 600 it)", errors)

    def test_tls_files_that_cannot_be_used(self):
        cert, key = make_certificate(self.scratch)
        self.scratch.write("garbage.pem", "not a certificate\n")
        os.chmod(key, 0o644)
        status, errors = self.check(f"certificate = {cert}\nkey = {key}\n")
        self.assertEqual((status, errors.strip()),
                         (1, f"upsinfo-serve: {key}: readable by others than root (mode 0644; chmod 600 it)"))
        os.chmod(key, 0o600)
        status, errors = self.check(f"certificate = {self.scratch.file('garbage.pem')}\nkey = {key}\n")
        self.assertEqual(status, 1)
        self.assertIn("garbage.pem: not a usable certificate", errors)
        status, errors = self.check("tls = required\ncertificate = /nonexistent/c.pem\nkey = /nonexistent/k.pem\n")
        self.assertEqual(status, 1)
        self.assertIn("/nonexistent/c.pem: No such file or directory", errors)
        self.assertEqual(self.check(f"certificate = {cert}\nkey = {key}\n", start=False), (0, ""))

    def test_hash_password_reads_standard_input(self):
        done = subprocess.run([SERVE, "--hash-password"], input="", capture_output=True, text=True,
                              timeout=30, check=False)
        self.assertEqual((done.returncode, done.stderr), (1, "upsinfo-serve: an empty password is refused\n"))


class Logins(unittest.TestCase):
    """Reads without a login, and without them; Debian's command tools refused politely."""

    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()

    def test_command_tools_get_the_proper_refusals(self):
        serve = Serve(self.scratch, "", USERS)
        target = f"ups@127.0.0.1:{serve.port}"
        cases = [
            (["upscmd", "-u", "monuser", "-p", "secret", target, "load.off"], "ERR CMD-NOT-SUPPORTED"),
            (["upscmd", "-u", "monuser", "-p", "wrong", target, "load.off"], "ERR ACCESS-DENIED"),
            (["upsrw", "-s", "ups.delay.shutdown=20", "-u", "monuser", "-p", "secret", target],
             "ERR VAR-NOT-SUPPORTED"),
            (["upsrw", "-s", "ups.load=0", "-u", "monuser", "-p", "secret", target], "ERR READONLY"),
        ]
        for argv, error in cases:
            with self.subTest(argv=argv):
                done = subprocess.run(argv, capture_output=True, text=True, timeout=30, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(f"Unexpected response from upsd: {error}", done.stderr)
        done = subprocess.run(["upscmd", "-l", target], capture_output=True, text=True, timeout=30,
                              check=True)
        self.assertEqual(done.stdout.strip(), "Instant commands supported on UPS [ups]:")
        self.assertEqual(serve.stop(), 0)

    def test_a_guessing_address_is_slowed_and_others_are_not(self):
        serve = Serve(self.scratch, "", USERS)

        def login(host, password):
            client = LineClient(serve.port, host)
            replies = [client.ask(request) for request in
                       ("USERNAME monuser", f"PASSWORD {password}", "LOGIN ups")]
            client.close()
            return replies[-1]

        self.assertEqual([login("127.0.0.1", f"guess{i}") for i in range(5)], ["ERR ACCESS-DENIED"] * 5)
        serve.await_output("A login as monuser from 127.0.0.1 was refused: no such user, or not the password.")
        # Five failed: even the right password is refused unchecked from there for a minute.
        self.assertEqual(login("127.0.0.1", "secret"), "ERR ACCESS-DENIED")
        serve.await_output("Logins from 127.0.0.1 are refused unchecked for a minute: 5 failed in the last one.")
        self.assertEqual(login("::1", "secret"), "OK")
        self.assertNotIn("guess", serve.output())
        self.assertEqual(serve.stop(), 0)

    def test_anonymous_reads_off(self):
        serve = Serve(self.scratch, "anonymous_read = no\n", USERS)
        done = subprocess.run(["upsc", "-l", f"127.0.0.1:{serve.port}"], capture_output=True,
                              text=True, timeout=30, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertIn("Username required", done.stderr)
        client = LineClient(serve.port)
        for request, reply in (("USERNAME monuser", "OK"), ("PASSWORD secret", "OK"),
                               ("LIST UPS", ["BEGIN LIST UPS", 'UPS ups "Unavailable"', "END LIST UPS"])):
            self.assertEqual(client.ask(request), reply)
        client.close()
        self.assertEqual(serve.stop(), 0)


class SocketActivation(unittest.TestCase):
    """The sockets systemd passes (here through systemd-socket-activate, as the socket unit does)."""

    def test_every_client_is_served_on_every_socket(self):
        scratch = Scratch()
        port = free_port()
        conf = scratch.write("serve.conf", f"users = {scratch.file('none')}\n")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + scratch.file("no-bus"))
        server = Process(["systemd-socket-activate", "-l", f"127.0.0.1:{port}", "-l", f"[::1]:{port}",
                          SERVE, "--config", conf], scratch.file("serve.log"), env)
        try:
            # systemd-socket-activate names each socket once it listens; a client before that
            # would be refused by the machine, not by the server.
            wait_for(lambda: server.output().count(f":{port} as ") == 2, 10,
                     "systemd-socket-activate's two sockets")
            # One after the other, on both sockets: the first client starts the server, and the
            # loop must come back for the next rather than wait in the first socket's accept.
            for host in ("127.0.0.1", "::1", "127.0.0.1", "::1"):
                client = LineClient(port, host, timeout=10)
                self.assertEqual(client.ask("PROTVER"), "1.3")
                client.close()
            self.assertIn("Listening on 2 sockets", server.output())
        finally:
            self.assertEqual(server.stop(), 0)
            scratch.remove()


class Hostsync(unittest.TestCase):
    """A server stopped while FSD is set waits for the attached secondaries, within hostsync."""

    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()

    def attach(self, serve, user, password):
        client = LineClient(serve.port)
        for request in (f"USERNAME {user}", f"PASSWORD {password}", "LOGIN ups"):
            self.assertEqual(client.ask(request), "OK")
        return client

    def with_fsd(self, conf):
        """A server with `conf`, a secondary attached and FSD set by an attached primary."""
        serve = Serve(self.scratch, conf, USERS)
        secondary = self.attach(serve, "monuser", "secret")
        primary = self.attach(serve, "boss", "pw")
        self.assertEqual(primary.ask("FSD ups"), "OK FSD-SET")
        return serve, secondary, primary

    def test_the_wait_ends_when_the_last_secondary_leaves(self):
        serve, secondary, primary = self.with_fsd("hostsync = 20s\nfinal_delay = 2s\n")
        primary.close()
        serve.await_output("FSD set on ups: set by boss@127.0.0.1.")
        serve.process.proc.terminate()
        serve.await_output("Going down with FSD set: waiting up to 20s for the secondaries to detach: "
                           "monuser@127.0.0.1 (ups).")
        # Still answering, FSD and all, and to newcomers too.
        self.assertEqual(secondary.ask("GET VAR ups ups.status"), 'VAR ups ups.status "FSD"')
        self.assertEqual(LineClient(serve.port).ask("GET VAR ups ups.status"), 'VAR ups ups.status "FSD"')
        self.assertEqual(secondary.ask("LOGOUT"), "OK Goodbye")
        # The last one gone, the server still answers for final_delay, while it powers off.
        serve.await_output("Every secondary has detached; stopping in 2s (final_delay), while they "
                           "power off.")
        self.assertIsNone(serve.process.proc.poll())
        self.assertEqual(LineClient(serve.port).ask("GET VAR ups ups.status"), 'VAR ups ups.status "FSD"')
        self.assertEqual(serve.process.proc.wait(10), 0)

    def test_without_final_delay_it_stops_when_the_last_secondary_leaves(self):
        serve, secondary, primary = self.with_fsd("hostsync = 20s\nfinal_delay = 0s\n")
        serve.process.proc.terminate()
        serve.await_output("Going down with FSD set")
        secondary.close()
        primary.close()
        self.assertEqual(serve.process.proc.wait(10), 0)
        self.assertIn("Every secondary has detached; stopping.", serve.output())

    def test_hostsync_ends_the_wait_and_names_who_stayed(self):
        serve, secondary, primary = self.with_fsd("hostsync = 1s\n")
        serve.process.proc.terminate()
        self.assertEqual(serve.process.proc.wait(10), 0)
        self.assertIn("hostsync (1s) has passed; still attached: monuser@127.0.0.1 (ups), "
                      "boss@127.0.0.1 (ups); stopping.", serve.output())
        self.assertNotIn("Every secondary has detached", serve.output())
        secondary.close()
        primary.close()

    def test_no_wait_without_fsd(self):
        serve = Serve(self.scratch, "hostsync = 20s\n", USERS)
        secondary = self.attach(serve, "monuser", "secret")
        serve.process.proc.terminate()
        self.assertEqual(serve.process.proc.wait(5), 0)
        self.assertNotIn("Going down with FSD set", serve.output())
        secondary.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
