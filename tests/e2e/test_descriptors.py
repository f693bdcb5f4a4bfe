"""Running out of descriptors: the service stays up without spinning, warns for each client it
cannot serve, keeps its running relays, serves new clients once descriptors are free, and relays
by copying where no pipe is left to splice through."""

import contextlib
import hashlib
import os
import re
import resource
import socket
import threading
import time
import unittest

from harness import MONO_BANNER, TempDirTest, free_port, plain_tunnel, read_all, wait_until

TICKS = os.sysconf("SC_CLK_TCK")
# The worker count, and with it the descriptors the idle service holds, does not depend on the
# machine or on the limit: the service runs on one CPU.
CPUS = set(sorted(os.sched_getaffinity(0))[:1])


def pinned(limit=None):
    """Runs the service on CPUS and, with limit, at that many descriptors (soft and hard)."""
    def prepare():
        os.sched_setaffinity(0, CPUS)
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return prepare


def listening(port):
    """Whether a socket listens on the port, seen without connecting: a connection would make the
    service do work of its own."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def echoes(client, payload):
    """Whether the echo backend behind the tunnel sends the payload back to the client."""
    try:
        client.sendall(payload)
        received = b""
        while len(received) < len(payload):
            chunk = client.recv(len(payload) - len(received))
            if not chunk:
                break
            received += chunk
        return received == payload
    except OSError:
        return False


def relays(port, payload):
    """Whether a new client through the tunnel gets its bytes relayed."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
            return echoes(client, payload)
    except OSError:
        return False


class DescriptorExhaustionTest(TempDirTest):
    def start_tunnel(self, backend_port, limit=None):
        port = free_port()
        service = self.start_service({"tunnels": [plain_tunnel(port, backend_port)]},
                                     preexec_fn=pinned(limit))
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        wait_until(lambda: listening(port), what="the tunnel to listen")
        return service, port

    def idle_descriptors(self, backend_port):
        """The descriptors the service holds once it listens, before any client came."""
        service, _ = self.start_tunnel(backend_port)
        count = len(os.listdir(f"/proc/{service.process.pid}/fd"))
        service.stop()
        return count

    def test_clients_beyond_the_limit_are_refused_and_the_service_recovers(self):
        backend = self.start_backend()
        idle = self.idle_descriptors(backend.port)
        # Room for 27 relays and many more clients, and room for one relay that runs out at the
        # first clients. Spare descriptors are odd in number, so one accepted connection always
        # finds none left for its dial. The workers accept side by side, so which clients get
        # the relays is theirs to decide; with room for one, none may.
        for limit, clients, some_relayed in ((idle + 55, 64, True), (idle + 3, 6, False)):
            with self.subTest(limit=limit):
                self.check_exhaustion(backend.port, limit, clients, some_relayed)

    def check_exhaustion(self, backend_port, limit, clients, some_relayed):
        service, port = self.start_tunnel(backend_port, limit)
        with contextlib.ExitStack() as holding:
            held = [holding.enter_context(socket.create_connection(("127.0.0.1", port), timeout=5))
                    for _ in range(clients)]
            self.check_held(service, port, backend_port, held, some_relayed)
        wait_until(lambda: relays(port, b"after"), timeout=15, what="a new client to be relayed")
        self.assertIsNone(service.process.poll(), service.stderr)
        self.assertEqual(service.stop(), 0)

    def check_held(self, service, port, backend_port, held, some_relayed):
        # The first clients were accepted; the last may wait in the backlog, unanswered.
        relayed = next((conn for conn in held if echoes(conn, b"first")), None)
        if some_relayed:
            self.assertIsNotNone(relayed, service.stderr)
        service.wait_for_stderr("too many open files")

        # Held clients and accepts that keep failing must not keep a core busy.
        cpu_before, wall_before = cpu_seconds(service.process.pid), time.monotonic()
        time.sleep(2)
        cpu_used = cpu_seconds(service.process.pid) - cpu_before
        wall = time.monotonic() - wall_before
        self.assertIsNone(service.process.poll(), service.stderr)
        self.assertLess(cpu_used, wall / 2)

        # A relay that started before descriptors ran out goes on.
        if relayed is not None:
            self.assertTrue(echoes(relayed, b"still here"))

        label = f"<127.0.0.1:{port} -> 127.0.0.1:{backend_port}>"
        dial_refusal = (f"WARNING: Failed to dial to backend server: {label}.\n"
                        f"         Error: dial tcp 127.0.0.1:{backend_port}: socket: too many open files.\n")
        accept_refusal = (f"WARNING: Failed to build connect from client: {label}.\n"
                          f"         Error: accept tcp 127.0.0.1:{port}: too many open files.\n")
        self.assertIn(dial_refusal, service.stderr)
        held_back = (r"WARNING: \d+ more failed (?:dials|client connections) of tunnel "
                     f"{re.escape(label)} were not written\\.\n")
        refusals = f"{re.escape(dial_refusal)}|{re.escape(accept_refusal)}|{held_back}"
        self.assertRegex(service.stderr, f"^SUCCESS: Start successfully\\.\n(?:{refusals})+$")

    def test_relay_without_a_descriptor_for_a_pipe_copies_its_bytes(self):
        backend = self.start_backend()
        # Room for the accepted connection, its dial and one more, which keeps the next accept
        # from failing: a pipe to splice through needs two.
        service, port = self.start_tunnel(backend.port, self.idle_descriptors(backend.port) + 3)
        payload = os.urandom(4 * 1024 * 1024)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            def send_all_then_end():
                client.sendall(payload)
                client.shutdown(socket.SHUT_WR)
            sender = threading.Thread(target=send_all_then_end)
            sender.start()
            echoed = read_all(client)
            sender.join()
        self.assertEqual(hashlib.sha256(echoed).digest(), hashlib.sha256(payload).digest())
        self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")
        self.assertEqual(service.stop(), 0)

    def test_a_small_limit_leaves_descriptors_for_clients_whatever_the_cpu_count(self):
        # A worker per CPU, each with its loop's three descriptors and a handle of both listening
        # sockets, would take every descriptor of this limit before the first client (64 are
        # too few on a machine of thirteen CPUs or more); the service runs fewer workers instead.
        # Below three CPUs no limit shows it: one worker needs room for clients too.
        cpus = len(os.sched_getaffinity(0))
        limit = min(64, 3 + cpus * (3 + 2)) if cpus >= 3 else 24
        backend = self.start_backend()
        ports = [free_port(), free_port()]
        service = self.start_service(
            {"tunnels": [plain_tunnel(port, backend.port) for port in ports]},
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        for port in ports:
            wait_until(lambda: listening(port), what="the tunnels to listen")
            for round in range(3):
                self.assertTrue(relays(port, b"round %d" % round), service.stderr)
        self.assertEqual(service.stop(), 0)
        self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")

    def test_no_descriptors_for_the_event_loops_abort_the_start_with_status_4(self):
        # One descriptor beside the standard three: enough to read the configuration, too few
        # for an event loop.
        service = self.start_service({"tunnels": [plain_tunnel(free_port(), free_port())]},
                                     preexec_fn=pinned(4))
        self.assertEqual(service.wait(), 4)
        self.assertEqual(service.stdout, MONO_BANNER + "\n\n")
        self.assertEqual(service.stderr, "ABORTED: Failed to start worker threads.\n"
                                         "         Error: event loop: too many open files.\n")


if __name__ == "__main__":
    unittest.main()
