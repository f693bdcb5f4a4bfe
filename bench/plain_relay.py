#!/usr/bin/env python3
"""Plain TCP relay benchmark: Quorvelin beside socat on loopback, in one run.

Measures iperf3 throughput through each relay on 1 and 8 streams, the relay's CPU seconds per GiB
relayed, and its memory per idle connection with many connections open. Prints the figures and
the ratio Quorvelin / socat. Usage: bench/plain_relay.py BINARY [--cores 0,1] [--idle 9000]
"""

import argparse
import asyncio
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PAGE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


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


def memory_bytes(pid):
    """Proportional set size of the process and its descendants, so shared pages count once."""
    total = 0
    for member in process_tree(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


class Relay:
    def __init__(self, name, command, port):
        self.name, self.port = name, port
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=roomy_limits)
        wait_listening(port)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def roomy_limits():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def start_quorvelin(binary, cores, backend_port, workdir):
    port = free_port()
    config = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                           "connect": {"address": "127.0.0.1", "port": backend_port}}]}
    path = os.path.join(workdir, f"bench-{port}.json")
    with open(path, "w") as file:
        json.dump(config, file)
    return Relay("quorvelin", ["taskset", "-c", cores, binary, "--foreground", "--mono", "--config", path], port)


def start_socat(cores, backend_port):
    port = free_port()
    return Relay("socat", ["taskset", "-c", cores, "socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                           f"TCP:127.0.0.1:{backend_port},nodelay"], port)


def iperf(relay, streams, seconds):
    before = cpu_seconds(relay.process.pid)
    result = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(relay.port), "-t", str(seconds),
                             "-P", str(streams), "-J"], capture_output=True, check=True, timeout=seconds + 30)
    time.sleep(0.5)  # socat's children are reaped after the test ends
    cpu = cpu_seconds(relay.process.pid) - before
    report = json.loads(result.stdout)["end"]["sum_received"]
    return report["bits_per_second"] / 1e9, report["bytes"] / 2**30 / max(cpu, 1e-9)


IDLE_BACKEND = """
import asyncio, sys
async def hold(reader, writer):
    await reader.read()
    writer.close()
async def main():
    server = await asyncio.start_server(hold, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    print("ready", flush=True)
    await server.serve_forever()
asyncio.run(main())
"""


async def open_idle(port, count, tls=None, batch=250):
    connections = []
    for start in range(0, count, batch):
        opened = await asyncio.gather(*(asyncio.open_connection("127.0.0.1", port, ssl=tls)
                                        for _ in range(start, min(count, start + batch))))
        connections.extend(opened)
        await asyncio.sleep(0.05)
    return connections


def idle_memory(relay, count, tls=None, batch=250):
    """Memory the relay holds per connection with `count` idle connections open through it."""
    baseline = memory_bytes(relay.process.pid)
    loop = asyncio.new_event_loop()
    connections = loop.run_until_complete(open_idle(relay.port, count, tls, batch))
    time.sleep(2)
    held = memory_bytes(relay.process.pid)
    for _, writer in connections:
        writer.transport.abort()
    loop.close()
    return (held - baseline) / count / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--socat-idle", type=int, default=1000,
                        help="socat forks a process per connection: hold fewer")
    args = parser.parse_args()
    for tool in ("iperf3", "socat", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps --bench")
    roomy_limits()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    idle = min(args.idle, (hard - 100) // 2)

    workdir = tempfile.mkdtemp()
    iperf_port = free_port()
    iperf_server = subprocess.Popen(["iperf3", "-s", "-p", str(iperf_port)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    idle_port = free_port()
    idle_backend = subprocess.Popen([sys.executable, "-c", IDLE_BACKEND, str(idle_port)],
                                    stdout=subprocess.PIPE, preexec_fn=roomy_limits)
    idle_backend.stdout.readline()
    wait_listening(iperf_port)
    rows = {}
    try:
        for name, start in (("quorvelin", lambda port: start_quorvelin(args.binary, args.cores, port, workdir)),
                            ("socat", lambda port: start_socat(args.cores, port))):
            relay = start(iperf_port)
            one, one_cpu = iperf(relay, 1, args.seconds)
            eight, eight_cpu = iperf(relay, 8, args.seconds)
            relay.stop()
            relay = start(idle_port)
            held = idle if name == "quorvelin" else min(idle, args.socat_idle)
            memory = idle_memory(relay, held)
            relay.stop()
            rows[name] = (one, one_cpu, eight, eight_cpu, memory, held)
    finally:
        iperf_server.terminate()
        idle_backend.terminate()
        shutil.rmtree(workdir)

    print(f"plain relay on loopback, relays pinned to cores {args.cores}, iperf3 {args.seconds} s")
    print(f"{'':12}{'1 stream':>12}{'GiB/CPU-s':>11}{'8 streams':>12}{'GiB/CPU-s':>11}{'KiB/idle conn':>15}")
    for name, (one, one_cpu, eight, eight_cpu, memory, held) in rows.items():
        print(f"{name:12}{one:>9.2f} Gb{one_cpu:>11.2f}{eight:>9.2f} Gb{eight_cpu:>11.2f}{memory:>9.1f} ({held})")
    q, s = rows["quorvelin"], rows["socat"]
    print(f"{'ratio':12}{q[0] / s[0]:>11.2f}x{q[1] / s[1]:>10.2f}x{q[2] / s[2]:>11.2f}x{q[3] / s[3]:>10.2f}x"
          f"{q[4] / s[4]:>14.2f}x")


if __name__ == "__main__":
    main()
