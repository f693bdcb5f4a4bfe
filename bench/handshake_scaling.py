#!/usr/bin/env python3
"""Handshake scaling: new TLS connections per CPU-second of each relay on 1, 2 and 4 of its cores.

Each relay terminates TLS (ECDSA P-256, TLS 1.3, no tickets, as bench/tls_relay.py sets every peer)
in front of a plain HTTP backend, with one thread or worker per core where it has a setting for
it; one single-threaded wrk per client core opens connections that carry one request each. The
figure is the connections made divided by the CPU time the relay spent meanwhile, so that it
does not depend on whether the clients could keep the relay busy. A relay whose handshakes
contend on shared locks loses per CPU-second as cores are added: the last column is the 4-core
figure as a share of the relay's own 1-core one. Medians of --reps runs, the peers taken in a
rotating order.

Usage: bench/handshake_scaling.py BINARY [--peers quorvelin,haproxy,nginx,stunnel,hitch]
                                         [--cores 0-3] [--helper-cores 4-7]
                                         [--client-cores 8-13] [--seconds 5] [--reps 3]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tls_relay  # noqa: E402
from measure import Process, core_list, cpu_seconds  # noqa: E402

CORE_COUNTS = (1, 2, 4)


def handshakes_per_cpu_second(relay, clients, seconds):
    each = -(-tls_relay.HANDSHAKE_CONNECTIONS // len(clients))
    url = f"https://127.0.0.1:{relay.port}/"
    before = cpu_seconds(relay.pid)
    summaries = tls_relay.run_wrk(
        [tls_relay.wrk_command(str(core), 1, each, seconds, url, close=True) for core in clients],
        seconds)
    spent = cpu_seconds(relay.pid) - before
    return sum(summary["requests"] for summary in summaries) / spent if spent else None


def show(runs, names):
    columns = [f"{count} core{'s' if count > 1 else ''}" for count in CORE_COUNTS]
    print("new TLS connections per CPU-second of the relay, ECDSA P-256, TLS 1.3 (conn/CPU-s)")
    print(f"{'':12}" + "".join(f"{column:>12}" for column in columns) + f"{'4 vs 1':>12}")
    medians = {}
    for name in names:
        medians[name] = {count: statistics.median(runs[name][count]) if runs[name][count] else None
                         for count in CORE_COUNTS}
        cells = [f"{value:>12.0f}" if value else f"{'—':>12}" for value in medians[name].values()]
        one, four = medians[name][1], medians[name][4]
        share = f"{four / one:>11.2f}x" if one and four else f"{'—':>12}"
        print(f"{name:12}" + "".join(cells) + share)
    peers = [name for name in names if name != "quorvelin"]
    if "quorvelin" in names and peers:
        cells = []
        for count in CORE_COUNTS:
            best = max((medians[name][count] or 0 for name in peers), default=0)
            mine = medians["quorvelin"][count]
            cells.append(f"{mine / best:>11.2f}x" if mine and best else f"{'—':>12}")
        print(f"{'vs best':12}" + "".join(cells))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--peers", default=",".join(tls_relay.PEERS))
    parser.add_argument("--cores", default="0-3", help="at least 4 cores for the relay under test")
    parser.add_argument("--helper-cores", default="4-7", help="the HTTP backend")
    parser.add_argument("--client-cores", default="8-13", help="wrk")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    names = [name for name in args.peers.split(",") if name]
    for unknown in set(names) - set(tls_relay.PEERS):
        parser.error(f"unknown peer: {unknown}")
    cores = core_list(args.cores)
    if len(cores) < max(CORE_COUNTS):
        parser.error(f"--cores names {len(cores)} cores, fewer than {max(CORE_COUNTS)}")
    programs = {"taskset", "openssl", "wrk", "nginx"} | {tls_relay.PROGRAMS[name] for name in names
                                                         if name in tls_relay.PROGRAMS}
    tls_relay.prepare(programs, names)

    workdir = tempfile.mkdtemp()
    os.chmod(workdir, 0o755)  # nginx's and hitch's workers run as an unprivileged user
    tls_relay.make_certificates(workdir)
    clients = core_list(args.client_cores)
    runs = {name: {count: [] for count in CORE_COUNTS} for name in names}
    try:
        backend = tls_relay.HttpBackend(args.helper_cores, workdir)
        binary = os.path.abspath(args.binary)
        for rep in range(args.reps):
            for count in CORE_COUNTS:
                peers = tls_relay.Peers(binary, ",".join(map(str, cores[:count])), 0, workdir)
                for name in names[rep % len(names):] + names[:rep % len(names)]:
                    try:
                        with peers.started(name, "tls_in", "ecdsa", backend.plain) as relay:
                            rate = handshakes_per_cpu_second(relay, clients, args.seconds)
                    except (RuntimeError, ValueError) as failure:
                        print(f"{name} on {count} cores: {failure}", file=sys.stderr)
                        continue
                    if rate:
                        runs[name][count].append(rate)
                    print(f"rep {rep + 1} {name} {count} cores: {rate or 0:.0f}", file=sys.stderr,
                          flush=True)
    finally:
        Process.stop_all()
        shutil.rmtree(workdir)
    show(runs, names)


if __name__ == "__main__":
    main()
