"""Plain TCP tunnels: listening, dialling, relaying, half-close, failures and stop signals."""

import hashlib
import os
import resource
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest

from harness import (MONO_BANNER, TempDirTest, cpu_ticks, free_port, free_ports, plain_tunnel,
                     port_listening, port_open, read_all, socket_count, wait_until)
from tls_peers import client_context, make_pki, pair, tls_exchange


def label(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1"):
    return f"<{listen_addr}:{listen_port} -> {connect_addr}:{connect_port}>"


class RelayTest(TempDirTest):
    def start_tunnel(self, backend_port, **connect_extra):
        port = free_port()
        service = self.start_service({"tunnels": [plain_tunnel(port, backend_port, **connect_extra)]})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        wait_until(lambda: port_open(port), what="the tunnel to listen")
        return service, port

    def test_bytes_are_relayed_unchanged_both_ways(self):
        backend = self.start_backend()
        _, port = self.start_tunnel(backend.port)
        payload = os.urandom(4 * 1024 * 1024)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(payload)
            client.shutdown(socket.SHUT_WR)
            echoed = read_all(client)
        self.assertEqual(hashlib.sha256(echoed).digest(), hashlib.sha256(payload).digest())

    def test_reply_after_client_half_close_is_delivered(self):
        def answer_after_request(conn):
            request = read_all(conn)
            time.sleep(0.2)  # the reply leaves well after the client's end of stream arrived
            conn.sendall(b"reply to " + request)

        backend = self.start_backend(answer_after_request)
        _, port = self.start_tunnel(backend.port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"request")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(client), b"reply to request")

    def test_backend_reset_closes_the_client_at_once(self):
        def reset(conn):
            conn.recv(10)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        backend = self.start_backend(reset)
        _, port = self.start_tunnel(backend.port)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.settimeout(5)
            client.sendall(b"x")
            try:
                self.assertEqual(client.recv(10), b"")
            except ConnectionResetError:
                pass

    def test_refused_backend_warns_ten_times_a_minute_and_keeps_accepting(self):
        backend_port = free_port()
        service, port = self.start_tunnel(backend_port)
        warning = (f"WARNING: Failed to dial to backend server: {label(port, backend_port)}.\n"
                   f"         Error: dial tcp 127.0.0.1:{backend_port}: connect: connection refused.\n")
        wait_until(lambda: warning in service.stderr, what="the warning for the readiness probe")
        for attempt in range(2, 26):
            with socket.create_connection(("127.0.0.1", port)) as client:
                client.settimeout(5)
                self.assertEqual(client.recv(10), b"")
            wait_until(lambda: service.stderr.count(warning) == min(attempt, 10),
                       what="the dial warning")
        self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n" + warning * 10)

    def test_time_limits(self):
        backend = self.start_backend()
        for timeout in (2147483647, 1):
            with self.subTest(timeout=timeout):
                service, port = self.start_tunnel(backend.port, timeout=timeout)
                with socket.create_connection(("127.0.0.1", port)) as client:
                    client.settimeout(5)
                    client.sendall(b"ping")
                    self.assertEqual(client.recv(10), b"ping")
                service.stop()

    def test_a_negative_time_limit_is_refused_at_start(self):
        """Taken, it failed every dial at once while the start said it served."""
        service = self.start_service({"tunnels": [plain_tunnel(free_port(), 9, timeout=-1)]})
        self.assertEqual(service.wait(), 3)
        self.assertEqual(service.stdout, MONO_BANNER + "\n\n")
        self.assertEqual(service.stderr,
                         "ABORTED: Failed to read configuration file: "
                         f"{self.dir}/service.json.\n"
                         "         Error: tunnels[0].connect.timeout: -1 is no number of seconds; "
                         f"0 or more (line 1 of file {self.dir}/service.json).\n")


class IdleTimeoutTest(TempDirTest):
    """With "idle-timeout", a relay that moves no byte either way for that long is closed; one that
    keeps moving bytes, however slowly, is left alone. Plain relays splice in the kernel, relays
    with a TLS side run their turns through the library: both are watched."""

    def start_tunnels(self, idle_timeout):
        """A plain tunnel and a TLS listener in front of one echo backend, both with the limit;
        returns the service and the two ports."""
        make_pki()
        backend = self.start_backend()
        plain, tls = free_port(), free_port()
        tunnels = [plain_tunnel(plain, backend.port), plain_tunnel(tls, backend.port)]
        tunnels[1]["listen"]["certs"] = [pair("server-ec")]
        for tunnel in tunnels:
            tunnel["idle-timeout"] = idle_timeout
        service = self.start_service({"tunnels": tunnels})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        for port in (plain, tls):
            wait_until(lambda: port_open(port), what="the tunnel to listen")
        return service, plain, tls

    def test_quiet_relay_is_closed_and_busy_one_left_alone(self):
        service, plain, tls = self.start_tunnels(1)

        def connect(port):
            conn = socket.create_connection(("127.0.0.1", port), timeout=10)
            if port == tls:
                conn = client_context().wrap_socket(conn, server_hostname="localhost")
            self.addCleanup(conn.close)
            return conn

        for port in (plain, tls):
            with self.subTest(tls=port == tls):
                quiet, busy = connect(port), connect(port)
                for conn in (quiet, busy):
                    conn.sendall(b"hello")
                    self.assertEqual(conn.recv(10), b"hello")
                started = time.monotonic()
                # Three times the limit, a byte every 0.3 s: never a second without one.
                while time.monotonic() - started < 3:
                    busy.sendall(b"x")
                    self.assertEqual(busy.recv(1), b"x")
                    time.sleep(0.3)
                quiet.settimeout(0)
                try:
                    self.assertEqual(quiet.recv(10), b"")  # closed meanwhile
                except (ConnectionResetError, ssl.SSLEOFError):
                    pass
        self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")

    def test_a_relay_that_ends_does_not_wait_for_its_limit(self):
        service, plain, tls = self.start_tunnels(600)
        # Each worker (one per CPU the service may use) holds a handle of each listening socket.
        listening = 2 * len(os.sched_getaffinity(service.process.pid))
        wait_until(lambda: socket_count(service.process.pid) == listening, what="the readiness probes' relays to end")
        with socket.create_connection(("127.0.0.1", plain)) as client:
            client.sendall(b"bye")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(client), b"bye")
        self.assertEqual(tls_exchange(tls, b"bye"), b"bye")
        wait_until(lambda: socket_count(service.process.pid) <= listening, timeout=30,
                   what="both relays to close their sockets")


class ConnectionLimitTest(TempDirTest):
    def test_clients_beyond_the_limit_wait_in_the_queue_and_are_served_as_relays_end(self):
        backend = self.start_backend()
        port = free_port()
        tunnel = plain_tunnel(port, backend.port)
        tunnel["max-connections"] = 2
        service = self.start_service({"tunnels": [tunnel]})
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        # Found without connecting: a probe's connection would take a slot, and its relay could
        # still be in the accept queue when the clients below connect.
        wait_until(lambda: port_listening(port), what="the tunnel to listen")
        reached = (f"WARNING: Tunnel {label(port, backend.port)} has reached its limit of 2 "
                   "connections; new clients wait.\n")
        below = f"WARNING: Tunnel {label(port, backend.port)} is below its limit of 2 connections again.\n"

        def client(payload):
            conn = socket.create_connection(("127.0.0.1", port), timeout=5)
            self.addCleanup(conn.close)
            conn.sendall(payload)
            return conn

        first, second = client(b"first"), client(b"second")
        self.assertEqual(first.recv(10), b"first")
        self.assertEqual(second.recv(10), b"second")
        service.wait_for_stderr(reached)
        # Connected in the kernel's queue, not accepted: no reply, and no core spins meanwhile.
        waiting = client(b"third")
        waiting.settimeout(1)
        with self.assertRaises(TimeoutError):
            waiting.recv(10)
        stat = f"/proc/{service.process.pid}/stat"
        before = cpu_ticks(stat)
        time.sleep(1)
        self.assertLess(cpu_ticks(stat) - before, os.sysconf("SC_CLK_TCK") // 2)
        first.close()
        waiting.settimeout(5)
        self.assertEqual(waiting.recv(10), b"third")
        second.close()
        waiting.close()
        wait_until(lambda: service.stderr.count(below) == 2, what="the tunnel to be below again")
        self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n" + reached + below +
                         reached + below)

    def test_a_negative_limit_is_refused(self):
        tunnel = plain_tunnel(free_port(), 9)
        tunnel["max-connections"] = -1
        service = self.start_service({"tunnels": [tunnel]})
        self.assertEqual(service.wait(), 3)
        self.assertIn("Error: tunnels[0].max-connections: -1 is no number of connections; 0 or "
                      f"more (line 1 of file {self.dir}/service.json).\n", service.stderr)


class ListenerTest(TempDirTest):
    def test_second_tunnel_on_a_busy_address_fails_alone(self):
        port, backend_port, other_backend_port = free_ports(3)
        tunnels = [plain_tunnel(port, backend_port), plain_tunnel(port, other_backend_port)]
        service = self.start_service({"tunnels": tunnels})
        service.wait_for_stderr("Error: listen tcp")
        time.sleep(0.3)
        self.assertIsNone(service.process.poll())
        # Both tunnels bind at the same moment, so the loser fails at bind or at listen.
        self.assertRegex(service.stderr, f"         Error: listen tcp 127.0.0.1:{port}: "
                                         "(bind|listen): address already in use.\n")
        self.assertIn("WARNING: Failed to start tunnel: <127.0.0.1:", service.stderr)
        self.assertNotIn("No tunnels were activated.", service.stderr)

    def test_every_listener_failing_aborts_once_with_status_4(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            tunnels = [plain_tunnel(port, 1) for _ in range(8)] + [
                plain_tunnel(70000, 1), plain_tunnel(80, 1, listen_addr="[::1]")]
            service = self.start_service({"tunnels": tunnels})
            self.assertEqual(service.wait(), 4)
        self.assertEqual(service.stderr.count("ABORTED: No tunnels were activated.\n"), 1)
        self.assertTrue(service.stderr.endswith("ABORTED: No tunnels were activated.\n"))
        self.assertEqual(service.stderr.count("WARNING: Failed to start tunnel: "), 10)
        self.assertIn("Error: listen tcp: address 127.0.0.1:70000: invalid port.\n", service.stderr)
        self.assertIn("Failed to start tunnel: <[::1]:80 -> 127.0.0.1:1>.\n         Error: listen tcp: "
                      "address [[::1]]:80: unexpected '[' in address.\n", service.stderr)
        self.assertEqual(service.stdout, MONO_BANNER + "\n\n")

    def test_empty_listen_host_listens_everywhere_and_label_shows_addresses_as_written(self):
        backend = self.start_backend()
        port = free_port()
        service = self.start_service({"tunnels": [plain_tunnel(port, backend.port, listen_addr="")]})
        wait_until(lambda: port_open(port), what="the tunnel to listen")
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            with socket.socket(family) as client:
                client.connect((host, port))
                client.sendall(b"hi")
                self.assertEqual(client.recv(10), b"hi")
        service.stop()


class LifecycleTest(TempDirTest):
    def test_stop_signals_end_with_status_0_and_an_empty_line(self):
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(signal=signum):
                service = self.start_service({"tunnels": []}, extra_args=("--mono", "--show-pid"))
                service.wait_for_stderr("SUCCESS: Start successfully.\n")
                self.assertEqual(service.stop(signum), 0)
                pid = service.process.pid
                self.assertEqual(service.stdout, f"{MONO_BANNER}\n\nQuorvelin PID: {pid}\n\n")
                self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")

    def test_colour_forms_of_pid_and_success(self):
        service = self.start_service({"tunnels": []}, extra_args=("--show-pid",))
        service.wait_for_stderr("Start successfully.")
        self.assertEqual(service.stop(), 0)
        self.assertIn(f"\n\033[38;5;27;1mQuorvelin PID: \033[0m\033[38;5;13m{service.process.pid}"
                      "\033[0m\n", service.stdout)
        self.assertEqual(service.stderr,
                         "\033[38;5;22;1mSUCCESS: \033[0;38;5;28mStart successfully.\033[0m\n")


class ScaleTest(TempDirTest):
    """Ten thousand concurrent connections through one tunnel."""

    def test_ten_thousand_concurrent_connections(self):
        # Every relayed connection holds two descriptors in the service. Where the hard limit
        # cannot be raised (no privilege for it), as many as fit below it are held instead.
        wanted = 10000
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, max(hard, 2 * wanted + 200)))
            hard = max(hard, 2 * wanted + 200)
        except (ValueError, OSError):
            pass
        count = min(wanted, (hard - 200) // 2)
        if count < 5000:
            self.skipTest(f"the descriptor limit {hard} leaves room for too few connections")

        def roomy_limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

        backend_port, port = free_port(), free_port()
        backend = subprocess.Popen([sys.executable, "-c", ECHO_BACKEND, str(backend_port)],
                                   preexec_fn=roomy_limits, stdout=subprocess.PIPE)
        self.addCleanup(backend.stdout.close)
        self.addCleanup(backend.wait)
        self.addCleanup(backend.kill)
        self.assertEqual(backend.stdout.readline(), b"ready\n")
        service = self.start_service({"tunnels": [plain_tunnel(port, backend_port)]},
                                     preexec_fn=roomy_limits)
        wait_until(lambda: port_open(port), what="the tunnel to listen")
        client = subprocess.run([sys.executable, "-c", MANY_CLIENTS, str(port), str(count)],
                                preexec_fn=roomy_limits, capture_output=True, timeout=300)
        self.assertEqual(client.stdout.decode(), f"{count} alive\n", client.stderr.decode())
        self.assertNotIn("WARNING", service.stderr)


ECHO_BACKEND = """
import asyncio, sys
async def echo(reader, writer):
    while data := await reader.read(65536):
        writer.write(data)
        await writer.drain()
    writer.close()
async def main():
    server = await asyncio.start_server(echo, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    print("ready", flush=True)
    await server.serve_forever()
asyncio.run(main())
"""

MANY_CLIENTS = """
import asyncio, sys
async def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    connections = []
    for start in range(0, count, 500):
        batch = await asyncio.gather(*(asyncio.open_connection("127.0.0.1", port)
                                       for _ in range(start, min(count, start + 500))))
        connections.extend(batch)
    for index, (reader, writer) in enumerate(connections):
        writer.write(b"%d;" % index)
    alive = 0
    for index, (reader, writer) in enumerate(connections):
        expected = b"%d;" % index
        if await reader.readexactly(len(expected)) == expected:
            alive += 1
    print(f"{alive} alive", flush=True)
asyncio.run(main())
"""

if __name__ == "__main__":
    unittest.main()
