#!/usr/bin/env python3
"""TLS relay benchmark: Quorvelin beside haproxy, nginx's stream module, stunnel and hitch on
loopback, in one run.

Every relay under test runs pinned to the same cores (--cores), with one thread or worker per core
where it has a setting for it, in two roles:
  term  termination: TLS listen, plain connect
  orig  origination: plain listen, TLS connect (hitch has no such role: its cells stay empty)
The scenarios (--scenarios, default all):
  throughput  iperf3 on 1 and 8 streams and the GB each relay moves per CPU-second; the TLS peer
              across is one haproxy helper on cores of its own
  handshake   new TLS connections per second with an ECDSA P-256 and an RSA-2048 certificate: one
              single-threaded wrk per client core, Connection: close, over TLS to the relay and a
              plain HTTP backend, or plain to the relay and a TLS HTTP backend
  latency     p50 and p99 latency and requests per second of keep-alive requests over TLS to the
              relay and a plain HTTP backend, on 1 and 64 connections
  idle        memory per idle TLS connection, each having sent 64 bytes once
Every TLS side speaks TLS 1.3 with TLS_AES_128_GCM_SHA256 and X25519 and issues no session
tickets: each relay's own settings say so where it has them, an OpenSSL configuration where not.
What a default client then gets from each listener is printed beside the handshake rates. Each
figure is the median of --reps runs, the peers taken in a rotating order. Prints every table with
the ratio of Quorvelin to the best peer.

Usage: bench/tls_relay.py BINARY [--scenarios throughput,handshake,latency,idle] [--reps 3]
                                 [--peers quorvelin,haproxy,nginx,stunnel,hitch] [--seconds 5]
                                 [--cores 0,1] [--helper-cores 2-5] [--client-cores 6-13]
                                 [--idle 5000]
"""

import argparse
import contextlib
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from measure import (HoldBackend, Process, core_list, free_port, idle_memory, iperf,  # noqa: E402
                     pinned, roomy_limits, stream_module, wait_listening)

SUITE, GROUP = "TLS_AES_128_GCM_SHA256", "X25519"
PEERS = ("quorvelin", "haproxy", "nginx", "stunnel", "hitch")
SCENARIOS = ("throughput", "handshake", "latency", "idle")
ORIGINATORS = ("quorvelin", "haproxy", "nginx", "stunnel")
PROGRAMS = {"haproxy": "haproxy", "nginx": "nginx", "stunnel": "stunnel4", "hitch": "hitch"}
HANDSHAKE_CONNECTIONS = 128
LATENCY_CONNECTIONS = (1, 64)
NO_RELAY = "no relay"
WRK_SUMMARY = os.path.join(HERE, "wrk_summary.lua")

# What a relay under test has no setting of its own for; libssl reads it at its first context.
OPENSSL_CONF = f"""openssl_conf = bench
[bench]
ssl_conf = ssl
[ssl]
system_default = tls
[tls]
MinProtocol = TLSv1.3
Ciphersuites = {SUITE}
Groups = {GROUP}
Options = -SessionTicket
NumTickets = 0
"""

QUORVELIN_TLS = "minVersion: tls1.3; curvePreferences: x25519; sessionTicketsDisabled: true"

# No session cache either: with tickets off, a TLS 1.3 server that caches sessions still lets
# wrk, which offers its last session again, resume instead of shaking hands in full.
HAPROXY_GLOBAL = f"""global
    nbthread {{threads}}
    maxconn {{connections}}
    ssl-server-verify none
    tune.ssl.cachesize 0
    ssl-default-bind-ciphersuites {SUITE}
    ssl-default-bind-curves {GROUP}
    ssl-default-bind-options ssl-min-ver TLSv1.3 no-tls-tickets
    ssl-default-server-ciphersuites {SUITE}
    ssl-default-server-options ssl-min-ver TLSv1.3 no-tls-tickets
defaults
    mode tcp
    timeout connect 10s
    timeout client 1h
    timeout server 1h
"""

NGINX_TLS_LISTEN = f"""        ssl_protocols TLSv1.3;
        ssl_conf_command Ciphersuites {SUITE};
        ssl_ecdh_curve {GROUP};
        ssl_session_tickets off;
        ssl_session_cache off;
"""

NGINX_TLS_CONNECT = f"""        proxy_ssl on;
        proxy_ssl_protocols TLSv1.3;
        proxy_ssl_conf_command Ciphersuites {SUITE};
        proxy_ssl_conf_command Groups {GROUP};
        proxy_ssl_session_reuse off;
"""


def make_certificates(directory):
    """An ECDSA P-256 and an RSA-2048 self-signed certificate for localhost, with their keys
    apart and together (haproxy and hitch want one file)."""
    for kind, options in (("ecdsa", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]),
                          ("rsa", ["-newkey", "rsa:2048"])):
        crt, key = os.path.join(directory, f"{kind}.crt"), os.path.join(directory, f"{kind}.key")
        subprocess.run(["openssl", "req", "-x509", *options, "-nodes", "-keyout", key, "-out", crt,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        with open(os.path.join(directory, f"{kind}.pem"), "w") as combined:
            combined.write(open(crt).read() + open(key).read())


def write(path, text):
    with open(path, "w") as file:
        file.write(text)
    return path


def start_haproxy(name, cores, threads, body, port, workdir, connections=9000, env=None):
    path = write(os.path.join(workdir, f"haproxy-{port}.cfg"),
                 HAPROXY_GLOBAL.format(threads=threads, connections=connections) + body)
    return Process(name, [*pinned(cores), "haproxy", "-db", "-f", path], port, env=env)


class Peers:
    """Starts each relay under test in a role: tls_in (TLS listen) or tls_out (TLS connect)."""

    def __init__(self, binary, cores, idle, workdir):
        self.binary, self.cores, self.workdir = binary, cores, workdir
        self.workers = len(core_list(cores))
        # Room for every idle connection, counted as relays (haproxy) or sockets (nginx).
        self.relays, self.sockets = idle + 100, 2 * idle + 100
        self.files = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        self.env = dict(os.environ, OPENSSL_CONF=write(os.path.join(workdir, "openssl.cnf"), OPENSSL_CONF))

    def file(self, cert, kind):
        return os.path.join(self.workdir, f"{cert}.{kind}")

    def quorvelin(self, role, cert, port, backend_port):
        listen = {"address": "127.0.0.1", "port": port}
        connect = {"address": "127.0.0.1", "port": backend_port}
        if role == "tls_in":
            listen.update({"certs": [{"cert": self.file(cert, "crt"), "key": self.file(cert, "key")}],
                           "custom": QUORVELIN_TLS})
        else:
            connect.update({"tls": True, "server-verify": "skip", "custom": QUORVELIN_TLS})
        path = write(os.path.join(self.workdir, f"quorvelin-{port}.json"),
                     json.dumps({"tunnels": [{"listen": listen, "connect": connect}]}))
        return [self.binary, "--foreground", "--mono", "--config", path]

    def haproxy(self, role, cert, port, backend_port):
        bind_tls = f" ssl crt {self.file(cert, 'pem')}" if role == "tls_in" else ""
        server_tls = " ssl verify none" if role == "tls_out" else ""
        path = write(os.path.join(self.workdir, f"haproxy-{port}.cfg"),
                     HAPROXY_GLOBAL.format(threads=self.workers, connections=self.relays)
                     + f"listen relay\n    bind 127.0.0.1:{port}{bind_tls}\n"
                     f"    server s 127.0.0.1:{backend_port}{server_tls}\n")
        return ["haproxy", "-db", "-f", path]

    def nginx(self, role, cert, port, backend_port):
        if role == "tls_in":
            tls = (f"        ssl_certificate {self.file(cert, 'crt')};\n"
                   f"        ssl_certificate_key {self.file(cert, 'key')};\n{NGINX_TLS_LISTEN}")
        else:
            tls = NGINX_TLS_CONNECT
        log = os.path.join(self.workdir, f"nginx-{port}.log")
        path = write(os.path.join(self.workdir, f"nginx-{port}.conf"), f"""load_module {stream_module()};
daemon off;
worker_processes {self.workers};
worker_rlimit_nofile {self.files};
pid {self.workdir}/nginx-{port}.pid;
error_log {log};
events {{ worker_connections {self.sockets}; }}
stream {{
    server {{
        listen 127.0.0.1:{port}{" ssl" if role == "tls_in" else ""};
{tls}        proxy_pass 127.0.0.1:{backend_port};
    }}
}}
""")
        return ["nginx", "-p", self.workdir, "-e", log, "-c", path]

    def stunnel(self, role, cert, port, backend_port):
        side = (f"cert = {self.file(cert, 'crt')}\nkey = {self.file(cert, 'key')}\n"
                if role == "tls_in" else "client = yes\nverifyChain = no\n")
        path = write(os.path.join(self.workdir, f"stunnel-{port}.conf"),
                     "foreground = yes\npid =\ndebug = 0\noutput = /dev/null\n"
                     "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
                     f"[relay]\naccept = 127.0.0.1:{port}\nconnect = 127.0.0.1:{backend_port}\n"
                     f"sslVersionMin = TLSv1.3\nciphersuites = {SUITE}\ncurves = {GROUP}\n"
                     f"options = NO_TICKET\n{side}")
        return ["stunnel4", path]

    def hitch(self, role, cert, port, backend_port):
        # Started as root, hitch insists on a user to run its workers as.
        user = 'user = "nobody"\n' if os.geteuid() == 0 else ""
        path = write(os.path.join(self.workdir, f"hitch-{port}.conf"),
                     f'frontend = "[127.0.0.1]:{port}"\nbackend = "[127.0.0.1]:{backend_port}"\n'
                     f'pem-file = "{self.file(cert, "pem")}"\nworkers = {self.workers}\n'
                     f'backlog = 4096\ntls-protos = TLSv1.3\nciphersuites = "{SUITE}"\n'
                     f'ecdh-curve = "{GROUP}"\n{user}')
        return ["hitch", "--config", path]

    @contextlib.contextmanager
    def started(self, name, role, cert, backend_port):
        port = free_port()
        relay = Process(name, [*pinned(self.cores), *getattr(self, name)(role, cert, port, backend_port)],
                        port, env=self.env)
        try:
            yield relay
        finally:
            relay.stop()


class HttpBackend:
    """nginx answering every request with a short text, on keep-alive connections, and over TLS
    with either certificate for the relays that dial TLS."""

    def __init__(self, cores, workdir):
        self.plain, self.tls = free_port(), {"ecdsa": free_port(), "rsa": free_port()}
        paths = "".join(f"    {kind}_temp_path {workdir}/{kind}_temp;\n"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        answer = '        location / { return 200 "ok\\n"; }\n'
        servers = f"    server {{\n        listen 127.0.0.1:{self.plain};\n{answer}    }}\n"
        for cert, port in self.tls.items():
            servers += (f"    server {{\n        listen 127.0.0.1:{port} ssl;\n"
                        f"        ssl_certificate {workdir}/{cert}.crt;\n"
                        f"        ssl_certificate_key {workdir}/{cert}.key;\n"
                        f"{NGINX_TLS_LISTEN}{answer}    }}\n")
        log = os.path.join(workdir, "http-backend.log")
        path = write(os.path.join(workdir, "http-backend.conf"), f"""daemon off;
worker_processes {len(core_list(cores))};
worker_rlimit_nofile {resource.getrlimit(resource.RLIMIT_NOFILE)[1]};
pid {workdir}/http-backend.pid;
error_log {log};
events {{ worker_connections 20000; }}
http {{
    access_log off;
{paths}    keepalive_requests 100000000;
    keepalive_timeout 1h;
    default_type text/plain;
{servers}}}
""")
        Process("http backend", [*pinned(cores), "nginx", "-p", workdir, "-e", log, "-c", path], self.plain)
        for port in self.tls.values():
            wait_listening(port)


def wrk_command(cores, threads, connections, seconds, url, close):
    return [*pinned(cores), "wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
            "--timeout", "5s", "-s", WRK_SUMMARY, *(["-H", "Connection: close"] if close else []), url]


def run_wrk(commands, seconds):
    """Runs the wrk commands side by side and returns the summary of each."""
    running = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for command in commands]
    outputs = []
    for process in running:
        try:
            outputs.append(process.communicate(timeout=seconds + 30))
        except subprocess.TimeoutExpired:
            process.kill()
            outputs.append(process.communicate())
    summaries = []
    for out, err in outputs:
        found = re.search(r"^WRK (\{.*\})$", out, re.M)
        if not found:
            raise RuntimeError(f"wrk gave no summary: {(err or out).strip()[:300]}")
        summaries.append(json.loads(found.group(1)))
    errors = sum(summary["errors"] for summary in summaries)
    if errors:
        print(f"wrk {commands[0][-1]}: {errors} errors", file=sys.stderr)
    return summaries


def new_connections(cores, url, seconds):
    """New connections per second, each carrying one request: one single-threaded wrk per core,
    as one wrk with many threads opens too few (OpenSSL 3.0 serialises much of a handshake on
    shared locks)."""
    each = -(-HANDSHAKE_CONNECTIONS // len(cores))
    summaries = run_wrk([wrk_command(str(core), 1, each, seconds, url, close=True) for core in cores],
                        seconds)
    return sum(summary["requests"] for summary in summaries) / (
        max(summary["duration_us"] for summary in summaries) / 1e6)


def keepalive_requests(cores, url, connections, seconds):
    """(p50 µs, p99 µs, requests per second) of requests on keep-alive connections, with up to
    one wrk thread per core."""
    threads = min(len(cores), connections)
    [summary] = run_wrk([wrk_command(",".join(map(str, cores)), threads,
                                     -(-connections // threads) * threads, seconds, url, close=False)],
                        seconds)
    return summary["p50_us"], summary["p99_us"], summary["requests"] / (summary["duration_us"] / 1e6)


def negotiated(port):
    """What a default client gets from a TLS listener, and whether a second connection resumes
    the session of the first."""
    request = b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    with tempfile.TemporaryDirectory() as scratch:
        session = os.path.join(scratch, "session")

        def connect(*options):
            return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-ign_eof",
                                   *options], input=request, capture_output=True,
                                  timeout=30).stdout.decode(errors="replace")
        first = connect("-sess_out", session)
        # The session is written only once a ticket came.
        again = connect("-sess_in", session) if os.path.exists(session) else ""
    found = re.search(r"^New, (\S+), Cipher is (\S+)", first, re.M)
    group = re.search(r"^Server Temp Key: ([^,\n]+)", first, re.M)
    if not found:
        return "no handshake"
    return (f"{found.group(1)} {found.group(2)} {group.group(1) if group else '?'}, "
            + ("resumed" if re.search(r"^Reused,", again, re.M) else "not resumed"))


class Table:
    """One kind of figure per relay and column, with the runs of every repetition; printed as
    medians and the ratio of Quorvelin to the best peer."""

    def __init__(self, title, columns, lower_is_better=()):
        self.title, self.columns, self.lower = title, columns, set(lower_is_better)
        self.runs = {}

    def add(self, name, column, value):
        self.runs.setdefault(name, {}).setdefault(column, []).append(value)

    def median(self, name, column):
        values = self.runs.get(name, {}).get(column)
        return statistics.median(values) if values else None

    def ratio(self, column):
        mine = self.median("quorvelin", column)
        peers = [self.median(name, column) for name in self.runs if name not in ("quorvelin", NO_RELAY)]
        peers = [value for value in peers if value is not None]
        if mine is None or not peers:
            return None
        best = min(peers) if column in self.lower else max(peers)
        return mine / best if best else None

    def show(self):
        if not self.runs:
            return
        print(f"\n{self.title}")
        print(f"{'':12}" + "".join(f"{column:>14}" for column in self.columns))
        for name in self.runs:
            print(f"{name:12}" + "".join(cell(self.median(name, column), "") for column in self.columns))
        if "quorvelin" in self.runs:
            print(f"{'vs best':12}" + "".join(cell(self.ratio(column), "x") for column in self.columns))


def cell(value, suffix):
    return f"{'—':>14}" if value is None else f"{value:>{14 - len(suffix)}.2f}{suffix}"


class Bench:
    """The backends, the TLS helper and the tables of one run; measures one relay in each
    scenario."""

    def __init__(self, args, peers, workdir):
        self.args, self.peers, self.workdir = args, peers, workdir
        self.clients = core_list(args.client_cores)
        self.negotiated = {}
        columns = [f"{role} {streams}" for role in ("term", "orig") for streams in (1, 8)]
        self.tables = {
            "throughput": Table("iperf3 throughput, ECDSA P-256 (Gbit/s)", columns),
            "efficiency": Table("data relayed per CPU-second of the relay (GB/CPU-s)", columns),
            "handshake": Table(f"new TLS connections per second, wrk {HANDSHAKE_CONNECTIONS} connections, "
                               "Connection: close (conn/s)",
                               [f"{role} {cert}" for role in ("term", "orig") for cert in ("ecdsa", "rsa")]),
            **{f"latency {count}": Table(f"keep-alive requests through a TLS listener, {count} connection"
                                         f"{'s' if count > 1 else ''} (latency in µs: lower is better)",
                                         ["p50 µs", "p99 µs", "requests/s"], ("p50 µs", "p99 µs"))
               for count in LATENCY_CONNECTIONS},
            "idle": Table(f"memory per idle TLS connection, {args.idle} open (KiB: lower is better)",
                          ["RSS KiB", "PSS KiB"], ("RSS KiB", "PSS KiB")),
        }
        if "throughput" in args.scenarios:
            self.iperf_port = free_port()
            Process("iperf3 server", [*pinned(args.client_cores), "iperf3", "-s", "-p", str(self.iperf_port),
                                      "--rcv-timeout", "5000"], self.iperf_port)
        if {"handshake", "latency"} & set(args.scenarios):
            self.http = HttpBackend(args.helper_cores, workdir)
        if "idle" in args.scenarios:
            self.hold = HoldBackend(args.helper_cores)

    @contextlib.contextmanager
    def helper(self, body):
        """haproxy on the helper cores: the TLS peer across from the relay."""
        port = free_port()
        helper = start_haproxy("helper", self.args.helper_cores, 4,
                               f"listen helper\n    bind 127.0.0.1:{port}{body}", port, self.workdir)
        try:
            yield helper
        finally:
            helper.stop()

    def iperf_through(self, name, role, port, relay):
        for streams in (1, 8):
            gbit, per_cpu = iperf(self.args.client_cores, port, streams, self.args.seconds, relay)
            self.tables["throughput"].add(name, f"{role} {streams}", gbit)
            self.tables["efficiency"].add(name, f"{role} {streams}", per_cpu)

    def throughput(self, name):
        # Termination: iperf3 -> helper (plain to TLS) -> relay (TLS to plain) -> iperf3.
        with self.peers.started(name, "tls_in", "ecdsa", self.iperf_port) as relay, \
                self.helper(f"\n    server s 127.0.0.1:{relay.port} ssl verify none\n") as helper:
            self.iperf_through(name, "term", helper.port, relay)
        if name in ORIGINATORS:
            # Origination: iperf3 -> relay (plain to TLS) -> helper (TLS to plain) -> iperf3.
            listen_tls = f" ssl crt {self.workdir}/ecdsa.pem\n"
            with self.helper(f"{listen_tls}    server s 127.0.0.1:{self.iperf_port}\n") as helper, \
                    self.peers.started(name, "tls_out", "ecdsa", helper.port) as relay:
                self.iperf_through(name, "orig", relay.port, relay)

    def handshake(self, name):
        table = self.tables["handshake"]
        for cert in ("ecdsa", "rsa"):
            with self.peers.started(name, "tls_in", cert, self.http.plain) as relay:
                self.negotiated.setdefault(f"{name} {cert}", negotiated(relay.port))
                url = f"https://127.0.0.1:{relay.port}/"
                table.add(name, f"term {cert}", new_connections(self.clients, url, self.args.seconds))
            if name in ORIGINATORS:
                with self.peers.started(name, "tls_out", cert, self.http.tls[cert]) as relay:
                    url = f"http://127.0.0.1:{relay.port}/"
                    table.add(name, f"orig {cert}", new_connections(self.clients, url, self.args.seconds))

    def latency_of(self, name, url):
        for count in LATENCY_CONNECTIONS:
            p50, p99, rate = keepalive_requests(self.clients, url, count, self.args.seconds)
            table = self.tables[f"latency {count}"]
            table.add(name, "p50 µs", p50)
            table.add(name, "p99 µs", p99)
            table.add(name, "requests/s", rate)

    def latency(self, name):
        with self.peers.started(name, "tls_in", "ecdsa", self.http.plain) as relay:
            self.latency_of(name, f"https://127.0.0.1:{relay.port}/")

    def idle(self, name):
        with self.peers.started(name, "tls_in", "ecdsa", self.hold.port) as relay:
            rss, pss, held = idle_memory(relay, self.hold, self.args.idle, self.args.client_cores, tls=True)
        if held < self.args.idle:
            print(f"{name}: {held} of {self.args.idle} idle connections reached the backend", file=sys.stderr)
        self.tables["idle"].add(name, "RSS KiB", rss)
        self.tables["idle"].add(name, "PSS KiB", pss)

    def run(self, names):
        for rep in range(self.args.reps):
            if "latency" in self.args.scenarios:
                direct = f"http://127.0.0.1:{self.http.plain}/"
                self.attempt(NO_RELAY, "latency", self.latency_of, NO_RELAY, direct)
            for name in names[rep % len(names):] + names[:rep % len(names)]:
                for scenario in self.args.scenarios:
                    self.attempt(name, scenario, getattr(self, scenario), name)
                    print(f"rep {rep + 1} {name} {scenario} done", file=sys.stderr, flush=True)

    @staticmethod
    def attempt(name, scenario, measurement, *arguments):
        """A failed measurement leaves its cells empty and the run goes on."""
        try:
            measurement(*arguments)
        except (RuntimeError, ValueError, subprocess.SubprocessError) as failure:
            print(f"{name} {scenario}: {failure}", file=sys.stderr)

    def report(self):
        args = self.args
        print(f"TLS relays on loopback, pinned to cores {args.cores}; helper and backends on "
              f"{args.helper_cores}, clients on {args.client_cores}. TLS 1.3, {SUITE}, {GROUP}, no "
              f"session tickets. Medians of {args.reps} run(s) of {args.seconds} s. term = TLS listen, "
              "orig = TLS connect; — = no such role or no figure.")
        for table in self.tables.values():
            table.show()
        if self.negotiated:
            print("\nwhat a default client gets from each TLS listener (openssl s_client)")
            for name, what in self.negotiated.items():
                print(f"{name:18}{what}")


def prepare(programs, names):
    """Ends the run where a program it needs is missing; raises the limits the relays need."""
    for program in sorted(programs):
        if not shutil.which(program):
            sys.exit(f"{program} is missing: scripts/install-deps --bench")
    if "nginx" in names and not stream_module():
        sys.exit("nginx's stream module is missing: scripts/install-deps --bench")
    roomy_limits()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS), help=f"of {', '.join(SCENARIOS)}")
    parser.add_argument("--peers", default=",".join(PEERS), help=f"of {', '.join(PEERS)}")
    parser.add_argument("--cores", default="0,1", help="cores of the relay under test")
    parser.add_argument("--helper-cores", default="2-5", help="the TLS helper and the backends")
    parser.add_argument("--client-cores", default="6-13", help="iperf3 and wrk")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--idle", type=int, default=5000)
    args = parser.parse_args()
    args.scenarios = [scenario for scenario in args.scenarios.split(",") if scenario]
    names = [name for name in args.peers.split(",") if name]
    for unknown in set(args.scenarios) - set(SCENARIOS) | set(names) - set(PEERS):
        parser.error(f"unknown scenario or peer: {unknown}")
    programs = {"taskset", "openssl"} | {PROGRAMS[name] for name in names if name in PROGRAMS}
    if "throughput" in args.scenarios:
        programs |= {"iperf3", "haproxy"}
    if {"handshake", "latency"} & set(args.scenarios):
        programs |= {"wrk", "nginx"}
    prepare(programs, names)
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    args.idle = min(args.idle, (hard - 100) // 2)

    workdir = tempfile.mkdtemp()
    os.chmod(workdir, 0o755)  # nginx's and hitch's workers run as an unprivileged user
    make_certificates(workdir)
    try:
        bench = Bench(args, Peers(os.path.abspath(args.binary), args.cores, args.idle, workdir), workdir)
        bench.run(names)
    finally:
        Process.stop_all()
        shutil.rmtree(workdir)
    bench.report()


if __name__ == "__main__":
    main()
