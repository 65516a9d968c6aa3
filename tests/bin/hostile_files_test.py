"""Files written to attack the sandbox, in one real --deobfuscate run through
the binary beside ordinary infected files: the run ends well, the ordinary
files are cleaned, no hostile file costs more than its views' sandbox budgets
plus a margin, and the whole run stays under a bounded peak memory."""

import datetime
import json
import os
import re
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["MALVORN_SOURCE_DIR"], "tests", "support"))
from site_run import CLEAN_PHP, EVAL_BLOCK, IS_ROOT, OWNER, PAYLOAD, SiteCase, EXE  # noqa: E402

HOSTILE = os.path.join(os.environ["MALVORN_SOURCE_DIR"], "tests", "fixtures", "php_vm", "hostile")
# Seconds of sandbox time a file may cost: the raw and the normalised content
# each get one deobfuscation budget.
BUDGET = 2 * 5
# Seconds on top for everything else, on a loaded machine.
MARGIN = 15
PEAK = 600 << 20

CLEAN_JS = b"(function () {\n  var total = 1;\n  console.log(total);\n})();\n"
ORDINARY = {
    "ordinary/eval-block.php": (EVAL_BLOCK + CLEAN_PHP, CLEAN_PHP),
    "ordinary/eval-head.php": (b"<?php eval(base64_decode('" + PAYLOAD + b"'));" + CLEAN_PHP[5:], CLEAN_PHP),
    "ordinary/app.js": (CLEAN_JS + b";if(ndsw===undefined){var ndsw=true;(function(){var k=1;})();}", CLEAN_JS),
}
STARTED = re.compile(r"^(\S+)Z +DEBUG kestrion::remedor: Processing file \d+: \"(.*)\"$")
ENDED = re.compile(r"^(\S+)Z +INFO kestrion::remedor: Cleanup completed in ")


def when(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f")


@unittest.skipUnless(IS_ROOT, "needs root: the files must belong to a site user for a real run")
class HostileFiles(SiteCase):
    def put(self, name, content):
        path = os.path.join(self.site, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.lchown(path, OWNER, OWNER)
        return path

    def test_one_run_over_every_hostile_file_and_ordinary_ones(self):
        hostile = []
        for name in sorted(os.listdir(HOSTILE)):
            with open(os.path.join(HOSTILE, name), "rb") as f:
                hostile.append(self.put("hostile/" + name, f.read()))
        ordinary = {self.put(name, content): after for name, (content, after) in ORDINARY.items()}
        for dirpath, _, _ in os.walk(self.site):
            os.lchown(dirpath, OWNER, OWNER)
        # Ordinary files first, between and after the hostile ones.
        first, *rest = ordinary
        listed = [first] + hostile[: len(hostile) // 2] + [rest[0]] + hostile[len(hostile) // 2:] + rest[1:]
        listing = self.o("list.txt")
        with open(listing, "w") as f:
            f.write("".join(p + "\n" for p in listed))

        env = dict(self.env, MALVORN_LOG="info,kestrion::remedor=debug")
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        r = subprocess.run([EXE, "--deobfuscate", "--list", listing, "--backup", self.o("bk"),
                            "--json-result", self.o("r.json"), "--log", self.o("run.log"),
                            "--disable-cloud-assist", "--disable-nimbus"],
                           cwd=self.out, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=len(listed) * (BUDGET + MARGIN))
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-3000:])
        self.assertGreater(peak, before * 1024, "the run's own peak is measured")
        self.assertLess(peak, PEAK, "peak resident size of the run and its children")

        for path, after in ordinary.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), after, path)
        with open(self.o("r.json")) as f:
            doc = json.load(f)
        rows = doc["result"] if isinstance(doc, dict) else doc
        self.assertEqual({row["f"] for row in rows if row["e"] == 0}, set(ordinary))
        summary = r.stderr.decode(errors="replace")
        self.assertIn("Files processed: %d\n" % len(listed), summary)
        self.assertIn("Files errored:   0\n", summary)

        # Each file's time, from its start to the next one's or the run's end.
        starts, end = [], None
        with open(self.o("run.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                line = line.rstrip("\n")
                if m := STARTED.match(line):
                    starts.append((when(m.group(1)), m.group(2)))
                elif m := ENDED.match(line):
                    end = when(m.group(1))
        self.assertEqual([p for _, p in starts], listed)
        self.assertIsNotNone(end)
        for (t, path), (t_next, _) in zip(starts, starts[1:] + [(end, None)]):
            seconds = (t_next - t).total_seconds()
            self.assertLess(seconds, BUDGET + MARGIN, path)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
