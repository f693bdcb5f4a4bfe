"""Faults on single connections of a running tunnel: resets from either end, clients that break
off or garble the TLS handshake, and thousands of connections ending in every way. The faulty
connection ends, the others through the same tunnel go on, and the process neither crashes, nor
spins, nor leaks."""

import contextlib
import fcntl
import functools
import os
import re
import resource
import signal
import socket
import ssl
import struct
import termios
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (MONO_BANNER, SANITIZED, Backend, TempDirTest, echo, free_port,
                     port_open, socket_count, wait_until)
from tls_peers import (TlsEnd, capped, client_context, make_pki, pair, reply_after_end, server_context,
                       tls_reply_after_end, trusting)


def setUpModule():
    make_pki()


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


LINGER_RESET = struct.pack("ii", 1, 0)  # SO_LINGER on with 0 s: close sends a reset


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime and stime


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def recv_exactly(conn, size):
    data = bytearray()
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def read_to_end(conn):
    """What the peer sent until it ended the connection, with a close or a reset. A connection
    that stays open past the socket's time-out raises TimeoutError."""
    data = bytearray()
    try:
        while chunk := conn.recv(65536):
            data += chunk
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        pass
    return bytes(data)


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
    conn.close()


def send_with_urgent_byte(conn):
    """'before', one urgent byte, 'after', each in a segment of its own. A reader that does not ask
    for urgent data gets 'beforeafter'; a splice stops in front of the urgent byte."""
    conn.sendall(b"before")
    time.sleep(0.05)
    conn.send(b"!", socket.MSG_OOB)
    time.sleep(0.05)
    conn.sendall(b"after")


def round_trip(conn, payload, chunk=16384):
    """Sends the payload through an echo in pieces, each read back before the next goes out."""
    echoed = bytearray()
    for start in range(0, len(payload), chunk):
        piece = payload[start:start + chunk]
        conn.sendall(piece)
        echoed += recv_exactly(conn, len(piece))
    return bytes(echoed)


def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


# The start of a 16 KiB application-data record, cut short: the receiver holds it and reads on.
CUT_RECORD = b"\x17\x03\x03\x40\x00" + bytes(100)
WHOLE = bytes(1000)


def send_cut_record(conn):
    """Sends a whole record (over TLS, or plain bytes) and then, raw, a record cut short. Returns
    once the peer has it all: a reset drops what is still unsent."""
    conn.sendall(WHOLE)
    socket.socket.sendall(conn, CUT_RECORD)
    wait_until(lambda: unacknowledged(conn) == 0, what="the records to arrive")


def unacknowledged(conn):
    queued = fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, struct.pack("i", 0))
    return struct.unpack("i", queued)[0]


def unsent(local_port, remote_port):
    """The bytes a loopback socket of this host has queued and not yet sent, found by its ports."""
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16)) == \
                    (local_port, remote_port):
                return int(fields[4].split(":")[0], 16)
    return 0


def unread(conn):
    queued = fcntl.ioctl(conn.fileno(), termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", queued)[0]


@contextlib.contextmanager
def held_still(service):
    """Stops the service meanwhile, so that what its peers send, a reset included, is all queued
    before it reads any of it."""
    pid = service.process.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_until(lambda: process_state(pid) in "Tt", what="the service to stop")
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


class TrackedBackend(Backend):
    """A backend that knows how many of its connections are still open."""

    def __init__(self, handler):
        self.ended = 0
        self._lock = threading.Lock()
        super().__init__(handler)

    def _handle(self, conn):
        try:
            super()._handle(conn)
        finally:
            with self._lock:
                self.ended += 1

    def open_connections(self):
        # accepted counts up before a handler starts, so this is never below the true number.
        return self.accepted - self.ended


class FaultTest(TempDirTest):
    # Over an idle stretch a spinning thread costs about as much CPU time as wall time passes.
    IDLE_SECONDS = 1.5
    SPIN_SHARE = 0.5

    def start(self, tunnels, **kwargs):
        service = self.start_service({"tunnels": tunnels}, **kwargs)
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        for tunnel in tunnels:
            wait_until(lambda: port_open(tunnel["listen"]["port"]), what="the tunnel to listen")
        # Idle, the service holds its listening sockets and nothing else: each of its workers (one
        # per CPU it may run on) accepts on a handle of its own.
        workers = len(os.sched_getaffinity(service.process.pid))
        self.idle_sockets = len(tunnels) * workers
        self.wait_for_idle_sockets(service)
        return service

    # A backend connection starts with a five-byte command that says how the backend behaves.
    def serve(self, conn):
        commands = {b"ECHO!": echo, b"RESET": self.reset_while_relaying,
                    b"RECUT": self.reset_after_a_cut_record, b"FLOOD": self.flood,
                    b"QUIET": self.quiet, b"URGNT": self.urgent}
        command = recv_exactly(conn, 5)
        if command in commands:
            commands[command](conn)

    def serve_tls(self, conn):
        with server_context().wrap_socket(conn, server_side=True) as tls:
            self.serve(tls)

    def reset_while_relaying(self, conn):
        conn.sendall(os.urandom(256 * 1024))
        conn.recv(65536)
        reset(conn)

    def reset_after_a_cut_record(self, conn):
        self.ready.set()
        self.cue.wait(10)
        send_cut_record(conn)
        reset(conn)
        self.done.set()

    def flood(self, conn):
        block = os.urandom(65536)
        while True:
            conn.sendall(block)

    def urgent(self, conn):
        """Sends a byte of urgent data between two others, then reads to the end."""
        send_with_urgent_byte(conn)
        while conn.recv(65536):
            pass

    def quiet(self, conn):
        """Reads to the end, then keeps its end open until cued (or for longer than the test waits
        for anything), without a word."""
        self.ready.set()
        while conn.recv(65536):
            pass
        self.cue.wait(60)

    def start_tunnel(self, listen_tls=False, backend_tls=False):
        # Cues between the test and its backend's handlers, fresh for each tunnel.
        self.ready, self.cue, self.done = threading.Event(), threading.Event(), threading.Event()
        self.addCleanup(self.cue.set)
        backend = TrackedBackend(self.serve_tls if backend_tls else self.serve)
        self.addCleanup(backend.close)
        port = free_port()
        listen = {"address": "127.0.0.1", "port": port}
        if listen_tls:
            listen["certs"] = [pair("server-ec")]
        connect = {"address": "127.0.0.1", "port": backend.port}
        if backend_tls:
            connect.update({"tls": True, **trusting("ca")})
        service = self.start([{"listen": listen, "connect": connect}])
        # The readiness probe has its backend connection too, but not through a TLS listener,
        # which dials only once a client has completed its handshake.
        probes = 0 if listen_tls else 1
        wait_until(lambda: backend.accepted == probes and backend.open_connections() == 0,
                   what="the readiness probe to end")
        return service, port, backend

    def connect(self, port, tls=False):
        conn = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            conn = client_context().wrap_socket(conn, server_hostname="localhost")
        self.addCleanup(conn.close)
        return conn

    def open_bystanders(self, port, tls, backend, count=3):
        """Connections through the tunnel that are relaying before the fault and after it."""
        bystanders = []
        for _ in range(count):
            conn = self.connect(port, tls)
            conn.sendall(b"ECHO!hello")
            self.assertEqual(recv_exactly(conn, 5), b"hello")
            bystanders.append(conn)
        self.assertEqual(backend.open_connections(), count)
        return bystanders

    def assert_running(self, service):
        if service.process.poll() is not None:
            status = service.wait()  # fails first with the sanitizer's report, if there is one
            self.fail(f"the service ended with status {status}:\n{service.stderr[-4000:]}")

    def wait_for_sockets(self, service, count, what, timeout=30):
        pid = service.process.pid
        try:
            wait_until(lambda: socket_count(pid) == count, timeout)
        except AssertionError:
            self.assert_running(service)
            raise AssertionError(f"the service holds {socket_count(pid)} sockets, {what} it "
                                 f"holds {count}") from None

    def wait_for_idle_sockets(self, service):
        self.wait_for_sockets(service, self.idle_sockets, "idle, with only its listeners,")

    def wait_for_the_faulty_relay_to_end(self, service, bystanders):
        self.wait_for_sockets(service, self.idle_sockets + 2 * len(bystanders),
                              "once the faulty connection has ended")

    def assert_not_spinning(self, service):
        pid = service.process.pid
        cpu, wall = cpu_seconds(pid), time.monotonic()
        time.sleep(self.IDLE_SECONDS)
        used, passed = cpu_seconds(pid) - cpu, time.monotonic() - wall
        self.assertLess(used, self.SPIN_SHARE * passed,
                        f"an idle service used {used:.2f} s of CPU time in {passed:.2f} s")

    def assert_unharmed(self, service, backend, bystanders):
        """The faulty connection has ended; the rest relay exactly, nothing spins, nothing is
        left open once they close, and the process ends cleanly on SIGTERM."""
        self.wait_for_the_faulty_relay_to_end(service, bystanders)
        wait_until(lambda: backend.open_connections() == len(bystanders),
                   what="the faulty connection's backend side to end")
        self.assert_running(service)
        self.assert_not_spinning(service)
        for conn in bystanders:
            payload = os.urandom(256 * 1024)
            self.assertEqual(round_trip(conn, payload), payload)
            conn.close()
        wait_until(lambda: backend.open_connections() == 0, what="the bystanders to end")
        self.wait_for_idle_sockets(service)
        self.assertEqual(service.stop(), 0)
        self.assertEqual(service.stdout, MONO_BANNER + "\n\n")
        # Faults inside a relay end it without a message.
        self.assertEqual(service.stderr, "SUCCESS: Start successfully.\n")


class ResetTest(FaultTest):
    def test_backend_resets_mid_stream(self):
        for backend_tls in (False, True):
            for when in ("while relaying", "after a cut record"):
                with self.subTest(backend_tls=backend_tls, when=when):
                    service, port, backend = self.start_tunnel(backend_tls=backend_tls)
                    bystanders = self.open_bystanders(port, False, backend)
                    faulty = self.connect(port)
                    if when == "while relaying":
                        # Bytes are on their way both ways when the backend resets.
                        faulty.sendall(b"RESET" + os.urandom(64 * 1024))
                    else:
                        faulty.sendall(b"RECUT")
                        self.assertTrue(self.ready.wait(10))
                        # The service finds a whole record, the cut one and the reset in one go.
                        with held_still(service):
                            self.cue.set()
                            self.assertTrue(self.done.wait(10))
                    read_to_end(faulty)
                    # The faulty client keeps its end open: the reset alone ends the relay.
                    self.assert_unharmed(service, backend, bystanders)

    def test_client_resets_mid_stream(self):
        for listen_tls in (False, True):
            for backend_does in (b"FLOOD", b"QUIET"):
                with self.subTest(listen_tls=listen_tls, backend=backend_does):
                    service, port, backend = self.start_tunnel(listen_tls=listen_tls)
                    bystanders = self.open_bystanders(port, listen_tls, backend)
                    faulty = self.connect(port, listen_tls)
                    faulty.sendall(backend_does)
                    if backend_does == b"FLOOD":
                        self.assertEqual(len(recv_exactly(faulty, 65536)), 65536)
                        faulty.sendall(os.urandom(64 * 1024))
                        # The backend floods on: the service's writes to the client fail.
                        reset(faulty)
                    else:
                        self.assertTrue(self.ready.wait(10))
                        with held_still(service):
                            send_cut_record(faulty)
                            reset(faulty)
                        # The backend keeps its end open: the reset alone ends the relay.
                        self.wait_for_the_faulty_relay_to_end(service, bystanders)
                        self.cue.set()
                    self.assert_unharmed(service, backend, bystanders)


    def test_tls_client_that_ends_its_side_and_never_reads_then_resets(self):
        # The client sends close_notify and its FIN together and reads nothing while the backend
        # floods: the service's TLS writes fill every buffer and keep records back. The reset
        # then ends the wait of a write that has nothing of the relay's left to send.
        service, port, backend = self.start_tunnel(listen_tls=True)
        bystanders = self.open_bystanders(port, True, backend)
        raw = socket.socket()
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)  # a buffer soon full
        raw.settimeout(10)
        raw.connect(("127.0.0.1", port))
        faulty = client_context().wrap_socket(raw, server_hostname="localhost")
        self.addCleanup(faulty.close)
        faulty.sendall(b"FLOOD")
        faulty.setblocking(False)
        with self.assertRaises(ssl.SSLWantReadError):
            faulty.unwrap()  # sends close_notify; the service's own is never read
        socket.socket.shutdown(faulty, socket.SHUT_WR)
        client_port = faulty.getsockname()[1]
        wait_until(lambda: unread(faulty) > 0 and unsent(port, client_port) > 0,
                   what="the service's bytes to the client to wait for room")
        reset(faulty)
        self.assert_unharmed(service, backend, bystanders)


class UrgentByteTest(FaultTest):
    def test_urgent_byte_neither_stalls_nor_spins_a_relay(self):
        """The stream goes on past the urgent byte, which is dropped, and the worker stays idle
        while the connection stays open. Behind a TLS 1.2 listener the kernel carries the records
        where it has its TLS module, and the backend's bytes are spliced into it."""
        for listen_tls, sender in ((False, "client"), (False, "backend"), (True, "backend")):
            with self.subTest(listen_tls=listen_tls, sender=sender):
                service, port, backend = self.start_tunnel(listen_tls=listen_tls)
                conn = socket.create_connection(("127.0.0.1", port), timeout=10)
                if listen_tls:
                    context = capped(client_context(), ssl.TLSVersion.TLSv1_2)
                    conn = context.wrap_socket(conn, server_hostname="localhost")
                self.addCleanup(conn.close)
                if sender == "client":
                    conn.sendall(b"ECHO!")
                    send_with_urgent_byte(conn)
                else:
                    conn.sendall(b"URGNT")
                self.assertEqual(recv_exactly(conn, 11), b"beforeafter")
                self.assert_not_spinning(service)
                conn.close()
                self.wait_for_idle_sockets(service)
                self.assertEqual(service.stop(), 0)


class BrokenHandshakeTest(FaultTest):
    def test_client_vanishes_mid_handshake(self):
        hello = client_hello()
        cases = [("half a hello", hello[:len(hello) // 2]), ("the whole hello", hello)]
        for what, sent in cases:
            for ending in ("close", "reset"):
                with self.subTest(sent=what, ending=ending):
                    service, port, backend = self.start_tunnel(listen_tls=True)
                    bystanders = self.open_bystanders(port, True, backend)
                    faulty = self.connect(port)
                    faulty.sendall(sent)
                    self.wait_for_sockets(service, self.idle_sockets + 2 * len(bystanders) + 1,
                                          "with the faulty client accepted")
                    if ending == "reset":
                        reset(faulty)
                    else:
                        faulty.close()
                    self.assert_unharmed(service, backend, bystanders)
                    # The backend is dialled only after a completed handshake.
                    self.assertEqual(backend.accepted, len(bystanders))

    def test_garbage_instead_of_a_client_hello(self):
        cases = [
            ("text", b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"),
            ("binary", bytes(range(256)) * 16),
            ("record longer than any", b"\x16\x03\x01\xff\xff" + bytes(64)),
            ("hello longer than any", b"\x16\x03\x01\x00\x08\x01\xff\xff\xff" + bytes(4)),
        ]
        for what, garbage in cases:
            with self.subTest(what):
                service, port, backend = self.start_tunnel(listen_tls=True)
                bystanders = self.open_bystanders(port, True, backend)
                faulty = self.connect(port)
                faulty.sendall(garbage)
                answer = read_to_end(faulty)
                # At most an alert record; nothing of the backend's.
                self.assertTrue(answer == b"" or answer.startswith(b"\x15\x03"), answer[:16])
                self.assert_unharmed(service, backend, bystanders)
                self.assertEqual(backend.accepted, len(bystanders))


class HalfOpenHandshakeTest(FaultTest):
    """Clients that connect to a TLS listener and never finish their hello must not pin memory:
    thousands of silent ones, and thousands that announce a hello of 128 KiB and feed it, cost at
    most 16 KiB each, while relays and new clients are served throughout."""

    COUNT = 3000
    MOST_KIB_EACH = 16

    def half_open(self, port, sent):
        conns = []
        for _ in range(self.COUNT):
            conn = socket.create_connection(("127.0.0.1", port), timeout=10)
            if sent:
                conn.sendall(sent)
            conns.append(conn)
        self.addCleanup(lambda: [conn.close() for conn in conns])
        return conns

    def test_silent_and_oversized_hellos_cost_little(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4 * self.COUNT + 1000:
            self.skipTest(f"the descriptor limit {hard} is too low for {self.COUNT} clients")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        announced = 128 * 1024
        body = bytes(16 * 1024)
        large_hello = (b"\x16\x03\x01" + struct.pack(">H", 4 + len(body)) + b"\x01"
                       + announced.to_bytes(3, "big") + body)
        for what, sent in (("silent", b""), ("a hello of 128 KiB announced", large_hello)):
            with self.subTest(what):
                service, port, backend = self.start_tunnel(listen_tls=True)
                bystanders = self.open_bystanders(port, True, backend)
                before = resident_kib(service.process.pid)
                self.half_open(port, sent)
                time.sleep(1)
                grown = resident_kib(service.process.pid) - before
                if not SANITIZED:
                    self.assertLessEqual(grown / self.COUNT, self.MOST_KIB_EACH,
                                         f"{grown} KiB for {self.COUNT} half-open clients")
                newcomer = self.connect(port, tls=True)
                newcomer.sendall(b"ECHO!fresh")
                self.assertEqual(recv_exactly(newcomer, 5), b"fresh")
                newcomer.close()
                for conn in bystanders:
                    self.assertEqual(round_trip(conn, b"still served"), b"still served")


class ChurnTest(FaultTest):
    """Rounds of thousands of connections, a third each ending in a half-close, a reset or a
    failed dial, a few dozen at a time."""

    ROUND = 3000
    AT_ONCE = 32
    # A leak of 1 KiB per connection grows the resident set by about 3000 KiB a round. Between two
    # rounds after the warm-up, the allocator's per-thread arenas and the relay's buffer pools move
    # it by a few hundred KiB at most, however many connections a round has.
    RESIDENT_ALLOWANCE_KIB = 1024

    def start_churn(self, tls):
        self.client_tls = client_context()
        backend = self.start_backend(tls_reply_after_end(server_context(), delay=0) if tls
                                     else functools.partial(reply_after_end, delay=0))
        self.port, self.refusing_port, refused = free_port(), free_port(), free_port()
        self.refused_label = f"<127.0.0.1:{self.refusing_port} -> 127.0.0.1:{refused}>"
        self.refused_error = f"dial tcp 127.0.0.1:{refused}: connect: connection refused"
        tunnels = [{"listen": {"address": "127.0.0.1", "port": self.port},
                    "connect": {"address": "127.0.0.1", "port": backend.port}},
                   {"listen": {"address": "127.0.0.1", "port": self.refusing_port},
                    "connect": {"address": "127.0.0.1", "port": refused}}]
        if tls:
            for tunnel in tunnels:
                tunnel["listen"]["certs"] = [pair("server-ec")]
                tunnel["connect"].update({"tls": True, **trusting("ca")})
        return self.start(tunnels)

    def one_connection(self, index, tls):
        """Runs one connection to its ending; returns None when it went as it should, else what
        happened instead."""
        ending = ("half-close", "reset", "refused")[index % 3]
        # Half of the TLS half-closes leave the TCP connection open after close_notify, as many
        # TLS libraries do; the request and its close_notify then arrive in one read.
        fin = not tls or index % 6 == 0
        request = b"request %d " % index * (1 + index % 50)
        port = self.refusing_port if ending == "refused" else self.port
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=20) as conn:
                end = TlsEnd(conn, self.client_tls, server_hostname="localhost") if tls else None
                if tls:
                    end.handshake()  # the backend is dialled once it is over
                if ending == "refused":
                    received = end.exchange(close_send=False) if tls else read_to_end(conn)
                    return None if received == b"" else f"{ending}: got {received[:32]!r}"
                if tls:
                    end.tls.write(request)
                    if ending == "half-close":
                        try:
                            end.tls.unwrap()
                        except ssl.SSLWantReadError:  # the peer's close_notify is yet to come
                            pass
                    conn.sendall(end.outgoing.read())
                else:
                    conn.sendall(request)
                if ending == "reset":
                    reset(conn)
                    return None
                if fin:
                    conn.shutdown(socket.SHUT_WR)
                reply = end.exchange(close_send=False) if tls else read_to_end(conn)
                if reply != b"reply:" + request:
                    return f"{ending}{'' if fin else ' without FIN'}: got {reply[:32]!r}"
                return None
        except (ConnectionError, ssl.SSLError) as error:
            return None if ending == "refused" else f"{ending}: {error!r}"
        except TimeoutError:
            return f"{ending}{'' if fin else ' without FIN'}: no end within 20 s"

    def churn_round(self, service, tls):
        # The first connection that goes wrong ends the round: a hang would cost each of the rest
        # its time-out.
        gone_wrong = threading.Event()

        def run(index):
            if gone_wrong.is_set():
                return None
            outcome = self.one_connection(index, tls)
            if outcome:
                gone_wrong.set()
            return outcome

        with ThreadPoolExecutor(self.AT_ONCE) as pool:
            outcomes = list(pool.map(run, range(self.ROUND)))
        wrong = [(index, outcome) for index, outcome in enumerate(outcomes) if outcome]
        self.assertEqual(wrong[:10], [], "connections went wrong")
        self.assert_running(service)
        self.wait_for_idle_sockets(service)
        return resident_kib(service.process.pid)

    def test_churn_of_connections(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                service = self.start_churn(tls)
                # Warm-up: caches, pools and the allocator's per-thread arenas fill. A TLS round
                # makes a full handshake for each of its connections, refused dials too, and
                # needs two rounds for that.
                warm_up = 2 if tls else 1
                for _ in range(warm_up):
                    self.churn_round(service, tls)
                second = self.churn_round(service, tls)
                third = self.churn_round(service, tls)
                # The sanitizer's allocator maps more memory round after round for its quarantine
                # and caches, with no more memory in use: its resident set tells nothing of leaks.
                if not SANITIZED:
                    self.assertLessEqual(third - second, self.RESIDENT_ALLOWANCE_KIB,
                                         f"resident set after a round: {second} KiB, after the next: {third} KiB")
                self.assert_not_spinning(service)
                self.assertEqual(service.stop(), 0)
                self.assertEqual(service.stdout, MONO_BANNER + "\n\n")
                # A warning per refused dial (a third of every round's, and the readiness probe's
                # where the listener is plain), ten a minute, the rest counted.
                warning = (f"WARNING: Failed to dial to backend server: {self.refused_label}.\n"
                           f"         Error: {self.refused_error}.\n")
                held_back = (r"WARNING: \d+ more failed dials of tunnel "
                             + re.escape(self.refused_label) + r" were not written\.\n")
                self.assertRegex(service.stderr, r"^SUCCESS: Start successfully\.\n"
                                 f"(?:{re.escape(warning)}){{10}}(?:{held_back}|{re.escape(warning)})*$")


if __name__ == "__main__":
    unittest.main()
