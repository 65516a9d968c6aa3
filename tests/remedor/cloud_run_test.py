"""Cleanup runs that ask the cloud services, end to end through the binary:
a stand-in VUD/Nimbus server on 127.0.0.1 (tests/support/cloud_server.py)
answers verdicts, clean and patched copies, and records every request."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.environ["MALVORN_SOURCE_DIR"], "tests", "support"))
from cloud_server import StandIn  # noqa: E402
import site_run  # noqa: E402
from site_run import rmtree  # noqa: E402

EXE = os.environ["MALVORN_EXE"]
IS_ROOT = os.geteuid() == 0
OWNER = 4242  # a site user's uid, for files made by root
TOKEN = "tok-e2e-7f3a-SECRET"
VUD = "POST /api/hashes/check"
NIMBUS = "POST /api/v2/hashes/clean"
FILES = "GET /api/v2/hashes/file"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def php(tag):
    return b"<?php\n// " + tag.encode() + b"\necho 'hello';\n"


def clean_env(**extra):
    # The stand-in listens on 127.0.0.1: no proxy may take the requests.
    env = {k: v for k, v in site_run.clean_env().items() if not k.lower().endswith("_proxy")}
    env.update(extra)
    return env


class CloudRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="malvorn-cloud-")
        self.addCleanup(rmtree, self.dir)
        self.site = os.path.join(self.dir, "site")
        self.out = os.path.join(self.dir, "out")
        os.makedirs(self.site)
        os.mkdir(self.out)
        defs = os.path.join(self.out, "login.defs")
        with open(defs, "w") as f:
            f.write("UID_MIN 1000\n" if IS_ROOT else "UID_MIN 1\n")
        self.env = clean_env(KESTRION_LOGIN_DEFS_PATH=defs, CLOUD_TOKEN=TOKEN)
        self.server = StandIn().start()
        self.addCleanup(self.server.stop)
        self.runs = 0

    def p(self, name):
        return os.path.join(self.site, name)

    def o(self, name):
        return os.path.join(self.out, name)

    def put(self, name, data):
        path = self.p(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if IS_ROOT:
            os.lchown(path, OWNER, OWNER)
            os.lchown(os.path.dirname(path), OWNER, OWNER)
        return path

    def read(self, name):
        with open(self.p(name), "rb") as f:
            return f.read()

    def run_malvorn(self, names, plan, args=(), env=None, base=None, prefix=()):
        """One run over the listed names; returns (process, rows by name, log text)."""
        self.runs += 1
        self.server.plan = plan
        self.server.requests.clear()
        lst = self.o("list-%d.txt" % self.runs)
        with open(lst, "w") as f:
            f.write("".join(self.p(n) + "\n" for n in names))
        report = self.o("r-%d.json" % self.runs)
        log = self.o("run-%d.log" % self.runs)
        self.backup = self.o("bk-%d" % self.runs)
        cmd = [EXE, "--list", lst, "--json-result", report, "--log", log, "--backup", self.backup,
               "--progress", self.o("progress.json")]
        cmd += ["--debug-ca", base or self.server.base()]
        r = subprocess.run(list(prefix) + cmd + list(args), cwd=self.out, env=env or self.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        with open(report) as f:
            entries = json.load(f)
        rows = {}
        for e in entries:
            rows.setdefault(os.path.relpath(e["f"], self.site), []).append(
                {k: v for k, v in e.items() if k != "f"})
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        return r, rows, text

    def sent(self, route):
        """The hash lists of the lookups, or the digests of the downloads, of one route."""
        out = []
        for q in self.server.requests:
            if q["method"] + " " + q["path"] != route and not (
                    route == FILES and q["path"].startswith("/api/v2/hashes/file/")):
                continue
            if route == FILES:
                out.append(q["path"].rsplit("/", 1)[1])
            else:
                out.append(json.loads(q["body"])["hashes"])
        return out

    def test_verdicts_and_copies_decide_the_road(self):
        copy = php("clean copy")
        f = {n: php(n) for n in ("white", "black", "black-noverdict", "infected", "mismatch", "white-vuln",
                                 "ordinary", "same", "white-black")}
        for n, data in f.items():
            self.put(n + ".php", data)
        self.put("same-too.php", f["same"])
        self.put("empty.php", b"")
        self.put("elf.bin", b"\x7fELF\x02\x01\x01" + b"\0" * 57)
        target = self.put("outside/target.php", php("reached through a link"))
        os.symlink(target, self.p("link.php"))
        names = ["white.php", "black.php", "black-noverdict.php", "infected.php", "mismatch.php",
                 "white-vuln.php", "ordinary.php", "same.php", "same-too.php", "empty.php", "elf.bin", "link.php",
                 "white-black.php"]
        plan = {
            "vud": {"white": [sha(f["white"]), sha(f["white-vuln"]), sha(f["white-black"])],
                    "black": {sha(f["black"]): "PHP.Shell.Agent", sha(f["black-noverdict"]): None,
                              sha(f["same"]): "PHP.Dropper", sha(f["white-black"]): "PHP.Both"},
                    "vulnerable": {sha(f["white-vuln"]): ["CVE-2024-1"]}},
            "nimbus": {"result": {sha(f["infected"]): sha(copy), sha(f["mismatch"]): sha(copy + b"x"),
                                  sha(f["white"]): sha(copy)}},
            "files": {sha(copy): copy.decode(), sha(copy + b"x"): "<?php evil(); ?>"},
            "tokens": [TOKEN],
        }
        r, rows, log = self.run_malvorn(names, plan, ["--forcibly-cleanup", "--report-hashes"],
                                        env=dict(self.env, MALVORN_LOG="trace"))

        # One VUD request with every distinct digest once, in list order; no
        # empty file, no link.
        hashed = [sha(f[n]) for n in ("white", "black", "black-noverdict", "infected", "mismatch",
                                                           "white-vuln", "ordinary", "same")]
        hashed += [sha(b"\x7fELF\x02\x01\x01" + b"\0" * 57), sha(f["white-black"])]
        self.assertEqual(self.sent(VUD), [hashed])
        # Nimbus hears of what VUD did not settle: no black, no white without a
        # vulnerability, no ELF executable.
        self.assertEqual(sorted(self.sent(NIMBUS)[0]),
                         sorted([sha(f["infected"]), sha(f["mismatch"]), sha(f["white-vuln"]), sha(f["ordinary"])]))
        self.assertEqual(sorted(self.sent(FILES)), sorted([sha(copy), sha(copy + b"x")]))
        for q in self.server.requests:
            if q["path"].startswith("/api/v2/"):
                self.assertIn(["x-auth", TOKEN], q["headers"])
            else:
                self.assertNotIn("x-auth", [h for h, _ in q["headers"]])

        def row(name):
            got = rows[name]
            self.assertEqual(len(got), 1, (name, got))
            return {k: v for k, v in got[0].items() if k not in ("hb", "ha", "r", "mb", "ma")}

        self.assertEqual(row("white.php"), {"e": 4, "s": "not_cleanedup"})
        self.assertEqual(row("white-vuln.php"), {"e": 4, "s": "not_cleanedup"})
        self.assertEqual(row("white-black.php"), {"e": 4, "s": "not_cleanedup"})
        self.assertEqual(row("black.php"), {"e": 0, "d": 6, "s": "PHP.Shell.Agent"})
        self.assertEqual(row("black-noverdict.php"), {"e": 0, "d": 6, "s": "cld"})
        self.assertEqual(row("same.php"), {"e": 0, "d": 6, "s": "PHP.Dropper"})
        self.assertEqual(row("same-too.php"), {"e": 0, "d": 6, "s": "PHP.Dropper"})
        self.assertEqual(row("infected.php"), {"e": 0, "d": 0, "s": "KVD-NIMBUS"})
        self.assertEqual(rows["infected.php"][0]["hb"], sha(f["infected"]))
        self.assertEqual(row("mismatch.php"), {"e": 2, "s": "copy_digest_mismatch::KVD-NIMBUS"})
        self.assertEqual(row("elf.bin"), {"e": 0, "d": 7, "s": "KVD-HEUR-ELF"})
        self.assertEqual(row("ordinary.php"), {"e": 4, "s": "not_cleanedup"})

        self.assertEqual(self.read("white.php"), f["white"])
        self.assertEqual(self.read("white-black.php"), f["white-black"])
        self.assertEqual(self.read("infected.php"), copy)
        self.assertEqual(self.read("mismatch.php"), f["mismatch"])
        for gone in ("black.php", "black-noverdict.php", "same.php", "same-too.php", "elf.bin"):
            self.assertFalse(os.path.lexists(self.p(gone)), gone)
        with zipfile.ZipFile(self.backup + ".zip") as z:
            self.assertEqual(z.read(self.p("infected.php").lstrip("/")), f["infected"])

        self.assertIn("Cloud preprocessing 13 files...", log)
        self.assertIn("VUD preprocessing: 7 states from 10 unique hashes", log)
        self.assertIn("Nimbus preprocessing: 9 total states", log)
        self.assertIn("does not match its digest", log)
        self.assertNotIn(TOKEN, log)
        self.assertNotIn(TOKEN.encode(), r.stderr)
        self.assertIn("kestrion::utils::http", log)  # the trace level was on

    def test_dry_run_reports_the_same_and_changes_nothing(self):
        copy = php("copy")
        data = {n: php(n) for n in ("black", "infected")}
        for n, d in data.items():
            self.put(n + ".php", d)
        plan = {"vud": {"black": {sha(data["black"]): "V"}},
                "nimbus": {"result": {sha(data["infected"]): sha(copy)}},
                "files": {sha(copy): copy.decode()}}
        names = ["black.php", "infected.php"]
        _, dry, _ = self.run_malvorn(names, plan, ["--test"])
        for n, d in data.items():
            self.assertEqual(self.read(n + ".php"), d)
        self.assertFalse(os.path.exists(self.backup + ".zip"))
        _, real, _ = self.run_malvorn(names, plan)
        self.assertEqual(dry, real)
        self.assertEqual(self.read("infected.php"), copy)
        self.assertFalse(os.path.lexists(self.p("black.php")))

    def test_patch_mode_only_patches(self):
        patched = php("patched")
        v = {n: php(n) for n in ("vuln", "vuln-nopatch", "vuln-mismatch", "vuln-noids", "black", "plain")}
        for n, d in v.items():
            self.put(n + ".php", d)
        names = [n + ".php" for n in v]
        plan = {
            "vud": {"black": {sha(v["black"]): "X"},
                    "vulnerable": {sha(v["vuln"]): ["CVE-1", "CVE-2"], sha(v["vuln-nopatch"]): ["CVE-3"],
                                   sha(v["vuln-mismatch"]): ["CVE-4"], sha(v["vuln-noids"]): []}},
            "nimbus": {"patches": {sha(v["vuln"]): sha(patched), sha(v["vuln-mismatch"]): sha(patched + b"!"),
                                   sha(v["vuln-noids"]): sha(b"gone")}},
            "files": {sha(patched): patched.decode(), sha(patched + b"!"): "not the patch"},
        }
        r, rows, _ = self.run_malvorn(names, plan, ["--patch-vulnerabilities"])
        self.assertEqual(rows, {
            "vuln.php": [{"e": 0, "d": 10, "s": "VULN-DRAV-CVE-1,CVE-2", "ph": sha(patched)}],
            "vuln-nopatch.php": [{"e": 4, "s": "patch_unavailable::CVE-3"}],
            "vuln-mismatch.php": [{"e": 2, "s": "patch_digest_mismatch::VULN-DRAV-CVE-4"}],
            "vuln-noids.php": [{"e": 2, "s": "patch_download_error::VULN-DRAV-UNKNOWN"}],
        })
        self.assertEqual(self.read("vuln.php"), patched)
        for n in ("vuln-nopatch", "vuln-mismatch", "vuln-noids", "black", "plain"):
            self.assertEqual(self.read(n + ".php"), v[n], n)
        self.assertIn(b"Files cleaned:", r.stderr)

    def test_five_thousand_and_one_files_make_two_vud_requests(self):
        names = []
        for i in range(5001):
            name = "many/%d.php" % i
            self.put(name, b"<?php // %d\n" % i)
            names.append(name)
        white = [sha(b"<?php // %d\n" % i) for i in range(5001)]
        _, rows, log = self.run_malvorn(names, {"vud": {"white": white}})
        sent = self.sent(VUD)
        self.assertEqual([len(s) for s in sent], [5000, 1])
        self.assertEqual(sent[0] + sent[1], white)
        # Every file is white: nothing goes to Nimbus, nothing is reported.
        self.assertEqual(self.sent(NIMBUS), [])
        self.assertEqual(rows, {})
        self.assertIn("VUD preprocessing: 5001 states from 5001 unique hashes", log)

    def test_server_errors_disable_nimbus_with_one_warning(self):
        copy = php("copy")
        data = {"f%d.php" % i: php("f%d" % i) for i in range(6)}
        for n, d in data.items():
            self.put(n, d)
        plan = {"nimbus": {"result": {sha(d): sha(copy) for d in data.values()}},
                "script": {FILES: [{"status": 503}] * 10}}
        r, rows, log = self.run_malvorn(list(data), plan)
        self.assertEqual(len(self.sent(FILES)), 4)
        self.assertEqual(log.count("Nimbus disabled due to repeated errors"), 1)
        self.assertEqual(log.count("Nimbus: download failed for "), 4)
        self.assertIn("503 Service Unavailable", log)
        for n, d in data.items():
            self.assertEqual(self.read(n), d, n)
        # The files went on to the signatures, which find nothing.
        self.assertEqual(rows, {})

    def test_unreachable_services_leave_the_run_as_without_cloud(self):
        data = {n: php(n) for n in ("a", "b")}
        for n, d in data.items():
            self.put(n + ".php", d)
        names = [n + ".php" for n in data]
        # Both switched off: no request, no cloud line, the same reports as a
        # run whose services know nothing.
        _, off, off_log = self.run_malvorn(names, {}, ["--disable-nimbus", "--disable-cloud-assist",
                                                       "--forcibly-cleanup"])
        self.assertEqual(self.server.requests, [])
        for line in ("Cloud preprocessing", "VUD", "Nimbus"):
            self.assertNotIn(line, off_log)
        _, silent, _ = self.run_malvorn(names, {}, ["--forcibly-cleanup"])
        self.assertEqual(len(self.server.requests), 2)
        self.assertEqual(off, silent)
        # A service that does not answer: one WARN each, then the same run.
        _, failing, log = self.run_malvorn(names, {"script": {VUD: [{"status": 500}], NIMBUS: [{"drop": True}]}},
                                           ["--forcibly-cleanup"])
        self.assertEqual(failing, silent)
        self.assertIn("VUD API error: API returned 500 Internal Server Error", log)
        self.assertIn("Nimbus: HTTP error: ", log)

    def test_without_a_token_there_is_no_nimbus(self):
        data = php("x")
        self.put("x.php", data)
        env = {k: v for k, v in self.env.items() if k != "CLOUD_TOKEN"}
        if os.path.exists("/var/corvanta360/nxid-token"):
            self.skipTest("this machine has a service token file")
        _, _, log = self.run_malvorn(["x.php"], {}, env=env)
        self.assertEqual([q["path"] for q in self.server.requests], ["/api/hashes/check"])
        self.assertNotIn("Nimbus", log)

    def test_only_nimbus_asks_about_every_hashed_file(self):
        data = {n: php(n) for n in ("a", "b")}
        for n, d in data.items():
            self.put(n + ".php", d)
        self.put("elf", b"\x7fELF" + b"\0" * 60)
        _, rows, log = self.run_malvorn(["a.php", "b.php", "elf"], {}, ["--disable-cloud-assist"])
        self.assertEqual(self.sent(VUD), [])
        self.assertEqual(self.sent(NIMBUS), [[sha(data["a"]), sha(data["b"])]])
        self.assertNotIn("VUD", log)
        self.assertIn("Nimbus preprocessing: 0 total states", log)
        self.assertEqual(rows, {"elf": [{"e": 0, "d": 7, "s": "KVD-HEUR-ELF"}]})

    @unittest.skipUnless(IS_ROOT and shutil.which("unshare"), "needs root for a private mount namespace")
    def test_refused_download_renews_the_token_from_its_file(self):
        # The token file is a directory of the test's, mounted where the tool
        # looks for it inside a private mount namespace; the service agent
        # replaces the token while the run goes on.
        tokens = self.o("tokens")
        os.mkdir(tokens)
        token_file = os.path.join(tokens, "nxid-token")
        with open(token_file, "w") as f:
            f.write("old-SECRET-1\n")
        copy, infected = php("copy"), php("infected")
        self.put("infected.php", infected)

        def renew(rec):
            if rec["path"] == "/api/v2/hashes/clean":
                with open(token_file, "w") as f:
                    f.write("  new-SECRET-2\n")
        self.server.on_request = renew
        plan = {"nimbus": {"result": {sha(infected): sha(copy)}}, "files": {sha(copy): copy.decode()},
                "download_tokens": ["new-SECRET-2"]}
        env = {k: v for k, v in self.env.items() if k != "CLOUD_TOKEN"}
        env["MALVORN_LOG"] = "trace"
        mount = ('mount -t tmpfs tmpfs /var && mkdir /var/corvanta360 && '
                 'mount --bind "$0" /var/corvanta360 && exec "$@"')
        r, rows, log = self.run_malvorn(["infected.php"], plan, ["--disable-cloud-assist"], env=env,
                                        prefix=["unshare", "-m", "sh", "-c", mount, tokens])
        self.assertEqual([(q["method"], dict(q["headers"])["x-auth"]) for q in self.server.requests],
                         [("POST", "old-SECRET-1"), ("GET", "old-SECRET-1"), ("GET", "new-SECRET-2")])
        self.assertEqual(self.read("infected.php"), copy)
        self.assertEqual(rows["infected.php"], [{"e": 0, "d": 0, "s": "KVD-NIMBUS"}])
        self.assertNotIn("SECRET", log)
        self.assertNotIn(b"SECRET", r.stderr)

    def test_debug_ca_must_be_https_or_loopback(self):
        self.put("x.php", php("x"))
        _, _, log = self.run_malvorn(["x.php"], {}, base="http://cloud.example.com")
        self.assertIn("VUD client not created: plain http is allowed only for loopback addresses", log)
        self.assertIn("Nimbus client not created: plain http is allowed only for loopback addresses", log)
        self.assertNotIn("Cloud preprocessing", log)


if __name__ == "__main__":
    unittest.main()
