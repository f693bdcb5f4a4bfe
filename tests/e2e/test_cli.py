"""The command line, the run modes, the banner and the console message format."""

import ctypes
import os
import subprocess
import sys
import unittest

from harness import BINARY, COLOUR_BANNER, MONO_BANNER, TempDirTest, run_binary

LISTING = """Usage of {prog}:
  -check
    \tCheck the configuration and every file it names, then exit.
  -config string
    \tSpecify a configuration file.
  -daemon
    \tCreate fork process with configured user and group (internal used).
  -foreground
    \tRunning in the foreground, don't create fork process.
  -help
    \tDisplay the usage.
  -mono
    \tDisable to colorize the output.
  -passphrase
    \tWhether to display pass phrase when displaying configuration.
  -reload
    \tReload the running daemon process without dropping a connection.
  -show-pid
    \tShow process ID.
  -showcfg
    \tShow current configuration.
  -version
    \tDisplay version information.
"""

EXCLUSIVE = "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."


class OptionParserTest(TempDirTest):
    def test_refused_command_lines_print_the_diagnostic_and_listing(self):
        cases = [
            (["-x"], "flag provided but not defined: -x\n", 2),
            (["--mono", "--nosuch=1"], "flag provided but not defined: -nosuch\n", 2),
            (["---mono"], "bad flag syntax: ---mono\n", 2),
            (["-=x"], "bad flag syntax: -=x\n", 2),
            (["--mono=maybe"], 'invalid boolean value "maybe" for -mono: parse error\n', 2),
            (["--config"], "flag needs an argument: -config\n", 2),
            (["-h"], "", 0),
            (["--h=true"], "", 0),
        ]
        for args, first_line, status in cases:
            with self.subTest(args=args):
                run = run_binary(args, argv0="./some/name")
                self.assertEqual(run.status, status)
                self.assertEqual(run.stdout, "")
                self.assertEqual(run.stderr, first_line + LISTING.format(prog="./some/name"))


class RunModeTest(TempDirTest):
    def test_version_in_both_forms(self):
        for args, banner in ((["--version", "--mono"], MONO_BANNER), (["--version"], COLOUR_BANNER)):
            with self.subTest(args=args):
                run = run_binary(args)
                self.assertEqual((run.status, run.stdout, run.stderr), (0, banner + "\n\n", ""))

    def test_two_run_modes_are_refused_before_the_banner(self):
        run = run_binary(["--help", "--version", "--mono"])
        self.assertEqual((run.status, run.stdout), (1, "\n"))
        self.assertEqual(run.stderr, f"ABORTED: {EXCLUSIVE}\n")
        run = run_binary(["--daemon", "--showcfg"])
        self.assertEqual((run.status, run.stdout), (1, "\n"))
        self.assertEqual(run.stderr, f"\033[38;5;124;1mABORTED: \033[0;38;5;9m{EXCLUSIVE}\033[0m\n")

    def test_a_switch_set_off_does_not_count(self):
        run = run_binary(["--daemon=false", "--version=1", "--mono=T"])
        self.assertEqual((run.status, run.stdout, run.stderr), (0, MONO_BANNER + "\n\n", ""))

    def test_help_writes_banner_usage_and_empty_line(self):
        run = run_binary(["--help", "--mono"])
        self.assertEqual(run.status, 0)
        self.assertTrue(run.stdout.startswith(MONO_BANNER + "\n\033[1mUsage:\033[0m\n\n"))
        self.assertIn(f"\033[38;5;27m{os.path.dirname(BINARY)}/quorvelin.json\033[0m\n", run.stdout)
        self.assertTrue(run.stdout.endswith("     Disable to colorize the output.\n\n\n"))
        self.assertEqual(run.stderr, "")

    def test_arguments_after_a_word_are_ignored(self):
        home = self.dir
        env = {"HOME": home, "PATH": os.environ["PATH"]}
        self.write("quorvelin.json", "[1]")
        run = run_binary(["--mono", "word", "--help"], env=env)
        self.assertEqual(run.status, 3)
        self.assertTrue(run.stderr.startswith(
            f"ABORTED: Failed to read configuration file: {home}/quorvelin.json.\n         Error: "))

    def test_daemon_mode_writes_no_banner(self):
        self.write("quorvelin.json", {"tunnels": []})
        run = run_binary(["--daemon", "--mono"], env={"HOME": self.dir, "PATH": os.environ["PATH"]})
        self.assertEqual((run.status, run.stdout), (1, "\n\n"))
        self.assertEqual(run.stderr, "ABORTED: The --config option is required.\n")

    def test_start_without_any_argument_ends_in_order(self):
        launcher = ("import ctypes, sys\n"
                    "argv = (ctypes.c_char_p * 1)(None)\n"
                    "ctypes.CDLL(None).execv(sys.argv[1].encode(), argv)\n")
        env = {"HOME": self.dir, "PATH": os.environ["PATH"]}
        process = subprocess.run([sys.executable, "-c", launcher, BINARY], capture_output=True,
                                 timeout=30, env=env, cwd=self.dir, stdin=subprocess.DEVNULL)
        self.assertIn(process.returncode, (2, 3))
        self.assertNotEqual(process.stderr, b"")


class MessageFormatTest(TempDirTest):
    def test_abort_with_error_sentence_in_both_forms(self):
        directory = os.path.join(self.dir, "50%d dir")
        os.mkdir(directory)
        mono = run_binary(["--mono", "--config", directory])
        self.assertEqual((mono.status, mono.stdout), (3, MONO_BANNER + "\n\n"))
        self.assertEqual(mono.stderr, f"ABORTED: Failed to read configuration file: {directory}.\n"
                                      f"         Error: {directory} isn't a file.\n")
        colour = run_binary(["--config", directory])
        self.assertEqual((colour.status, colour.stdout), (3, COLOUR_BANNER + "\n\n"))
        self.assertEqual(colour.stderr,
                         "\033[38;5;124;1mABORTED: \033[0;38;5;9mFailed to read configuration file: "
                         f"\033[38;5;32m{directory}\033[38;5;9m.\033[0m\n"
                         "         \033[38;5;1;1mError: \033[0m\033[38;5;196m"
                         f"{directory} isn't a file\033[38;5;196m.\033[0m\n")


if __name__ == "__main__":
    unittest.main()
