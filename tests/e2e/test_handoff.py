"""The hand-off from the starting process to the daemon process: the hand-off file, the daemon's
ids and command line, and the failures of each step."""

import ctypes
import os
import pwd
import grp
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import (BINARY, MONO_BANNER, SANITIZED, TempDirTest, assert_no_fault_report,
                     free_port, plain_tunnel, port_listening, port_open, read_all, read_text,
                     run_binary, wait_until)
from tls_peers import make_pki, path, pem

PR_SET_CHILD_SUBREAPER = 36
BINARY_PATH = os.path.abspath(BINARY) if BINARY else ""
PID_LINE = re.compile(r"Quorvelin PID: (\d+)\n")
NOBODY = pwd.getpwnam("nobody")
USERS_GID = grp.getgrnam("users").gr_gid


def become(uid, gid, groups=()):
    def switch():
        os.setgroups(list(groups))
        os.setgid(gid)
        os.setuid(uid)
    return switch


def listening_pid(port):
    """The process holding the listening socket on the port, found through its socket inode."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(fields[9])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
                if link.startswith("socket:[") and link[8:-1] in inodes:
                    return int(pid)
        except OSError:
            continue
    return None


def memory_holds(pid, needles):
    """The needles found in the process's writable memory, read as root reads any process's."""
    found = set()
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("rw"):
                continue
            start, end = (int(bound, 16) for bound in fields[0].split("-"))
            try:
                mem.seek(start)
                region = mem.read(end - start)
            except OSError:
                continue  # a guard page, say
            found.update(needle for needle in needles if needle in region)
    return found


def status_ids(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return line.split()[1:]
    return None


@unittest.skipUnless(os.geteuid() == 0, "the hand-off to another user needs root")
class HandOffTest(TempDirTest):
    """Runs the starting process with its output in files, since the daemon process keeps the
    same descriptors open after the starting process has ended. The test process adopts the
    orphaned daemon process, so that it can learn its exit status."""

    @classmethod
    def setUpClass(cls):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o711)
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)
        os.chmod(self.tmp, 0o1777)
        self.addCleanup(self.stop_daemons)

    def env(self, tmpdir=None):
        env = dict(os.environ)
        env["TMPDIR"] = self.tmp if tmpdir is None else tmpdir
        return env

    def launch(self, config, args=("--mono", "--show-pid"), tmpdir=None, preexec_fn=None,
               argv0=None, env=None):
        """Starts the starting process, its output in the files stdout and stderr."""
        path = self.write("config.json", config)
        out = open(os.path.join(self.dir, "stdout"), "wb")
        err = open(os.path.join(self.dir, "stderr"), "wb")
        with out, err:
            process = subprocess.Popen([argv0 or BINARY_PATH, *args, "--config", path],
                                       executable=BINARY_PATH, cwd=self.dir,
                                       env=env or self.env(tmpdir), stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, preexec_fn=preexec_fn)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process

    def start(self, config, **launch_args):
        """Runs the starting process to its end; returns its status."""
        return self.launch(config, **launch_args).wait(30)

    def output(self, name):
        return read_text(os.path.join(self.dir, name))

    def daemon_pid(self):
        """The pid the daemon process shows with --show-pid."""
        wait_until(lambda: PID_LINE.search(self.output("stdout")), what="the daemon's pid line")
        return int(PID_LINE.search(self.output("stdout")).group(1))

    def wait_daemon(self, timeout=10.0):
        """The pid and exit status of the next adopted process to end."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(-1, os.WNOHANG)
            if pid:
                return pid, os.waitstatus_to_exitcode(status)
            time.sleep(0.02)
        raise AssertionError("the daemon process did not end")

    def stop_daemons(self):
        """Kills every daemon process that showed its pid and has not been reaped yet, then
        fails on a sanitizer report from the starting or the daemon process."""
        for pid in map(int, PID_LINE.findall(self.output("stdout"))):
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    continue
            except ChildProcessError:
                continue  # reaped already
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        assert_no_fault_report(self.output("stderr"), "the starting or the daemon process")

    def assert_relays(self, port):
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(b"through the daemon")
            client.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(client), b"through the daemon")

    def test_default_mode_hands_off_to_the_configured_user(self):
        backend = self.start_backend()
        port = free_port()
        # A trailing slash on TMPDIR gives no doubled slash in the file name.
        status = self.start({"user": "nobody", "tunnels": [plain_tunnel(port, backend.port)]},
                            tmpdir=self.tmp + "/")
        self.assertEqual(status, 0, self.output("stderr"))
        pid = self.daemon_pid()
        wait_until(lambda: port_open(port), what="the daemon to listen")
        self.assertEqual(listening_pid(port), pid)
        self.assertEqual(status_ids(pid, "Uid"), [str(NOBODY.pw_uid)] * 4)
        self.assertEqual(status_ids(pid, "Gid"), [str(NOBODY.pw_gid)] * 4)
        self.assertEqual(status_ids(pid, "Groups"), [])
        self.assert_relays(port)

        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            args = cmdline.read().decode().split("\0")[:-1]
        self.assertEqual(args[:3], [BINARY_PATH, "--daemon", "--config"])
        self.assertRegex(args[3], "^" + re.escape(self.tmp) + r"/quorvelin-\d+$")
        self.assertEqual(args[4:], ["--mono", "--show-pid"])
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertTrue(self.output("stdout").startswith(MONO_BANNER + "\n"))
        self.assertIn("SUCCESS: Start successfully.\n", self.output("stderr"))
        self.assertNotIn("WARNING", self.output("stderr"))

        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.wait_daemon(), (pid, 0))

    def manager_socket(self):
        """A socket where the service manager this test stands for reads the service's state;
        the test process, which adopts orphans, stands for the manager."""
        manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(manager.close)
        path = os.path.join(self.dir, "notify")
        manager.bind(path)
        os.chmod(path, 0o777)
        env = self.env()
        env["NOTIFY_SOCKET"] = path
        return manager, env

    def test_under_a_service_manager_the_daemon_is_ready_before_the_start_ends(self):
        # The manager must have read MAINPID= and READY=1 before the starting process, the main
        # process it knows, ends. A manager slow to read (its queue full) holds the start back.
        manager, env = self.manager_socket()
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(filler.close)
        fillers = 0
        try:
            while True:
                filler.sendto(b"filler", socket.MSG_DONTWAIT, env["NOTIFY_SOCKET"])
                fillers += 1
        except BlockingIOError:
            pass
        backend = self.start_backend()
        port = free_port()
        starter = self.launch({"user": "nobody", "tunnels": [plain_tunnel(port, backend.port)]},
                              env=env)
        wait_until(lambda: port_open(port), what="the daemon to listen")
        with self.assertRaises(subprocess.TimeoutExpired):
            starter.wait(1)
        for _ in range(fillers):
            self.assertEqual(manager.recv(4096), b"filler")
        manager.settimeout(10)
        state = manager.recv(4096).decode()
        self.assertEqual(starter.wait(10), 0, self.output("stderr"))
        pid = self.daemon_pid()
        self.assertEqual(state, f"MAINPID={pid}\nREADY=1")
        # The daemon process named is the manager's own child.
        with open(f"/proc/{pid}/stat") as stat:
            self.assertEqual(int(stat.read().rsplit(")", 1)[1].split()[1]), os.getpid())
        self.assert_relays(port)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.wait_daemon(), (pid, 0))

    def test_under_a_service_manager_a_daemon_that_cannot_serve_gives_the_start_its_status(self):
        # The daemon process is no child of the starting process there: it tells its status.
        manager, env = self.manager_socket()
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status = self.start({"user": "nobody", "tunnels": [plain_tunnel(port, 9)]}, env=env)
        self.assertEqual(status, 4, self.output("stderr"))
        self.assertIn("ABORTED: No tunnels were activated.\n", self.output("stderr"))
        self.assertNotIn("Failed to start daemon process", self.output("stderr"))
        with self.assertRaises(BlockingIOError):
            manager.recv(4096, socket.MSG_DONTWAIT)

    def test_without_a_user_the_running_user_is_handed_off_to(self):
        backend = self.start_backend()
        port = free_port()
        status = self.start({"tunnels": [plain_tunnel(port, backend.port)]},
                            preexec_fn=become(NOBODY.pw_uid, NOBODY.pw_gid))
        self.assertEqual(status, 0, self.output("stderr"))
        pid = self.daemon_pid()
        wait_until(lambda: port_open(port), what="the daemon to listen")
        self.assertEqual(status_ids(pid, "Uid"), [str(NOBODY.pw_uid)] * 4)
        self.assert_relays(port)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_configuration_without_tunnels_is_read_back(self):
        status = self.start({"user": "nobody"})
        self.assertEqual(status, 0, self.output("stderr"))
        pid = self.daemon_pid()
        wait_until(lambda: "SUCCESS: Start successfully.\n" in self.output("stderr"),
                   what="the daemon to start")
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertNotIn("ABORTED", self.output("stderr"))
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.wait_daemon(), (pid, 0))

    def test_a_relative_tmpdir_resolves_the_same_in_the_daemon(self):
        status = self.start({"user": "nobody"}, tmpdir="./tmp")
        self.assertEqual(status, 0, self.output("stderr"))
        pid = self.daemon_pid()
        wait_until(lambda: "SUCCESS: Start successfully.\n" in self.output("stderr"),
                   what="the daemon to start")
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), self.dir)
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertNotIn("WARNING", self.output("stderr"))

    def test_a_directory_the_user_cannot_enter_keeps_the_file(self):
        os.chmod(self.tmp, 0o700)
        status = self.start({"user": "nobody", "tunnels": [plain_tunnel(free_port(), 9)]})
        # The start waits for the daemon process to serve: its failure is the start's status.
        self.assertEqual(status, 3, self.output("stderr"))
        files = os.listdir(self.tmp)
        self.assertEqual(len(files), 1)
        path = os.path.join(self.tmp, files[0])
        self.assertIn(f"ABORTED: Failed to read configuration file: {path}.\n"
                      f"         Error: stat {path}: permission denied.\n",
                      self.output("stderr"))
        info = os.stat(path)
        self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid),
                         (0o600, NOBODY.pw_uid, NOBODY.pw_gid))
        with open(path) as handed:
            self.assertIn('\n "user": "nobody",\n "group": "",\n "tunnels": [\n', handed.read())

    def test_an_ordinary_user_cannot_start_the_daemon_with_other_ids(self):
        # nobody may give the file to a group it belongs to, but only root can run as that group.
        status = self.start({"user": "nobody", "group": "users",
                             "tunnels": [plain_tunnel(free_port(), 9)]},
                            preexec_fn=become(NOBODY.pw_uid, NOBODY.pw_gid, [USERS_GID]))
        self.assertEqual(status, 4)
        self.assertEqual(self.output("stderr"),
                         "ABORTED: Failed to start daemon process.\n"
                         f"         Error: fork/exec {BINARY_PATH}: "
                         "operation not permitted.\n")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_an_ordinary_user_cannot_give_the_file_to_another_user(self):
        status = self.start({"user": "root", "tunnels": [plain_tunnel(free_port(), 9)]},
                            preexec_fn=become(NOBODY.pw_uid, NOBODY.pw_gid))
        self.assertEqual(status, 4)
        self.assertRegex(self.output("stderr"),
                         r"^ABORTED: Failed to create temporary file\.\n"
                         r"         Error: chown " + re.escape(self.tmp) +
                         r"/quorvelin-\d+: operation not permitted\.\n$")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_directory_that_takes_no_file(self):
        os.chmod(self.tmp, 0o755)
        cases = [
            (self.tmp, become(NOBODY.pw_uid, NOBODY.pw_gid), "permission denied"),
            (os.path.join(self.dir, "missing"), None, "no such file or directory"),
        ]
        for tmpdir, preexec_fn, reason in cases:
            with self.subTest(tmpdir=tmpdir):
                status = self.start({"tunnels": [plain_tunnel(free_port(), 9)]}, tmpdir=tmpdir,
                                    preexec_fn=preexec_fn)
                self.assertEqual(status, 4)
                self.assertRegex(self.output("stderr"),
                                 r"^ABORTED: Failed to create temporary file\.\n"
                                 r"         Error: open " + re.escape(tmpdir) +
                                 r"/quorvelin-\d+: " + reason + r"\.\n$")
                self.assertEqual(os.listdir(self.tmp), [])

    def test_the_daemon_runs_this_executable_whatever_path_says(self):
        """Root hands the daemon every key: argument 0 and PATH must not choose what runs it."""
        marker = os.path.join(self.dir, "impostor-ran")
        self.write("bin/quorvelin", f"#!/bin/sh\ntouch {marker}\n")
        os.chmod(os.path.join(self.dir, "bin"), 0o755)
        os.chmod(os.path.join(self.dir, "bin/quorvelin"), 0o755)
        env = self.env()
        env["PATH"] = os.path.join(self.dir, "bin")
        status = self.start({"user": "nobody", "tunnels": [plain_tunnel(free_port(), 9)]},
                            argv0="quorvelin", env=env)
        self.assertEqual(status, 0, self.output("stderr"))
        self.assertEqual(os.readlink(f"/proc/{self.daemon_pid()}/exe"),
                         os.path.realpath(BINARY_PATH))
        self.assertFalse(os.path.exists(marker))

    def test_the_daemon_cannot_be_dumped_read_or_raised_by_its_own_user(self):
        status = self.start({"user": "nobody", "tunnels": [plain_tunnel(free_port(), 9)]})
        self.assertEqual(status, 0, self.output("stderr"))
        pid = self.daemon_pid()
        with open(f"/proc/{pid}/status") as process_status:
            fields = dict(line.split(":", 1) for line in process_status.read().splitlines())
        self.assertEqual(fields["Uid"].split()[0], str(NOBODY.pw_uid))
        self.assertEqual(fields["NoNewPrivs"].strip(), "1")
        with open(f"/proc/{pid}/limits") as limits:
            self.assertRegex(limits.read(), r"Max core file size +0 +0 ")
        # Its own user reads a dumpable process's memory maps and environment; not this one's.
        probe = subprocess.run(["/usr/bin/python3", "-c",
                                f"open('/proc/{pid}/environ').read()"],
                               preexec_fn=become(NOBODY.pw_uid, NOBODY.pw_gid, []),
                               capture_output=True, text=True)
        self.assertIn("PermissionError", probe.stderr)

    @unittest.skipIf(SANITIZED, "the sanitizer's allocator keeps freed blocks as it sees fit")
    def test_once_serving_no_pass_phrase_or_key_text_is_left_in_memory(self):
        """The library holds the keys it needs; the pass phrase, the key files' texts and the
        hand-off text holding them are wiped once the tunnels are set up, in the daemon process
        and in a foreground one, copies the reader and the parser freed included."""
        make_pki()
        phrase = "phrase-" + os.urandom(8).hex()
        sealed = os.path.join(self.dir, "sealed.key")
        subprocess.run(["openssl", "pkey", "-in", path("server-ec.key"), "-aes256", "-passout",
                        f"pass:{phrase}", "-out", sealed], check=True)
        with open(sealed) as key:
            sealed_line = key.read().splitlines()[1]
        client_line = pem("client.key").splitlines()[1]
        needles = {phrase.encode(), sealed_line.encode(), client_line.encode()}
        backend = self.start_backend()
        tls_port, plain_port = free_port(), free_port()
        config = {"user": "nobody", "tunnels": [
            {"listen": {"address": "127.0.0.1", "port": tls_port,
                        "certs": [{"cert": path("server-ec.crt"), "key": sealed,
                                   "passphrase": phrase}]},
             "connect": {"address": "127.0.0.1", "port": backend.port}},
            {"listen": {"address": "127.0.0.1", "port": plain_port},
             "connect": {"address": "localhost", "port": tls_port, "tls": True,
                         "ca": [path("ca.crt")],
                         "certs": [{"cert": path("client.crt"), "key": path("client.key")}]}}]}
        for mode in ((), ("--foreground",)):
            with self.subTest(mode=mode):
                process = self.launch(config, args=("--mono", "--show-pid", *mode))
                if not mode:
                    self.assertEqual(process.wait(30), 0, self.output("stderr"))
                pid = self.daemon_pid()
                # In the foreground the start's word can come before every tunnel listens.
                wait_until(lambda: port_listening(plain_port) and port_listening(tls_port),
                           what="the tunnels to listen")
                self.assert_relays(plain_port)
                self.assertEqual(memory_holds(pid, needles), set())
                os.kill(pid, signal.SIGTERM)
                self.assertEqual(self.wait_daemon(), (pid, 0))
                os.truncate(os.path.join(self.dir, "stdout"), 0)

    def test_unknown_users_and_groups_end_before_any_file(self):
        cases = [
            ({"user": "no-such-user-qv"}, "no-such-user-qv", "user: unknown user no-such-user-qv"),
            ({"user": "nobody", "group": "no-such-group-qv"}, "nobody",
             "group: unknown group no-such-group-qv"),
        ]
        for config, user, error in cases:
            for mode in ([], ["--foreground"]):
                with self.subTest(config=config, mode=mode):
                    path = self.write("config.json",
                                      {**config, "tunnels": [plain_tunnel(free_port(), 9)]})
                    run = run_binary(["--mono", *mode, "--config", path], env=self.env())
                    self.assertEqual(run.status, 4)
                    self.assertEqual(run.stderr,
                                     f"ABORTED: Failed to get user {user} information.\n"
                                     f"         Error: {error}.\n")
                    self.assertEqual(run.stdout, MONO_BANNER + "\n\n")
                    self.assertEqual(os.listdir(self.tmp), [])

    def test_a_configuration_outside_the_temporary_directory_is_kept(self):
        backend = self.start_backend()
        port = free_port()
        path = self.write("by-hand.json", {"tunnels": [plain_tunnel(port, backend.port)]})
        run = subprocess.Popen([BINARY_PATH, "--daemon", "--mono", "--config", path],
                               cwd=self.dir, env=self.env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(run.stderr.close)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.wait()))
        wait_until(lambda: port_open(port), what="the daemon to listen")
        self.assertTrue(os.path.exists(path))
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(10), 0)
        self.assertEqual(run.stderr.read().decode(), "SUCCESS: Start successfully.\n")


if __name__ == "__main__":
    unittest.main()
