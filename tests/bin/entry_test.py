"""The malvorn binary end to end: exit statuses, log lines, colours, the
log-file safety rules and the user switch."""

import datetime
import os
import re
import resource
import shutil
import stat
import subprocess
import tempfile
import unittest

EXE = os.environ["MALVORN_EXE"]
ANSI = re.compile(rb"\x1b\[[0-9;]*m")
LINE = re.compile(
    rb"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) ([ A-Z]{5}) ([\w:]+): (.*)$")
COMPLETED = b"Cleanup completed: 0 cleaned, 0 deleted, 0 skipped, 0 errors"
IS_ROOT = os.geteuid() == 0


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "MALVORN_LOG", "CLOUD_TOKEN")}
    env.update(extra)
    return env


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="malvorn-entry-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # An empty file list outside the working directory, readable after a
        # user switch, and no backup directory: a run that leaves only its log.
        lists = tempfile.mkdtemp(prefix="malvorn-entry-list-")
        self.addCleanup(shutil.rmtree, lists, True)
        os.chmod(lists, 0o755)
        self.empty_list = os.path.join(lists, "empty.txt")
        with open(self.empty_list, "w"):
            pass
        os.chmod(self.empty_list, 0o644)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_malvorn(self, args, env=None, umask=None, cwd=None, prefix=(), address_space=None, exe=EXE):
        def pre():
            if umask is not None:
                os.umask(umask)
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        run = ["--list", self.empty_list, "--nobackup"]
        exe = [EXE] if exe == EXE else []  # None: the prefix names the binary
        return subprocess.run(list(prefix) + exe + run + list(args), cwd=cwd or self.dir,
                              env=env if env is not None else clean_env(),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60, preexec_fn=pre)


class ExitStatus(Case):
    def test_statuses_and_streams(self):
        cases = [
            (["--help"], 0, b"Pairs with kestrion (scanner)", b""),
            (["-h"], 0, b"Usage: malvorn", b""),
            (["--version"], 0, b"malvorn 33.3.24\n", b""),
            (["-V"], 0, b"malvorn 33.3.24\n", b""),
            (["--bogus"], 2, b"", b"--bogus"),
            (["--size", "0"], 2, b"", b"--size"),
            (["--size", "10241"], 2, b"", b"--size"),
            (["--size", "0x10"], 2, b"", b"--size"),
            (["--test=1"], 2, b"", b"--test"),
            (["--list"], 2, b"", b"--list"),
            (["--username", b"caf\xe9"], 2, b"", b"UTF-8"),
            (["stray"], 2, b"", b"stray"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = self.run_malvorn(args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(out, r.stdout)
                self.assertIn(err, r.stderr)
                if status == 2:
                    self.assertEqual(r.stdout, b"")
                # Nothing of the run happens: no log file appears.
                self.assertEqual(os.listdir(self.dir), [])

    def test_decode_runs_before_any_run_set_up(self):
        php = self.path("a.php")
        with open(php, "w") as f:
            f.write("<?php echo 1;")
        r = self.run_malvorn(["--decode", php, "--log", self.path("x.log"), "--size", "5"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"<?php echo 1;")
        self.assertEqual(r.stderr, b"")
        self.assertEqual(os.listdir(self.dir), ["a.php"])

    def test_cloud_assist_warns_and_runs(self):
        r = self.run_malvorn(["--cloud-assist", "--log", self.path("x.log")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stderr.startswith(
            b"Warning: --cloud-assist is deprecated and ignored. VUD/Nimbus are enabled by default "
            b"(use --disable-nimbus / --disable-cloud-assist to turn off).\n"), r.stderr)


    def test_worker_that_cannot_start_exits_101(self):
        # 200 MB of address space leave no room for the worker's 256 MiB stack.
        r = self.run_malvorn(["--log", self.path("x.log")], address_space=200 << 20)
        if b"Sanitizer" in r.stderr:
            self.skipTest("a sanitizer build needs more address space than the limit leaves")
        self.assertEqual(r.returncode, 101, r.stderr)
        self.assertRegex(r.stderr, rb"Failed to spawn worker thread: .+\(os error \d+\)\n$")
        self.assertNotIn(b"Cleanup", r.stderr)


class Logging(Case):
    def test_line_format_on_both_sinks(self):
        log = self.path("run.log")
        before = datetime.datetime.now(datetime.timezone.utc)
        r = self.run_malvorn(["--log", log], env=clean_env(NO_COLOR="1"))
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(log, "rb") as f:
            file_lines = f.read().splitlines()
        # The summary block goes to standard error only.
        self.assertEqual([l for l in r.stderr.splitlines() if LINE.match(l)], file_lines)
        entry_lines = [l for l in file_lines if LINE.match(l).group(3) == b"malvorn"]
        self.assertEqual(len(entry_lines), 1)
        m = LINE.match(entry_lines[0])
        self.assertEqual(m.group(2, 3, 4), (b" INFO", b"malvorn", COMPLETED))
        ts = datetime.datetime.strptime(m.group(1).decode(), "%Y-%m-%dT%H:%M:%S.%fZ").replace(
            tzinfo=datetime.timezone.utc)
        self.assertTrue(before - datetime.timedelta(seconds=1) <= ts <= after, (before, ts, after))

    def test_dry_run_line(self):
        r = self.run_malvorn(["--test", "--log", self.path("x.log")], env=clean_env(NO_COLOR="1"))
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stderr, rb"Z  INFO malvorn: Dry run completed: 0 files would be cleaned, 0 deleted\n$")

    def test_colours_on_stderr_only_unless_no_color(self):
        for no_color, coloured in ((None, True), ("", True), ("1", False), ("false", False)):
            with self.subTest(NO_COLOR=no_color):
                log = self.path("c.log")
                env = clean_env() if no_color is None else clean_env(NO_COLOR=no_color)
                r = self.run_malvorn(["--log", log], env=env)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(b"\x1b[" in r.stderr, coloured, r.stderr)
                plain = ANSI.sub(b"", r.stderr)
                self.assertRegex(plain, rb"Z  INFO malvorn: " + COMPLETED + rb"\n$")
                with open(log, "rb") as f:
                    self.assertNotIn(b"\x1b", f.read())
                os.unlink(log)

    def test_filter_and_its_fallback(self):
        cases = [
            (None, True),
            ("info", True),
            ("error", False),
            ("malvorn=warn", False),
            ("warn,malvorn=info", True),
            ("kestrion=debug", True),   # other targets stay at info
            ("=nonsense=", True),       # unparsable: info
            ("malvorn=loud", True),
        ]
        for value, shown in cases:
            with self.subTest(MALVORN_LOG=value):
                log = self.path("f.log")
                env = clean_env(NO_COLOR="1")
                if value is not None:
                    env["MALVORN_LOG"] = value
                r = self.run_malvorn(["--log", log], env=env)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(COMPLETED in r.stderr, shown, r.stderr)
                with open(log, "rb") as f:
                    self.assertEqual(COMPLETED in f.read(), shown)
                os.unlink(log)

    def test_default_log_name(self):
        r = self.run_malvorn([], env=clean_env(NO_COLOR="1", TZ="UTC"))
        self.assertEqual(r.returncode, 0)
        names = os.listdir(self.dir)
        self.assertEqual(len(names), 1, names)
        self.assertRegex(names[0], r"^ZX-FELMARK_\d\d-\d\d-\d{4}_\d\d_\d\d_\d\d\.log$")


class LogFileSafety(Case):
    def failed(self, log, reason):
        r = self.run_malvorn(["--log", log])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        want = 'Failed to open log file "{}": {}\n'.format(log, reason).encode()
        self.assertEqual(r.stderr, want)

    def test_planted_links_are_not_followed(self):
        victim = self.path("victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        os.symlink(victim, self.path("link.log"))
        self.failed(self.path("link.log"), "Too many levels of symbolic links (os error 40)")
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        os.symlink(self.path("created-through-link"), self.path("dangling.log"))
        self.failed(self.path("dangling.log"), "Too many levels of symbolic links (os error 40)")
        self.assertFalse(os.path.exists(self.path("created-through-link")))

    def test_only_regular_files(self):
        fifo = self.path("fifo.log")
        os.mkfifo(fifo)
        self.failed(fifo, "No such device or address (os error 6)")  # no reader: never blocks
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.failed(fifo, "not a regular file")
        self.failed(self.dir, "Is a directory (os error 21)")
        self.failed("/dev/null", "not a regular file")
        self.failed(self.path("no/such/dir.log"), "No such file or directory (os error 2)")

    def test_appends_and_creates_with_umask_applied(self):
        log = self.path("kept.log")
        with open(log, "w") as f:
            f.write("earlier line\n")
        os.chmod(log, 0o600)
        r = self.run_malvorn(["--log", log], env=clean_env(NO_COLOR="1"))
        self.assertEqual(r.returncode, 0)
        with open(log, "rb") as f:
            content = f.read()
        self.assertTrue(content.startswith(b"earlier line\n"), content)
        self.assertIn(COMPLETED, content)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)
        for umask, mode in ((0o022, 0o644), (0o000, 0o666), (0o077, 0o600)):
            with self.subTest(umask=oct(umask)):
                new = self.path("new-%o.log" % umask)
                r = self.run_malvorn(["--log", new], umask=umask)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(stat.S_IMODE(os.stat(new).st_mode), mode)


class UserSwitch(Case):
    def copy_for_another_user(self):
        """The binary and the signature database beside it, in a directory of
        their own that the switched user can reach: the checkout may lie
        under a directory only its owner can enter (a clone in /root)."""
        own = tempfile.mkdtemp(prefix="malvorn-entry-exe-")
        self.addCleanup(shutil.rmtree, own, True)
        os.chmod(own, 0o755)
        d = os.path.dirname(own)
        while True:
            if os.stat(d).st_mode & 0o001 == 0:
                self.skipTest("%s can't be entered by other users: set TMPDIR to a directory they can reach" % d)
            if d == "/":
                break
            d = os.path.dirname(d)
        exe = os.path.join(own, "malvorn")
        shutil.copy(EXE, exe)
        os.chmod(exe, 0o755)
        for name in ("felmark2.db", "blacklistedUrls.db", "whitelistUrls.db"):
            src = os.path.join(os.path.dirname(EXE), name)
            if os.path.exists(src):
                shutil.copy(src, own)
                os.chmod(os.path.join(own, name), 0o644)
        return exe

    def test_unknown_user_stops_before_the_worker(self):
        r = self.run_malvorn(["--username", "nosuch", "--log", self.path("x.log")],
                             env=clean_env(NO_COLOR="1", CLOUD_TOKEN="t"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"User not found: nosuch\n")

    @unittest.skipUnless(IS_ROOT, "needs root: switches users inside a private mount namespace")
    def test_switch_for_real_in_private_namespace(self):
        with open("/etc/passwd") as f:
            passwd = f.read() + "malvtest:x:4242:4242::/nonexistent:/usr/sbin/nologin\n"
        with open("/etc/group") as f:
            group = f.read() + "malvtest:x:4242:\n"
        for name, text in (("passwd", passwd), ("group", group)):
            with open(self.path(name), "w") as f:
                f.write(text)
        work = self.path("work")
        os.mkdir(work)
        os.chmod(work, 0o1777)
        # A token file only root can read: reading it after the switch would
        # log the failure at debug level.
        setup = ("mount --bind {d}/passwd /etc/passwd && mount --bind {d}/group /etc/group && "
                 "mount -t tmpfs tmpfs /var && mkdir -m 0700 /var/corvanta360 && "
                 "printf tok > /var/corvanta360/nxid-token && exec \"$@\"").format(d=self.dir)
        prefix = ["unshare", "-m", "sh", "-c", setup, "sh"]
        log = os.path.join(work, "run.log")
        exe = self.copy_for_another_user()
        r = self.run_malvorn(["--username", "malvtest", "--log", log, "--test"], cwd=work, prefix=prefix + [exe],
                             env=clean_env(NO_COLOR="1", MALVORN_LOG="debug"), exe=None)
        self.assertEqual(r.returncode, 0, r.stderr)
        events = [m.group(2, 3, 4) for m in map(LINE.match, r.stderr.splitlines()) if m]
        self.assertEqual([e for e in events if e[1] == b"malvorn"], [
            (b" INFO", b"malvorn", b"Switched to user malvtest"),
            (b" INFO", b"malvorn", b"Dry run completed: 0 files would be cleaned, 0 deleted"),
        ])
        self.assertFalse([e for e in events if b"token" in e[2].lower()], events)
        with open(log, "rb") as f:
            self.assertEqual(f.read().count(b" malvorn: "), 2)
        # The log file was opened before the switch, by root.
        self.assertEqual(os.stat(log).st_uid, 0)

        r = self.run_malvorn(["--username", "nosuch", "--log", log], cwd=work, prefix=prefix + [exe], exe=None)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"User not found: nosuch\n")
        with open(log, "rb") as f:
            self.assertNotIn(b"Cleanup", f.read().splitlines()[-1])


if __name__ == "__main__":
    unittest.main(verbosity=2)
