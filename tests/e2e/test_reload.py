"""The service as a service manager runs it: listening sockets opened by the starting process
(port 443 for an ordinary user), a start whose status tells whether tunnels listen, reloads that
drop no connection, the drain of the replaced daemon process, the configuration check, and the
signals an administrator sends out of habit."""

import base64
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from harness import (BINARY, TempDirTest, free_port, free_ports, port_open, read_all, read_text,
                     wait_until)
from tls_peers import client_context, make_pki, path

BINARY_PATH = os.path.abspath(BINARY) if BINARY else ""
PID_LINE = re.compile(r"Quorvelin PID: (\d+)\n")


def setUpModule():
    make_pki()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before the open, or before the read
        return False


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1",
              "05": "FIN_WAIT2", "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT",
              "09": "LAST_ACK", "0A": "LISTEN", "0B": "CLOSING"}


def tcp_sockets(pid):
    """What a process holds of TCP, as "state local-port>remote-port" entries, for a failure's
    message: a daemon that does not end shows what it still waits for."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            inodes.add(os.readlink(f"/proc/{pid}/fd/{fd}").removeprefix("socket:[").rstrip("]"))
        except FileNotFoundError:
            pass
    held = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    ports = [int(end.split(":")[1], 16) for end in fields[1:3]]
                    held.append(f"{TCP_STATES.get(fields[3], fields[3])} {ports[0]}>{ports[1]}")
    return held


def serial_of(tls):
    return int(tls.getpeercert()["serialNumber"], 16)


def certificate_serial(name):
    done = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", path(name)],
                          capture_output=True, text=True, check=True)
    return int(done.stdout.strip().split("=")[1], 16)


def exchange(port, payload, tls=False):
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    if tls:
        conn = client_context().wrap_socket(conn, server_hostname="localhost")
    with conn:
        conn.sendall(payload)
        received = bytearray()
        while len(received) < len(payload):
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
        return bytes(received)


@unittest.skipUnless(os.geteuid() == 0, "the start hands over to another user as root does")
class ServiceTest(TempDirTest):
    """Runs the starting process and reloads as a service manager would, as root, with their
    output and the daemon processes' in files. Every daemon process shows its pid, so that the
    clean-up finds them all."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self.config = os.path.join(self.dir, "config.json")
        self.addCleanup(self.kill_daemons)
        self.backend_port = self.start_backend().port
        for name in ("server-ec", "server-rsa"):
            for suffix in (".crt", ".key"):
                shutil.copy(path(name + suffix), os.path.join(self.dir, name + suffix))

    def write_config(self, tunnels, **settings):
        self.write("config.json", {"user": "nobody", "tunnels": tunnels, **settings})

    def plain(self, port):
        return {"listen": {"address": "127.0.0.1", "port": port},
                "connect": {"address": "127.0.0.1", "port": self.backend_port}}

    def tls(self, port, cert="server.crt", key="server.key"):
        tunnel = self.plain(port)
        tunnel["listen"]["certs"] = [{"cert": cert, "key": key}]
        return tunnel

    def use_certificate(self, name):
        for suffix in (".crt", ".key"):
            shutil.copy(path(name + suffix), os.path.join(self.dir, "server" + suffix))

    def run_command(self, *args, env=None):
        """Runs the binary to its end with the service's output files; returns its status and
        what it added to standard error."""
        before = len(self.output("stderr"))
        env = dict(os.environ, TMPDIR=self.tmp, **(env or {}))
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            status = subprocess.run([BINARY_PATH, "--mono", "--show-pid", *args, "--config",
                                     self.config], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=60).returncode
        return status, self.output("stderr")[before:]

    def start(self, env=None):
        return self.run_command(env=env)

    def reload(self, env=None):
        # --show-pid is no option of the reload's own, but it passes it on to the new daemon.
        return self.run_command("--reload", env=env)

    def output(self, name):
        return read_text(os.path.join(self.dir, name))

    def daemon_pids(self):
        return [int(pid) for pid in PID_LINE.findall(self.output("stdout"))]

    def running_daemons(self):
        return [pid for pid in self.daemon_pids() if alive(pid)]

    def kill_daemons(self):
        for pid in self.daemon_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def assert_started(self):
        running = len(self.running_daemons())
        status, stderr = self.start()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr, "SUCCESS: Start successfully.\n")
        self.assertEqual(len(self.running_daemons()), running + 1)

    def assert_reloaded(self):
        status, stderr = self.reload()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr.count("SUCCESS: Reload successfully.\n"), 1, stderr)

    def stop_all(self):
        """SIGTERM to every daemon still running; each ends with its empty line."""
        for pid in self.running_daemons():
            os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not self.running_daemons(), what="the daemon processes to end")


class StartTest(ServiceTest):
    def test_port_443_served_by_an_ordinary_user_without_capabilities(self):
        if port_open(443):
            self.skipTest("port 443 is taken on this machine")
        self.write_config([self.tls(443, "server-ec.crt", "server-ec.key")])
        self.assert_started()
        # The start ends once the tunnels listen: no waiting needed.
        self.assertEqual(exchange(443, b"hello", tls=True), b"hello")
        pid = self.running_daemons()[0]
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        self.assertEqual(fields["Uid"].split()[0], str(pwd.getpwnam("nobody").pw_uid))
        self.assertEqual(int(fields["CapEff"], 16), 0)
        self.assertEqual(int(fields["CapPrm"], 16), 0)
        # A session of its own: a terminal closed behind it does not end it.
        self.assertEqual(os.getsid(pid), pid)

    def test_start_fails_with_the_daemons_status_when_no_tunnel_listens(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        self.write_config([self.plain(port)])
        status, stderr = self.start()
        self.assertEqual(status, 4)
        # The tunnel's failure may come before the success message, or end the process first.
        success = "SUCCESS: Start successfully.\n"
        self.assertLessEqual(stderr.count(success), 1, stderr)
        self.assertEqual(stderr.replace(success, ""),
                         f"WARNING: Failed to start tunnel: <127.0.0.1:{port} -> 127.0.0.1:{self.backend_port}>.\n"
                         f"         Error: listen tcp 127.0.0.1:{port}: bind: address already in use.\n"
                         "ABORTED: No tunnels were activated.\n")
        self.assertTrue(stderr.endswith("ABORTED: No tunnels were activated.\n"), stderr)
        self.assertEqual(self.running_daemons(), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_check_does_what_a_start_does_short_of_serving(self):
        port = free_port()
        self.write_config([self.tls(port, "server-ec.crt", "server-ec.key")])
        status, stderr = self.run_command("--check")
        self.assertEqual((status, stderr), (0, "SUCCESS: Configuration check passed.\n"))
        self.assertFalse(port_open(port))
        self.assertEqual(self.running_daemons(), [])
        cases = [
            ({"custom": "maxVersion: tls9"}, 2,
             "ABORTED: Tunnel {label} listen settings is invalid.\n"
             '         Error: Invalid custom setting: "maxVersion: tls9".\n'),
            ({"certs": [{"cert": "server-ec.crt", "key": "missing.key"}]}, 2,
             "ABORTED: Failed read certiticate or private key files.\n"),
        ]
        for listen, expected_status, expected in cases:
            with self.subTest(listen=listen):
                tunnel = self.tls(port, "server-ec.crt", "server-ec.key")
                tunnel["listen"].update(listen)
                self.write_config([tunnel])
                status, stderr = self.run_command("--check")
                label = f"<127.0.0.1:{port} -> 127.0.0.1:{self.backend_port}>"
                self.assertEqual(status, expected_status)
                self.assertTrue(stderr.endswith(expected.format(label=label)), stderr)

    def test_signals_sent_out_of_habit_do_not_end_the_daemon(self):
        port = free_port()
        self.write_config([self.plain(port)])
        self.assert_started()
        pid = self.running_daemons()[0]
        for signum in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2, signal.SIGHUP):
            os.kill(pid, signum)
        self.assertEqual(exchange(port, b"still here"), b"still here")
        self.assertTrue(alive(pid))
        advice = ("WARNING: SIGHUP does not reload the configuration; run quorvelin --reload "
                  f"--config {self.config} as root.\n")
        wait_until(lambda: advice in self.output("stderr"), what="the advice")
        self.assertEqual(self.output("stderr").count(advice), 1)
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not alive(pid), what="the daemon to end on SIGTERM")


class ReloadTest(ServiceTest):
    def test_steady_load_through_twenty_reloads_loses_nothing(self):
        plain_port, tls_port = free_port(), free_port()
        self.use_certificate("server-ec")
        self.write_config([self.plain(plain_port), self.tls(tls_port)])
        self.assert_started()
        failures, served = [], [0]
        done = threading.Event()

        def client(tls, number):
            count = 0
            while not done.is_set():
                payload = os.urandom(1 + (number * 7919 + count) % 65536)
                try:
                    reply = exchange(tls_port if tls else plain_port, payload, tls)
                    if reply != payload:
                        failures.append(f"{'tls' if tls else 'plain'}: {len(reply)} of {len(payload)} bytes")
                except (OSError, ssl.SSLError) as error:
                    failures.append(f"{'tls' if tls else 'plain'}: {error!r}")
                count += 1
                served[0] += 1

        # Opened before the first reload, it relays through all of them and ends normally.
        held = socket.create_connection(("127.0.0.1", plain_port), timeout=10)
        threads = [threading.Thread(target=client, args=(number % 2 == 1, number))
                   for number in range(8)]
        for thread in threads:
            thread.start()
        try:
            for round_number in range(20):
                self.assert_reloaded()
                held.sendall(b"round %d" % round_number)
                self.assertEqual(held.recv(100), b"round %d" % round_number)
        finally:
            done.set()
            for thread in threads:
                thread.join(30)
        self.assertEqual(failures[:10], [])
        self.assertGreater(served[0], 100)
        held.shutdown(socket.SHUT_WR)
        self.assertEqual(held.recv(100), b"")
        held.close()
        # Each replaced daemon ends once its last connection has: twenty of them take more than
        # twenty seconds in the emulated machine of the kernel tests, beside the other files.
        try:
            wait_until(lambda: len(self.running_daemons()) == 1, timeout=300,
                       what="the replaced daemon processes to end")
        except AssertionError:
            held = {pid: tcp_sockets(pid) for pid in self.running_daemons()}
            self.fail(f"daemons still running, with their TCP sockets: {held}\n"
                      + self.output("stderr")[-3000:])
        self.assertEqual(len(self.daemon_pids()), 21)
        self.stop_all()
        self.assertEqual(os.listdir(self.tmp), [])

    def test_renewed_certificate_reaches_new_clients_and_open_ones_keep_theirs(self):
        port = free_port()
        self.use_certificate("server-ec")
        self.write_config([self.tls(port)])
        self.assert_started()
        context = client_context()
        old = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                  server_hostname="localhost")
        self.addCleanup(old.close)
        self.assertEqual(serial_of(old), certificate_serial("server-ec.crt"))
        self.use_certificate("server-rsa")
        self.assert_reloaded()
        new = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                  server_hostname="localhost")
        self.addCleanup(new.close)
        self.assertEqual(serial_of(new), certificate_serial("server-rsa.crt"))
        for conn in (old, new):
            conn.sendall(b"ping")
            self.assertEqual(conn.recv(10), b"ping")
        self.assertEqual(serial_of(old), certificate_serial("server-ec.crt"))

    def test_refused_configurations_leave_the_running_daemon_serving(self):
        port = free_port()
        self.use_certificate("server-ec")
        self.write_config([self.tls(port)])
        self.assert_started()
        running = self.running_daemons()
        subprocess.run(["openssl", "pkey", "-in", path("server-ec.key"), "-aes256", "-passout",
                        "pass:right", "-out", os.path.join(self.dir, "sealed.key")], check=True)
        cases = [
            ("broken JSON", '{"tunnels": [', 3, "ABORTED: Failed to read configuration file: "),
            ("missing key", [self.tls(port, "server.crt", "gone.key")], 2,
             "ABORTED: Failed read certiticate or private key files.\n"),
            ("wrong pass phrase", [self.tls(port, "server.crt", "sealed.key")], 2,
             "         Error: x509: decryption password incorrect.\n"
             "ABORTED: Failed read certiticate or private key files.\n"),
            ("invalid custom text", [{**self.tls(port), "connect": {
                "address": "127.0.0.1", "port": self.backend_port, "tls": True,
                "custom": "maxVersion: tls9"}}], 2, "connect settings is invalid."),
        ]
        for name, tunnels, expected_status, expected in cases:
            with self.subTest(name):
                if isinstance(tunnels, str):
                    self.write("config.json", tunnels)
                else:
                    self.write_config(tunnels)
                status, stderr = self.reload()
                self.assertEqual(status, expected_status, stderr)
                self.assertIn(expected, stderr)
                self.assertNotIn("Reload successfully", stderr)
                self.assertEqual(self.running_daemons(), running)
                self.assertEqual(exchange(port, b"served", tls=True), b"served")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_an_idle_peer_on_the_control_socket_holds_no_reload(self):
        port = free_port()
        self.write_config([self.plain(port)])
        self.assert_started()
        idle = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.addCleanup(idle.close)
        idle.connect(os.path.join("/run/quorvelin", control_socket_name(self.config)))
        started = time.monotonic()
        self.assert_reloaded()
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(idle.recv(10), b"")  # let go by the daemon, which waited a few seconds
        self.assertEqual(exchange(port, b"served"), b"served")

    def test_a_pass_phrase_credential_missing_from_the_reload_comes_from_the_running_daemon(self):
        """systemd gives the service's credentials to its start, not to its reload: the pass phrase
        the start read from one is asked of the running daemon process, reload after reload; a
        credential the daemon never had stays missing."""
        port = free_port()
        self.use_certificate("server-ec")
        subprocess.run(["openssl", "pkey", "-in", path("server-ec.key"), "-aes256", "-passout",
                        "pass:right", "-out", os.path.join(self.dir, "sealed.key")], check=True)
        given = os.path.join(self.dir, "credentials")
        self.write("credentials/server-key", "right\n")
        os.chmod(os.path.join(given, "server-key"), 0o600)
        self.write("reload-credentials/.keep", "")
        reload_env = {"CREDENTIALS_DIRECTORY": os.path.join(self.dir, "reload-credentials")}

        def with_credential(name):
            tunnel = self.tls(port, "server.crt", "sealed.key")
            tunnel["listen"]["certs"][0]["passphrase-credential"] = name
            return [tunnel]

        self.write_config(with_credential("server-key"))
        status, stderr = self.start(env={"CREDENTIALS_DIRECTORY": given})
        self.assertEqual((status, stderr), (0, "SUCCESS: Start successfully.\n"))
        for _ in range(2):
            status, stderr = self.reload(env=reload_env)
            self.assertEqual(status, 0, stderr)
            self.assertIn("SUCCESS: Reload successfully.\n", stderr)
            self.assertEqual(exchange(port, b"served", tls=True), b"served")

        running = self.running_daemons()
        self.write_config(with_credential("other-key"))
        status, stderr = self.reload(env=reload_env)
        missing = os.path.join(self.dir, "reload-credentials", "other-key")
        self.assertEqual(status, 2, stderr)
        self.assertIn(f"         Error: open {missing}: no such file or directory.\n", stderr)
        self.assertEqual(self.running_daemons(), running)

    def reload_holding_a_connection(self, port, **settings):
        """Starts, opens a connection that relays a little, reloads with a drain limit of 1 s;
        returns the connection and the replaced daemon's pid once it has ended."""
        self.write_config([self.plain(port)], **{"drain-timeout": 1}, **settings)
        self.assert_started()
        old = self.running_daemons()[0]
        held = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(held.close)
        held.sendall(b"before")
        self.assertEqual(held.recv(10), b"before")
        self.assert_reloaded()
        self.assertTrue(alive(old))  # still relaying the held connection
        wait_until(lambda: not alive(old), timeout=30, what="the drain limit to end the old daemon")
        return held

    def test_drain_limit_closes_a_held_connection_and_the_old_daemon_ends(self):
        port = free_port()
        held = self.reload_holding_a_connection(port)
        try:
            self.assertEqual(held.recv(10), b"")
        except ConnectionResetError:
            pass
        self.assertEqual(exchange(port, b"after"), b"after")

    def test_drain_limit_logs_what_it_closes_and_the_metrics_port_moves_on(self):
        port, metrics = free_ports(2)
        self.reload_holding_a_connection(port, **{"log-connections": True,
                                                  "metrics": f"127.0.0.1:{metrics}"})
        line = re.search(r'connection tunnel="[^"]+" client=127.0.0.1:\d+ backend=127.0.0.1:\d+ '
                         r"to_backend=6 to_client=6 duration=(\d+\.\d+) end=drain_limit\n",
                         self.output("stderr"))
        self.assertIsNotNone(line, self.output("stderr"))
        # Held from before the reload, through the whole one-second limit: how long the reload
        # itself took is the machine's, a slow emulated one's included.
        self.assertGreaterEqual(float(line.group(1)), 1.0)
        self.assertEqual(exchange(port, b"after"), b"after")
        # The new daemon took the metrics socket over and counts from its own start.
        with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics", timeout=10) as reply:
            text = reply.read().decode()
        self.assertRegex(text, r"quorvelin_connections_accepted_total\{tunnel=\"[^\"]+\"\} 1\n")

    def test_once_a_reload_says_so_every_new_client_meets_the_new_configuration(self):
        """The old daemon shares the listening socket until its workers have closed their
        handles: the reload must not say it is done before, or a client that comes after the
        word can still be served under the old configuration."""
        port = free_port()
        names = [b"first", b"second"]
        backends = [self.start_backend(lambda conn, name=name: conn.sendall(name)).port
                    for name in names]

        def configure(backend):
            tunnel = self.plain(port)
            tunnel["connect"]["port"] = backend
            self.write_config([tunnel])

        def answers(count):
            replies = [None] * count

            def ask(number):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
                    replies[number] = read_all(conn)

            threads = [threading.Thread(target=ask, args=(n,)) for n in range(count)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            return replies

        configure(backends[0])
        self.assert_started()
        for round_number in range(1, 11):
            configure(backends[round_number % 2])
            self.assert_reloaded()
            self.assertEqual(answers(16), [names[round_number % 2]] * 16, f"round {round_number}")

    def test_removed_and_added_addresses(self):
        kept, removed, added = free_port(), free_port(), free_port()
        self.write_config([self.plain(kept), self.plain(removed)])
        self.assert_started()
        self.write_config([self.plain(kept), self.plain(added)])
        self.assert_reloaded()
        self.assertEqual(exchange(added, b"new"), b"new")
        self.assertEqual(exchange(kept, b"kept"), b"kept")
        wait_until(lambda: not port_open(removed), what="the removed address to close")

    def test_reload_with_nothing_running_says_so(self):
        self.write_config([self.plain(free_port())])
        status, stderr = self.reload()
        self.assertEqual(status, 4)
        self.assertRegex(stderr, r"^ABORTED: No daemon process to reload runs from "
                         + re.escape(self.config) + r"\.\n         Error: connect .*\.\n$")
        self.assertEqual(self.running_daemons(), [])


if __name__ == "__main__":
    unittest.main()


IMPOSTOR = """
import os, socket, sys
path, answer, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
server.bind(path)
os.chmod(path, 0o777)
server.listen(8)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
elsewhere = socket.create_server(("127.0.0.1", 0))
print("ready", flush=True)
while True:
    conn, _ = server.accept()
    with conn:
        while request := conn.recv(4096):
            if request == b"listeners":
                listener = f"listener 127.0.0.1:{port}".encode()
                if answer == "udp":
                    socket.send_fds(conn, [listener], [udp.fileno()])
                elif answer == "elsewhere":
                    socket.send_fds(conn, [listener], [elsewhere.fileno()])
                else:
                    conn.send(b"ticket-key " + answer.encode())
                conn.send(b"end")
            elif request == b"drain":
                conn.send(b"draining")
            else:
                conn.send(b"no-credential")
"""


def control_socket_name(config_path):
    """The name under which the service of this configuration file answers: FNV-1a of the path."""
    digest = 14695981039346656037
    for byte in config_path.encode():
        digest = ((digest ^ byte) * 1099511628211) % (1 << 64)
    return f"control-{digest:016x}.sock"


def end_process(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def as_user(entry):
    def switch():
        os.setgroups([])
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    return switch


@unittest.skipUnless(os.geteuid() == 0, "the test plays two users")
class ControlImpostorTest(TempDirTest):
    """An ordinary user without a run-time folder has its control folder in /tmp, at a name anyone
    can guess. Whoever answers there must not hand a reload a ticket key of its own, which would
    open every session's ticket, nor descriptors that are not the listeners they are named for."""

    def setUp(self):
        super().setUp()
        self.victim = pwd.getpwnam("nobody")
        self.folder = f"/tmp/quorvelin-control-{self.victim.pw_uid}"
        shutil.rmtree(self.folder, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.dir, 0o755)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.port = free_port()
        self.config = self.write("config.json", {"tunnels": [
            {"listen": {"address": "127.0.0.1", "port": self.port},
             "connect": {"address": "127.0.0.1", "port": free_port()}}]})
        os.chmod(self.config, 0o644)

    def answer_in_folder(self, owner, mode, answer):
        os.mkdir(self.folder)
        os.chmod(self.folder, mode)
        os.chown(self.folder, owner.pw_uid, owner.pw_gid)
        # Debian's own interpreter, which every user may run.
        impostor = subprocess.Popen(["/usr/bin/python3", "-c", IMPOSTOR,
                                     os.path.join(self.folder, control_socket_name(self.config)),
                                     answer, str(self.port)],
                                    stdout=subprocess.PIPE, preexec_fn=as_user(owner))
        self.addCleanup(impostor.stdout.close)
        self.addCleanup(impostor.wait)
        self.addCleanup(impostor.kill)
        self.assertEqual(impostor.stdout.readline(), b"ready\n")

    def reload_as_victim(self):
        """Runs a reload as the victim, its output in files, which a daemon it starts keeps."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status = subprocess.run([BINARY_PATH, "--mono", "--show-pid", "--reload", "--config",
                                     self.config],
                                    env={"PATH": os.environ["PATH"], "TMPDIR": self.tmp},
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    preexec_fn=as_user(self.victim), timeout=30).returncode
            out.seek(0)
            err.seek(0)
            for pid in PID_LINE.findall(out.read().decode()):
                self.addCleanup(end_process, int(pid))
            return status, err.read().decode()

    def test_a_reload_refuses_what_it_cannot_trust(self):
        attacker_key = base64.b64encode(b"k" * 80).decode()
        handed = f"control socket: the listener handed over for 127.0.0.1:{self.port}"
        cases = [  # the folder's owner and mode, what the impostor answers, the reason refused
            ("daemon", 0o777, attacker_key, f"{self.folder} is not a folder of this user's alone"),
            ("nobody", 0o755, attacker_key, f"{self.folder} is not a folder of this user's alone"),
            ("nobody", 0o700, "c2hvcnQ=", "control socket: a ticket key is malformed"),
            ("nobody", 0o700, "udp", f"{handed} is no listening TCP socket"),
            ("nobody", 0o700, "elsewhere", f"{handed} is bound to another address"),
        ]
        for owner, mode, answer, reason in cases:
            with self.subTest(owner=owner, mode=oct(mode), answer=answer[:10]):
                shutil.rmtree(self.folder, ignore_errors=True)
                self.answer_in_folder(pwd.getpwnam(owner), mode, answer)
                self.assertEqual(self.reload_as_victim(),
                                 (4, f"ABORTED: No daemon process to reload runs from "
                                     f"{self.config}.\n         Error: {reason}.\n"))


def resumed_exchange(port, context, session=None):
    """One exchange; whether the session was resumed, and the session to resume next time (TLS
    1.3 tickets come after the handshake, so the exchange reads first)."""
    conn = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                               server_hostname="localhost", session=session)
    with conn:
        conn.sendall(b"ping")
        assert conn.recv(10) == b"ping"
        return conn.session_reused, conn.session


class TicketKeyTest(ServiceTest):
    VERSIONS = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3)

    def contexts(self):
        """A client context per version, the same ones for the whole test: a session resumes
        only through the context that made it."""
        if not hasattr(self, "_contexts"):
            self._contexts = []
            for version in self.VERSIONS:
                context = client_context()
                context.minimum_version = context.maximum_version = version
                self._contexts.append((version, context))
        return self._contexts

    def test_clients_resume_across_a_reload(self):
        port = free_port()
        self.use_certificate("server-ec")
        self.write_config([self.tls(port)])
        self.assert_started()
        sessions = {version: resumed_exchange(port, context)[1]
                    for version, context in self.contexts()}
        self.assert_reloaded()
        for version, context in self.contexts():
            with self.subTest(version=version):
                self.assertTrue(resumed_exchange(port, context, sessions[version])[0])

    def test_instances_sharing_a_key_file_resume_each_other_and_a_rotated_out_key_is_refused(self):
        first, second = TicketKeys(self), TicketKeys(self)
        key_file = self.write("tickets.keys", f"# shared by both instances\n{first.line}\n")
        os.chmod(key_file, 0o600)
        ports = [free_port(), free_port()]
        configs = []
        for port in ports:
            self.use_certificate("server-ec")
            self.write_config([self.tls(port)], **{"ticket-key-file": "tickets.keys"})
            configs.append(self.write(f"instance-{port}.json", open(self.config).read()))
        for config in configs:
            self.config = config
            self.assert_started()
        for version, context in self.contexts():
            with self.subTest(version=version):
                _, session = resumed_exchange(ports[0], context)
                self.assertTrue(resumed_exchange(ports[1], context, session)[0])
        # Rotated: the new key seals, the old one is gone from the file.
        self.write("tickets.keys", f"{second.line}\n")
        sessions = {version: resumed_exchange(ports[1], context)[1]
                    for version, context in self.contexts()}
        self.assert_reloaded()
        for version, context in self.contexts():
            with self.subTest(version=version, rotated=True):
                reused, fresh = resumed_exchange(ports[1], context, sessions[version])
                self.assertFalse(reused)  # a full handshake, served all the same
                self.assertTrue(resumed_exchange(ports[1], context, fresh)[0])

    def test_a_key_file_others_may_read_is_refused(self):
        self.use_certificate("server-ec")
        key_file = self.write("tickets.keys", TicketKeys(self).line + "\n")
        os.chmod(key_file, 0o644)
        self.write_config([self.tls(free_port())], **{"ticket-key-file": "tickets.keys"})
        status, stderr = self.start()
        self.assertEqual(status, 2)
        self.assertEqual(stderr, f"ABORTED: Failed to read ticket key file: {key_file}.\n"
                         f"         Error: {key_file} may be read by others than its owner "
                         "(chmod 600 it).\n")
        os.chmod(key_file, 0o600)
        self.write("tickets.keys", "not a key\n")
        status, stderr = self.start()
        self.assertEqual(status, 2)
        self.assertIn("ABORTED: Failed to read ticket key file: tickets.keys.\n"
                      "         Error: line 1: a ticket key is 80 bytes in base64", stderr)


class TicketKeys:
    """A key file line: 80 random bytes in base64."""

    def __init__(self, test):
        import base64
        self.line = base64.b64encode(os.urandom(80)).decode("ascii")
