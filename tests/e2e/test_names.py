"""Host names as tunnel addresses: names from /etc/hosts, names a DNS server answers, names that do
not resolve, the time limit over a lookup that gets no answer, and lookups that must not wait for
one another. Names other than localhost are answered by a stub DNS server on loopback, which the
service reaches through its own /etc/resolv.conf in a private mount namespace."""

import ctypes
import os
import random
import socket
import struct
import subprocess
import threading
import time
import unittest

from harness import TempDirTest, free_port, read_all, wait_until
from tls_peers import make_pki, path, server_context, tls_reply_after_end, trusting


def setUpModule():
    make_pki()


def connect_when_listening(port, timeout=10.0):
    """The first connection the listener accepts: refused attempts before it listens reach no
    handler, so no probe dials the backend."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            client = socket.create_connection(("127.0.0.1", port), timeout=1)
            client.settimeout(10)
            return client
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def exchange(client, payload):
    """Sends the payload and returns as many bytes as come back before the end of stream; a
    connection that the service closed gives what came before."""
    received = bytearray()
    try:
        client.sendall(payload)
        while len(received) < len(payload):
            chunk = client.recv(65536)
            if not chunk:
                break
            received += chunk
    except (BrokenPipeError, ConnectionResetError):
        pass
    return bytes(received)


def label(listen_port, connect_addr, connect_port, listen_addr="127.0.0.1"):
    return f"<{listen_addr}:{listen_port} -> {connect_addr}:{connect_port}>"


def dial_warning(tunnel_label, error):
    return f"WARNING: Failed to dial to backend server: {tunnel_label}.\n         Error: {error}.\n"


class StubDns:
    """A DNS server on port 53 of a loopback address of its own. Each known name has the address
    127.0.0.1 and no IPv6 address; the answers for held names wait until release(); every other
    name does not exist."""

    def __init__(self, known, held=()):
        self.known = set(known) | set(held)
        self.held = set(held)
        self.asked = []
        self._waiting = []
        self._released = False
        self._lock = threading.Lock()
        self.sock = self._bind()
        self.address = self.sock.getsockname()[0]
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _bind():
        while True:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                sock.bind((f"127.{random.randrange(1, 255)}.{random.randrange(256)}."
                           f"{random.randrange(1, 255)}", 53))
                return sock
            except OSError:  # taken by a test running beside this one
                sock.close()

    @staticmethod
    def _question(packet):
        at, labels = 12, []
        while packet[at]:
            labels.append(packet[at + 1:at + 1 + packet[at]].decode("ascii").lower())
            at += 1 + packet[at]
        qtype = struct.unpack(">H", packet[at + 1:at + 3])[0]
        return ".".join(labels), qtype, at + 5

    def _reply(self, packet, peer):
        name, qtype, end = self._question(packet)
        answers = b""
        if name not in self.known:
            rcode, count = 3, 0
        elif qtype == 1:
            rcode, count = 0, 1
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        else:
            rcode, count = 0, 0
        flags = 0x8480 | (packet[2] & 1) << 8 | rcode  # a response, authoritative, recursion
        header = packet[:2] + struct.pack(">HHHHH", flags, 1, count, 0, 0)
        self.sock.sendto(header + packet[12:end] + answers, peer)

    def _serve(self):
        while True:
            try:
                packet, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            name = self._question(packet)[0]
            with self._lock:
                self.asked.append(name)
                if name in self.held and not self._released:
                    self._waiting.append((packet, peer))
                    continue
            self._reply(packet, peer)

    def was_asked(self, name):
        with self._lock:
            return name in self.asked

    def release(self):
        with self._lock:
            self._released = True
            waiting, self._waiting = self._waiting, []
        for packet, peer in waiting:
            self._reply(packet, peer)

    def close(self):
        self.sock.close()


_libc = ctypes.CDLL(None, use_errno=True)
_CLONE_NEWNS = 0x00020000
_MS_BIND, _MS_REC, _MS_PRIVATE = 0x1000, 0x4000, 1 << 18


def own_resolver_config(config_path, cpu):
    """For preexec_fn: the child runs in a mount namespace of its own, where config_path stands
    for /etc/resolv.conf, and on one CPU, so that the service has one worker."""
    source = os.fsencode(config_path)

    def enter():
        if (_libc.unshare(_CLONE_NEWNS) != 0
                or _libc.mount(b"none", b"/", None, _MS_REC | _MS_PRIVATE, None) != 0
                or _libc.mount(source, b"/etc/resolv.conf", None, _MS_BIND, None) != 0):
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))
        os.sched_setaffinity(0, {cpu})
    return enter


def namespace_failure(config_path):
    """Why a child cannot get its own /etc/resolv.conf here; None when it can."""
    try:
        probe = subprocess.run(["cat", "/etc/resolv.conf"], capture_output=True,
                               preexec_fn=own_resolver_config(config_path, min(os.sched_getaffinity(0))))
    except (OSError, subprocess.SubprocessError) as error:
        return str(error)
    with open(config_path, "rb") as config:
        return None if probe.stdout == config.read() else "the bind mount did not take"


class LocalhostTest(TempDirTest):
    """localhost comes from /etc/hosts (or c-ares's own loopback answer): no DNS server is asked."""

    def start(self, tunnels):
        service = self.start_service({"tunnels": tunnels})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        return service

    def test_plain_dial_and_listen_on_localhost(self):
        backend = self.start_backend()
        dial_port, listen_port = free_port(), free_port()
        service = self.start([
            {"listen": {"address": "127.0.0.1", "port": dial_port},
             "connect": {"address": "localhost", "port": backend.port}},
            {"listen": {"address": "localhost", "port": listen_port},
             "connect": {"address": "127.0.0.1", "port": backend.port}}])
        for port in (dial_port, listen_port):
            with self.subTest(port=port), connect_when_listening(port) as client:
                self.assertEqual(exchange(client, b"ping"), b"ping")
        self.assertNotIn("WARNING", service.stderr)

    def test_tls_backend_verified_against_the_dialled_name(self):
        """No server name set: the dialled address is sent for name indication when it is a name,
        and the certificate must carry it, as a name or as an IP address."""
        for address, cert, sni, error in (
                ("localhost", "server-ec", "localhost", None),
                ("127.0.0.1", "server-ec", None, None),
                ("localhost", "wrong-name", "localhost",
                 "tls: certificate verify failed: hostname mismatch")):
            with self.subTest(address=address, cert=cert):
                names = []
                context = server_context(cert)
                context.sni_callback = lambda tls, name, ctx: names.append(name)
                backend = self.start_backend(tls_reply_after_end(context))
                port = free_port()
                service = self.start([{"listen": {"address": "127.0.0.1", "port": port},
                                       "connect": {"address": address, "port": backend.port, "tls": True,
                                                   **trusting("ca")}}])
                with connect_when_listening(port) as client:
                    client.sendall(b"request")
                    client.shutdown(socket.SHUT_WR)
                    try:
                        reply = read_all(client)
                    except ConnectionResetError:
                        reply = b""
                if error:
                    service.wait_for_stderr(dial_warning(label(port, address, backend.port), error))
                    self.assertEqual(reply, b"")
                else:
                    self.assertEqual(reply, b"reply:request")
                    self.assertNotIn("WARNING", service.stderr)
                self.assertEqual(names, [sni])
                service.stop()


class DnsTest(TempDirTest):
    """The service asks the stub DNS server, through a resolver configuration of its own."""

    def setUp(self):
        super().setUp()
        self.config = self.write("resolv.conf", "")
        failure = namespace_failure(self.config)
        if failure:
            self.skipTest(f"no private mount namespace for /etc/resolv.conf here: {failure}")

    def start(self, tunnels, known=(), held=()):
        dns = StubDns(known, held)
        self.addCleanup(dns.close)
        self.addCleanup(dns.release)  # a service still waiting lets go
        # Retries 30 s apart: a lookup that is waited for would not end within these tests.
        return self.start_with_resolver(tunnels, f"nameserver {dns.address}\noptions timeout:30 attempts:5\n"), dns

    def start_with_resolver(self, tunnels, resolver_config):
        self.write("resolv.conf", resolver_config)
        service = self.start_service({"tunnels": tunnels}, preexec_fn=own_resolver_config(
            self.config, min(os.sched_getaffinity(0))))
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        return service

    def test_refusing_server_ends_the_lookup_at_once(self):
        """Nothing on the server's port 53: the refusal ends the lookup, long before the 10 s that
        the resolver's retries would take, and the message says so. Each dial is refused alike."""
        backend = self.start_backend()
        port = free_port()
        # A loopback address of its own, where no test's server listens.
        refusing = f"127.{random.randrange(1, 255)}.{random.randrange(256)}.{random.randrange(1, 255)}"
        service = self.start_with_resolver(
            [{"listen": {"address": "127.0.0.1", "port": port},
              "connect": {"address": "backend.test", "port": backend.port}}],
            f"nameserver {refusing}\noptions timeout:5 attempts:3\n")
        warning = dial_warning(label(port, "backend.test", backend.port),
                               "dial tcp: lookup backend.test: DNS server refused the query (connection refused)")
        for attempt in range(1, 4):
            with self.subTest(attempt=attempt), connect_when_listening(port) as client:
                client.settimeout(3)
                self.assertEqual(exchange(client, b"ping"), b"")
                wait_until(lambda: service.stderr.count(warning) == attempt, timeout=30,
                           what="the refusal's warning")
        self.assertNotIn("Timeout", service.stderr)

    def test_name_that_does_not_resolve(self):
        backend = self.start_backend()
        unknown, serving, busy = free_port(), free_port(), free_port()
        service, _ = self.start([
            {"listen": {"address": "nowhere.invalid", "port": busy},
             "connect": {"address": "127.0.0.1", "port": backend.port}},
            {"listen": {"address": "127.0.0.1", "port": unknown},
             "connect": {"address": "nowhere.invalid", "port": backend.port}},
            {"listen": {"address": "127.0.0.1", "port": serving},
             "connect": {"address": "127.0.0.1", "port": backend.port}}])
        service.wait_for_stderr(
            f"WARNING: Failed to start tunnel: {label(busy, '127.0.0.1', backend.port, 'nowhere.invalid')}.\n"
            "         Error: listen tcp: lookup nowhere.invalid: Domain name not found.\n")
        with connect_when_listening(unknown) as client:
            self.assertEqual(exchange(client, b"ping"), b"")
        service.wait_for_stderr(dial_warning(label(unknown, "nowhere.invalid", backend.port),
                                             "dial tcp: lookup nowhere.invalid: Domain name not found"))
        with connect_when_listening(serving) as client:
            self.assertEqual(exchange(client, b"still serving"), b"still serving")
        self.assertIsNone(service.process.poll())

    def test_time_limit_covers_an_unanswered_lookup(self):
        plain = self.start_backend()
        tls = self.start_backend(tls_reply_after_end(server_context()))
        verified = {"tls": True, "server-name": "localhost", **trusting("ca")}
        for backend, connect in ((plain, {}), (tls, verified)):
            with self.subTest(tls=bool(connect)):
                port = free_port()
                service, dns = self.start([{"listen": {"address": "127.0.0.1", "port": port},
                                            "connect": {"address": "held.test", "port": backend.port,
                                                        "timeout": 1, **connect}}],
                                          held=["held.test"])
                with connect_when_listening(port) as client:
                    # The answer is held until the warning is out: only the time limit ends the dial.
                    service.wait_for_stderr(dial_warning(label(port, "held.test", backend.port),
                                                         f"dial tcp held.test:{backend.port}: i/o timeout"))
                    self.assertEqual(exchange(client, b"ping"), b"")
                dns.release()
                with connect_when_listening(port) as client:
                    if connect:
                        client.sendall(b"request")
                        client.shutdown(socket.SHUT_WR)
                        self.assertEqual(read_all(client), b"reply:request")
                    else:
                        self.assertEqual(exchange(client, b"answered now"), b"answered now")
                service.stop()

    def test_changed_resolver_configuration_applies_to_new_lookups(self):
        backend = self.start_backend()
        port = free_port()
        service, _ = self.start([{"listen": {"address": "127.0.0.1", "port": port},
                                  "connect": {"address": "later.test", "port": backend.port}}])
        with connect_when_listening(port) as client:
            self.assertEqual(exchange(client, b"ping"), b"")
        service.wait_for_stderr(dial_warning(label(port, "later.test", backend.port),
                                             "dial tcp: lookup later.test: Domain name not found"))
        knowing = StubDns(["later.test"])
        self.addCleanup(knowing.close)
        self.write("resolv.conf", f"nameserver {knowing.address}\n")
        with connect_when_listening(port) as client:
            self.assertEqual(exchange(client, b"ping"), b"ping")

    def test_lookup_does_not_wait_for_another_on_the_same_worker(self):
        backend = self.start_backend()
        held_port, quick_port = free_port(), free_port()
        service, dns = self.start([
            {"listen": {"address": "127.0.0.1", "port": held_port},
             "connect": {"address": "held.test", "port": backend.port}},
            {"listen": {"address": "127.0.0.1", "port": quick_port},
             "connect": {"address": "quick.test", "port": backend.port}}],
            known=["quick.test"], held=["held.test"])
        with connect_when_listening(held_port) as waiting:
            wait_until(lambda: dns.was_asked("held.test"), what="the held lookup to be asked")
            with connect_when_listening(quick_port) as client:
                self.assertEqual(exchange(client, b"quick"), b"quick")
            dns.release()
            self.assertEqual(exchange(waiting, b"held"), b"held")
        self.assertNotIn("WARNING", service.stderr)


if __name__ == "__main__":
    unittest.main()
