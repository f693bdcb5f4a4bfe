"""Helpers for the end-to-end tests: run the built binary, write configurations, start backends
and clients on loopback ports."""

import atexit
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest


def _shared_copy(binary):
    """A copy of the binary that every user may run: the daemon and some tests run as nobody, and
    the build tree may lie below a directory that only its owner can enter."""
    if not binary:
        return ""
    directory = tempfile.mkdtemp(prefix="quorvelin-e2e-")
    atexit.register(shutil.rmtree, directory, True)
    os.chmod(directory, 0o755)
    copy = os.path.join(directory, "quorvelin")
    shutil.copy2(binary, copy)
    os.chmod(copy, 0o755)
    return copy


BINARY = _shared_copy(os.environ.get("QUORVELIN_BIN", ""))


def _sanitized(binary):
    """Whether the binary carries AddressSanitizer: slower, with memory of its own."""
    if not binary:
        return False
    with open(binary, "rb") as file:
        return b"__asan_init" in file.read()


SANITIZED = _sanitized(BINARY)
MONO_BANNER = "\nQuorvelin (version 1.1, build 6137)\n"
COLOUR_BANNER = ("\n\033[38;5;13;1mQuorvelin \033[0m(version \033[38;5;27m1.1\033[0m, "
                 "build \033[38;5;33m6137\033[0m)\n")


# Ports for the tests' services, handed out in turn from one counter that every test process of
# a run shares, so that no two tests, running side by side, get the same port: one test's
# "closed" backend port must not become another's listener. The range lies below the kernel's
# ephemeral ports, from which the tests' client sockets and port-0 listeners take theirs.
_PORT_COUNTER = os.path.join(tempfile.gettempdir(), "quorvelin-e2e-next-port")
_FIRST_PORT, _LAST_PORT = 20000, 32000


def _bindable(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_ports(count):
    """Ports free now, distinct from each other and from those of every other test."""
    with open(_PORT_COUNTER, "a+") as counter:
        fcntl.flock(counter, fcntl.LOCK_EX)
        counter.seek(0)
        text = counter.read().strip()
        port = int(text) if text.isdigit() else _FIRST_PORT
        chosen = []
        while len(chosen) < count:
            if not _FIRST_PORT <= port <= _LAST_PORT:
                port = _FIRST_PORT
            if _bindable(port):
                chosen.append(port)
            port += 1
        counter.seek(0)
        counter.truncate()
        counter.write(str(port))
    return chosen


def free_port():
    return free_ports(1)[0]


def wait_until(predicate, timeout=60.0, what="condition"):
    """Polls until the predicate holds. The bound only matters when it never does: a loaded
    machine of the CI has run the suite ten times slower than an idle one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def port_listening(port):
    """Whether a socket listens on the TCP port, found without connecting to it: a connection
    would count as a client."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as file:
            for line in file.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


def plain_tunnel(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1",
                 **connect_extra):
    connect = {"address": connect_addr, "port": connect_port, **connect_extra}
    return {"listen": {"address": listen_addr, "port": listen_port}, "connect": connect}


# What the sanitizers and the C library's heap checks write before they end a process. Each form
# is one that no message of the program takes, even with a test's file name or setting in it.
FAULT_REPORT = re.compile(
    r"ERROR: (?:Address|Leak|UndefinedBehavior|Memory)Sanitizer"
    r"|: runtime error: "
    r"|ThreadSanitizer: "
    r"|Sanitizer:DEADLYSIGNAL"
    r"|\b(?:free|malloc|realloc|munmap_chunk|mremap_chunk|malloc_consolidate|"
    r"tcache_thread_shutdown|int_mallinfo|__malloc_info)\(\): "
    r"|double free or corruption"
    r"|corrupted (?:size vs\. prev_size|double-linked list)"
    r"|\*\*\* .+ \*\*\*: terminated")
REPORT_EXCERPT = 16384


def fault_report(stderr):
    """The part of a process's standard error from the line where a sanitizer or heap-check
    report starts, or None when there is none."""
    found = FAULT_REPORT.search(stderr)
    if found is None:
        return None
    start = stderr.rfind("\n", 0, found.start()) + 1
    return stderr[start:start + REPORT_EXCERPT]


def assert_no_fault_report(stderr, what):
    report = fault_report(stderr)
    if report is not None:
        raise AssertionError(f"{what} left a sanitizer or heap-check report on standard error:\n"
                             f"{report}")


class Run:
    """The result of one finished run of the binary."""

    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr


def run_binary(args, cwd=None, env=None, timeout=30, argv0=None, user=None, executable=None):
    try:
        process = subprocess.run([argv0 or BINARY, *args], executable=executable or BINARY, cwd=cwd,
                                 env=env, capture_output=True, timeout=timeout,
                                 stdin=subprocess.DEVNULL, preexec_fn=_become(user))
    except subprocess.TimeoutExpired as expired:
        # A run that hangs after a report fails with the report, not only the time-out.
        assert_no_fault_report((expired.stderr or b"").decode("utf-8", "replace"),
                               f"the run {args}")
        raise
    stderr = process.stderr.decode("utf-8", "replace")
    assert_no_fault_report(stderr, f"the run {args}")
    return Run(process.returncode, process.stdout.decode("utf-8", "replace"), stderr)


def _become(user):
    if user is None:
        return None
    import pwd
    entry = pwd.getpwnam(user)

    def switch():
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    return switch


class Service:
    """A running service process whose output is collected as it comes. Once it has ended (stopped,
    waited for or killed in clean-up) a sanitizer or heap-check report on its standard error fails
    the test."""

    def __init__(self, args, cwd=None, env=None, user=None, preexec_fn=None):
        self.args = args
        self._report_raised = False
        self.process = subprocess.Popen([BINARY, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=preexec_fn or _become(user))
        self._stdout, self._stderr = bytearray(), bytearray()
        self._readers = [threading.Thread(target=self._drain, args=(self.process.stdout, self._stdout)),
                         threading.Thread(target=self._drain, args=(self.process.stderr, self._stderr))]
        for reader in self._readers:
            reader.daemon = True
            reader.start()

    @staticmethod
    def _drain(stream, sink):
        for chunk in iter(lambda: stream.read1(65536), b""):
            sink.extend(chunk)

    @property
    def stderr(self):
        return bytes(self._stderr).decode("utf-8", "replace")

    @property
    def stdout(self):
        return bytes(self._stdout).decode("utf-8", "replace")

    def wait_for_stderr(self, text, timeout=60.0):
        wait_until(lambda: text in self.stderr, timeout, f"{text!r} on standard error")

    def _check_reports(self):
        # Once per service: a report found at stop() is not raised again by the clean-up's kill().
        if not self._report_raised:
            self._report_raised = fault_report(self.stderr) is not None
            assert_no_fault_report(self.stderr, f"the service {self.args}")

    def stop(self, signum=signal.SIGTERM, timeout=10.0):
        """Sends the signal and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signum)
        status = self.process.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        self._check_reports()
        return status

    def wait(self, timeout=10.0):
        status = self.process.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        self._check_reports()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for reader in self._readers:
            reader.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
        # Last, after everything is drained: a report written just before the kill still counts.
        self._check_reports()


class Backend:
    """A loopback TCP server; handler(conn) runs on its own thread for every connection."""

    def __init__(self, handler, port=0):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.handler = handler
        thread = threading.Thread(target=self._serve, daemon=True)
        thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            try:
                self.handler(conn)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def cpu_ticks(stat_path):
    """The user and system CPU ticks in a /proc stat file of a process or a thread."""
    with open(stat_path) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def socket_count(pid):
    """The sockets a process holds; pipes and other descriptors do not count."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except FileNotFoundError:  # closed while listed
            pass
    return count


def read_text(path):
    """A file's text as it is now, "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return ""


def read_all(conn):
    data = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return bytes(data)
        data.extend(chunk)


def echo(conn):
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        conn.sendall(chunk)


class TempDirTest(unittest.TestCase):
    """A test with its own temporary directory and helpers to write configuration files in it."""

    def setUp(self):
        self.assertTrue(BINARY, "QUORVELIN_BIN names the binary under test")
        self._temp = tempfile.TemporaryDirectory()
        self.dir = self._temp.name
        self.addCleanup(self._temp.cleanup)

    def write(self, name, content):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(content, bytes) else "w") as file:
            file.write(content if isinstance(content, (str, bytes)) else json.dumps(content))
        return path

    def start_service(self, config, extra_args=("--mono",), **kwargs):
        path = self.write("service.json", config)
        service = Service(["--foreground", "--config", path, *extra_args], **kwargs)
        self.addCleanup(service.kill)
        return service

    def start_backend(self, handler=echo):
        backend = Backend(handler)
        self.addCleanup(backend.close)
        return backend
