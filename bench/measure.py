"""What the benchmarks share: ports, processes pinned to cores, their CPU time and memory read
from /proc, and the idle-connection measurement (clients and a backend that holds connections)."""

import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether a socket listens on the port, seen without connecting: a probe connection would
    count as a client of the relay."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                for line in lines.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(port):
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def roomy_limits():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def pinned(cores):
    return ["taskset", "-c", cores] if cores else []


def core_list(cores):
    """The cores of a taskset list such as 0,1 or 6-13, one by one."""
    listed = []
    for part in cores.split(","):
        first, _, last = part.partition("-")
        listed.extend(range(int(first), int(last or first) + 1))
    return listed


def stream_module():
    """nginx's stream module, which Debian ships apart (libnginx-mod-stream)."""
    found = re.search(r"--modules-path=(\S+)", subprocess.run(["nginx", "-V"], capture_output=True,
                                                               text=True).stderr)
    path = os.path.join(found.group(1) if found else "/usr/lib/nginx/modules", "ngx_stream_module.so")
    return path if os.path.exists(path) else None


def process_tree(pid):
    """The pid and every descendant, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    tree, pending = [], [pid]
    while pending:
        current = pending.pop()
        tree.append(current)
        pending.extend(children.get(current, []))
    return tree


def cpu_seconds(pid):
    """User and system time of the process, its live descendants and its reaped children."""
    total = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += sum(int(value) for value in fields[11:15])
        except OSError:
            pass
    return total / TICKS


def memory_kib(pid):
    """Resident and proportional set sizes of the process and its descendants, in KiB."""
    rss = pss = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


class Process:
    """A process of the benchmark in a session of its own, so that its workers and forked
    children end with it; every one still running is stopped when the run ends."""
    running = []

    def __init__(self, name, command, port=None, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 env=None):
        self.name, self.port = name, port
        self.process = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL,
                                        env=env, preexec_fn=roomy_limits, start_new_session=True)
        Process.running.append(self)
        if port is not None:
            try:
                wait_listening(port)
            except RuntimeError:
                self.stop()
                raise RuntimeError(f"{name} did not listen: {' '.join(command)}")

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        if self in Process.running:
            Process.running.remove(self)
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    @classmethod
    def stop_all(cls):
        for process in list(cls.running):
            process.stop()


HOLD_BACKEND = """
import asyncio, sys, threading
live = received = 0
async def hold(reader, writer):
    global live, received
    live += 1
    while data := await reader.read(65536):
        received += len(data)
    live -= 1
    writer.close()
def answer():
    for _ in sys.stdin:
        print(live, received, flush=True)
async def main():
    server = await asyncio.start_server(hold, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    threading.Thread(target=answer, daemon=True).start()
    await server.serve_forever()
asyncio.run(main())
"""

IDLE_CLIENTS = """
import asyncio, ssl, sys
async def main():
    port, count, payload, tls = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "tls"
    context = None
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context)
        writer.write(b"x" * payload)
        await writer.drain()
        return writer
    held, failed = [], 0
    for start in range(0, count, 250):
        for outcome in await asyncio.gather(*(one() for _ in range(start, min(count, start + 250))),
                                            return_exceptions=True):
            if isinstance(outcome, BaseException):
                failed += 1
            else:
                held.append(outcome)
    print(len(held), failed, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
asyncio.run(main())
"""


class HoldBackend:
    """A backend that reads what each connection sends and holds it open until the client ends
    it; it counts its live connections and the bytes it received."""

    def __init__(self, cores):
        self.port = free_port()
        self.server = Process("hold backend", [*pinned(cores), sys.executable, "-c", HOLD_BACKEND,
                                               str(self.port)], self.port,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def status(self):
        self.server.process.stdin.write(b"?\n")
        self.server.process.stdin.flush()
        live, received = self.server.process.stdout.readline().split()
        return int(live), int(received)

    def wait_for(self, live, received, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            now_live, now_received = self.status()
            if now_live >= live and now_received >= received:
                return now_live
            time.sleep(0.1)
        return self.status()[0]

    def stop(self):
        self.server.stop()


def idle_memory(relay, backend, count, cores=None, tls=False, payload=64):
    """Memory the relay holds per connection with `count` connections open through it to the
    backend, each having sent `payload` bytes once: (RSS KiB, PSS KiB, connections held)."""
    time.sleep(0.5)
    base_live, base_received = backend.status()
    rss_before, pss_before = memory_kib(relay.pid)
    clients = Process("idle clients", [*pinned(cores), sys.executable, "-c", IDLE_CLIENTS,
                                       str(relay.port), str(count), str(payload),
                                       "tls" if tls else "plain"],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ready, _, _ = select.select([clients.process.stdout], [], [], max(120, count / 50))
        if not ready:
            raise RuntimeError("the idle clients did not report")
        opened, _ = (int(value) for value in clients.process.stdout.readline().split())
        live = backend.wait_for(base_live + opened, base_received + opened * payload, 30)
        time.sleep(1)
        rss_after, pss_after = memory_kib(relay.pid)
        through = live - base_live
        if through <= 0:
            raise RuntimeError("no idle connection reached the backend")
        return (rss_after - rss_before) / through, (pss_after - pss_before) / through, through
    finally:
        clients.stop()
        deadline = time.monotonic() + 15
        while backend.status()[0] > base_live and time.monotonic() < deadline:
            time.sleep(0.1)


def iperf(cores, port, streams, seconds, relay=None):
    """iperf3 through the relay, or straight to the server without one: (Gbit/s received, GB
    relayed per CPU-second of the relay)."""
    before = cpu_seconds(relay.pid) if relay else 0
    result = subprocess.run([*pinned(cores), "iperf3", "-c", "127.0.0.1", "-p", str(port),
                             "-t", str(seconds), "-P", str(streams), "-J"],
                            capture_output=True, timeout=seconds + 30)
    time.sleep(0.3)  # socat's children are reaped after the test ends
    cpu = cpu_seconds(relay.pid) - before if relay else 0
    report = json.loads(result.stdout)
    if "error" in report:
        raise RuntimeError(f"iperf3: {report['error']}")
    received = report["end"]["sum_received"]
    return received["bits_per_second"] / 1e9, received["bytes"] / 1e9 / max(cpu, 1e-9)
