"""The install target: what `cmake --install` puts where for a prefix and DESTDIR, the service
unit it writes for that prefix, and systemd's own check of that unit where systemd is installed."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import MONO_BANNER

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("QUORVELIN_BUILD_DIR", "")
EXAMPLES = sorted(os.listdir(os.path.join(SOURCE, "examples")))


def systemd_unit_dir_for_usr():
    """Where systemd's own units live, when pkg-config knows systemd; None otherwise."""
    if shutil.which("pkg-config") is None:
        return None
    found = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"],
                           capture_output=True, text=True)
    return found.stdout.strip() or None


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BUILD, "QUORVELIN_BUILD_DIR names the configured build tree")
        self.dir = tempfile.mkdtemp(prefix="quorvelin-install-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def install(self, prefix, destdir=None):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)

    def installed_files(self, root):
        found = set()
        for directory, _, files in os.walk(root):
            for name in files:
                found.add("/" + os.path.relpath(os.path.join(directory, name), root))
        return found

    def test_prefix_and_destdir_place_every_file_and_nothing_else(self):
        usr_units = systemd_unit_dir_for_usr() or "/usr/lib/systemd/system"
        cases = [
            ("/opt/quorvelin", "/opt/quorvelin/lib/systemd/system"),
            ("/usr/local", "/usr/local/lib/systemd/system"),
            # systemd's own folder, from pkg-config, which may lie outside the prefix.
            ("/usr", usr_units),
        ]
        for prefix, unit_dir in cases:
            with self.subTest(prefix=prefix):
                destdir = os.path.join(self.dir, prefix.strip("/").replace("/", "-"))
                self.install(prefix, destdir)
                expected = {f"{prefix}/bin/quorvelin", f"{prefix}/share/man/man1/quorvelin.1",
                            f"{prefix}/share/man/man5/quorvelin.json.5",
                            f"{unit_dir}/quorvelin.service"}
                expected |= {f"{prefix}/share/doc/quorvelin/examples/{name}" for name in EXAMPLES}
                self.assertEqual(self.installed_files(destdir), expected)

                with open(f"{destdir}{unit_dir}/quorvelin.service") as unit:
                    exec_lines = [line for line in unit.read().splitlines()
                                  if line.startswith("ExecStart=")]
                self.assertEqual(exec_lines, [f"ExecStart={prefix}/bin/quorvelin --mono "
                                              "--config /etc/quorvelin/config.json"])
                for page in ("man1/quorvelin.1", "man5/quorvelin.json.5"):
                    with open(f"{destdir}{prefix}/share/man/{page}") as installed, \
                            open(os.path.join(SOURCE, "man", os.path.basename(page))) as source:
                        self.assertEqual(installed.read(), source.read())

    def test_installed_program_runs(self):
        self.install(self.dir)
        binary = os.path.join(self.dir, "bin", "quorvelin")
        self.assertTrue(os.access(binary, os.X_OK))
        done = subprocess.run([binary, "--version", "--mono"], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, MONO_BANNER + "\n\n", ""))

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd is not installed")
    def test_installed_unit_passes_systemd_verification(self):
        # Installed for real below a prefix of its own, so that the program the unit starts and
        # the manual pages it names exist; systemd-analyze exits 0 even for a line it ignores,
        # so anything it says is a fault.
        self.install(self.dir)
        unit = os.path.join(self.dir, "lib", "systemd", "system", "quorvelin.service")
        env = dict(os.environ, MANPATH=os.path.join(self.dir, "share", "man"))
        done = subprocess.run(["systemd-analyze", "verify", unit], env=env, capture_output=True,
                              text=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
