"""The --showcfg run mode: the header, the rendering and the pass phrase rule."""

import os
import unittest

from harness import MONO_BANNER, TempDirTest, run_binary

ONE_TUNNEL = {"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443},
                           "connect": {"address": "127.0.0.1", "port": 80}}]}

ONE_TUNNEL_JSON = """{
    "user": "",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 443,
                "certs": [],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
"""

REFUSED = "ABORTED: Displaying pass phrases requires running as root.\n"


def with_passphrases(listen, connect=()):
    def entries(phrases):
        return [{"cert": "c.pem", "key": "k.pem", "passphrase": p} for p in phrases]
    return {"tunnels": [{"listen": {"address": "0.0.0.0", "port": 443, "certs": entries(listen)},
                         "connect": {"address": "127.0.0.1", "port": 80,
                                     "certs": entries(connect)}}]}


class ShowConfigTest(TempDirTest):
    def write_shared(self, name, config):
        """A configuration file that the unprivileged user can read as well."""
        os.chmod(self.dir, 0o755)
        path = self.write(name, config)
        os.chmod(path, 0o644)
        return path

    def show(self, path, *flags, **kwargs):
        return run_binary(["--showcfg", "--config", path, *flags], **kwargs)

    def test_mono_display_names_the_config_value_as_given(self):
        self.write("conf/t.json", ONE_TUNNEL)
        run = self.show("conf/t.json", "--mono", cwd=self.dir)
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stdout,
                         MONO_BANNER + "\nConfiguration file: conf/t.json\n" + ONE_TUNNEL_JSON + "\n")

    def test_found_file_is_named_by_the_path_where_it_was_found(self):
        self.write("quorvelin.json", ONE_TUNNEL)
        env = dict(os.environ, HOME=self.dir)
        run = run_binary(["--showcfg", "--mono"], cwd=self.dir, env=env)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn(f"\nConfiguration file: {self.dir}/quorvelin.json\n{{\n", run.stdout)

    def test_colour_display_ends_with_an_empty_line(self):
        path = self.write("t.json", ONE_TUNNEL)
        run = self.show(path)
        self.assertEqual((run.status, run.stderr), (0, ""))
        header = f"\033[1;1mConfiguration file: \033[0m\033[38;5;19m{path}\033[0m\n\033[35;1m{{\033[0m\n"
        self.assertIn(header, run.stdout)
        # The rendering's empty line, then the one that ends the run.
        self.assertTrue(run.stdout.endswith("\033[35;1m}\033[0m\n\n\n"), run.stdout[-40:])

    def test_mono_output_holds_no_escape_sequences(self):
        path = self.write("t.json", with_passphrases(["secret"], ["", "pw"]))
        run = self.show(path, "--mono")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertNotIn("\033", run.stdout)
        self.assertTrue(run.stdout.endswith("\n}\n\n"))

    def test_preprocessed_file_with_markup_bytes_and_null_lists(self):
        self.write("part.json", '"custom": "a&b<c>d \\\n' + " " * 11 + 'e",\n')
        path = self.write("t.json", "\n".join([
            "{",
            "  // one tunnel",
            '  "tunnels": [{"listen": {"address": "0.0.0.0", "port": 443, "certs": null,',
            "  %part.json",
            '  "ca": null}, "connect": {"address": "127.0.0.1", "port": 80}}]',
            "}",
        ]))
        run = self.show(path, "--mono")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.stdout.count('"certs": [],'), 2)
        self.assertEqual(run.stdout.count('"ca": [],'), 2)
        self.assertIn('"custom": "a&b<c>de"\n', run.stdout)

    def test_passphrases_are_masked_one_star_per_byte_unless_blank(self):
        path = self.write_shared("t.json", with_passphrases(["secret", "\u00e4\u00f6\u00fc"],
                                                            ["   ", ""]))
        for user in (None, "nobody"):
            with self.subTest(user=user):
                run = self.show(path, "--mono", user=user)
                self.assertEqual(run.status, 0, run.stderr)
                phrases = [line.strip() for line in run.stdout.splitlines() if "passphrase" in line]
                self.assertEqual(phrases, ['"passphrase": "******"', '"passphrase": "******"',
                                           '"passphrase": "   "', '"passphrase": ""'])

    def test_passphrase_option_shows_them_to_root(self):
        path = self.write("t.json", with_passphrases(["secret"], ["p&w"]))
        run = self.show(path, "--mono", "--passphrase")
        self.assertEqual(run.status, 0, run.stderr)
        self.assertIn('"passphrase": "secret"\n', run.stdout)
        self.assertIn('"passphrase": "p&w"\n', run.stdout)

    def test_passphrase_option_is_refused_to_other_users_with_a_passphrase(self):
        cases = [
            (with_passphrases(["secret"]), 3),
            (with_passphrases([" "], ["pw"]), 3),
            (with_passphrases(["  ", ""]), 0),
            (ONE_TUNNEL, 0),
        ]
        for config, status in cases:
            with self.subTest(config=config):
                path = self.write_shared("t.json", config)
                run = self.show(path, "--mono", "--passphrase", user="nobody")
                self.assertEqual(run.status, status, run.stderr)
                if status:
                    self.assertEqual((run.stdout, run.stderr), (MONO_BANNER + "\n\n", REFUSED))
                else:
                    self.assertEqual(run.stderr, "")
                    self.assertIn("\nConfiguration file: " + path + "\n{\n", run.stdout)

    def test_refusal_in_colour(self):
        path = self.write_shared("t.json", with_passphrases(["secret"]))
        run = self.show(path, "--passphrase", user="nobody")
        self.assertEqual(run.status, 3)
        self.assertEqual(run.stderr, "\033[38;5;124;1mABORTED: \033[0;38;5;9mDisplaying pass phrases "
                                     "requires running as root.\033[0m\n")
        self.assertNotIn("Configuration file", run.stdout)


if __name__ == "__main__":
    unittest.main()
