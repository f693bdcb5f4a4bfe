"""A view of the traffic: the line each connection writes when it ends, for every way it can end,
plain and TLS; journal priorities; the Prometheus endpoint checked by promtool, scraped by a
Prometheus server, and exact after a churn of connections over every worker."""

import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from harness import (BINARY, TempDirTest, free_port, free_ports, port_listening, read_all,
                     run_binary, wait_until)
from tls_peers import client_context, make_pki, pair, trusting


def setUpModule():
    make_pki()


def tool(name):
    return unittest.skipUnless(shutil.which(name), f"{name} is not installed (scripts/install-deps)")


def banner_then_close(conn):
    conn.sendall(b"banner")


def reset_after_reply(conn):
    conn.recv(100)
    conn.sendall(b"reply")
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def send_until_closed(port, data):
    """Sends the bytes and waits for the service to close; a reset counts as closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        client.sendall(data)
        try:
            read_all(client)
        except ConnectionResetError:
            pass


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class TrafficTest(TempDirTest):
    def start(self, listen=None, connect=None, backend_port=9, top=None, **tunnel_extra):
        port = free_port()
        tunnel = {"listen": {"address": "127.0.0.1", "port": port, **(listen or {})},
                  "connect": {"address": "127.0.0.1", "port": backend_port, **(connect or {})},
                  **tunnel_extra}
        service = self.start_service({"log-connections": True, "tunnels": [tunnel],
                                      **(top or {})})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        wait_until(lambda: port_listening(port), what="the tunnel to listen")
        self.label = f"<127.0.0.1:{port} -> 127.0.0.1:{backend_port}>"
        return service, port

    def line(self, service, count=1):
        wait_until(lambda: service.stderr.count("connection tunnel=") >= count,
                   what="the connection's line")
        return [line for line in service.stderr.splitlines()
                if line.startswith("connection ")][count - 1]


class LogLineTest(TrafficTest):
    def test_every_way_a_plain_connection_ends(self):
        echo = self.start_backend()
        cases = [
            # backend handler, what the client does, the end, bytes to the backend and back
            (None, "send, end", "client_end", 5, 5),
            (banner_then_close, "wait", "backend_end", 0, 6),
            (None, "send, reset", "client_reset", 5, 5),
            (reset_after_reply, "send, wait", "backend_reset", 5, 5),
        ]
        for handler, action, ending, to_backend, to_client in cases:
            with self.subTest(ending=ending):
                backend = self.start_backend(handler) if handler else echo
                service, port = self.start(backend_port=backend.port)
                client = socket.create_connection(("127.0.0.1", port), timeout=10)
                client_port = client.getsockname()[1]
                if action.startswith("send"):
                    client.sendall(b"hello")
                    self.assertEqual(client.recv(100), b"hello" if handler is None else b"reply")
                if action.endswith("end"):
                    client.shutdown(socket.SHUT_WR)
                    read_all(client)
                elif action.endswith("reset"):
                    time.sleep(0.1)
                    reset(client)
                else:
                    try:
                        read_all(client)
                    except ConnectionResetError:
                        pass
                client.close()
                self.assertRegex(self.line(service),
                                 f'^connection tunnel="{re.escape(self.label)}" '
                                 f"client=127.0.0.1:{client_port} backend=127.0.0.1:{backend.port} "
                                 f"to_backend={to_backend} to_client={to_client} "
                                 rf"duration=\d+\.\d\d\d end={ending}$")
                service.stop()

    def test_dial_failure_refusal_and_idle_timeout(self):
        closed_port = free_port()
        service, port = self.start(backend_port=closed_port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            read_all(client)
        # The existing message stays, and the line follows it. The client may see its end before
        # the service's standard error has been read.
        service.wait_for_stderr("WARNING: Failed to dial to backend server: ")
        self.assertRegex(self.line(service), rf"backend=127.0.0.1:{closed_port} to_backend=0 "
                         r"to_client=0 duration=\d+\.\d+ end=dial_failed reason=\"dial tcp "
                         rf"127.0.0.1:{closed_port}: connect: connection refused\"$")
        service.stop()

        echo = self.start_backend()
        service, port = self.start(backend_port=echo.port, **{"idle-timeout": 1})
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"ping")
            client.recv(10)
            read_all(client)
        idle = re.search(r"to_backend=4 to_client=4 duration=(\d+\.\d+) end=idle_timeout$",
                         self.line(service))
        self.assertIsNotNone(idle, self.line(service))
        self.assertGreaterEqual(float(idle.group(1)), 1.0)
        service.stop()

        service, port = self.start(listen={"proxy-protocol-from": ["10.0.0.0/8"]},
                                   backend_port=echo.port)
        send_until_closed(port, b"PROXY UNKNOWN\r\n")
        self.assertRegex(self.line(service), r" end=refused reason=\"not a listed PROXY protocol "
                                             r"source\"$")

    def test_tls_connections_with_and_without_a_client_certificate(self):
        echo = self.start_backend()
        service, port = self.start(
            listen={"certs": [pair("server-ec")], "client-auth": "optional",
                    "custom": "nextProtos: h2, http/1.1", **trusting("ca")},
            backend_port=echo.port)
        for count, cert in enumerate(("client", None), 1):
            with self.subTest(cert=cert):
                context = client_context(cert=cert)
                context.set_alpn_protocols(["h2"])
                with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                    tls = context.wrap_socket(raw, server_hostname="localhost")
                    cipher = tls.cipher()[0]
                    tls.sendall(b"secret")
                    self.assertEqual(tls.recv(10), b"secret")
                    tls.close()
                subject = ' client_subject="CN=client"' if cert else ""
                self.assertRegex(
                    self.line(service, count),
                    rf"client=127.0.0.1:\d+ server_name=localhost alpn=h2 tls_version=TLSv1.3 "
                    rf"cipher={cipher}{subject} backend=127.0.0.1:{echo.port} to_backend=6 "
                    r"to_client=6 duration=\d+\.\d+ end=client_(end|reset)$")

    def test_failed_and_unfinished_handshakes(self):
        echo = self.start_backend()
        service, port = self.start(
            listen={"certs": [pair("server-ec")], "client-auth": "required",
                    "handshake-timeout": 1, **trusting("ca")},
            backend_port=echo.port)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            try:
                tls = client_context().wrap_socket(raw, server_hostname="localhost")
                tls.recv(10)
            except (ssl.SSLError, ConnectionError):
                pass
        self.assertRegex(self.line(service, 1),
                         r"server_name=localhost backend=\S+ to_backend=0 to_client=0 "
                         r"duration=\d+\.\d+ end=handshake_failed reason=\"tls: .+\"$")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as silent:
            read_all(silent)
        self.assertRegex(self.line(service, 2), r"end=handshake_timeout "
                                                r"reason=\"tls: handshake timed out\"$")
        with socket.create_connection(("127.0.0.1", port), timeout=10) as oversized:
            oversized.sendall(b"\x16\x03\x01\x40\x00\x01\x02\x00\x00" + bytes(100))
            try:  # closed at once, not at the limit; reset, as the bytes sent stay unread
                self.assertEqual(read_all(oversized), b"")
            except ConnectionResetError:
                pass
        self.assertRegex(self.line(service, 3),
                         r"end=handshake_failed reason=\"tls: a client hello of 131072 bytes, "
                         r"more than the 16384 taken\"$")
        self.assertEqual(echo.accepted, 0)

    def test_at_the_ceiling_the_oldest_unfinished_handshake_makes_room(self):
        echo = self.start_backend()
        service, port = self.start(listen={"certs": [pair("server-ec")], "max-handshakes": 5},
                                   backend_port=echo.port)
        stalled = []
        for _ in range(8):  # each sends its hello and stops there
            conn = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.addCleanup(conn.close)
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            try:
                client_context().wrap_bio(incoming, outgoing, server_hostname="localhost").do_handshake()
            except ssl.SSLWantReadError:
                conn.sendall(outgoing.read())
            stalled.append(conn)
            time.sleep(0.05)  # in order
        for conn in stalled[:3]:
            read_all(conn)  # the server's first flight, then its close
        with client_context().wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                          server_hostname="localhost") as fresh:
            fresh.sendall(b"served")
            self.assertEqual(fresh.recv(10), b"served")
        read_all(stalled[3])  # the oldest left made room for the fresh one
        stalled[4].settimeout(0.5)
        with self.assertRaises(socket.timeout):  # still open: its first flight came, no end
            while stalled[4].recv(65536):
                pass
        wait_until(lambda: service.stderr.count("connection tunnel=") >= 4, what="the lines")
        pushed_out = [line for line in service.stderr.splitlines()
                      if "closed for a newer client at the limit of 5 unfinished handshakes" in line]
        self.assertEqual(len(pushed_out), 4, service.stderr)
        self.assertTrue(all("end=handshake_failed" in line for line in pushed_out))

    @tool("openssl")
    def test_a_peers_server_name_cannot_forge_a_line_or_a_field(self):
        echo = self.start_backend()
        service, port = self.start(listen={"certs": [pair("server-ec")]}, backend_port=echo.port)
        forged = 'evil" end=client_end\nconnection tunnel="x'
        subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername",
                        forged, "-quiet", "-no_ign_eof"], input=b"hi", capture_output=True,
                       timeout=30)
        line = self.line(service)
        self.assertEqual(service.stderr.count("\nconnection "), 1, service.stderr)
        self.assertIn(r' server_name="evil\" end=client_end\x0aconnection tunnel=\"x" ', line)
        fields = parse_fields(line)
        self.assertEqual([key for key, _ in fields],
                         ["tunnel", "client", "server_name", "tls_version", "cipher", "backend",
                          "to_backend", "to_client", "duration", "end"])
        self.assertEqual(dict(fields)["server_name"], forged)


def parse_fields(line):
    """The key=value fields of a connection line, as a log tool reads them: values bare or in
    double quotes with backslash escapes."""
    assert line.startswith("connection "), line
    fields = []
    for key, value in re.findall(r' (\w+)=("(?:[^"\\]|\\.)*"|[^ "]+)', line):
        if value.startswith('"'):
            value = re.sub(r'\\x([0-9a-f]{2})|\\(.)',
                           lambda m: chr(int(m[1], 16)) if m[1] else m[2], value[1:-1])
        fields.append((key, value))
    return fields


class JournalTest(TempDirTest):
    """Priorities where standard error is the stream that JOURNAL_STREAM names, and none where
    it names another."""

    def run_with_stream(self, matching):
        read_end, write_end = os.pipe()
        info = os.fstat(write_end)
        stream = f"{info.st_dev}:{info.st_ino + (0 if matching else 1)}"
        config = self.write("journal.json", {"tunnels": [
            {"listen": {"address": "127.0.0.1", "port": free_port()},
             "connect": {"address": "127.0.0.1", "port": 9}, "max-connections": -1}]})
        process = subprocess.run([BINARY, "--mono", "--check", "--config", config],
                                 env=dict(os.environ, JOURNAL_STREAM=stream), stdout=subprocess.PIPE,
                                 stderr=write_end, stdin=subprocess.DEVNULL, timeout=30)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            return process.returncode, reader.read().decode()

    def test_each_line_carries_its_priority_for_the_journal_alone(self):
        status, stderr = self.run_with_stream(True)
        self.assertEqual(status, 3)
        self.assertRegex(stderr, r"^<3>ABORTED: Failed to read configuration file: .+\n"
                                 r"<3>         Error: tunnels\[0\]\.max-connections: .+\n$")
        status, stderr = self.run_with_stream(False)
        self.assertRegex(stderr, r"^ABORTED: Failed to read configuration file: .+\n"
                                 r"         Error: tunnels\[0\]\.max-connections: .+\n$")

    def test_warnings_successes_and_connection_lines(self):
        read_end, write_end = os.pipe()
        info = os.fstat(write_end)
        port, closed = free_ports(2)
        config = self.write("journal.json", {"log-connections": True, "tunnels": [
            {"listen": {"address": "127.0.0.1", "port": port},
             "connect": {"address": "127.0.0.1", "port": closed}}]})
        process = subprocess.Popen([BINARY, "--foreground", "--mono", "--config", config],
                                   env=dict(os.environ, JOURNAL_STREAM=f"{info.st_dev}:{info.st_ino}"),
                                   stdout=subprocess.DEVNULL, stderr=write_end,
                                   stdin=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.kill)
        wait_until(lambda: port_listening(port), what="the tunnel to listen")
        with socket.create_connection(("127.0.0.1", port)) as client:
            read_all(client)
        time.sleep(0.3)
        process.terminate()
        process.wait(10)
        with os.fdopen(read_end, "rb") as reader:
            stderr = reader.read().decode()
        label = f"<127.0.0.1:{port} -> 127.0.0.1:{closed}>"
        self.assertRegex(stderr, "^<6>SUCCESS: Start successfully.\n"
                                 f"<4>WARNING: Failed to dial to backend server: {re.escape(label)}.\n"
                                 "<4>         Error: dial tcp .+: connect: connection refused.\n"
                                 f'<6>connection tunnel="{re.escape(label)}" .+ end=dial_failed '
                                 'reason=".+"\n$')


def scrape(port, request=None):
    """The endpoint's answer to a GET of /metrics, or to a raw request."""
    if request is None:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
            return reply.status, reply.headers["Content-Type"], reply.read().decode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(request)
        return read_all(conn).decode()


def sample(text, name, **labels):
    """The value of the sample with exactly these labels."""
    wanted = ",".join(f'{key}="{value}"' for key, value in labels.items())
    for line in text.splitlines():
        if line.startswith(f"{name}{{{wanted}}} ") or (not labels and line.startswith(f"{name} ")):
            return float(line.rsplit(" ", 1)[1])
    raise AssertionError(f"no sample {name}{{{wanted}}} in\n{text}")


class MetricsTest(TrafficTest):
    def start_metrics(self, tunnels, **top):
        """Starts the tunnels with a metrics endpoint on a port apart from theirs; returns once
        all of them listen."""
        listen_ports = [tunnel["listen"]["port"] for tunnel in tunnels]
        metrics_port = next(port for port in free_ports(len(listen_ports) + 1)
                            if port not in listen_ports)
        service = self.start_service({"metrics": f"127.0.0.1:{metrics_port}", "tunnels": tunnels,
                                      **top})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        for port in [metrics_port, *listen_ports]:
            try:
                wait_until(lambda: port_listening(port), what=f"port {port} to listen")
            except AssertionError as timeout:
                raise AssertionError(f"{timeout}; the service wrote:\n{service.stderr}") from None
        return service, metrics_port

    def test_counts_are_exact_after_a_churn_over_every_worker(self):
        echo = self.start_backend()
        plain, tls, closed = free_ports(3)
        tunnels = [
            {"listen": {"address": "127.0.0.1", "port": plain},
             "connect": {"address": "127.0.0.1", "port": echo.port}},
            {"listen": {"address": "127.0.0.1", "port": tls, "certs": [pair("server-ec")],
                        "client-auth": "required", **trusting("ca")},
             "connect": {"address": "127.0.0.1", "port": echo.port}},
            {"listen": {"address": "127.0.0.1", "port": closed},
             "connect": {"address": "127.0.0.1", "port": free_port()}},
        ]
        service, metrics_port = self.start_metrics(tunnels)

        def plain_client(_):
            with socket.create_connection(("127.0.0.1", plain), timeout=10) as conn:
                conn.sendall(b"x" * 1000)
                conn.shutdown(socket.SHUT_WR)
                assert read_all(conn) == b"x" * 1000

        def tls_client(number):
            with socket.create_connection(("127.0.0.1", tls), timeout=10) as raw:
                try:
                    conn = client_context(cert="client" if number % 2 else None).wrap_socket(
                        raw, server_hostname="localhost")
                    conn.sendall(b"y" * 100)
                    assert conn.recv(100) == b"y" * 100
                    conn.close()
                except (ssl.SSLError, ConnectionError):
                    pass

        threads = [threading.Thread(target=plain_client, args=(i,)) for i in range(300)]
        threads += [threading.Thread(target=tls_client, args=(i,)) for i in range(40)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for _ in range(7):
            with socket.create_connection(("127.0.0.1", closed)) as conn:
                read_all(conn)
        # Plain text to the TLS port: a protocol failure.
        send_until_closed(tls, b"GET / HTTP/1.0\r\n\r\n")
        plain_label = f"<127.0.0.1:{plain} -> 127.0.0.1:{echo.port}>"
        tls_label = f"<127.0.0.1:{tls} -> 127.0.0.1:{echo.port}>"
        closed_label = f"<127.0.0.1:{closed} -> 127.0.0.1:{tunnels[2]['connect']['port']}>"

        def settled():
            text = scrape(metrics_port)[2]
            return (sample(text, "quorvelin_connections_open", tunnel=plain_label) == 0 and
                    sample(text, "quorvelin_connections_open", tunnel=tls_label) == 0 and
                    sample(text, "quorvelin_connections_accepted_total", tunnel=closed_label) == 7)
        wait_until(settled, what="every connection to be counted as ended")
        status, content_type, text = scrape(metrics_port)
        self.assertEqual((status, content_type), (200, "text/plain; version=0.0.4; charset=utf-8"))
        expected = [
            ("quorvelin_connections_accepted_total", {"tunnel": plain_label}, 300),
            ("quorvelin_bytes_total", {"tunnel": plain_label, "direction": "to_backend"}, 300000),
            ("quorvelin_bytes_total", {"tunnel": plain_label, "direction": "to_client"}, 300000),
            ("quorvelin_dial_duration_seconds_count", {"tunnel": plain_label}, 300),
            ("quorvelin_connections_accepted_total", {"tunnel": tls_label}, 41),
            ("quorvelin_handshake_failures_total",
             {"tunnel": tls_label, "reason": "client_certificate"}, 20),
            ("quorvelin_handshake_failures_total", {"tunnel": tls_label, "reason": "protocol"}, 1),
            ("quorvelin_handshake_duration_seconds_count", {"tunnel": tls_label}, 20),
            ("quorvelin_bytes_total", {"tunnel": tls_label, "direction": "to_client"}, 2000),
            ("quorvelin_dial_failures_total", {"tunnel": closed_label}, 7),
            ("quorvelin_connections_open", {"tunnel": closed_label}, 0),
        ]
        for name, labels, value in expected:
            with self.subTest(name=name, labels=labels):
                self.assertEqual(sample(text, name, **labels), value)
        self.assertEqual(sample(text, "quorvelin_build_info", version="1.1", build="6137"), 1)
        self.assertGreater(sample(text, "quorvelin_workers"), 0)
        self.assertGreater(sample(text, "process_max_fds"), sample(text, "process_open_fds"))

    def test_only_get_metrics_is_served_within_bounds(self):
        service, metrics_port = self.start_metrics([])
        cases = [
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"),
            (b"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"),
            (b"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"),
            (b"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"),
            (b"HEAD /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"),
            (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed\r\n"),
            (b"\x16\x03\x01\x00\x05hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"),
            (b"GET /metrics HTTP/1.1\r\n" + b"X: " + b"y" * 5000 + b"\r\n\r\n",
             "HTTP/1.1 431 Request Header Fields Too Large\r\n"),
        ]
        for request, status_line in cases:
            with self.subTest(request=request[:30]):
                try:
                    self.assertTrue(scrape(metrics_port, request).startswith(status_line))
                except ConnectionResetError:
                    self.assertIn("431", status_line)  # closed with the rest unread
        # A scraper that never finishes its request head is closed after a second.
        with socket.create_connection(("127.0.0.1", metrics_port), timeout=10) as slow:
            slow.sendall(b"GET /metr")
            started = time.monotonic()
            self.assertEqual(read_all(slow), b"")
            self.assertGreater(time.monotonic() - started, 0.9)
        self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")

    def test_a_flood_of_scrapes_leaves_the_tunnels_serving(self):
        echo = self.start_backend()
        port = free_port()
        service, metrics_port = self.start_metrics(
            [{"listen": {"address": "127.0.0.1", "port": port},
              "connect": {"address": "127.0.0.1", "port": echo.port}}])
        stalled = [socket.create_connection(("127.0.0.1", metrics_port)) for _ in range(50)]
        self.addCleanup(lambda: [conn.close() for conn in stalled])
        started = time.monotonic()
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                conn.sendall(b"ping")
                conn.shutdown(socket.SHUT_WR)
                self.assertEqual(read_all(conn), b"ping")
        # Starved, each would wait out its time-out; a slow emulated machine takes a few seconds.
        self.assertLess(time.monotonic() - started, 10)

    def test_idle_connections_held_and_renewed_starve_no_scrape(self):
        service, metrics_port = self.start_metrics([])
        stop = threading.Event()

        def hold_idle():
            """One connection that never asks, opened again as soon as the endpoint drops it."""
            while not stop.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", metrics_port), timeout=1) as conn:
                        while not stop.is_set():
                            try:
                                if not conn.recv(1):
                                    break
                            except socket.timeout:
                                continue
                except OSError:
                    pass

        holders = [threading.Thread(target=hold_idle) for _ in range(50)]
        for holder in holders:
            holder.start()
        try:
            time.sleep(1.5)
            for _ in range(10):
                with urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics",
                                            timeout=2) as reply:
                    self.assertEqual(reply.status, 200)
        finally:
            stop.set()
            for holder in holders:
                holder.join()

    def test_a_busy_metrics_port_is_a_warning_and_a_malformed_one_is_refused(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            taken = busy.getsockname()[1]
            echo = self.start_backend()
            port = free_port()
            service = self.start_service({"metrics": f"127.0.0.1:{taken}", "tunnels": [
                {"listen": {"address": "127.0.0.1", "port": port},
                 "connect": {"address": "127.0.0.1", "port": echo.port}}]})
            service.wait_for_stderr(f"WARNING: Failed to start metrics endpoint: 127.0.0.1:{taken}.\n"
                                    f"         Error: listen tcp 127.0.0.1:{taken}: bind: address "
                                    "already in use.\n")
            wait_until(lambda: port_listening(port), what="the tunnel")
        for value, shown in (("9309", '"9309"'), (9309, None), ("localhost:0", '"localhost:0"')):
            with self.subTest(value=value):
                config = self.write("bad.json", '{\n  "metrics": ' + json.dumps(value) +
                                    ',\n  "tunnels": []\n}\n')
                run = run_binary(["--mono", "--check", "--config", config])
                self.assertEqual(run.status, 3)
                if shown:
                    self.assertIn(f'Error: metrics: {shown} is no host and port, such as '
                                  f'"127.0.0.1:9309" (line 2 of file {config}).\n', run.stderr)
                else:
                    self.assertIn("Error: json: cannot decode number 9309 into key metrics of type "
                                  f"string (line 2 of file {config}).\n", run.stderr)

    @tool("promtool")
    def test_promtool_accepts_the_output(self):
        echo = self.start_backend()
        port = free_port()
        service, metrics_port = self.start_metrics(
            [{"listen": {"address": "127.0.0.1", "port": port, "certs": [pair("server-ec")]},
              "connect": {"address": "127.0.0.1", "port": echo.port}}])
        text = scrape(metrics_port)[2]
        run = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                             capture_output=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout + run.stderr, b"")

    @tool("prometheus")
    def test_a_prometheus_server_scrapes_the_counts(self):
        echo = self.start_backend()
        port = free_port()
        service, metrics_port = self.start_metrics(
            [{"listen": {"address": "127.0.0.1", "port": port},
              "connect": {"address": "127.0.0.1", "port": echo.port}}])
        for _ in range(12):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                conn.sendall(b"abc")
                conn.shutdown(socket.SHUT_WR)
                read_all(conn)
        directory = tempfile.mkdtemp(prefix="quorvelin-prometheus-")
        self.addCleanup(shutil.rmtree, directory, True)
        with open(os.path.join(directory, "prometheus.yml"), "w") as file:
            file.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: quorvelin\n"
                       f"    static_configs:\n      - targets: ['127.0.0.1:{metrics_port}']\n")
        web = free_port()
        server = subprocess.Popen(
            ["prometheus", f"--config.file={directory}/prometheus.yml",
             f"--storage.tsdb.path={directory}/data", f"--web.listen-address=127.0.0.1:{web}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.terminate)
        label = f"<127.0.0.1:{port} -> 127.0.0.1:{echo.port}>"
        query = urllib.parse.quote(f'quorvelin_connections_accepted_total{{tunnel="{label}"}}')

        def answered():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{web}/api/v1/query?query={query}",
                                            timeout=2) as reply:
                    result = json.load(reply)["data"]["result"]
            except (OSError, ValueError, KeyError):
                return False
            return bool(result) and result[0]["value"][1] == "12"
        wait_until(answered, timeout=60, what="Prometheus to scrape 12 accepted connections")



class StopDrainTest(TrafficTest):
    """SIGTERM with stop-drain closes the listeners, answers the health check with 503 and lets
    open connections finish; the limit or another stop signal cuts what is left, each cut
    connection with its line."""

    start_metrics = MetricsTest.start_metrics
    CHUNK, CHUNKS = 1 << 18, 10

    def start_draining(self, handler, seconds):
        backend = self.start_backend(handler)
        port = free_port()
        service, metrics_port = self.start_metrics(
            [{"listen": {"address": "127.0.0.1", "port": port},
              "connect": {"address": "127.0.0.1", "port": backend.port}}],
            **{"stop-drain": seconds, "log-connections": True})
        self.label = f"<127.0.0.1:{port} -> 127.0.0.1:{backend.port}>"
        return service, port, metrics_port

    def held_connection(self, port):
        """A connection the backend holds open without a word, once the relay serves it."""
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(client.close)
        client.sendall(b"x")
        return client

    def test_a_download_in_flight_finishes_while_new_clients_are_turned_away(self):
        def slow_download(conn):
            for _ in range(self.CHUNKS):
                conn.sendall(b"d" * self.CHUNK)
                time.sleep(0.15)

        service, port, metrics_port = self.start_draining(slow_download, 30)
        client = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(client.close)
        first = b""
        while len(first) < self.CHUNK:
            first += client.recv(self.CHUNK - len(first))
        self.assertEqual(scrape(metrics_port, b"GET /healthz HTTP/1.1\r\n\r\n"),
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
                         "Connection: close\r\n\r\nok\n")
        service.process.send_signal(signal.SIGTERM)
        wait_until(lambda: not port_listening(port), what="the listener to close")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=10)
        self.assertTrue(scrape(metrics_port, b"GET /healthz HTTP/1.1\r\n\r\n").startswith(
            "HTTP/1.1 503 Service Unavailable\r\n"))
        self.assertEqual(len(read_all(client)), (self.CHUNKS - 1) * self.CHUNK)
        client.close()
        self.assertEqual(service.wait(timeout=10), 0)
        self.assertRegex(service.stderr, "^SUCCESS: Start successfully.\n"
                                         "connection .* to_client=2621440 .* end=backend_end\n$")

    def test_the_limit_and_a_second_signal_cut_with_their_ending(self):
        relayed = threading.Event()

        def hold(conn):
            conn.recv(1)
            relayed.set()
            conn.recv(1)

        cases = [  # stop-drain, the signals, the ending of the held connection
            (1, [signal.SIGTERM], "drain_limit"),
            (60, [signal.SIGTERM, signal.SIGTERM], "stopped"),
            (60, [signal.SIGTERM, signal.SIGINT], "stopped"),
            (60, [signal.SIGINT], "stopped"),
            (0, [signal.SIGTERM], "stopped"),
        ]
        for seconds, signals, ending in cases:
            with self.subTest(seconds=seconds, signals=signals):
                relayed.clear()
                service, port, _ = self.start_draining(hold, seconds)
                self.held_connection(port)
                self.assertTrue(relayed.wait(10), "the relay to serve")
                started = time.monotonic()
                for signum in signals:
                    service.process.send_signal(signum)
                    time.sleep(0.3)
                self.assertEqual(service.wait(timeout=10), 0)
                self.assertLess(time.monotonic() - started, seconds + 5)
                self.assertRegex(service.stderr, "^SUCCESS: Start successfully.\n"
                                                 f"connection .* end={ending}\n$")


if __name__ == "__main__":
    unittest.main()
