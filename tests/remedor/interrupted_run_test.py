"""Runs that stop half way or can't write: kill -9 at chosen moments of a
root run over large infected files in hardened directories, a full file
system under the site, and a file size limit. Every file must be its
original or its cleaned form afterwards, every mode its own, and a later run
must finish the job and leave nothing of the first one behind."""

import ctypes
import ctypes.util
import json
import os
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.environ["MALVORN_SOURCE_DIR"], "tests", "support"))
from site_run import CLEAN_PHP, EVAL_BLOCK, EXE, IS_ROOT, OWNER, SiteCase, rmtree  # noqa: E402

SIGNATURE = "KST-INJ-1001-php.eval.base64.block"
TEMP_SUFFIX = ".malvorn-tmp"
PARTIAL = ".malvorn-partial"


def infected(size):
    body = CLEAN_PHP * (size // len(CLEAN_PHP))
    return EVAL_BLOCK + body, body


class Inotify:
    """Just enough of inotify(7) to act the moment a name appears."""
    IN_CLOSE_WRITE = 0x008
    IN_CREATE = 0x100

    def __init__(self):
        self.libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        self.dirs = {}
        self.pending = b""

    def watch(self, path, mask):
        wd = self.libc.inotify_add_watch(self.fd, os.fsencode(path), mask)
        if wd < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.dirs[wd] = path

    def events(self):
        try:
            self.pending += os.read(self.fd, 65536)
        except BlockingIOError:
            pass
        out = []
        while len(self.pending) >= 16:
            wd, mask, _, length = struct.unpack("iIII", self.pending[:16])
            if len(self.pending) < 16 + length:
                break
            name = self.pending[16:16 + length].rstrip(b"\0").decode()
            self.pending = self.pending[16 + length:]
            out.append((self.dirs.get(wd), mask, name))
        return out

    def close(self):
        os.close(self.fd)


class Base(SiteCase):
    def args(self, listed, *extra):
        lst = self.o("list.txt")
        with open(lst, "w") as f:
            f.write("".join(p + "\n" for p in listed))
        return [EXE, "--list", lst, "--log", self.o("run.log"), "--progress", self.o("progress.json"),
                "--disable-cloud-assist", "--disable-nimbus", "--json-result", self.o("r.json")] + list(extra)

    def run_malvorn(self, args, env=None, **kw):
        return subprocess.run(args, cwd=self.out, env=env or self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300, **kw)

    def rows(self):
        with open(self.o("r.json")) as f:
            return [(r["f"], r["e"], r["s"]) for r in json.load(f)]


@unittest.skipUnless(IS_ROOT, "needs root: a root run over files a site user owns, with modes root ignores")
class KilledRun(Base):
    # The last file has no moment of its own: whatever moment comes before,
    # the run still has work to do when the kill arrives.
    FILES = 4
    SIZE = 4 << 20

    def make_tree(self):
        self.files = {}
        for i in range(self.FILES):
            d = os.path.join(self.site, "d%d" % i)
            os.makedirs(d)
            path = os.path.join(d, "f%d.php" % i)
            original, cleaned = infected(self.SIZE + i)
            with open(path, "wb") as f:
                f.write(original)
            os.chown(path, OWNER, OWNER)
            os.chmod(path, 0o444)
            os.chown(d, OWNER, OWNER)
            os.chmod(d, 0o555)
            self.files[path] = (original, cleaned)
        self.modes = self.all_modes()

    def all_modes(self):
        out = {}
        for dirpath, dirnames, filenames in os.walk(self.site):
            for n in [""] + dirnames + filenames:
                p = os.path.join(dirpath, n)
                out[p] = stat.S_IMODE(os.lstat(p).st_mode)
        return out

    def check_tree(self, when, finished):
        for path, (original, cleaned) in self.files.items():
            with open(path, "rb") as f:
                data = f.read()
            self.assertIn(data, (cleaned,) if finished else (original, cleaned),
                          "%s: %s holds %d bytes" % (when, path, len(data)))
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid), (OWNER, OWNER), when)
        modes = self.all_modes()
        if finished:
            self.assertEqual(modes, self.modes, when)
        else:
            # Only a temporary file of the run may be extra; every mode is its own.
            extra = set(modes) - set(self.modes)
            self.assertTrue(all(p.endswith(TEMP_SUFFIX) for p in extra), (when, extra))
            self.assertEqual({p: m for p, m in modes.items() if p in self.modes}, self.modes, when)

    def check_backups(self, backup, when, finished):
        """Every copy at a copy name is a whole original; copies a kill
        interrupted lie only among the incomplete ones, until a later run."""
        originals = {os.path.join(backup, p.lstrip("/")): o for p, (o, _) in self.files.items()}
        for dirpath, dirnames, filenames in os.walk(backup):
            if finished:
                self.assertNotIn(PARTIAL, dirnames, when)
            elif PARTIAL in dirnames:
                dirnames.remove(PARTIAL)
            for n in filenames:
                p = os.path.join(dirpath, n)
                base = p.rsplit(".php", 1)[0] + ".php"
                with open(p, "rb") as f:
                    self.assertEqual(f.read(), originals[base], "%s: %s is not a whole original" % (when, p))

    def moments(self, backup):
        """(what, kind, match): kill at the n-th log line or file event that matches."""
        out = []
        for i, path in enumerate(list(self.files)[:-1]):
            d = os.path.dirname(path)
            out.append(("file %d starts" % (i + 1), "log", b"Processing file %d: " % (i + 1)))
            if backup:
                out.append(("copy of file %d begins" % (i + 1), "fs", (self.backup_dir, Inotify.IN_CREATE, PARTIAL, i)))
                out.append(("copy of file %d placed" % (i + 1), "log", b"Backed up \"%s\"" % path.encode()))
            out.append(("new content of file %d begins" % (i + 1), "fs", (d, Inotify.IN_CREATE, TEMP_SUFFIX, 0)))
            out.append(("new content of file %d written" % (i + 1), "fs",
                        (d, Inotify.IN_CLOSE_WRITE, TEMP_SUFFIX, 0)))
        if backup:
            out.append(("the archive", "log", b"Wrote JSON report"))  # the archive follows
        return out

    def killed_run(self, args, kind, match):
        """Starts the run and kills it at the moment; False when the run ended first."""
        ino = Inotify()
        try:
            for path in self.files:
                ino.watch(os.path.dirname(path), Inotify.IN_CREATE | Inotify.IN_CLOSE_WRITE)
            ino.watch(self.backup_dir, Inotify.IN_CREATE)
            p = subprocess.Popen(args, cwd=self.out, env=dict(self.env, MALVORN_LOG="debug"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            seen, buf, hit = 0, b"", False
            err = p.stderr.fileno()
            while not hit:
                ready, _, _ = select.select([err, ino.fd], [], [], 60)
                if not ready:
                    break
                if err in ready:
                    chunk = os.read(err, 65536)
                    if not chunk:
                        break
                    buf += chunk
                    *lines, buf = buf.split(b"\n")
                    hit = kind == "log" and any(match in l for l in lines)
                if ino.fd in ready:
                    for where, m, name in ino.events():
                        if kind != "fs":
                            continue
                        d, mask, name_part, nth = match
                        if where == d and m & mask and name_part in name:
                            if seen == nth:
                                hit = True
                                break
                            seen += 1
            if hit:
                p.send_signal(signal.SIGKILL)
            p.stderr.close()
            code = p.wait(timeout=120)
            return hit and code == -signal.SIGKILL
        finally:
            ino.close()

    def test_killed_at_each_moment_loses_nothing_and_a_rerun_finishes(self):
        for backup in (True, False):
            self.backup_dir = self.o("bk")
            rmtree(self.site)
            self.make_tree()
            for what, kind, match in self.moments(backup):
                with self.subTest(backup=backup, moment=what):
                    rmtree(self.site)
                    shutil.rmtree(self.backup_dir, True)
                    os.mkdir(self.backup_dir)
                    self.make_tree()
                    extra = ["--backup", self.backup_dir] if backup else ["--nobackup"]
                    args = self.args(list(self.files), *extra)
                    killed = self.killed_run(args, kind, match)
                    self.assertTrue(killed, "the run ended before " + what)
                    self.check_tree("after the kill at " + what, finished=False)
                    self.check_backups(self.backup_dir, "after the kill at " + what, finished=False)
                    # The archive being written lies in the backup directory too.
                    self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".tmp")], [], what)

                    r = self.run_malvorn(args)
                    self.assertEqual(r.returncode, 0, r.stderr.decode())
                    self.check_tree("after the rerun", finished=True)
                    self.check_backups(self.backup_dir, "after the rerun", finished=True)
                    if backup and os.path.exists(self.backup_dir + ".zip"):
                        with zipfile.ZipFile(self.backup_dir + ".zip") as z:
                            for n in z.namelist():
                                base = "/" + n.rsplit(".php", 1)[0] + ".php"
                                self.assertEqual(z.read(n), self.files[base][0], n)


class NoRoomToWrite(Base):
    def tree(self, root, sizes):
        files = {}
        os.makedirs(root, exist_ok=True)
        for i, size in enumerate(sizes):
            path = os.path.join(root, "f%d.php" % i)
            original, cleaned = infected(size)
            with open(path, "wb") as f:
                f.write(original)
            if IS_ROOT:
                os.chown(path, OWNER, OWNER)
            os.chmod(path, 0o444)
            files[path] = (original, cleaned)
        if IS_ROOT:
            os.chown(root, OWNER, OWNER)
        return files

    def test_a_file_size_limit_without_backups(self):
        small = 64 << 10
        files = self.tree(self.site, [small, 1 << 20, 1 << 20, 3 << 20])
        limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (256 << 10, 256 << 10))
        r = self.run_malvorn(self.args(list(files), "--nobackup"), preexec_fn=limit)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        want = []
        for path, (original, cleaned) in files.items():
            with open(path, "rb") as f:
                data = f.read()
            fits = len(cleaned) <= 256 << 10
            self.assertEqual(data, cleaned if fits else original, path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o444, path)
            want.append((path, 0 if fits else 3, SIGNATURE))
        self.assertEqual(self.rows(), want)
        self.assertEqual(sorted(os.listdir(self.site)), sorted(os.path.basename(p) for p in files))

    @unittest.skipUnless(IS_ROOT and shutil.which("unshare"), "needs root: a small tmpfs in a private mount namespace")
    def test_a_full_file_system_under_the_site(self):
        # The tree is made in a staging directory and copied onto a tmpfs
        # over the site, which is then filled up; what the run left is copied
        # out before the namespace (and its mount) goes away.
        stage = os.path.join(self.dir, "stage")
        for backup in (True, False):
            with self.subTest(backup=backup):
                shutil.rmtree(stage, True)
                rmtree(self.site)
                os.makedirs(self.site)
                files = self.tree(stage, [1 << 20, 1 << 20, 512 << 10])
                result = os.path.join(self.dir, "result")
                shutil.rmtree(result, True)
                extra = ["--backup", self.o("bk-%d" % backup)] if backup else ["--nobackup"]
                args = self.args([os.path.join(self.site, os.path.basename(p)) for p in files], *extra)
                script = ('mount -t tmpfs -o size=4m,mode=0755 tmpfs "$1" && cp -a "$2"/. "$1"/ && '
                          '(head -c 8m /dev/zero > "$1/filler" 2>/dev/null; true) && chown %d "$1" && '
                          'shift 3 && "$@"; code=$?; mkdir -p "$RESULT" && cp -a "$SITE"/. "$RESULT"/; exit $code'
                          % OWNER)
                r = self.run_malvorn(["unshare", "-m", "sh", "-c", script, "sh", self.site, stage, "-"] + args,
                                     env=dict(self.env, SITE=self.site, RESULT=result))
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                for staged, (original, _) in files.items():
                    path = os.path.join(result, os.path.basename(staged))
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), original, path)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o444, path)
                self.assertEqual(sorted(os.listdir(result)), sorted(["filler"] + [os.path.basename(p) for p in files]))
                self.assertEqual(self.rows(), [(os.path.join(self.site, os.path.basename(p)), 3, SIGNATURE)
                                               for p in files])


if __name__ == "__main__":
    unittest.main(verbosity=2)
