"""Finding and reading the configuration file: --config, the three default places, errors."""

import os
import shutil
import socket
import stat
import subprocess
import unittest

from harness import BINARY, MONO_BANNER, Service, TempDirTest, free_port, port_open, run_binary, wait_until

SYSTEM_CONFIG = "/etc/quorvelin/config.json"
NOT_FOUND = "ABORTED: Cannot find configuration file.\n"


class DiscoveryTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        # A copy of the binary in a directory of its own, so that "beside the executable" is ours.
        self.bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(self.bin_dir)
        self.binary = os.path.join(self.bin_dir, "quorvelin")
        shutil.copy(BINARY, self.binary)

    def run_here(self, args=("--showcfg", "--mono"), home=None, path=None):
        env = {"PATH": path or os.environ["PATH"], "HOME": self.home if home is None else home}
        return run_binary(list(args), env=env, argv0=self.binary, cwd=self.dir, executable=self.binary)

    def skip_if_system_config(self):
        if os.path.exists(SYSTEM_CONFIG):
            self.skipTest(f"{SYSTEM_CONFIG} exists on this machine")

    def test_home_comes_before_the_executable_directory(self):
        self.write("home/quorvelin.json", {"user": "from-home"})
        self.write("bin/quorvelin.json", {"user": "from-bin"})
        run = self.run_here()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn(f"{self.home}/quorvelin.json", run.stdout)
        self.assertIn("from-home", run.stdout)

    def test_missing_home_file_or_missing_include_moves_on(self):
        self.write("home/quorvelin.json", "%gone.json\n{\"user\": \"x\"}\n")
        self.write("bin/quorvelin.json", {"user": "from-bin"})
        run = self.run_here()
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn("from-bin", run.stdout)

    def test_invalid_home_file_stops_the_search(self):
        self.write("home/quorvelin.json", "{ not json")
        self.write("bin/quorvelin.json", {"user": "from-bin"})
        run = self.run_here()
        self.assertEqual(run.status, 3)
        self.assertTrue(run.stderr.startswith(
            f"ABORTED: Failed to read configuration file: {self.home}/quorvelin.json.\n         Error: "))

    def test_nothing_found_ends_with_status_2_and_no_other_message(self):
        self.skip_if_system_config()
        run = self.run_here()
        self.assertEqual((run.status, run.stdout, run.stderr), (2, MONO_BANNER + "\n\n", NOT_FOUND))

    def test_empty_home_asks_the_user_database(self):
        self.skip_if_system_config()
        fake = os.path.join(self.dir, "fakebin")
        os.mkdir(fake)
        for home_field, expected in ((self.home, f"{self.home}/quorvelin.json"), ("", "quorvelin.json")):
            with self.subTest(home_field=home_field):
                script = os.path.join(fake, "getent")
                with open(script, "w") as file:
                    file.write(f"#!/bin/sh\necho 'someone:x:{os.getuid()}:0:gecos:{home_field}:/bin/sh'\n")
                os.chmod(script, 0o755)
                where = self.home if home_field else self.dir
                self.write(os.path.join(where, "quorvelin.json"), {"user": "found"})
                run = self.run_here(home="", path=fake + ":" + os.environ["PATH"])
                self.assertEqual(run.status, 0, run.stderr)
                self.assertIn(expected, run.stdout)
                os.remove(os.path.join(where, "quorvelin.json"))


class NamedConfigTest(TempDirTest):
    def test_relative_config_is_read_from_the_working_directory(self):
        backend_port, port = free_port(), free_port()
        self.write("conf/t.json", {"tunnels": [{"listen": {"address": "127.0.0.1", "Port": port},
                                                 "connect": {"address": "127.0.0.1", "port": backend_port}}]})
        service = Service(["--foreground", "--mono", "--config", "conf/t.json"], cwd=self.dir)
        self.addCleanup(service.kill)
        wait_until(lambda: port_open(port), what="the capitalised Port key to be used")
        self.assertEqual(service.stop(), 0)

        run = run_binary(["--mono", "--foreground", "--config", "conf/missing.json"], cwd=self.dir)
        missing = os.path.join(self.dir, "conf/missing.json")
        self.assertEqual(run.status, 3)
        self.assertEqual(run.stderr, f"ABORTED: Failed to read configuration file: {missing}.\n"
                                     f"         Error: stat {missing}: no such file or directory.\n")

    def test_port_as_text_is_refused(self):
        path = self.write("t.json", '{"tunnels": [{"listen": {"port": "443"}}]}')
        run = run_binary(["--mono", "--foreground", "--config", path])
        self.assertEqual(run.status, 3)
        self.assertEqual(run.stderr, f"ABORTED: Failed to read configuration file: {path}.\n"
                                     "         Error: json: cannot decode string into key "
                                     "tunnels[0].listen.port of type int32.\n")

    def test_empty_config_value_behaves_as_absent(self):
        home = os.path.join(self.dir, "h")
        self.write("h/quorvelin.json", {"user": "from-home"})
        run = run_binary(["--mono", "--showcfg", "--config="], env={"HOME": home, "PATH": os.environ["PATH"]})
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn(f"{home}/quorvelin.json", run.stdout)

    def test_unreadable_file_for_an_ordinary_user(self):
        path = self.write("secret.json", {"tunnels": []})
        os.chmod(path, 0o600)
        os.chmod(self.dir, 0o755)
        run = run_binary(["--mono", "--foreground", "--config", path], user="nobody")
        self.assertEqual(run.status, 3)
        self.assertEqual(run.stderr, f"ABORTED: Failed to read configuration file: {path}.\n"
                                     f"         Error: open {path}: permission denied.\n")


class UnknownKeyTest(TempDirTest):
    """A misspelt "certs" leaves the listener without certificates, so plain TCP: the start names
    the key and its line, and a check fails on it."""

    def write_misspelt(self, port, backend_port):
        return self.write("t.json", '{"tunnels": [{"listen": {"address": "127.0.0.1",\n'
                                    f'  "port": {port}, "cert": [{{"cert": "s.pem", "key": "s.key"}}]}},\n'
                                    f'  "connect": {{"address": "127.0.0.1", "port": {backend_port}}}}}],\n'
                                    '"drain_timeout": 5}\n')

    def warnings(self, path):
        return (f"WARNING: Unknown key tunnels[0].listen.cert is ignored (line 2 of file {path}).\n"
                f"WARNING: Unknown key drain_timeout is ignored (line 4 of file {path}).\n")

    def test_check_fails_naming_each_unknown_key(self):
        path = self.write_misspelt(free_port(), free_port())
        run = run_binary(["--mono", "--check", "--config", path])
        self.assertEqual((run.status, run.stdout), (3, MONO_BANNER + "\n\n"))
        self.assertEqual(run.stderr, self.warnings(path) +
                         "ABORTED: Configuration check failed: the file has unknown keys.\n")

    def test_start_warns_and_runs_as_the_file_says(self):
        backend_port, port = free_port(), free_port()
        path = self.write_misspelt(port, backend_port)
        service = Service(["--foreground", "--mono", "--config", path])
        self.addCleanup(service.kill)
        service.wait_for_stderr("SUCCESS: Start successfully.\n")
        self.assertTrue(service.stderr.startswith(self.warnings(path)), service.stderr)
        self.assertEqual(service.stop(), 0)


class IncludeRefusalTest(TempDirTest):
    """Include lines that would read for ever or without bound are refused with status 3."""

    def refused(self, config, reason):
        run = run_binary(["--mono", "--foreground", "--config", config])
        self.assertEqual((run.status, run.stdout, run.stderr),
                         (3, MONO_BANNER + "\n\n",
                          f"ABORTED: Failed to read configuration file: {config}.\n"
                          f"         Error: {reason}.\n"))

    def test_fifo_and_devices_are_not_read(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for line, name in (("%fifo", fifo), ("%/dev/zero", "/dev/zero"), ("%/dev/stdin", "/dev/stdin"),
                           ("%/dev/null", "/dev/null")):
            with self.subTest(line=line):
                config = self.write("main.json", f'{{\n{line}\n"user": "nobody"\n}}\n')
                self.refused(config, f"{name} isn't a regular file")

    def test_main_configuration_may_still_come_through_a_pipe(self):
        # As with --config <(...): the pipe is read, and so is the regular file it includes, whose
        # port written as text is then refused by the decoder.
        tunnels = self.write("tunnels.json", '"tunnels": [{"listen": {"port": "443"}}]')
        read_end, write_end = os.pipe()
        os.write(write_end, f"{{\n%{tunnels}\n}}\n".encode())
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        pipe = f"/dev/fd/{read_end}"
        run = subprocess.run([BINARY, "--mono", "--foreground", "--config", pipe], pass_fds=(read_end,),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual((run.returncode, run.stderr.decode()),
                         (3, f"ABORTED: Failed to read configuration file: {pipe}.\n"
                             "         Error: json: cannot decode string into key tunnels[0].listen.port "
                             "of type int32.\n"))

    def test_fan_out_stops_at_64_mib(self):
        # Each level includes the next twice; the 22nd copy of the 3 MiB last file passes 64 MiB,
        # at the second include line of the level above it.
        levels = 40
        for level in range(levels):
            self.write(f"level{level}.json", f"%level{level + 1}.json\n%level{level + 1}.json\n")
        last = self.write(f"level{levels}.json", "# " + "x" * (3 << 20))
        above = os.path.join(self.dir, f"level{levels - 1}.json")
        config = self.write("main.json", "{\n%level0.json\n}\n")
        self.refused(config, f"Included text over 64 MiB ({last}) in line 2 of file {above}")


if __name__ == "__main__":
    unittest.main()
