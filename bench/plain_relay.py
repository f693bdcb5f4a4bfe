#!/usr/bin/env python3
"""Plain TCP relay benchmark: Quorvelin beside haproxy, nginx's stream module and socat, on
loopback, in one run.

Every relay runs pinned to the same cores (--cores), the load generators and the backends on
cores of their own. Measures iperf3 throughput through each relay on 1 and 8 streams with the
bytes it relays per CPU-second, and its memory (RSS, and PSS beside it) per idle connection with
many connections open, each having sent 64 bytes once. Each figure is the median of --reps runs,
the peers taken in a rotating order. Prints the figures and Quorvelin's ratio to the best peer.

Usage: bench/plain_relay.py BINARY [--cores 0,1] [--load-cores 2-5] [--backend-cores 6,7]
                                   [--idle 5000] [--reps 3] [--peers quorvelin,haproxy,nginx,socat]
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import (HoldBackend, Process, core_list, free_port, idle_memory, iperf, pinned,  # noqa: E402
                     stream_module)

PEERS = ("quorvelin", "haproxy", "nginx", "socat")
# Not run unless named: haproxy tuned to splice as Quorvelin does, where Debian's default copies.
EXTRA_PEERS = ("haproxy-splice",)


class Peers:
    """Starts each relay under test, plain TCP on both sides, pinned to the relay cores with one
    thread or worker per core."""

    def __init__(self, binary, cores, idle, workdir):
        self.binary, self.cores, self.workdir = binary, cores, workdir
        self.workers = len(core_list(cores))
        # Room for every idle connection (haproxy counts relays, nginx sockets, on one worker).
        self.relays, self.sockets = idle + 100, 2 * idle + 100
        self.files = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

    def write(self, name, text):
        path = os.path.join(self.workdir, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def quorvelin(self, port, backend_port):
        config = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": port},
                               "connect": {"address": "127.0.0.1", "port": backend_port}}]}
        path = self.write(f"quorvelin-{port}.json", json.dumps(config))
        return [self.binary, "--foreground", "--mono", "--config", path]

    def haproxy(self, port, backend_port, options=""):
        path = self.write(f"haproxy-{port}.cfg", f"""global
    nbthread {self.workers}
    maxconn {self.relays}
defaults
    mode tcp
    timeout connect 10s
    timeout client 1h
    timeout server 1h
{options}listen relay
    bind 127.0.0.1:{port}
    server backend 127.0.0.1:{backend_port}
""")
        return ["haproxy", "-db", "-f", path]

    def haproxy_splice(self, port, backend_port):
        return self.haproxy(port, backend_port, "    option splice-request\n    option splice-response\n")

    def nginx(self, port, backend_port):
        path = self.write(f"nginx-{port}.conf", f"""load_module {stream_module()};
daemon off;
worker_processes {self.workers};
worker_rlimit_nofile {self.files};
pid {self.workdir}/nginx-{port}.pid;
error_log {self.workdir}/nginx-{port}.log;
events {{ worker_connections {self.sockets}; }}
stream {{
    server {{
        listen 127.0.0.1:{port};
        proxy_pass 127.0.0.1:{backend_port};
    }}
}}
""")
        return ["nginx", "-p", self.workdir, "-e", f"{self.workdir}/nginx-{port}.log", "-c", path]

    def socat(self, port, backend_port):
        return ["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                f"TCP:127.0.0.1:{backend_port},nodelay"]

    def start(self, name, backend_port):
        port = free_port()
        command = getattr(self, name.replace("-", "_"))(port, backend_port)
        return Process(name, [*pinned(self.cores), *command], port)


def median_row(runs):
    return [statistics.median(column) for column in zip(*runs)]


def measure(args, names, peers):
    throughput = {name: [] for name in names}  # rows of (1 Gbit/s, 1 GB/CPU-s, 8 Gbit/s, 8 GB/CPU-s)
    memory = {name: [] for name in names}  # rows of (RSS KiB, PSS KiB, connections)
    direct = []
    iperf_port = free_port()
    Process("iperf3 server", [*pinned(args.backend_cores), "iperf3", "-s", "-p", str(iperf_port)], iperf_port)
    hold = HoldBackend(args.backend_cores)
    for rep in range(args.reps):
        if "relay" in args.scenarios:
            direct.append([iperf(args.load_cores, iperf_port, streams, args.seconds)[0]
                           for streams in (1, 8)])
        for name in names[rep % len(names):] + names[:rep % len(names)]:
            if "relay" in args.scenarios:
                relay = peers.start(name, iperf_port)
                row = []
                for streams in (1, 8):
                    row.extend(iperf(args.load_cores, relay.port, streams, args.seconds, relay))
                relay.stop()
                throughput[name].append(row)
                print(f"rep {rep + 1} {name}: " + " ".join(f"{value:.2f}" for value in row), flush=True)
            if "idle" in args.scenarios:
                relay = peers.start(name, hold.port)
                count = args.idle if name != "socat" else min(args.idle, args.socat_idle)
                memory[name].append(idle_memory(relay, hold, count, args.load_cores))
                relay.stop()
                print(f"rep {rep + 1} {name}: idle {memory[name][-1][0]:.2f} KiB", flush=True)
    return throughput, memory, direct


def ratio_row(what, column, rows, lower_is_better=False, unit=""):
    peers = {name: row[column] for name, row in rows.items() if name != "quorvelin"}
    if "quorvelin" not in rows or not peers:
        return None
    best = (min if lower_is_better else max)(peers, key=peers.get)
    mine = rows["quorvelin"][column]
    shown = f"{best} {peers[best]:.2f}{unit}" if unit else best
    now = f"{mine:.2f}{unit}" if unit else f"{mine / peers[best]:.2f}x"
    return f"| {what} | {shown} | {now} |"


def report(args, names, throughput, memory, direct):
    print(f"\nPlain relays on loopback, pinned to cores {args.cores}; load on {args.load_cores}, "
          f"backends on {args.backend_cores}; medians of {args.reps} runs of {args.seconds} s.")
    lines = []
    if "relay" in args.scenarios:
        one, eight = median_row(direct)
        print(f"\niperf3 without a relay: 1 stream {one:.2f} Gbit/s, 8 streams {eight:.2f} Gbit/s\n")
        print("| relay | 1 stream Gbit/s | GB per CPU-s | 8 streams Gbit/s | GB per CPU-s |")
        print("|---|---|---|---|---|")
        medians = {name: median_row(runs) for name, runs in throughput.items()}
        for name, row in medians.items():
            print(f"| {name} | " + " | ".join(f"{value:.2f}" for value in row) + " |")
        lines += [ratio_row("1 stream, throughput", 0, medians),
                  ratio_row("1 stream, bytes relayed per CPU-second", 1, medians),
                  ratio_row("8 streams, throughput", 2, medians),
                  ratio_row("8 streams, bytes per CPU-second", 3, medians)]
    if "idle" in args.scenarios:
        print("\n| relay | KiB per idle connection (RSS) | (PSS) | connections |")
        print("|---|---|---|---|")
        medians = {name: median_row(runs) for name, runs in memory.items()}
        for name, (rss, pss, held) in medians.items():
            print(f"| {name} | {rss:.2f} | {pss:.2f} | {held:.0f} |")
        lines.append(ratio_row(f"memory per idle plain connection ({args.idle} open)", 0, medians,
                               lower_is_better=True, unit=" KiB"))
    lines = [line for line in lines if line]
    if lines:
        print("\nQuorvelin against the best peer (ratios above 1 are better, except memory):\n")
        print("| | best peer | Quorvelin |\n|---|---|---|")
        print("\n".join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--cores", default="0,1", help="cores of the relay under test")
    parser.add_argument("--load-cores", default="2-5", help="iperf3 client and idle clients")
    parser.add_argument("--backend-cores", default="6,7", help="iperf3 server and the idle backend")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--socat-idle", type=int, default=1000,
                        help="socat forks a process per connection: hold fewer")
    parser.add_argument("--peers", default=",".join(PEERS),
                        help=f"of {', '.join(PEERS + EXTRA_PEERS)}")
    parser.add_argument("--scenarios", default="relay,idle", help="relay, idle or both")
    args = parser.parse_args()
    args.scenarios = args.scenarios.split(",")
    names = [name for name in args.peers.split(",") if name]
    tools = {"haproxy": "haproxy", "haproxy-splice": "haproxy", "nginx": "nginx", "socat": "socat"}
    for tool in ["iperf3", "taskset"] + [tools[name] for name in names if name in tools]:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps --bench")
    if "nginx" in names and not stream_module():
        sys.exit("nginx's stream module is missing: scripts/install-deps --bench")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if 2 * args.idle + 200 > hard:
        sys.exit(f"--idle {args.idle} needs {2 * args.idle + 200} descriptors; the limit is {hard}")

    workdir = tempfile.mkdtemp()
    os.chmod(workdir, 0o755)  # nginx's workers run as an unprivileged user
    peers = Peers(os.path.abspath(args.binary), args.cores, args.idle, workdir)
    try:
        throughput, memory, direct = measure(args, names, peers)
    finally:
        Process.stop_all()
        shutil.rmtree(workdir)
    report(args, names, throughput, memory, direct)


if __name__ == "__main__":
    main()
