"""The manual pages stay true to the program: mandoc finds nothing to lint, quorvelin(1) documents
exactly the options the program has, and quorvelin.json(5) every configuration key of the JSON
mapping and every custom TLS key with every value the program accepts for it, and none it
refuses."""

import glob
import json
import os
import re
import shutil
import subprocess
import unittest

from harness import TempDirTest, run_binary

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM_PAGE = os.path.join(SOURCE, "man", "quorvelin.1")
CONFIG_PAGE = os.path.join(SOURCE, "man", "quorvelin.json.5")
ANSI = re.compile(r"\033\[[0-9;]*m")
# What lint says about the machine rather than the page: pages it refers to that are not
# installed here, and the state of the machine's own page index.
MACHINE_NOTES = ("referenced manual not found", "outdated mandoc.db")


def read(path):
    with open(path) as file:
        return file.read()


def section(page, title):
    """The source lines of one .Sh section."""
    lines, inside = [], False
    for line in read(page).splitlines():
        if line.startswith(".Sh "):
            inside = line[4:].strip() == title
        elif inside:
            lines.append(line)
    if not lines:
        raise AssertionError(f"{os.path.basename(page)} has no section {title}")
    return lines


def tag_items(lines):
    """The items of the outermost lists in lines: for each .It line, the macro arguments it names
    (Fl or Cm) and the lines of its body, nested lists included."""
    items, depth = [], 0
    for line in lines:
        if line.startswith(".Bl "):
            depth += 1
        elif line.startswith(".El"):
            depth -= 1
        if depth == 1 and line.startswith(".It "):
            names = re.findall(r"\b(?:Fl|Cm) (\S+)", line)
            items.append((names, []))
        elif items and depth >= 1:
            items[-1][1].append(line)
    return items


def words_in(body):
    """The literal words of an item's body: its Cm and Li arguments."""
    found = []
    for line in body:
        match = re.match(r"\.(?:It )?(Cm|Li) (\S+)", line)
        if match:
            found.append(match.group(2).replace("\\&", ""))
    return found


def source_files(*patterns):
    files = [path for pattern in patterns
             for path in glob.glob(os.path.join(SOURCE, "src", "**", pattern), recursive=True)]
    return sorted(set(files))


class LintTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("mandoc"), "mandoc is not installed")
    def test_mandoc_finds_nothing_in_either_page(self):
        for page in (PROGRAM_PAGE, CONFIG_PAGE):
            with self.subTest(page=os.path.basename(page)):
                done = subprocess.run(["mandoc", "-T", "lint", "-W", "all", page],
                                      capture_output=True, text=True)
                notes = [line for line in (done.stdout + done.stderr).splitlines()
                         if not any(note in line for note in MACHINE_NOTES)]
                self.assertEqual(notes, [])


class OptionsTest(TempDirTest):
    def test_program_page_documents_exactly_the_options_of_the_listing_and_usage(self):
        listing = run_binary(["-h"])
        self.assertEqual(listing.status, 0)
        listed = set(re.findall(r"^  -([\w-]+)", listing.stderr, re.M))
        usage = run_binary(["--help"])
        self.assertEqual(usage.status, 0)
        in_usage = set(re.findall(r"--([\w-]+)", ANSI.sub("", usage.stdout)))
        self.assertIn("config", listed)

        documented = set()
        for names, _ in tag_items(section(PROGRAM_PAGE, "OPTIONS")):
            documented |= {name.replace("\\-", "-").lstrip("-") for name in names}
        # The parser's own -h is no registered option, so the listing does not name it.
        self.assertEqual(documented - {"h"}, listed | in_usage)
        self.assertIn("h", documented)


class ConfigurationKeysTest(unittest.TestCase):
    def test_config_page_documents_exactly_the_keys_of_the_json_mapping(self):
        mapped = set()
        for path in source_files("*.h", "*.cpp"):
            if os.sep + "config" + os.sep in path:
                mapped |= set(re.findall(r'\bvisit\("([^"]+)"', read(path)))
        self.assertIn("client-auth", mapped, "the JSON mapping was not found in src/config")
        documented = set()
        for names, _ in tag_items(section(CONFIG_PAGE, "KEYS")):
            documented |= set(names)
        self.assertEqual(documented, mapped)


class FilesTest(unittest.TestCase):
    def test_program_page_names_every_example_the_package_ships(self):
        shipped = set(os.listdir(os.path.join(SOURCE, "examples")))
        self.assertIn("tls-termination.json", shipped)
        named = set(re.findall(r"^\.It Pa (\S+)", "\n".join(section(PROGRAM_PAGE, "FILES")), re.M))
        named |= set(re.findall(r"\.Pa (README\.md)", "\n".join(section(PROGRAM_PAGE, "FILES"))))
        self.assertEqual(shipped - named, set())


class CustomSettingsTest(TempDirTest):
    """The custom TLS keys and values are taken from the source that interprets the text, found
    by its message wherever it lives, and each is put to the program itself, so that only what
    the program accepts counts."""

    def accepts(self, custom):
        # A connect side's text is checked when its tunnel starts; the listener then fails at
        # once on its port, without opening a socket.
        config = {"tunnels": [{"listen": {"address": "127.0.0.1", "port": 99999999},
                               "connect": {"address": "127.0.0.1", "port": 1, "tls": True,
                                           "custom": custom}}]}
        done = run_binary(["--foreground", "--mono", "--config",
                           self.write("custom.json", json.dumps(config))])
        if done.status == 2 and "connect settings is invalid." in done.stderr:
            return False, done.stderr
        self.assertEqual(done.status, 4, done.stderr)
        self.assertIn("ABORTED: No tunnels were activated.", done.stderr)
        return True, done.stderr

    def literals(self):
        """Every word-like literal of the folder that interprets the text, whose tables may lie
        in files of their own."""
        folders = {os.path.dirname(path) for path in source_files("*.cpp", "*.h")
                   if "Unknown custom setting" in read(path)}
        self.assertTrue(folders, "no source interprets the custom TLS text")
        found = set()
        for folder in folders:
            for path in glob.glob(os.path.join(folder, "*.cpp")) + glob.glob(os.path.join(folder, "*.h")):
                found |= set(re.findall(r'"([A-Za-z][\w.\-]*)"', read(path)))
        return {word.lower() for word in found}

    def documented(self):
        return {tuple(name.lower() for name in names): body
                for names, body in tag_items(section(CONFIG_PAGE, "CUSTOM TLS SETTINGS"))}

    def test_config_page_documents_exactly_the_custom_keys(self):
        keys = set()
        for word in self.literals():
            accepted, said = self.accepts(f"{word}: \x01")
            if accepted or "Invalid custom setting" in said:
                keys.add(word)
        self.assertIn("minversion", keys, "the keys were not found in the source")
        documented = {name for names in self.documented() for name in names}
        self.assertEqual(documented, keys)

    def test_config_page_lists_every_value_a_key_accepts_and_only_those(self):
        literals = self.literals()
        for names, body in self.documented().items():
            key = names[0]
            words = {word.lower() for word in words_in(body)}
            with self.subTest(key=key):
                for word in words:
                    accepted, said = self.accepts(f"{key}: {word}")
                    # Post-quantum key exchange is refused by a library without it, saying so.
                    self.assertTrue(accepted or "has no such key exchange" in said,
                                    f"{key} refuses {word}: {said}")
                if self.accepts(f"{key}: no-such-value")[0]:
                    continue  # a key that takes any text has no list of values
                accepted = {word for word in literals if self.accepts(f"{key}: {word}")[0]}
                self.assertTrue(accepted, f"no value of {key} was found in the source")
                self.assertEqual(accepted - words, set())


if __name__ == "__main__":
    unittest.main()
