"""--decode through the built binary: exact output, read failures, and that
nothing else of the command line matters."""

import os
import subprocess
import sys
import tempfile
import unittest

EXE = os.environ["MALVORN_EXE"]
SAMPLE = os.path.join(os.environ["MALVORN_SOURCE_DIR"], "tests", "fixtures", "decode", "sample.php")

# Comments gone, white space folded, at-signs and blanks next to operators
# dropped; the text outside PHP kept; no line end added after "</p>".
EXPECTED = (b"<?php\n$a=file_get_contents('x.txt');if($a!==false){echo \"a  b\".$a;}?>\n"
            b"<p>html  stays</p>")


def run(args, cwd, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([EXE, *args], cwd=cwd, env=env, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)


class DecodeMode(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_prints_normalised_text_without_line_end(self):
        r = run(["--decode", SAMPLE], self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, EXPECTED)
        self.assertEqual(r.stderr, b"")

    def test_unreadable_or_not_utf8_exits_1_with_warning(self):
        bad = os.path.join(self.dir, "latin1.php")
        with open(bad, "wb") as f:
            f.write(b"<?php echo 'caf\xe9';")
        cases = [
            (bad, "stream did not contain valid UTF-8"),
            ("missing.php", "No such file or directory (os error 2)"),
            (self.dir, "Is a directory (os error 21)"),
        ]
        for path, reason in cases:
            with self.subTest(path=path):
                r = run(["--decode", path], self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode(), f"Warning: cannot read '{path}': {reason}\n")

    def test_other_options_are_ignored_and_no_log_is_opened(self):
        log = os.path.join(self.dir, "custom.log")
        args = ["--decode", SAMPLE, "--log", log, "--username", "no-such-user-here",
                "--json-result", os.path.join(self.dir, "r.json"), "--deobfuscate", "--size", "1",
                "--list", os.path.join(self.dir, "missing-list.txt")]
        r = run(args, self.dir, {"MALVORN_LOG": "trace"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, EXPECTED)
        self.assertEqual(r.stderr, b"")
        self.assertEqual(os.listdir(self.dir), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
