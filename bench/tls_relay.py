#!/usr/bin/env python3
"""TLS relay benchmark: Quorvelin beside stunnel and haproxy on loopback, in one run.

Every relay under test runs pinned to the same cores (--cores) in two roles:
  termination  TLS listen, plain connect
  origination  plain listen, TLS connect
and is measured for iperf3 throughput on 1 and 8 streams with the GB it relays per CPU-second,
for new TLS connections per second (wrk, Connection: close, to a plain HTTP backend, or from a
plain client to a TLS HTTP backend) with an ECDSA P-256 and an RSA-2048 certificate, and for its
memory per idle TLS connection. The TLS peer on the other side of every measurement is the same
helper (haproxy on its own cores, TLS 1.3 with TLS_AES_128_GCM_SHA256 and X25519), so the relays
differ only in themselves. Where wrk's TLS ends in the relay, each relay picks by the library's
default preference. Prints the figures and the ratio of Quorvelin to the best peer.

Usage: bench/tls_relay.py BINARY [--cores 0,1] [--seconds 5] [--idle 5000]
"""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import (HoldBackend, Process, cpu_seconds, free_port, idle_memory,  # noqa: E402
                     roomy_limits)

SUITE = "TLS_AES_128_GCM_SHA256"


def make_certificates(directory):
    """An ECDSA P-256 and an RSA-2048 self-signed certificate for localhost, with their keys
    apart and together (haproxy wants one file)."""
    for kind, options in (("ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                          ("rsa", ["-newkey", "rsa:2048"])):
        crt, key = os.path.join(directory, f"{kind}.crt"), os.path.join(directory, f"{kind}.key")
        subprocess.run(["openssl", "req", "-x509", *options, "-nodes", "-keyout", key, "-out", crt,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        with open(os.path.join(directory, f"{kind}.pem"), "w") as combined:
            combined.write(open(crt).read() + open(key).read())


HAPROXY_GLOBAL = """global
    nbthread {threads}
    maxconn 9000
    ssl-server-verify none
{suites}defaults
    mode tcp
    timeout connect 10s
    timeout client 1h
    timeout server 1h
"""


# The helper's choice, which decides every handshake it takes part in.
HELPER_SUITES = (f"    ssl-default-bind-ciphersuites {SUITE}\n"
                 f"    ssl-default-server-ciphersuites {SUITE}\n"
                 "    ssl-default-bind-curves X25519\n")


def start_haproxy(name, cores, threads, body, port, workdir, suites=HELPER_SUITES):
    path = os.path.join(workdir, f"haproxy-{port}.cfg")
    with open(path, "w") as file:
        file.write(HAPROXY_GLOBAL.format(threads=threads, suites=suites) + body)
    return Process(name, ["taskset", "-c", cores, "haproxy", "-db", "-f", path], port)


class Peers:
    """Starts each relay under test in a role: tls_in (TLS listen) or tls_out (TLS connect)."""

    def __init__(self, binary, cores, workdir):
        self.binary, self.cores, self.workdir = binary, cores, workdir

    def quorvelin(self, role, cert, backend_port):
        port = free_port()
        listen = {"address": "127.0.0.1", "port": port}
        connect = {"address": "127.0.0.1", "port": backend_port}
        if role == "tls_in":
            listen["certs"] = [{"cert": os.path.join(self.workdir, f"{cert}.crt"),
                                "key": os.path.join(self.workdir, f"{cert}.key")}]
        else:
            connect.update({"tls": True, "server-verify": "skip"})
        path = os.path.join(self.workdir, f"quorvelin-{port}.json")
        with open(path, "w") as file:
            json.dump({"tunnels": [{"listen": listen, "connect": connect}]}, file)
        return Process("quorvelin", ["taskset", "-c", self.cores, self.binary, "--foreground", "--mono",
                                     "--config", path], port)

    def stunnel(self, role, cert, backend_port):
        port = free_port()
        side = (f"cert = {self.workdir}/{cert}.crt\nkey = {self.workdir}/{cert}.key\n"
                if role == "tls_in" else "client = yes\nverifyChain = no\n")
        path = os.path.join(self.workdir, f"stunnel-{port}.conf")
        with open(path, "w") as file:
            file.write("foreground = yes\npid =\ndebug = 0\noutput = /dev/null\n"
                       "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
                       f"[relay]\naccept = 127.0.0.1:{port}\nconnect = 127.0.0.1:{backend_port}\n{side}")
        return Process("stunnel", ["taskset", "-c", self.cores, "stunnel4", path], port)

    def haproxy(self, role, cert, backend_port):
        port = free_port()
        bind_tls = f" ssl crt {self.workdir}/{cert}.pem" if role == "tls_in" else ""
        server_tls = " ssl verify none" if role == "tls_out" else ""
        body = (f"frontend relay\n    bind 127.0.0.1:{port}{bind_tls}\n    default_backend to\n"
                f"backend to\n    server s 127.0.0.1:{backend_port}{server_tls}\n")
        # The library's default suites and groups, as the other relays under test have: where the
        # relay terminates wrk's TLS its own preference picks the suite, and a cheaper one than
        # theirs would measure the suite rather than the relay.
        return start_haproxy("haproxy", self.cores, 2, body, port, self.workdir, suites="")

    def start(self, name, role, cert, backend_port):
        return getattr(self, name)(role, cert, backend_port)


def iperf(client_cores, port, streams, seconds, relay):
    before = cpu_seconds(relay.process.pid)
    result = subprocess.run(["taskset", "-c", client_cores, "iperf3", "-c", "127.0.0.1", "-p", str(port),
                             "-t", str(seconds), "-P", str(streams), "-J"],
                            capture_output=True, check=True, timeout=seconds + 30)
    time.sleep(0.3)
    cpu = cpu_seconds(relay.process.pid) - before
    report = json.loads(result.stdout)["end"]["sum_received"]
    return report["bits_per_second"] / 1e9, report["bytes"] / 1e9 / max(cpu, 1e-9)


def wrk(cores, threads, url, seconds):
    result = subprocess.run(["taskset", "-c", cores, "wrk", "-t", str(threads), "-c", "64", "-d",
                             f"{seconds}s", "-H", "Connection: close", url],
                            capture_output=True, text=True, timeout=seconds + 60)
    rate = re.search(r"Requests/sec:\s+([\d.]+)", result.stdout)
    if not rate:
        raise RuntimeError(f"wrk gave no rate: {result.stdout}{result.stderr}")
    errors = re.search(r"Socket errors: (.*)", result.stdout)
    if errors:
        print(f"wrk {url}: socket errors {errors.group(1)}", file=sys.stderr)
    return float(rate.group(1))


def print_table(title, unit, rows, higher_is_better=True):
    print(f"\n{title} ({unit})")
    columns = list(next(iter(rows.values())).keys())
    print(f"{'':12}" + "".join(f"{column:>16}" for column in columns))
    for name, values in rows.items():
        print(f"{name:12}" + "".join(f"{values[column]:>16.2f}" for column in columns))
    if "quorvelin" not in rows or len(rows) < 2:
        return
    ratios = []
    for column in columns:
        peers = [values[column] for name, values in rows.items() if name != "quorvelin"]
        best = max(peers) if higher_is_better else min(peers)
        ratios.append(rows["quorvelin"][column] / best if best else float("nan"))
    print(f"{'vs best':12}" + "".join(f"{ratio:>15.2f}x" for ratio in ratios))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--cores", default="0,1", help="cores of the relay under test")
    parser.add_argument("--helper-cores", default="2-5", help="the TLS helper and HTTP backends")
    parser.add_argument("--client-cores", default="6-13", help="iperf3 and wrk")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--idle", type=int, default=5000)
    parser.add_argument("--peers", default="quorvelin,stunnel,haproxy")
    args = parser.parse_args()
    for tool in ("iperf3", "stunnel4", "haproxy", "wrk", "taskset", "openssl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps --bench")
    roomy_limits()
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    idle = min(args.idle, (hard - 100) // 2)
    names = args.peers.split(",")

    workdir = tempfile.mkdtemp()
    make_certificates(workdir)
    peers = Peers(os.path.abspath(args.binary), args.cores, workdir)
    throughput, efficiency, rates, memory = {}, {}, {}, {}
    hold = None
    try:
        iperf_port = free_port()
        Process("iperf3", ["taskset", "-c", args.client_cores, "iperf3", "-s", "-p", str(iperf_port)],
                iperf_port)
        http_port, https_ecdsa, https_rsa = free_port(), free_port(), free_port()
        answer = "    mode http\n    http-request return status 200 content-type text/plain string ok\n"
        start_haproxy("http", args.helper_cores, 4,
                      f"frontend http\n    bind 127.0.0.1:{http_port}\n{answer}"
                      f"frontend https_ecdsa\n    bind 127.0.0.1:{https_ecdsa} ssl crt {workdir}/ecdsa.pem\n"
                      f"{answer}frontend https_rsa\n    bind 127.0.0.1:{https_rsa} ssl crt {workdir}/rsa.pem\n"
                      f"{answer}", http_port, workdir)
        hold = HoldBackend(args.helper_cores)
        for name in names:
            throughput[name], efficiency[name], rates[name] = {}, {}, {}
            # Termination: iperf3 -> helper (plain to TLS) -> relay (TLS to plain) -> iperf3.
            relay = peers.start(name, "tls_in", "ecdsa", iperf_port)
            helper_port = free_port()
            helper = start_haproxy("helper", args.helper_cores, 4,
                                   f"listen helper\n    bind 127.0.0.1:{helper_port}\n"
                                   f"    server s 127.0.0.1:{relay.port} ssl verify none\n",
                                   helper_port, workdir)
            for streams in (1, 8):
                gbit, per_cpu = iperf(args.client_cores, helper_port, streams, args.seconds, relay)
                throughput[name][f"term {streams}"] = gbit
                efficiency[name][f"term {streams}"] = per_cpu
            helper.stop()
            relay.stop()
            # Origination: iperf3 -> relay (plain to TLS) -> helper (TLS to plain) -> iperf3.
            helper_port = free_port()
            helper = start_haproxy("helper", args.helper_cores, 4,
                                   f"listen helper\n    bind 127.0.0.1:{helper_port} ssl crt "
                                   f"{workdir}/ecdsa.pem\n    server s 127.0.0.1:{iperf_port}\n",
                                   helper_port, workdir)
            relay = peers.start(name, "tls_out", "ecdsa", helper_port)
            for streams in (1, 8):
                gbit, per_cpu = iperf(args.client_cores, relay.port, streams, args.seconds, relay)
                throughput[name][f"orig {streams}"] = gbit
                efficiency[name][f"orig {streams}"] = per_cpu
            relay.stop()
            helper.stop()
            # New TLS connections: wrk over TLS to the relay, or plain to a relay that dials TLS.
            for cert, https_port in (("ecdsa", https_ecdsa), ("rsa", https_rsa)):
                relay = peers.start(name, "tls_in", cert, http_port)
                rates[name][f"term {cert}"] = wrk(args.client_cores, 6,
                                                  f"https://127.0.0.1:{relay.port}/", args.seconds)
                relay.stop()
                relay = peers.start(name, "tls_out", cert, https_port)
                rates[name][f"orig {cert}"] = wrk(args.client_cores, 6,
                                                  f"http://127.0.0.1:{relay.port}/", args.seconds)
                relay.stop()
            relay = peers.start(name, "tls_in", "ecdsa", hold.port)
            held = idle if name != "stunnel" else min(idle, 1000)
            memory[name] = {f"{idle} open": idle_memory(relay, hold, held, args.client_cores, tls=True)[0]}
            relay.stop()
    finally:
        Process.stop_all()
        if hold:
            hold.stop()
        shutil.rmtree(workdir)

    print(f"TLS relays on loopback, relays pinned to cores {args.cores}, {SUITE} with X25519, "
          f"{args.seconds} s per figure (wrk's TLS: each relay's default suite); term = TLS listen, "
          "orig = TLS connect")
    print_table("iperf3 throughput, ECDSA P-256", "Gbit/s", throughput)
    print_table("data relayed per CPU-second of the relay", "GB/CPU-s", efficiency)
    print_table("new TLS connections per second, wrk -c 64 Connection: close", "conn/s", rates)
    print_table("memory per idle TLS connection (stunnel: 1000 open)", "KiB", memory,
                higher_is_better=False)


if __name__ == "__main__":
    main()
