"""Credential file loading: name resolution, the messages of a broken tunnel, the abort with
status 2, and the pass phrase prompt on a terminal."""

import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

from harness import BINARY, MONO_BANNER, TempDirTest, assert_no_fault_report, free_port, run_binary

ABORT = "ABORTED: Failed read certiticate or private key files.\n"
STARTED = "SUCCESS: Start successfully.\n"
INCORRECT = "x509: decryption password incorrect"
# Stands in a pattern for an error text that comes from the TLS library.
ANY_ERROR = object()
FAILURE_LABEL = "<127.0.0.1:8443 -> 127.0.0.1:8080>"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def warning(text, error=None):
    if error is None:
        return ["WARNING: " + text + "\n"]
    return ["WARNING: " + text + "\n         Error: ", error, ".\n"]


def messages_pattern(pieces):
    return "".join(r"[^\n]+" if piece is ANY_ERROR else re.escape(piece) for piece in pieces)


def echo_on(terminal):
    return bool(termios.tcgetattr(terminal)[3] & termios.ECHO)


def run_on_terminal(args, answers, until=None, timeout=30):
    """Runs the binary with standard input and standard error on a pseudo-terminal and types the
    next answer whenever a pass phrase prompt has switched echo off. Stops the process once
    `until` is on the terminal. Returns the exit status and the terminal's text."""
    master, slave = pty.openpty()
    process = subprocess.Popen([BINARY, *args], stdin=slave, stdout=subprocess.DEVNULL,
                               stderr=slave, start_new_session=True)
    os.close(slave)
    output, typed = b"", 0
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # every holder of the terminal's other end is gone
                    chunk = b""
                if not chunk:
                    break
                output += chunk
            text = output.decode("utf-8", "replace").replace("\r\n", "\n")
            if until is not None and until in text:
                break
            if text.count("pass phrase: ") > typed and typed < len(answers) and not echo_on(master):
                os.write(master, answers[typed].encode() + b"\n")
                typed += 1
    finally:
        if process.poll() is None:
            process.terminate()
        status = process.wait(10)
        os.close(master)
    text = output.decode("utf-8", "replace").replace("\r\n", "\n")
    assert_no_fault_report(text, f"the run {args} on a terminal")
    return status, text


# The pass phrases the tests give wrongly, typed or configured.
WRONG_PASS_PHRASES = ("", "nope", "wrong", "again")


def encrypt_with_telling_fill(keys):
    """Writes enc.pem, key.pem under the pass phrase "secret". About one wrong pass phrase in 256
    leaves valid fill bytes by chance, and the key then fails to parse instead of being taken for
    a wrong pass phrase (no prompt follows): the initialisation vector is drawn again until every
    wrong pass phrase of these tests shows as one."""
    for _ in range(50):
        openssl("rsa", "-in", "key.pem", "-aes256", "-traditional", "-passout", "pass:secret",
                "-out", "enc.pem", cwd=keys)
        if all(fill_test_fails(keys, phrase) for phrase in WRONG_PASS_PHRASES):
            return
    raise AssertionError("no initialisation vector made every wrong pass phrase show")


def fill_test_fails(keys, phrase):
    result = subprocess.run(["openssl", "rsa", "-in", "enc.pem", "-passin", f"pass:{phrase}",
                             "-noout"], cwd=keys, capture_output=True, text=True)
    return result.returncode != 0 and "bad decrypt" in result.stderr


class LoadFilesTest(TempDirTest):
    @classmethod
    def setUpClass(cls):
        cls._keys = tempfile.TemporaryDirectory()
        keys = cls._keys.name
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                "-out", "cert.pem", "-subj", "/CN=loading test", "-days", "1", cwd=keys)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "ec-key.pem", "-out", "ec-cert.pem", "-subj", "/CN=other", "-days", "1",
                cwd=keys)
        encrypt_with_telling_fill(keys)
        with open(os.path.join(keys, "enc.pem")) as key:
            cls.encrypted_key = key.read()

    @classmethod
    def tearDownClass(cls):
        cls._keys.cleanup()

    def setUp(self):
        super().setUp()
        self.assertIn("DEK-Info: AES-256-CBC,", self.encrypted_key)
        for name in ("cert.pem", "key.pem", "ec-cert.pem", "ec-key.pem", "enc.pem"):
            shutil.copy(os.path.join(self._keys.name, name), self.dir)
        self.write("empty.pem", "")
        self.write("binary.pem", bytes(range(256)) * 4)

    def path(self, name):
        return os.path.join(self.dir, name)

    @staticmethod
    def tunnel(listen_port=8443, connect_port=8080, **listen):
        return {"listen": {"address": "127.0.0.1", "port": listen_port, **listen},
                "connect": {"address": "127.0.0.1", "port": connect_port}}

    def run_config(self, tunnels, name="t.json", **kwargs):
        path = self.write(name, {"tunnels": tunnels})
        return run_binary(["--mono", "--foreground", "--config", path], **kwargs)

    def assert_aborted(self, run, pieces):
        self.assertEqual(run.status, 2, run.stderr)
        self.assertRegex(run.stderr, "^" + messages_pattern(pieces + [ABORT]) + r"\Z")
        self.assertEqual(run.stdout, MONO_BANNER + "\n\n")

    def assert_starts(self, tunnels, **kwargs):
        service = self.start_service({"tunnels": tunnels}, **kwargs)
        service.wait_for_stderr(STARTED)
        self.assertNotIn("WARNING", service.stderr.split(STARTED)[0])
        self.assertNotIn("pass phrase", service.stderr)
        return service

    def test_tls_listen_side_loads_and_starts(self):
        self.assert_starts([self.tunnel(free_port(), free_port(),
                                        certs=[{"cert": "cert.pem", "key": "key.pem"}],
                                        ca=["ec-cert.pem"], **{"client-auth": "required"})],
                           cwd="/")

    def test_names_resolve_against_the_config_directory(self):
        self.write("conf/t.json", {"tunnels": [self.tunnel(
            certs=[{"cert": " server.pem", "key": "missing.pem"}])]})
        shutil.copy(self.path("cert.pem"), self.path("conf/server.pem"))
        run = run_binary(["--mono", "--foreground", "--config", "conf/t.json"], cwd=self.dir)
        self.assert_aborted(run, warning("Failed to read server private key file: conf/missing.pem.",
                                         "open conf/missing.pem: no such file or directory")
                            + warning("Failed to load server certificate:  server.pem.", ANY_ERROR))

    def test_absolute_names_are_read_unchanged(self):
        key = self.path("missing.pem")
        run = self.run_config([self.tunnel(certs=[{"cert": self.path("cert.pem"), "key": key}])],
                              cwd="/")
        self.assert_aborted(run, warning(f"Failed to read server private key file: {key}.",
                                         f"open {key}: no such file or directory")
                            + warning(f"Failed to load server certificate: {self.path('cert.pem')}.",
                                      ANY_ERROR))

    def test_files_unreadable_for_the_user(self):
        os.chmod(self.dir, 0o755)
        shutil.copy(self.path("ec-cert.pem"), self.path("ca.pem"))
        for name in ("cert.pem", "ca.pem"):
            os.chmod(self.path(name), 0o600)
        path = self.write("t.json", {"tunnels": [self.tunnel(
            certs=[{"cert": "cert.pem", "key": "nothere.pem"}], ca=["ca.pem"])]})
        os.chmod(path, 0o644)
        run = run_binary(["--mono", "--foreground", "--config", path], user="nobody")
        cert, key, ca = self.path("cert.pem"), self.path("nothere.pem"), self.path("ca.pem")
        self.assert_aborted(run, warning(f"Failed to read server certificate file: {cert}.",
                                         f"open {cert}: permission denied")
                            + warning(f"Failed to read server private key file: {key}.",
                                      f"open {key}: no such file or directory")
                            + warning("Failed to load server certificate: cert.pem.", ANY_ERROR)
                            + warning(f"Failed to read CA certificate file: {ca}.",
                                      f"open {ca}: permission denied"))

    def test_files_that_do_not_build_a_pair(self):
        cases = {"empty certificate": ("empty.pem", "key.pem"),
                 "binary key": ("cert.pem", "binary.pem"),
                 "key of another certificate": ("cert.pem", "ec-key.pem"),
                 "certificate given as key": ("cert.pem", "cert.pem")}
        for name, (cert, key) in cases.items():
            with self.subTest(name):
                run = self.run_config([self.tunnel(certs=[{"cert": cert, "key": key}])])
                self.assert_aborted(run, warning(f"Failed to load server certificate: {cert}.",
                                                 ANY_ERROR))

    def test_missing_names_carry_tunnel_and_pair_numbers(self):
        second = self.tunnel(9443, certs=[{"cert": "cert.pem", "key": "key.pem"},
                                          {"cert": " ", "key": ""}])
        run = self.run_config([self.tunnel(), second])
        label = "<127.0.0.1:9443 -> 127.0.0.1:8080>"
        self.assert_aborted(run, warning(f"The server certificate file is required: 1:{label} - 1.")
                            + warning(f"The server private file is required: 1:{label} - 1.")
                            + warning("Failed to load server certificate:  .", ANY_ERROR))

    def test_ca_file_holding_only_a_key(self):
        run = self.run_config([self.tunnel(ca=["ec-key.pem", "ec-cert.pem", ""])])
        self.assert_aborted(run, warning(f"Falied to load CA certificate file: {self.path('ec-key.pem')}.")
                            + warning("Failed to read CA certificate file: .",
                                      "open : no such file or directory"))

    def test_client_certificates_need_ca_files(self):
        pair = [{"cert": "cert.pem", "key": "key.pem"}]
        run = self.run_config([self.tunnel(certs=pair, **{"client-auth": " Required"})])
        self.assert_aborted(run, warning("The CA certificate is required to validate client "
                                         f"certificates: 0:{FAILURE_LABEL}."))
        self.assert_starts([self.tunnel(free_port(), free_port(), certs=pair,
                                        **{"client-auth": "request"})])

    def test_connect_side_is_read_only_for_tls(self):
        connect = {"address": "127.0.0.1", "port": free_port(), "ca": ["nothere-ca.pem"],
                   "certs": [{"cert": "nothere.pem", "key": "nothere-key.pem"}]}
        self.assert_starts([{"listen": {"address": "127.0.0.1", "port": free_port()},
                             "connect": connect}])

        tunnel = {"listen": {"address": "127.0.0.1", "port": 8443},
                  "connect": {**connect, "port": 8080, "tls": True}}
        run = self.run_config([tunnel])
        cert, key = self.path("nothere.pem"), self.path("nothere-key.pem")
        ca = self.path("nothere-ca.pem")
        self.assert_aborted(run, warning(f"Failed to read client certificate file: {cert}.",
                                         f"open {cert}: no such file or directory")
                            + warning(f"Failed to read client private key file: {key}.",
                                      f"open {key}: no such file or directory")
                            + warning("Failed to load client certificate: nothere.pem.", ANY_ERROR)
                            + warning(f"Failed to read CA certificate file: {ca}.",
                                      f"open {ca}: no such file or directory"))

    def test_only_the_first_failing_tunnel_is_reported(self):
        run = self.run_config([self.tunnel(certs=[{"cert": "cert.pem", "key": "key.pem"}]),
                               self.tunnel(9443, ca=["nothere-ca.pem"]),
                               self.tunnel(9444, certs=[{"cert": "nothere.pem", "key": "key.pem"}])])
        ca = self.path("nothere-ca.pem")
        self.assert_aborted(run, warning(f"Failed to read CA certificate file: {ca}.",
                                         f"open {ca}: no such file or directory"))

    def test_configured_pass_phrase_needs_no_prompt(self):
        self.assert_starts([self.tunnel(free_port(), free_port(), certs=[
            {"cert": "cert.pem", "key": "enc.pem", "passphrase": "secret"}])])

    def test_pass_phrase_typed_on_the_terminal(self):
        cases = {"none configured": ("", ["secret"]),
                 "wrong one configured": ("nope", ["secret"]),
                 "right one typed second": ("", ["wrong", "secret"])}
        for name, (configured, answers) in cases.items():
            with self.subTest(name):
                path = self.write("t.json", {"tunnels": [self.tunnel(free_port(), free_port(), certs=[
                    {"cert": "cert.pem", "key": "./enc.pem", "passphrase": configured}])]})
                status, terminal = run_on_terminal(["--mono", "--foreground", "--config", path],
                                                   answers, until=STARTED)
                prompt = "Enter ./enc.pem pass phrase: \n"
                self.assertIn(STARTED, terminal)
                self.assertEqual(terminal[:terminal.index(STARTED) + len(STARTED)],
                                 prompt * len(answers) + STARTED)
                self.assertEqual(status, 0)

    def test_wrong_pass_phrase_twice(self):
        path = self.write("t.json", {"tunnels": [self.tunnel(
            certs=[{"cert": "cert.pem", "key": "enc.pem"}])]})
        status, terminal = run_on_terminal(["--mono", "--foreground", "--config", path],
                                           ["wrong", "again"])
        self.assertEqual(status, 2)
        prompt = "Enter enc.pem pass phrase: \n"
        self.assertEqual(terminal, prompt * 2 + "".join(
            warning("Failed to load server certificate: cert.pem.", INCORRECT)) + ABORT)

    def test_standard_input_without_a_pass_phrase(self):
        path = self.write("t.json", {"tunnels": [self.tunnel(
            certs=[{"cert": "cert.pem", "key": "enc.pem"}])]})
        expected = warning("Failed to load server certificate: cert.pem.", INCORRECT) + [ABORT]
        for name, preexec in {"null device": None, "closed": lambda: os.close(0)}.items():
            with self.subTest(name):
                process = subprocess.run([BINARY, "--mono", "--foreground", "--config", path],
                                         stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                                         preexec_fn=preexec)
                stderr = process.stderr.decode("utf-8", "replace")
                self.assertEqual(process.returncode, 2, stderr)
                # stty's complaints about a device that is no terminal may follow the prompts.
                self.assertEqual(stderr.count("Enter enc.pem pass phrase: "), 2)
                self.assertTrue(stderr.endswith("".join(expected)), stderr)


if __name__ == "__main__":
    unittest.main()
