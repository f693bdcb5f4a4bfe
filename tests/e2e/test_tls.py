"""TLS tunnels: TLS listeners and TLS backends against real TLS peers, half-close over TLS, ends
of stream that come with the last data, broken clients, verification failures, pinned
certificates, client certificates, time limits, sessions across server names, the default
versions and suites, application protocols and the start-up failures of TLS settings."""

import os
import queue
import select
import socket
import ssl
import subprocess
import threading
import time
import unittest

import peers
from harness import (Service, TempDirTest, free_port, port_listening, port_open, read_all,
                     wait_until)
from tls_peers import (VERSIONS, TlsEnd, capped, client_context, digest, make_pki, path, pem,
                       pem_pair, pair, reply_after_end, s_client_subject, server_context,
                       tls_exchange, tls_reply_after_end, trusting)


def setUpModule():
    make_pki()


class TlsTunnelTest(TempDirTest):
    def start(self, listen=None, connect=None, backend_port=None, wait=True, daemon=False):
        """Runs one tunnel in the foreground, its files loaded first, or, with daemon, as the
        daemon process runs it from a hand-off file that carries the PEM texts."""
        port = free_port()
        tunnel = {"listen": {"address": "127.0.0.1", "port": port, **(listen or {})},
                  "connect": {"address": "127.0.0.1", "port": backend_port or free_port(),
                              **(connect or {})}}
        if daemon:
            service = Service(["--daemon", "--mono", "--config",
                               self.write("handoff.json", {"tunnels": [tunnel]})])
            self.addCleanup(service.kill)
        else:
            service = self.start_service({"tunnels": [tunnel]})
        if wait:
            service.wait_for_stderr("SUCCESS: Start successfully.\n")
            wait_until(lambda: port_open(port), what="the tunnel to listen")
        self.label = (f"<127.0.0.1:{port} -> 127.0.0.1:{tunnel['connect']['port']}>")
        return service, port

    def dial_warning(self, error):
        return (f"WARNING: Failed to dial to backend server: {self.label}.\n"
                f"         Error: {error}.\n")

    def start_tls_backend(self, cert="server-ec", handler=None, require_client_cert=False,
                          version=ssl.TLSVersion.TLSv1_3):
        context = capped(server_context(cert), version)
        if require_client_cert:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(cafile=path("ca.crt"))
        return self.start_backend(handler or tls_reply_after_end(context))


class RelayTest(TlsTunnelTest):
    def test_tls_listener_to_plain_backend_relays_exactly_and_passes_half_close(self):
        backend = self.start_backend(reply_after_end)
        payload = os.urandom(1 << 20)
        for cert in ("server-ec", "server-rsa"):
            for version in VERSIONS:
                with self.subTest(cert=cert, version=version):
                    service, port = self.start(listen={"certs": [pair(cert)]},
                                               backend_port=backend.port)
                    context = capped(client_context(), version)
                    reply = tls_exchange(port, payload, context)
                    self.assertEqual(digest(reply), digest(b"reply:" + payload))
                    self.assertEqual(tls_exchange(port, b"request", context), b"reply:request")
                    self.assertNotIn("WARNING", service.stderr)
                    service.stop()

    def test_plain_listener_to_tls_backend(self):
        for version in VERSIONS:
            with self.subTest(version=version):
                backend = self.start_tls_backend(version=version)
                _, port = self.start(connect={"tls": True, **trusting("ca")},
                                     backend_port=backend.port)
                payload = os.urandom(1 << 20)
                with socket.create_connection(("127.0.0.1", port)) as client:
                    client.sendall(payload)
                    client.shutdown(socket.SHUT_WR)
                    self.assertEqual(digest(read_all(client)), digest(b"reply:" + payload))

    def test_tls_on_both_sides_with_a_name_verified_backend(self):
        backend = self.start_tls_backend(cert="server-rsa")
        _, port = self.start(listen={"certs": [pair("server-ec")]},
                             connect={"tls": True, "address": "127.0.0.1", "server-name": "localhost",
                                      **trusting("ca")},
                             backend_port=backend.port)
        payload = os.urandom(1 << 20)
        self.assertEqual(digest(tls_exchange(port, payload)), digest(b"reply:" + payload))
        self.assertEqual(tls_exchange(port, b"short"), b"reply:short")

    def test_openssl_command_line_client(self):
        backend = self.start_backend(lambda conn: conn.sendall(b"banner from the backend\n"))
        _, port = self.start(listen={"certs": [pair("server-rsa")]}, backend_port=backend.port)
        run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile",
                              path("ca.crt"), "-verify_return_error", "-servername", "localhost",
                              "-quiet"], input=b"", capture_output=True, timeout=20)
        self.assertEqual(run.stdout, b"banner from the backend\n", run.stderr)

    def test_openssl_client_that_asks_for_new_keys_between_lines(self):
        # s_client takes a line starting with "K" as the command to update its keys and ask for
        # the listener's; the lines after go out under the new keys, and their echo comes back under
        # the listener's new ones. Where the kernel carries the records it must follow both.
        def echo_lines(conn):
            with conn.makefile("rb") as lines:
                for line in lines:
                    conn.sendall(b"echo:" + line)
        backend = self.start_backend(echo_lines)
        _, port = self.start(listen={"certs": [pair("server-ec")]}, backend_port=backend.port)
        client = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                                   "-tls1_3", "-CAfile", path("ca.crt"), "-verify_return_error",
                                   "-servername", "localhost"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        self.addCleanup(client.wait)
        self.addCleanup(client.kill)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in client.stdout],
                         daemon=True).start()

        def next_line_starting(prefix):
            while True:
                line = lines.get(timeout=20)
                if line.startswith(prefix):
                    return line
        echoed = []
        for round in range(3):
            client.stdin.write(f"line {round}\n".encode())
            client.stdin.flush()
            echoed.append(next_line_starting(b"echo:"))
            client.stdin.write(b"K\n")
            client.stdin.flush()
            next_line_starting(b"KEYUPDATE")
        client.stdin.write(b"last\n")
        client.stdin.flush()
        echoed.append(next_line_starting(b"echo:"))
        self.assertEqual(echoed, [b"echo:line 0\n", b"echo:line 1\n", b"echo:line 2\n",
                                  b"echo:last\n"])

def reset_by_peer(sock):
    """Whether the peer has closed its end: a closed end answers a write with a reset."""
    sock.send(b"?")
    poller = select.poll()
    poller.register(sock, 0)  # waits for POLLHUP and POLLERR alone
    return bool(poller.poll(20000))


class OneFlightEndTest(TlsTunnelTest):
    """Peers that send their last data and close_notify in one TCP send and keep their socket
    open, so that the tunnel reads both at once and only the records tell that the stream ends."""

    def test_client_request_and_close_notify_in_one_flight(self):
        backend = self.start_backend(reply_after_end)
        service, port = self.start(listen={"certs": [pair("server-ec")]},
                                   backend_port=backend.port)
        for with_finished, version in ((True, VERSIONS[1]), (False, VERSIONS[1]),
                                       (False, VERSIONS[0])):
            with self.subTest(with_finished=with_finished, version=version):
                with socket.create_connection(("127.0.0.1", port)) as sock:
                    client = TlsEnd(sock, capped(client_context(), version),
                                    server_hostname="localhost")
                    client.handshake(hold_last_flight=with_finished)
                    client.send_last(b"request")
                    # The plain backend answers only once it has read the end of the request.
                    self.assertEqual(client.exchange(close_send=False), b"reply:request")
        self.assertNotIn("WARNING", service.stderr)

    def test_backend_reply_and_close_notify_in_one_flight_after_the_client_half_closed(self):
        context = server_context()
        # By request: the probe that waits for the tunnel to listen reaches the backend too.
        client_done, backend_saw = threading.Event(), {}
        self.addCleanup(client_done.set)

        def backend_handler(conn):
            end = TlsEnd(conn, context, server_side=True)
            end.handshake()
            request = end.exchange(close_send=False)
            end.send_last(b"reply:" + request)
            # Silent, the socket open, until the client has its end: a probe or a close would wake
            # the tunnel.
            client_done.wait(60)
            backend_saw[request] = "closed" if reset_by_peer(conn) else "open"

        backend = self.start_backend(backend_handler)
        _, port = self.start(connect={"tls": True, **trusting("ca")}, backend_port=backend.port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(20)
            client.sendall(b"request")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(client), b"reply:request")
        client_done.set()
        wait_until(lambda: b"request" in backend_saw, timeout=30, what="the backend's last look")
        self.assertEqual(backend_saw[b"request"], "closed")


class BrokenClientTest(TlsTunnelTest):
    def test_broken_clients_end_only_their_own_connection(self):
        backend = self.start_backend(reply_after_end)
        service, port = self.start(listen={"certs": [pair("server-ec")]}, backend_port=backend.port)
        self.assertEqual(tls_exchange(port, b"before"), b"reply:before")
        accepted = backend.accepted
        # Held open through the others: a client that never says anything.
        silent = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(silent.close)
        hello_start = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"
        for sent in (b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", hello_start, b""):
            with self.subTest(sent=sent[:8]):
                with socket.create_connection(("127.0.0.1", port)) as client:
                    client.settimeout(10)
                    client.sendall(sent)
                    if sent is hello_start:
                        continue  # vanishes in the middle of its hello
                    try:
                        client.shutdown(socket.SHUT_WR)
                        self.assertNotIn(b"reply", read_all(client))
                    except OSError:
                        pass  # already cut by the service
        self.assertEqual(tls_exchange(port, b"after"), b"reply:after")
        # Only a completed handshake has the backend dialled.
        self.assertEqual(backend.accepted, accepted + 1)
        self.assertNotIn("WARNING", service.stderr)

    def test_clients_that_never_finish_the_handshake_are_closed_at_its_limit(self):
        backend = self.start_backend(reply_after_end)
        _, port = self.start(listen={"certs": [pair("server-ec")], "handshake-timeout": 1},
                             backend_port=backend.port)
        accepted = backend.accepted
        silent = socket.create_connection(("127.0.0.1", port))
        halfway = socket.create_connection(("127.0.0.1", port))
        for conn in (silent, halfway):
            self.addCleanup(conn.close)
            conn.settimeout(5)
        halfway.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        started = time.monotonic()
        for conn in (silent, halfway):
            try:
                self.assertEqual(conn.recv(100), b"")
            except ConnectionResetError:
                pass
        # Closed by the limit, well before the test's own time-out of 5 s.
        self.assertLess(time.monotonic() - started, 4)
        self.assertEqual(tls_exchange(port, b"in time"), b"reply:in time")
        self.assertEqual(backend.accepted, accepted + 1)

    def test_a_negative_handshake_limit_is_refused(self):
        service, _ = self.start(listen={"certs": [pair("server-ec")], "handshake-timeout": -1},
                                wait=False)
        self.assertEqual(service.wait(), 3)
        self.assertIn("         Error: tunnels[0].listen.handshake-timeout: -1 is no number of "
                      f"seconds; 0 or more (line 1 of file {self.dir}/service.json).\n",
                      service.stderr)

    def test_plain_client_on_a_tls_listener_gets_no_reply(self):
        backend = self.start_backend(reply_after_end)
        _, port = self.start(listen={"certs": [pair("server-ec")]}, backend_port=backend.port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(10)
            client.sendall(b"plain text request\n")
            try:
                data = read_all(client)
            except ConnectionResetError:
                data = b""
            self.assertNotIn(b"reply", data)


class BackendVerificationTest(TlsTunnelTest):
    def dial(self, port):
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(10)
            client.sendall(b"request")
            client.shutdown(socket.SHUT_WR)
            try:
                return read_all(client)
            except ConnectionResetError:
                return b""

    def test_backends_failing_verification_are_refused_with_the_reason(self):
        cases = [
            ("stranger", {}, "tls: certificate verify failed: unable to get local issuer certificate"),
            ("wrong-name", {}, "tls: certificate verify failed: IP address mismatch"),
            ("wrong-name", {"server-name": "localhost"}, "tls: certificate verify failed: hostname mismatch"),
            ("server-ec", {"server-name": "elsewhere.example"},
             "tls: certificate verify failed: hostname mismatch"),
            ("self-signed", {}, "tls: certificate verify failed: self-signed certificate"),
        ]
        for cert, extra, error in cases:
            with self.subTest(cert=cert, **extra):
                backend = self.start_tls_backend(cert=cert)
                service, port = self.start(
                    connect={"tls": True, **trusting("ca"), **extra},
                    backend_port=backend.port)
                self.assertEqual(self.dial(port), b"")
                service.wait_for_stderr(self.dial_warning(error))
                service.stop()

    def test_skip_verification_reaches_any_backend(self):
        backend = self.start_tls_backend(cert="stranger")
        _, port = self.start(connect={"tls": True, "server-verify": "skip", **trusting("ca")}, backend_port=backend.port)
        self.assertEqual(self.dial(port), b"reply:request")

    def test_pinned_backend_certificate(self):
        pinned = {"tls": True, "server-verify": "cert", **trusting("self-signed")}
        backend = self.start_tls_backend(cert="self-signed")
        service, port = self.start(connect=pinned, backend_port=backend.port)
        self.assertEqual(self.dial(port), b"reply:request")
        service.stop()
        # The CA makes the leaf trusted, but the leaf it signed is not the pinned one.
        backend = self.start_tls_backend(cert="server-ec")
        service, port = self.start(connect={**pinned, **trusting("ca")},
                                   backend_port=backend.port)
        self.assertEqual(self.dial(port), b"")
        service.wait_for_stderr(self.dial_warning("Failed to verify server certificate"))

    def test_client_certificate_sent_to_a_backend_that_requires_one(self):
        backend = self.start_tls_backend(require_client_cert=True)
        for certs, reply in (([pair("client")], b"reply:request"), ([], b"")):
            with self.subTest(certs=len(certs)):
                service, port = self.start(
                    connect={"tls": True, "certs": certs, **trusting("ca")},
                    backend_port=backend.port)
                self.assertEqual(self.dial(port), reply)
                service.stop()

    def test_time_limit_covers_a_backend_that_never_answers_the_handshake(self):
        release = threading.Event()
        self.addCleanup(release.set)
        backend = self.start_backend(lambda conn: release.wait(30))
        service, port = self.start(connect={"tls": True, "timeout": 1, **trusting("ca")}, backend_port=backend.port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(10)
            # The backend holds its end for 30 s: only the time limit ends the dial sooner.
            service.wait_for_stderr(self.dial_warning(f"dial tcp 127.0.0.1:{backend.port}: i/o timeout"),
                                    timeout=8)
            self.assertEqual(client.recv(10), b"")


class BackendSessionTest(TlsTunnelTest):
    """A TLS connect side offers the backend the tunnel's last session on its next dial."""

    def resuming_backend(self, version, cert="server-ec"):
        """A TLS backend that notes, for each connection, whether it resumed a session."""
        context = capped(server_context(cert), version)
        resumed = []

        def handler(conn):
            with context.wrap_socket(conn, server_side=True) as tls:
                resumed.append(tls.session_reused)
                # Sent before the reply, a TLS 1.3 ticket reaches the tunnel with it.
                tls.sendall(b"reply:" + read_all(tls))
        return self.start_backend(handler), resumed

    def wait_listening(self, service, port):
        # Without a probe's connection, which the tunnel would pass on to the backend.
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        wait_until(lambda: port_listening(port), what="the tunnel to listen")

    def dial(self, port):
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(10)
            client.sendall(b"request")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(client), b"reply:request")

    def test_backend_sessions_resume_within_a_tunnel(self):
        cases = [  # connect settings beside "tls", backend certificate, resumed per dial
            ({**trusting("ca")}, "server-ec", [False, True, True]),
            ({"server-verify": "skip"}, "stranger", [False, True, True]),
            # The pins are checked in the first, full handshake; a resumed one has passed them.
            ({"server-verify": "cert", **trusting("self-signed")}, "self-signed", [False, True]),
            ({**trusting("ca"), "custom": "sessionTicketsDisabled: true"}, "server-ec",
             [False, False, False]),
        ]
        for version in VERSIONS:
            for connect, cert, expected in cases:
                with self.subTest(version=version.name, connect=connect):
                    backend, resumed = self.resuming_backend(version, cert)
                    service, port = self.start(connect={"tls": True, **connect},
                                               backend_port=backend.port, wait=False)
                    self.wait_listening(service, port)
                    for _ in expected:
                        self.dial(port)
                    wait_until(lambda: len(resumed) == len(expected), what="the backend's notes")
                    self.assertEqual(resumed, expected)
                    self.assertNotIn("WARNING", service.stderr)
                    service.stop()

    def test_nginx_resumes_the_sessions_of_a_backend_named_by_host_name(self):
        for protocol in ("TLSv1.2", "TLSv1.3"):
            with self.subTest(protocol=protocol):
                backend_port = free_port()
                nginx = peers.nginx(f"""
    server {{
        listen 127.0.0.1:{backend_port} ssl;
        ssl_certificate {path("server-ec.crt")};
        ssl_certificate_key {path("server-ec.key")};
        ssl_protocols {protocol};
        keepalive_timeout 0;
        location / {{ return 200 "$ssl_session_reused\\n"; }}
    }}""", [backend_port])
                self.addCleanup(nginx.stop)
                service, port = self.start(
                    connect={"tls": True, "address": "localhost", **trusting("ca")},
                    backend_port=backend_port, wait=False)
                self.wait_listening(service, port)
                replies = [subprocess.run(["curl", "-sS", "--max-time", "10",
                                           f"http://127.0.0.1:{port}/"],
                                          capture_output=True, text=True, check=True).stdout
                           for _ in range(3)]
                # nginx answers "." for a full handshake and "r" for a resumed session.
                self.assertEqual(replies, [".\n", "r\n", "r\n"])
                self.assertNotIn("WARNING", service.stderr)
                service.stop()

    def test_sessions_never_pass_to_another_tunnel(self):
        backend, resumed = self.resuming_backend(ssl.TLSVersion.TLSv1_3)
        ports = [free_port(), free_port()]
        connect = {"address": "127.0.0.1", "port": backend.port, "tls": True, **trusting("ca")}
        service = self.start_service({"tunnels": [
            {"listen": {"address": "127.0.0.1", "port": port}, "connect": connect}
            for port in ports]})
        for port in ports:
            self.wait_listening(service, port)
        for port in (ports[0], ports[0], ports[1], ports[1]):
            self.dial(port)
        wait_until(lambda: len(resumed) == 4, what="the backend's notes")
        self.assertEqual(resumed, [False, True, False, True])


class ClientCertificateTest(TlsTunnelTest):
    def exchange(self, port, cert=None):
        try:
            return tls_exchange(port, b"request", client_context(cert=cert))
        except OSError:  # refused: an alert, a reset or a connection already gone
            return b""

    def test_required_client_certificate(self):
        backend = self.start_backend(reply_after_end)
        service, port = self.start(
            listen={"certs": [pair("server-ec")], "client-auth": "Required", **trusting("ca")}, backend_port=backend.port)
        accepted = backend.accepted
        self.assertEqual(self.exchange(port, cert="client"), b"reply:request")
        self.assertEqual(self.exchange(port), b"")
        self.assertEqual(self.exchange(port, cert="other-client"), b"")
        self.assertEqual(self.exchange(port, cert="client"), b"reply:request")
        # A client refused in its handshake never reaches the backend.
        self.assertEqual(backend.accepted, accepted + 2)
        self.assertNotIn("WARNING", service.stderr)

    def test_mode_words_are_read_in_any_case_and_between_blanks(self):
        backend = self.start_backend(reply_after_end)
        for word in (" required", "REQUIRED\t", " Required "):
            with self.subTest(word=word):
                service, port = self.start(
                    listen={"certs": [pair("server-ec")], "client-auth": word, **trusting("ca")},
                    backend_port=backend.port)
                self.assertEqual(self.exchange(port), b"")
                self.assertEqual(self.exchange(port, cert="client"), b"reply:request")
                service.stop()

    def test_pinned_client_certificate(self):
        backend = self.start_backend(reply_after_end)
        _, port = self.start(
            listen={"certs": [pair("server-ec")], "client-auth": "any", "client-verify": "cert",
                    **trusting("other-client")},
            backend_port=backend.port)
        self.assertEqual(self.exchange(port, cert="other-client"), b"reply:request")
        self.assertEqual(self.exchange(port, cert="client"), b"")
        self.assertEqual(self.exchange(port), b"")


    def test_sessions_of_verified_clients_resume(self):
        backend = self.start_backend(lambda conn: conn.sendall(b"banner\n"))
        _, port = self.start(
            listen={"certs": [pair("server-ec")], "client-auth": "required", **trusting("ca")},
            backend_port=backend.port)
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            context = client_context(cert="client")
            context.minimum_version = context.maximum_version = version
            session = None
            for resumed in (False, True):
                with self.subTest(version=version.name, resumed=resumed):
                    with socket.create_connection(("127.0.0.1", port)) as sock:
                        with context.wrap_socket(sock, server_hostname="localhost",
                                                 session=session) as tls:
                            # TLS 1.3 tickets come after the handshake, before the banner.
                            self.assertEqual(tls.recv(100), b"banner\n")
                            self.assertEqual(tls.session_reused, resumed)
                            session = tls.session

    def test_tls12_session_ids_resume_on_every_worker(self):
        """Without tickets a TLS 1.2 client resumes by session ID, whichever of the daemon's
        workers accepts its connection."""
        backend = self.start_backend(lambda conn: conn.sendall(b"banner\n"))
        _, port = self.start(listen={"certs": [pair("server-ec")],
                                     "custom": "sessionTicketsDisabled: true"},
                             backend_port=backend.port)
        context = client_context()
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        session = None
        resumed = []
        # Enough connections that several workers take some. Each ends with close_notify both
        # ways: the library forgets the session of a connection reset before its own.
        for _ in range(40):
            with socket.create_connection(("127.0.0.1", port)) as sock:
                with context.wrap_socket(sock, server_hostname="localhost", session=session) as tls:
                    self.assertEqual(tls.recv(100), b"banner\n")
                    resumed.append(tls.session_reused)
                    session = session or tls.session
                    tls.unwrap()
        self.assertEqual(resumed, [False] + [True] * 39)


class SessionAcrossNamesTest(TlsTunnelTest):
    """A listener with a pair per name: a session resumes only under the pair it was made under."""

    def connect(self, port, context, name, session=None):
        with socket.create_connection(("127.0.0.1", port)) as sock:
            with context.wrap_socket(sock, server_hostname=name, session=session) as tls:
                # TLS 1.3 tickets come after the handshake, before the banner.
                self.assertEqual(tls.recv(100), b"banner\n")
                subject = dict(field[0] for field in tls.getpeercert()["subject"])
                return tls.session, tls.session_reused, subject["commonName"]

    def test_sessions_resume_only_for_the_same_pair(self):
        backend = self.start_backend(lambda conn: conn.sendall(b"banner\n"))
        _, port = self.start(listen={"certs": [pair("server-ec"), pair("wrong-name")]},
                             backend_port=backend.port)
        cases = [  # the name the session was made for, the name asked for now, resumed, served
            ("localhost", "localhost", True, "server-ec"),
            ("localhost", "elsewhere.example", False, "wrong-name"),
            ("elsewhere.example", "elsewhere.example", True, "wrong-name"),
            ("elsewhere.example", "localhost", False, "server-ec"),
        ]
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            context = client_context()
            context.minimum_version = context.maximum_version = version
            for first, then, resumed, served in cases:
                with self.subTest(version=version.name, first=first, then=then):
                    session, reused, _ = self.connect(port, context, first)
                    self.assertFalse(reused)
                    _, reused, subject = self.connect(port, context, then, session)
                    self.assertEqual((reused, subject), (resumed, served))

    def test_openssl_session_files_with_another_server_name(self):
        backend = self.start_backend(lambda conn: conn.sendall(b"banner\n"))
        _, port = self.start(listen={"certs": [pair("server-ec"), pair("wrong-name")]},
                             backend_port=backend.port)
        session = os.path.join(self.dir, "session.pem")

        def s_client(name, *options):
            run = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2",
                                  "-servername", name, "-CAfile", path("ca.crt"), *options],
                                 input=b"", capture_output=True, timeout=20)
            lines = run.stdout.decode().splitlines()
            return ("Reused" if any(line.startswith("Reused,") for line in lines) else "New",
                    next(line for line in lines if line.startswith("subject=")))

        self.assertEqual(s_client("localhost", "-sess_out", session),
                         ("New", s_client_subject("server-ec")))
        self.assertEqual(s_client("localhost", "-sess_in", session),
                         ("Reused", s_client_subject("server-ec")))
        self.assertEqual(s_client("elsewhere.example", "-sess_in", session),
                         ("New", s_client_subject("wrong-name")))


class DefaultSettingsTest(TlsTunnelTest):
    """What a listener offers when its configuration says nothing about versions and suites."""

    def handshake(self, port, configure):
        context = client_context()
        configure(context)
        with socket.create_connection(("127.0.0.1", port)) as sock:
            try:
                with context.wrap_socket(sock, server_hostname="localhost") as tls:
                    return tls.version(), tls.cipher()[0]
            except ssl.SSLError as error:
                return "refused", error.reason

    def test_forward_secret_suites_of_tls_1_2_and_1_3_in_the_listeners_order(self):
        backend = self.start_backend(reply_after_end)
        _, port = self.start(listen={"certs": [pair("server-rsa"), pair("server-ec")]},
                             backend_port=backend.port)

        def tls12(ciphers):
            def configure(context):
                context.maximum_version = ssl.TLSVersion.TLSv1_2
                context.set_ciphers(ciphers)
            return configure

        def only(version):
            def configure(context):
                context.minimum_version = context.maximum_version = version
            return configure

        cases = [
            (tls12("AES128-GCM-SHA256:AES256-SHA"), ("refused", "SSLV3_ALERT_HANDSHAKE_FAILURE")),
            (tls12("ECDHE-RSA-AES128-SHA256"), ("refused", "SSLV3_ALERT_HANDSHAKE_FAILURE")),
            (tls12("ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384"),
             ("TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384")),
            (tls12("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"),
             ("TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256")),
            # The last resort of old peers.
            (tls12("ECDHE-RSA-AES256-SHA"), ("TLSv1.2", "ECDHE-RSA-AES256-SHA")),
            # The listener's order, not the client's (AES-256 first): AES-128, whose key schedule
            # hashes with SHA-256, where the processor has AES instructions, else ChaCha20.
            (only(ssl.TLSVersion.TLSv1_3), ("TLSv1.3", "TLS_AES_128_GCM_SHA256" if processor_has_aes()
                                            else "TLS_CHACHA20_POLY1305_SHA256")),
        ]
        for configure, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(self.handshake(port, configure), expected)

    def test_custom_versions_still_decide(self):
        backend = self.start_backend(reply_after_end)
        _, port = self.start(listen={"certs": [pair("server-ec")], "custom": "maxVersion: tls1.2"},
                             backend_port=backend.port)
        self.assertEqual(self.handshake(port, lambda context: None)[0], "TLSv1.2")


def processor_has_aes():
    with open("/proc/cpuinfo") as cpuinfo:
        flags = next((line for line in cpuinfo if line.startswith(("flags", "Features"))), "")
    return " aes" in flags


class ApplicationProtocolTest(TlsTunnelTest):
    def test_a_client_without_a_protocol_in_common_is_refused(self):
        backend = self.start_backend(reply_after_end)
        service, port = self.start(listen={"certs": [pair("server-ec")], "custom": "nextProtos: h2, http/1.1"},
                                   backend_port=backend.port)
        cases = [(["http/1.1", "h2"], "h2"), (["imap", "http/1.1"], "http/1.1"), (None, None),
                 (["imap"], "refused"), (["H2", "HTTP/1.1"], "refused")]
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            for offered, outcome in cases:
                with self.subTest(version=version.name, offered=offered):
                    context = client_context()
                    context.maximum_version = version
                    if offered:
                        context.set_alpn_protocols(offered)
                    with socket.create_connection(("127.0.0.1", port)) as sock:
                        try:
                            with context.wrap_socket(sock, server_hostname="localhost") as tls:
                                selected = tls.selected_alpn_protocol()
                        except ssl.SSLError as error:
                            # The alert has no reason name in Python's table.
                            self.assertIn("tlsv1 alert no application protocol", str(error))
                            selected = "refused"
                    self.assertEqual(selected, outcome)
        self.assertNotIn("WARNING", service.stderr)


class StartFailureTest(TlsTunnelTest):
    def test_invalid_custom_texts_abort_with_status_2(self):
        cases = [({"certs": [pair("server-ec")], "custom": "maxVersion: tls9"}, {},
                  "listen", 'Invalid custom setting: "maxVersion: tls9"'),
                 ({}, {"tls": True, "custom": "cipherSuites: TLS_AES_128_GCM_SHA256"},
                  "connect", 'Invalid custom setting: "cipherSuites: tls_aes_128_gcm_sha256"')]
        for listen, connect, side, error in cases:
            with self.subTest(side=side):
                service, _ = self.start(listen=listen, connect=connect, wait=False)
                self.assertEqual(service.wait(), 2)
                self.assertIn(f"ABORTED: Tunnel {self.label} {side} settings is invalid.\n"
                              f"         Error: {error}.\n", service.stderr)

    def test_unknown_mode_and_verification_words_abort_with_status_2(self):
        """A typo must not turn client certificates or a pin off: the tunnel does not start."""
        listen_tls = {"certs": [pair("server-ec")], **trusting("ca")}
        cases = [
            ("client-auth", "requried", "listen", "no, request, any, optional or required"),
            ("client-auth", "require d", "listen", "no, request, any, optional or required"),
            ("client-auth", "yes", "listen", "no, request, any, optional or required"),
            ("client-verify", "certs", "listen", "cert"),
            ("client-verify", "skip", "listen", "cert"),
            ("server-verify", "Certt", "connect", "cert or skip"),
            ("server-verify", "none", "connect", "cert or skip"),
        ]
        for key, word, side, expected in cases:
            with self.subTest(key=key, word=word):
                if side == "listen":
                    service, _ = self.start(listen={**listen_tls, key: word}, wait=False)
                else:
                    service, _ = self.start(connect={"tls": True, key: word}, wait=False)
                self.assertEqual(service.wait(), 2)
                self.assertIn(f"ABORTED: Tunnel {self.label} {side} settings is invalid.\n"
                              f'         Error: {key}: unknown word "{word}", expected {expected}.\n',
                              service.stderr)

    def test_custom_text_of_a_plain_connect_side_is_ignored(self):
        backend = self.start_backend(reply_after_end)
        service, port = self.start(connect={"custom": "nonsense: yes"}, backend_port=backend.port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"request")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(client), b"reply:request")
        self.assertNotIn("WARNING", service.stderr)

    # The starting process tests every pair before any tunnel starts; a pair that is broken only
    # by the time the tunnel builds its settings reaches the daemon through the hand-off file.
    def test_listener_whose_only_pair_fails_to_load(self):
        broken = {**pem_pair("server-ec"), "key_pem": pem("client.key")}
        service, _ = self.start(listen={"certs": [broken]}, wait=False, daemon=True)
        self.assertEqual(service.wait(), 4)
        stderr = service.stderr
        load = stderr.index("WARNING: Failed to load server certificate: server-ec.crt.\n         Error: ")
        start = stderr.index(f"WARNING: Failed to start tunnel: {self.label}.\n         Error: ")
        self.assertLess(load, start)
        self.assertTrue(stderr.endswith("ABORTED: No tunnels were activated.\n"), stderr)

    def test_a_broken_pair_beside_a_good_one_is_left_out(self):
        backend = self.start_backend(reply_after_end)
        broken = {**pem_pair("server-rsa"), "cert_pem": "not a certificate"}
        service, port = self.start(listen={"certs": [broken, pem_pair("server-ec")]},
                                   backend_port=backend.port, daemon=True)
        self.assertIn("WARNING: Failed to load server certificate: server-rsa.crt.\n", service.stderr)
        self.assertEqual(tls_exchange(port, b"request"), b"reply:request")


if __name__ == "__main__":
    unittest.main()
