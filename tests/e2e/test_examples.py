"""The example configurations: each is shown by --showcfg as it is shipped, and each runs in the
foreground against loopback peers, copied beside test certificates under the names it uses, with
its addresses on loopback, its ports free ones and its user the one running the tests."""

import os
import pwd
import re
import shutil
import socket
import ssl
import unittest

from harness import TempDirTest, echo, port_open, run_binary, wait_until, free_port
from tls_peers import client_context, make_pki, path, server_context

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))


def setUpModule():
    make_pki()


def tls_echo(context):
    def handler(conn):
        with context.wrap_socket(conn, server_side=True) as tls:
            echo(tls)
    return handler


def peer_name(tls):
    subject = dict(field[0] for field in tls.getpeercert()["subject"])
    return subject["commonName"]


class ShowConfigTest(TempDirTest):
    def test_every_example_is_shown_as_shipped(self):
        names = sorted(os.listdir(EXAMPLES))
        self.assertTrue(names)
        for name in names:
            with self.subTest(example=name):
                example = os.path.join(EXAMPLES, name)
                shown = run_binary(["--showcfg", "--mono", "--config", example])
                self.assertEqual((shown.status, shown.stderr), (0, ""))
                self.assertIn(f"\nConfiguration file: {example}\n{{\n", shown.stdout)
                self.assertIn('"user": "quorvelin"', shown.stdout)


class ExampleTest(TempDirTest):
    # The test certificates under the names the examples give them.
    FILES = {
        "server.crt": "server-ec.crt", "server.key": "server-ec.key",
        "backend-ca.crt": "ca.crt", "client-ca.crt": "ca.crt",
        "client.crt": "client.crt", "client.key": "client.key",
        "www.example.org.crt": "server-ec.crt", "www.example.org.key": "server-ec.key",
        "mail.example.org.crt": "wrong-name.crt", "mail.example.org.key": "wrong-name.key",
        "backend.crt": "self-signed.crt",
    }

    def start_example(self, name, backend_port):
        """Runs the example with its listen port and backend port (in the order the file names
        them) replaced; returns the listen port."""
        with open(os.path.join(EXAMPLES, name)) as file:
            text = file.read()
        for example_name, pki_name in self.FILES.items():
            if f'"{example_name}"' in text:
                shutil.copy(path(pki_name), os.path.join(self.dir, example_name))
        listen_port = free_port()
        ports = iter([listen_port, backend_port])
        text, count = re.subn(r'"port": \d+', lambda _: f'"port": {next(ports)}', text)
        self.assertEqual(count, 2)
        text = re.sub(r'"address": "[^"]*"', '"address": "127.0.0.1"', text)
        self.metrics_port = free_port()
        text = re.sub(r'"metrics": "127.0.0.1:\d+"', f'"metrics": "127.0.0.1:{self.metrics_port}"',
                      text)
        # Its proxies are the test's clients.
        text = re.sub(r'"proxy-protocol-from": \[[^]]*\]', '"proxy-protocol-from": ["127.0.0.1"]',
                      text)
        # The certificates of the test backends are made out to localhost and 127.0.0.1.
        text = re.sub(r'"server-name": "[^"]*"', '"server-name": "localhost"', text)
        user = pwd.getpwuid(os.getuid()).pw_name
        text = text.replace('"user": "quorvelin"', f'"user": "{user}"')
        service = self.start_service(text)
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        wait_until(lambda: port_open(listen_port), what="the example to listen")
        self.service = service
        return listen_port

    def refused(self, exchange):
        """Whether a connection relayed nothing: it failed, or ended without a byte."""
        try:
            return exchange() == b""
        except (ssl.SSLError, ConnectionError):
            return True

    def plain_exchange(self, port, payload=b"ping"):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)
            received = bytearray()
            while chunk := conn.recv(65536):
                received += chunk
            return bytes(received)

    def tls_connect(self, port, context, server_hostname="localhost"):
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(conn.close)
        tls = context.wrap_socket(conn, server_hostname=server_hostname)
        self.addCleanup(tls.close)
        return tls

    def tls_exchange(self, tls, payload=b"ping"):
        tls.sendall(payload)
        received = bytearray()
        while len(received) < len(payload):
            chunk = tls.recv(65536)
            if not chunk:
                break
            received += chunk
        return bytes(received)

    def test_plain_to_plain(self):
        port = self.start_example("plain-to-plain.json", self.start_backend().port)
        self.assertEqual(self.plain_exchange(port, b"plain bytes"), b"plain bytes")

    def test_proxy_protocol_on_both_sides(self):
        def header_and_echo(conn):
            received = b""
            while b"\r\n" not in received:
                received += conn.recv(4096)
            conn.sendall(received)
            echo(conn)
        port = self.start_example("proxy-protocol.json", self.start_backend(header_and_echo).port)
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(conn.close)
        conn.sendall(b"PROXY TCP4 192.0.2.7 10.0.1.5 40000 443\r\n")
        tls = client_context().wrap_socket(conn, server_hostname="localhost")
        self.assertEqual(self.tls_exchange(tls, b"ping" * 11),
                         b"PROXY TCP4 192.0.2.7 10.0.1.5 40000 443\r\n" + b"ping" * 11)
        # Without a header the client is closed.
        self.assertTrue(self.refused(lambda: self.tls_exchange(
            self.tls_connect(port, client_context()))))

    def test_observability(self):
        port = self.start_example("observability.json", self.start_backend().port)
        tls = self.tls_connect(port, client_context())
        self.assertEqual(self.tls_exchange(tls, b"seen"), b"seen")
        tls.close()
        self.service.wait_for_stderr(" end=client_end\n")
        with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=10) as conn:
            conn.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            conn.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := conn.recv(65536):
                reply += chunk
        # The start's own probe of the port counts as an accepted connection too.
        self.assertRegex(reply.decode(), r"\nquorvelin_handshake_duration_seconds_count\{[^}]+\} 1\n")

    def test_tls_termination(self):
        port = self.start_example("tls-termination.json", self.start_backend().port)
        tls = self.tls_connect(port, client_context())
        self.assertEqual(self.tls_exchange(tls, b"terminated"), b"terminated")

    def test_tls_origination_verifies_the_backend(self):
        trusted = self.start_backend(tls_echo(server_context("server-ec")))
        port = self.start_example("tls-origination.json", trusted.port)
        self.assertEqual(self.plain_exchange(port, b"originated"), b"originated")
        self.service.kill()

        # A backend whose certificate comes from another CA is refused.
        stranger = self.start_backend(tls_echo(server_context("stranger")))
        port = self.start_example("tls-origination.json", stranger.port)
        self.assertTrue(self.refused(lambda: self.plain_exchange(port)))
        self.service.wait_for_stderr("WARNING: Failed to dial to backend server: ")

    def test_mutual_tls_on_both_sides(self):
        backend_context = server_context("server-ec")
        backend_context.verify_mode = ssl.CERT_REQUIRED
        backend_context.load_verify_locations(cafile=path("ca.crt"))
        port = self.start_example("mutual-tls.json", self.start_backend(tls_echo(backend_context)).port)
        tls = self.tls_connect(port, client_context(cert="client"))
        self.assertEqual(self.tls_exchange(tls, b"both sides"), b"both sides")

        # A client without a certificate gets no further than its handshake.
        self.assertTrue(self.refused(
            lambda: self.tls_exchange(self.tls_connect(port, client_context()))))

    def test_certificates_chosen_by_name(self):
        port = self.start_example("sni-certificates.json", self.start_backend().port)
        for name, certificate in (("localhost", "server-ec"), ("elsewhere.example", "wrong-name")):
            with self.subTest(server_name=name):
                tls = self.tls_connect(port, client_context(), server_hostname=name)
                self.assertEqual(peer_name(tls), certificate)
                self.assertEqual(self.tls_exchange(tls, name.encode()), name.encode())

    def test_pinned_backend_certificate(self):
        backend = self.start_backend(tls_echo(server_context("self-signed")))
        port = self.start_example("pinned-backend.json", backend.port)
        self.assertEqual(self.plain_exchange(port, b"pinned"), b"pinned")

    def test_custom_versions_and_ciphers(self):
        tls13_backend = server_context("server-ec")
        tls13_backend.minimum_version = ssl.TLSVersion.TLSv1_3
        port = self.start_example("custom-tls.json", self.start_backend(tls_echo(tls13_backend)).port)

        listed = client_context()
        listed.maximum_version = ssl.TLSVersion.TLSv1_2
        listed.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
        tls = self.tls_connect(port, listed)
        self.assertEqual(tls.cipher()[0], "ECDHE-ECDSA-AES128-GCM-SHA256")
        self.assertEqual(self.tls_exchange(tls, b"listed suite"), b"listed suite")

        unlisted = client_context()
        unlisted.maximum_version = ssl.TLSVersion.TLSv1_2
        unlisted.set_ciphers("ECDHE-ECDSA-AES256-GCM-SHA384")
        with self.assertRaises(ssl.SSLError):
            self.tls_connect(port, unlisted)
        self.service.kill()

        # The connect side asks for TLS 1.3, which a TLS 1.2 backend cannot give.
        tls12_backend = server_context("server-ec")
        tls12_backend.maximum_version = ssl.TLSVersion.TLSv1_2
        port = self.start_example("custom-tls.json", self.start_backend(tls_echo(tls12_backend)).port)
        self.assertTrue(self.refused(
            lambda: self.tls_exchange(self.tls_connect(port, client_context()))))
        self.service.wait_for_stderr("WARNING: Failed to dial to backend server: ")

    def test_alpn_prefers_the_listed_order(self):
        port = self.start_example("alpn.json", self.start_backend().port)
        for offered, chosen in ((["http/1.1", "h2"], "h2"), (["http/1.1"], "http/1.1"),
                                (None, None)):
            with self.subTest(offered=offered):
                context = client_context()
                if offered:
                    context.set_alpn_protocols(offered)
                tls = self.tls_connect(port, context)
                self.assertEqual(tls.selected_alpn_protocol(), chosen)
                self.assertEqual(self.tls_exchange(tls, b"alpn"), b"alpn")
        context = client_context()
        context.set_alpn_protocols(["imap"])
        with self.assertRaisesRegex(ssl.SSLError, "no application protocol"):
            self.tls_connect(port, context)


if __name__ == "__main__":
    unittest.main()
