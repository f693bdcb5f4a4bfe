"""Real TLS clients and servers through the tunnel: curl over HTTP/1.1 and HTTP/2 chosen by the
listener's application protocols, openssl s_client with client certificates for every
client-authentication mode, gnutls-cli as a second TLS library, and TLS-originating tunnels to
nginx and openssl s_server that require a client certificate."""

import re
import shutil
import socket
import subprocess
import unittest

import peers
from harness import TempDirTest, free_port, port_open, read_all, wait_until
from tls_peers import (DEFAULT_GROUP, alert_reason, library_defaults_env, make_pki, pair, path,
                       trusting)

BANNER = b"banner from the backend\n"


def setUpModule():
    make_pki()


def tool(name):
    return unittest.skipUnless(shutil.which(name), f"{name} is not installed (scripts/install-deps)")


class Nginx:
    """A plain HTTP/1.1 port, a plain HTTP/2 port (prior knowledge) and a TLS port that requires a
    client certificate of the test CA. Each answers with the protocol it served."""

    def __init__(self):
        self.http1, self.http2, self.tls = free_port(), free_port(), free_port()
        self.peer = peers.nginx(f"""
    server {{ listen 127.0.0.1:{self.http1}; return 200 "served $server_protocol\\n"; }}
    server {{ listen 127.0.0.1:{self.http2} http2; return 200 "served $server_protocol\\n"; }}
    server {{
        listen 127.0.0.1:{self.tls} ssl;
        ssl_certificate {path("server-ec.crt")};
        ssl_certificate_key {path("server-ec.key")};
        ssl_client_certificate {path("ca.crt")};
        ssl_verify_client on;
        return 200 "client $ssl_client_s_dn\\n";
    }}""", [self.http1, self.http2, self.tls])

    def stop(self):
        self.peer.stop()


class InteropTest(TempDirTest):
    def start(self, listen=None, connect=None, backend_port=None):
        port = free_port()
        tunnel = {"listen": {"address": "127.0.0.1", "port": port, **(listen or {})},
                  "connect": {"address": "127.0.0.1", "port": backend_port, **(connect or {})}}
        service = self.start_service({"tunnels": [tunnel]})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        wait_until(lambda: port_open(port), what="the tunnel to listen")
        self.label = f"<127.0.0.1:{port} -> 127.0.0.1:{backend_port}>"
        return service, port

    def start_banner_backend(self):
        return self.start_backend(lambda conn: conn.sendall(BANNER))

    def start_nginx(self):
        nginx = Nginx()
        self.addCleanup(nginx.stop)
        return nginx


@tool("curl")
@tool("nginx")
class CurlTest(InteropTest):
    def curl(self, port, *options):
        return subprocess.run(["curl", "--silent", "--show-error", "--cacert", path("ca.crt"),
                               "--write-out", "%{http_version}", *options,
                               f"https://localhost:{port}/"],
                              capture_output=True, timeout=30)

    def test_http_versions_through_a_tls_listener(self):
        nginx = self.start_nginx()
        cases = [
            # listener's nextProtos, curl's option, backend port, what comes back
            ("", "--http1.1", nginx.http1, b"served HTTP/1.1\n1.1"),
            ("", "--http2", nginx.http1, b"served HTTP/1.1\n1.1"),
            ("nextProtos: h2, http/1.1", "--http2", nginx.http2, b"served HTTP/2.0\n2"),
            ("nextProtos: h2, http/1.1", "--http1.1", nginx.http1, b"served HTTP/1.1\n1.1"),
            ("nextProtos: http/1.1", "--http2", nginx.http1, b"served HTTP/1.1\n1.1"),
        ]
        for custom, option, backend, expected in cases:
            with self.subTest(custom=custom, option=option):
                for cert in ("server-ec", "server-rsa"):
                    service, port = self.start(listen={"certs": [pair(cert)], "custom": custom},
                                               backend_port=backend)
                    run = self.curl(port, option)
                    self.assertEqual((run.returncode, run.stdout), (0, expected), run.stderr)
                    service.stop()

    def test_no_protocol_in_common_is_refused(self):
        backend = self.start_banner_backend()
        _, port = self.start(listen={"certs": [pair("server-ec")], "custom": "nextProtos: imap"},
                             backend_port=backend.port)
        for option in ("--http2", "--http1.1"):
            with self.subTest(option=option):
                run = self.curl(port, option)
                self.assertEqual(run.returncode, 35, run.stderr)
                self.assertIn(b"alert no application protocol", run.stderr)


@tool("openssl")
class OpensslClientCertificateTest(InteropTest):
    def s_client(self, port, version, cert):
        options = ["-cert", path(f"{cert}.crt"), "-key", path(f"{cert}.key")] if cert else []
        run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                              "-servername", "localhost", "-CAfile", path("ca.crt"),
                              "-verify_return_error", "-quiet", version, *options],
                             input=b"", capture_output=True, timeout=30)
        return run.stdout

    def test_client_authentication_modes(self):
        backend = self.start_banner_backend()
        # Which clients get through: none, one of the listener's CA, one of another CA.
        modes = {
            "no": (True, True, True),
            "request": (True, True, True),
            "any": (False, True, True),
            "optional": (True, True, False),
            "required": (False, True, False),
        }
        for mode, passes in modes.items():
            service, port = self.start(
                listen={"certs": [pair("server-ec")], "client-auth": mode, **trusting("ca")},
                backend_port=backend.port)
            for cert, expected in zip((None, "client", "other-client"), passes):
                for version in ("-tls1_2", "-tls1_3"):
                    with self.subTest(mode=mode, cert=cert, version=version):
                        self.assertEqual(self.s_client(port, version, cert),
                                         BANNER if expected else b"")
            self.assertNotIn("WARNING", service.stderr)
            service.stop()


@tool("gnutls-cli")
class GnutlsClientTest(InteropTest):
    def gnutls(self, port, priority, *options):
        # Standard input stays open until the backend's banner has come and the tunnel closed. The
        # listener is dialled by address: a machine's /etc/hosts may not name localhost.
        with subprocess.Popen(["gnutls-cli", "--x509cafile", path("ca.crt"), "--priority", priority,
                               "-p", str(port), "--sni-hostname", "localhost",
                               "--verify-hostname", "localhost", *options, "127.0.0.1"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as process:
            out, err = process.communicate(timeout=30)
            return process.returncode, out, err

    @staticmethod
    def description(out):
        """What gnutls-cli says was negotiated: version, key exchange, signature, cipher."""
        for line in out.decode().splitlines():
            if line.startswith("- Description: "):
                return line[len("- Description: "):]
        return None

    def test_versions_and_keys(self):
        backend = self.start_banner_backend()
        _, port = self.start(listen={"certs": [pair("server-rsa"), pair("server-ec")]},
                             backend_port=backend.port)
        tls12 = "NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL"
        cases = [
            ("NORMAL:-VERS-ALL:+VERS-TLS1.3", "(TLS1.3-X.509)-(ECDHE-", "-(RSA-PSS-RSAE-SHA256)-"),
            ("NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256",
             "(TLS1.3-X.509)-(ECDHE-", "-(ECDSA-SECP256R1-SHA256)-"),
            (tls12 + ":+SIGN-RSA-SHA256", "(TLS1.2-X.509)-(ECDHE-", "-(RSA-SHA256)-"),
            (tls12 + ":+SIGN-ECDSA-SHA256", "(TLS1.2-X.509)-(ECDHE-", "-(ECDSA-SHA256)-"),
        ]
        for priority, start, signature in cases:
            with self.subTest(priority=priority):
                status, out, err = self.gnutls(port, priority)
                self.assertEqual(status, 0, err)
                self.assertIn(BANNER, out)
                description = self.description(out)
                self.assertTrue(description.startswith(start), description)
                self.assertIn(signature, description)

    def test_forward_secrecy_and_the_listeners_own_suite_order(self):
        backend = self.start_banner_backend()
        _, port = self.start(listen={"certs": [pair("server-rsa")]}, backend_port=backend.port)
        tls12 = "NONE:+VERS-TLS1.2:+SIGN-ALL:+COMP-NULL:+GROUP-ALL:+CTYPE-X509"
        # A client that likes CBC best still gets AES-GCM: the listener's order decides.
        status, out, err = self.gnutls(port, tls12 + ":+ECDHE-RSA:+AES-128-CBC:+AES-128-GCM:+SHA1:+AEAD")
        self.assertEqual(status, 0, err)
        self.assertIn(BANNER, out)
        description = self.description(out)
        self.assertTrue(description.startswith("(TLS1.2-X.509)-(ECDHE-"), description)
        self.assertTrue(description.endswith("-(AES-128-GCM)"), description)
        # RSA key exchange only: nothing forward-secret in common, no connection.
        status, out, _ = self.gnutls(port, tls12 + ":+RSA:+AES-128-GCM:+AES-128-CBC:+SHA1:+AEAD")
        self.assertNotEqual(status, 0)
        self.assertNotIn(BANNER, out)

    def test_client_certificate_to_a_listener_that_requires_one(self):
        backend = self.start_banner_backend()
        _, port = self.start(listen={"certs": [pair("server-ec")], "client-auth": "required",
                                     **trusting("ca")}, backend_port=backend.port)
        for cert, expected in (("client", True), ("other-client", False)):
            with self.subTest(cert=cert):
                status, out, _ = self.gnutls(port, "NORMAL", "--x509certfile", path(f"{cert}.crt"),
                                             "--x509keyfile", path(f"{cert}.key"))
                self.assertEqual((status == 0, BANNER in out), (expected, expected))


class KeyExchangeTest(InteropTest):
    """The key exchange group real peers, with their library's defaults, agree on with each side:
    post-quantum X25519MLKEM768 where the library has it, else X25519, and X25519 with a client
    that offers nothing else. The service itself reads the system's library configuration, which
    may order the groups otherwise."""

    @staticmethod
    def s_client_group(out):
        # OpenSSL 3.5 names a TLS 1.3 group on a line of its own, else the peer's key; 3.0 names
        # the server's key.
        found = (re.search(r"^Negotiated TLS1\.3 group: (\S+)$", out, re.M)
                 or re.search(r"^(?:Peer|Server) Temp Key: ([^,\s]+)", out, re.M))
        return found.group(1) if found else None

    @tool("openssl")
    def test_clients_of_a_tls_listener(self):
        backend = self.start_banner_backend()
        _, port = self.start(listen={"certs": [pair("server-ec")]}, backend_port=backend.port)
        for groups, expected in ((None, DEFAULT_GROUP), ("X25519", "X25519")):
            with self.subTest(groups=groups):
                run = subprocess.run(
                    ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                     "localhost", "-CAfile", path("ca.crt"), "-verify_return_error",
                     *(["-groups", groups] if groups else [])],
                    input=b"", capture_output=True, timeout=20, env=library_defaults_env())
                out = run.stdout.decode()
                self.assertEqual(self.s_client_group(out), expected, out)

    @tool("curl")
    def test_curl_to_a_tls_listener(self):
        backend = self.start_banner_backend()
        _, port = self.start(listen={"certs": [pair("server-ec")]}, backend_port=backend.port)
        run = subprocess.run(["curl", "--verbose", "--silent", "--show-error", "--http0.9",
                              "--cacert", path("ca.crt"), "--resolve",
                              f"localhost:{port}:127.0.0.1", f"https://localhost:{port}/"],
                             capture_output=True, timeout=20, env=library_defaults_env())
        self.assertEqual(run.stdout, BANNER)
        # curl names the group from 8.x on; Debian 12's 7.88 names only the version and suite.
        said = re.search(r"SSL connection using TLSv1\.3 / \S+ / (\S+) /", run.stderr.decode())
        if said or DEFAULT_GROUP != "X25519":
            self.assertIsNotNone(said, run.stderr.decode())
            self.assertEqual(said.group(1), DEFAULT_GROUP)

    @tool("nginx")
    def test_dial_to_an_nginx_backend(self):
        backend_port = free_port()
        nginx = peers.nginx(f"""
    server {{
        listen 127.0.0.1:{backend_port} ssl;
        ssl_certificate {path("server-ec.crt")};
        ssl_certificate_key {path("server-ec.key")};
        return 200 "group $ssl_curve\n";
    }}""", [backend_port], env=library_defaults_env())
        self.addCleanup(nginx.stop)
        _, port = self.start(connect={"tls": True, "server-name": "localhost", **trusting("ca")},
                             backend_port=backend_port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"GET / HTTP/1.0\r\n\r\n")
            reply = read_all(client)
        # nginx names a group the library has no number of its own for by its code.
        names = {"X25519MLKEM768": (b"X25519MLKEM768", b"0x11ec"), "X25519": (b"X25519",)}
        self.assertIn(reply.rsplit(b"group ", 1)[-1].strip(), names[DEFAULT_GROUP], reply)


class OriginatingTest(InteropTest):
    """Plain clients, TLS to a backend that requires a client certificate."""

    def plain_exchange(self, port, request):
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(20)
            client.sendall(request)
            client.shutdown(socket.SHUT_WR)
            data = bytearray()
            try:
                while chunk := client.recv(65536):
                    data += chunk
            except ConnectionResetError:
                pass  # cut by the tunnel
            return bytes(data)

    @tool("nginx")
    def test_nginx_sees_the_configured_client_certificate(self):
        nginx = self.start_nginx()
        request = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
        for certs, expected in (([pair("client")], b"client CN=client\n"),
                                ([], b"No required SSL certificate was sent")):
            with self.subTest(certs=len(certs)):
                service, port = self.start(
                    connect={"tls": True, "server-name": "localhost", "certs": certs,
                             **trusting("ca")},
                    backend_port=nginx.tls)
                self.assertIn(expected, self.plain_exchange(port, request))
                service.stop()

    def start_s_server(self):
        port = free_port()
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", path("server-rsa.crt"),
             "-key", path("server-rsa.key"), "-CAfile", path("ca.crt"), "-Verify", "1",
             "-verify_return_error", "-rev"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            server.kill()
            server.wait()
        self.addCleanup(stop)
        wait_until(lambda: port_open(port), what="s_server to listen")
        return port

    @tool("openssl")
    def test_openssl_server_that_requires_a_client_certificate(self):
        backend_port = self.start_s_server()
        cases = [
            ("client", "tls1.2", b"lennut olleh\n", None),
            ("client", "tls1.3", b"lennut olleh\n", None),
            # A pair of a CA the request does not name is not sent. Before TLS 1.3 the refusal
            # ends the dial; with it the dial is over before the server has looked at what it
            # got, and the refusal ends the relay.
            ("other-client", "tls1.2", b"", "tls: " + alert_reason("handshake failure")),
            ("other-client", "tls1.3", b"", None),
        ]
        for cert, version, reply, dial_error in cases:
            with self.subTest(cert=cert, version=version):
                service, port = self.start(
                    connect={"tls": True, "server-name": "localhost", "certs": [pair(cert)],
                             "custom": f"maxVersion: {version}", **trusting("ca")},
                    backend_port=backend_port)
                self.assertEqual(self.plain_exchange(port, b"hello tunnel\n"), reply)
                if dial_error:
                    service.wait_for_stderr(f"WARNING: Failed to dial to backend server: "
                                            f"{self.label}.\n         Error: {dial_error}.\n")
                else:
                    self.assertNotIn("WARNING", service.stderr)
                service.stop()


if __name__ == "__main__":
    unittest.main()
