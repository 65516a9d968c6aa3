#!/usr/bin/env python3
"""Times a whole cleanup run through the binary with the built-in database.

Generates a tree of mixed PHP, JavaScript and HTML files (mostly clean, some
infected, sizes spread evenly on a log scale from 1 KB to 1 MB, or all of
--size bytes), then runs malvorn over it twice: as a dry run (--test) and for
real. Prints files/s, MB/s and the peak resident memory of each run (the
median of --repeat runs).

    bench/cleanup_run.py [--exe build/malvorn] [--files 3000] [--infected 0.1] [--seed 1]
                         [--size BYTES] [--corpus DIR] [--floors] [--fixed-cost] [--dry-only] [--repeat N]

With --large, builds instead big files of each given size in MiB, ordinary
code with an injection near the start, in the middle and at the end: PHP
with raw hits of two signatures, the same PHP with the last one disguised so
that only the normalised view shows it, and JavaScript. It runs both kinds of
run on each with --size large enough, and prints the peak resident memory as
a multiple of the file size and the time per MiB, so that growth with the
size shows as a ratio:

    bench/cleanup_run.py --large 100,1024

--corpus DIR (or $MALVORN_CORPUS) runs over the PHP and JavaScript files of a
real site instead (copied, so that a root run can give them to a site user);
skipped with a message when DIR is not there. WordPress core, say:
    bench/cleanup_run.py --corpus /work/corpus/wp/usr/share/wordpress --floors --dry-only --repeat 5

--floors measures, in rounds of a dry run and then the floors over the same
files, the two floors of bench/clean_bench (one pass of every signature over
the raw bytes; the raw-plus-normalised floor) and prints the dry run's time as
a ratio of each (the median of the rounds' ratios).

--fixed-cost also runs a tenth as many files ten times as large (the same
bytes in all) and prints the cost of one more file, bytes aside:
    bench/cleanup_run.py --files 10000 --size 5000 --infected 0 --fixed-cost --dry-only --repeat 3
"""

import argparse
import base64
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SITE_UID = 4242

PHP_LINES = [
    b"function render_item_%d($item) {\n    return '<li>' . htmlspecialchars($item['title']) . '</li>';\n}\n",
    b"$config['cache_%d'] = array('ttl' => 3600, 'path' => __DIR__ . '/cache');\n",
    b"if (isset($_GET['page_%d'])) { $page = (int) $_GET['page_%d']; } else { $page = 1; }\n",
    b"// Loads the translations of module %d before the theme is set up.\n",
    b"foreach ($rows as $k%d => $row) { $out[] = sprintf('%%s=%%s', $k%d, $row); }\n",
]
JS_LINES = [
    b"function update%d(el) { el.classList.toggle('open'); return el.dataset.id; }\n",
    b"var settings%d = { delay: 250, retries: 3, endpoint: '/api/v1/items' };\n",
    b"document.querySelectorAll('.tab-%d').forEach(function (t) { t.addEventListener('click', show); });\n",
]
HTML_LINES = [
    b"<div class=\"card card-%d\"><h3>Product %d</h3><p>In stock, ships tomorrow.</p></div>\n",
    b"<a href=\"/catalog/item-%d.html\">Item %d</a>\n",
    b"<p>Paragraph %d of the page text, long enough to look like content.</p>\n",
]
PAYLOAD = base64.b64encode(b"$u='http://evil.example/c2';" * 6)
INJECTIONS = {
    "php": [lambda body: b"<?php eval(base64_decode('" + PAYLOAD + b"')); ?>\n" + body],
    "js": [lambda body: body + b";if(ndsw===undefined){var ndsw=true;(function(){var k=1;})();}"],
    "html": [lambda body: body.replace(b"<body>\n", b"<body>\n<script src=\"http://45.9.20.1/x.js\"></script>\n", 1),
             lambda body: body.replace(b"<body>\n", b"<body>\n<script src=\"https://coinhive.com/lib/c.js\"></script>", 1)],
}


def body_of(kind, size, rng):
    lines = {"php": PHP_LINES, "js": JS_LINES, "html": HTML_LINES}[kind]
    head = {"php": b"<?php\n", "js": b"'use strict';\n", "html": b"<!DOCTYPE html>\n<html>\n<body>\n"}[kind]
    tail = {"php": b"", "js": b"", "html": b"</body>\n</html>\n"}[kind]
    parts = [head]
    n = len(head) + len(tail)
    i = 0
    while n < size:
        line = rng.choice(lines)
        line = line % tuple([i] * line.count(b"%d"))
        parts.append(line)
        n += len(line)
        i += 1
    parts.append(tail)
    return b"".join(parts)


def give_to_site_user(path):
    if os.geteuid() == 0:
        os.chown(path, SITE_UID, SITE_UID)  # root's own files would be refused as system-owned


def make_tree(root, files, infected, seed, fixed_size=None):
    rng = random.Random(seed)
    paths, total = [], 0
    for i in range(files):
        kind = rng.choice(["php", "php", "js", "html"])
        size = fixed_size or int(math.exp(rng.uniform(math.log(1024), math.log(1 << 20))))
        content = body_of(kind, size, rng)
        if rng.random() < infected:
            content = rng.choice(INJECTIONS[kind])(content)
        d = os.path.join(root, "site%02d" % (i % 50), "dir%d" % (i % 7))
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, "f%05d.%s" % (i, kind))
        with open(p, "wb") as f:
            f.write(content)
        give_to_site_user(p)
        paths.append(p)
        total += len(content)
    return paths, total


LARGE_INJECTIONS = {
    # Raw hits of two signatures.
    "php": [b"?>\n<?php eval(base64_decode('" + PAYLOAD + b"')); ?>\n<?php\n",
            b"?>\n<?php @eval($_POST['x']); ?>\n<?php\n",
            b"?>\n<?php eval(base64_decode('" + PAYLOAD + b"')); ?>\n<?php\n"],
    # The same with the last one disguised: only the normalised view sees it.
    "php-view": [b"?>\n<?php eval(base64_decode('" + PAYLOAD + b"')); ?>\n<?php\n",
                 b"?>\n<?php @eval($_POST['x']); ?>\n<?php\n",
                 b"?>\n<?php @ev/**/al($_POST['y']); ?>\n<?php\n"],
    "js": [b";if(ndsw===undefined){var ndsw=true;(function(){var k=1;})();}\n"],
}


def write_large(path, kind, size, rng):
    """Ordinary code of `size` bytes, a block of varied lines repeated, with
    the injections of its kind at the start, the middle and the end."""
    lang = kind.split("-")[0]
    head = {"php": b"<?php\n", "js": b"'use strict';\n"}[lang]
    block = body_of(lang, 1 << 20, rng)[len(head):]
    inj = LARGE_INJECTIONS[kind]
    marks = [len(head), size // 2, size - 4096]
    with open(path, "wb") as f:
        f.write(head)
        n, k = len(head), 0
        while n < size:
            while k < len(marks) and n >= marks[k]:
                f.write(inj[k % len(inj)])
                n += len(inj[k % len(inj)])
                k += 1
            part = block[:min(len(block), max(0, size - n))] if n < size else b""
            if len(part) < len(block):
                # Whole lines only: an injection after a line cut short could
                # land inside a string literal, where it is no code.
                part = part[:part.rfind(b"\n") + 1]
            if not part:
                break
            f.write(part)
            n += len(part)
        while k < len(marks):
            f.write(inj[k % len(inj)])
            k += 1
    give_to_site_user(path)


def large_runs(a, work):
    sizes = [int(x) for x in a.large.split(",")]
    common = ["--list", "list.txt", "--log", "run.log", "--json-result", "r.json", "--csv-result", "r.csv",
              "--disable-cloud-assist", "--disable-nimbus"]
    print("%-8s %6s %-9s %9s %9s %10s  %s" % ("kind", "MiB", "run", "seconds", "s/MiB", "peak/size", "summary"))
    for mib in sizes:
        for kind in LARGE_INJECTIONS:
            d = os.path.join(work, "tree")
            os.makedirs(d, exist_ok=True)
            path = os.path.join(d, "big." + kind.split("-")[0])
            with open(os.path.join(work, "list.txt"), "w") as f:
                f.write(path + "\n")
            for name, extra in (("dry", ["--test", "--nobackup"]), ("cleaning", ["--backup", "bk"])):
                write_large(path, kind, mib << 20, random.Random(a.seed))
                size = os.path.getsize(path)
                elapsed, peak, err, _ = timed_run(a.exe, common + extra + ["--size", str(mib + 1)], work)
                summary = err.decode(errors="replace")
                counts = summary[summary.find("=== Cleanup Summary ==="):].split("\n")[1:6]
                print("%-8s %6d %-9s %9.2f %9.4f %10.2f  %s" % (
                    kind, mib, name, elapsed, elapsed / (size / (1 << 20)), peak / size,
                    ", ".join(c.strip() for c in counts)), flush=True)
            os.unlink(path)
def copy_corpus(src, root):
    """The PHP and JavaScript files of a site, copied under root."""
    paths, total = [], 0
    for d, dirs, names in os.walk(src):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            if not n.endswith((".php", ".js")) or os.path.islink(p) or not os.path.isfile(p):
                continue
            q = os.path.join(root, os.path.relpath(p, src))
            os.makedirs(os.path.dirname(q), exist_ok=True)
            shutil.copyfile(p, q)
            give_to_site_user(q)
            paths.append(q)
            total += os.path.getsize(q)
    for d, _, _ in os.walk(root):
        give_to_site_user(d)
    return paths, total


def timed_run(exe, args, cwd):
    start = time.monotonic()
    proc = subprocess.Popen([exe] + args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                            env=dict(os.environ, NO_COLOR="1", KESTRION_LOGIN_DEFS_PATH=os.path.join(cwd, "login.defs")))
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit("malvorn failed (%d):\n%s" % (proc.returncode, err.decode(errors="replace")))
    return elapsed, usage.ru_maxrss * 1024, err, usage.ru_utime + usage.ru_stime


def write_list(work, name, paths):
    with open(os.path.join(work, name), "w") as f:
        f.write("".join(p + "\n" for p in paths))
    return name


def median_run(exe, args, cwd, repeat):
    """Median wall time, peak RSS, the last run's log and median CPU time."""
    runs = [timed_run(exe, args, cwd) for _ in range(repeat)]
    return (statistics.median(r[0] for r in runs), max(r[1] for r in runs), runs[-1][2],
            statistics.median(r[3] for r in runs))


def floors(bench, work, list_name):
    """CPU seconds of the two list floors of clean_bench over the listed files."""
    out = subprocess.run([bench, "--benchmark_filter=BM_List", "--benchmark_format=json"],
                         cwd=work, capture_output=True, check=True,
                         env=dict(os.environ, MALVORN_BENCH_FILES=os.path.join(work, list_name))).stdout
    result = {b["name"]: b["cpu_time"] / 1e3 for b in json.loads(out)["benchmarks"]}  # in milliseconds
    return result["BM_ListRawJitFloor"], result["BM_ListRawNormalisedFloor"]


def floor_rounds(exe, args, cwd, bench, list_name, rounds):
    """Rounds of one dry run and then the floors, so that both see the same
    load; the median of each figure and of each ratio."""
    runs, raws, norms = [], [], []
    for _ in range(rounds):
        runs.append(timed_run(exe, args, cwd)[3])
        raw, norm = floors(bench, cwd, list_name)
        raws.append(raw)
        norms.append(norm)
    med = statistics.median
    return (med(runs), med(raws), med(norms), med(r / f for r, f in zip(runs, raws)),
            med(r / f for r, f in zip(runs, norms)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default=os.path.join(HERE, "..", "build", "malvorn"))
    ap.add_argument("--bench", default=None, help="clean_bench binary (default: beside --exe)")
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--infected", type=float, default=0.1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--size", type=int, default=None, help="every generated file this many bytes")
    ap.add_argument("--corpus", default=os.environ.get("MALVORN_CORPUS"), help="a site's files instead")
    ap.add_argument("--floors", action="store_true", help="compare the dry run with the signature floors")
    ap.add_argument("--fixed-cost", action="store_true", help="estimate the cost of one more file")
    ap.add_argument("--dry-only", action="store_true", help="skip the real run")
    ap.add_argument("--repeat", type=int, default=1, help="runs of each kind; the median counts")
    ap.add_argument("--keep", action="store_true", help="keep the generated tree")
    ap.add_argument("--large", help="sizes in MiB, comma-separated: one big file of each instead of a tree")
    a = ap.parse_args()
    if a.corpus and not os.path.isdir(a.corpus):
        print("corpus %s is not there: skipped" % a.corpus)
        return
    exe = os.path.abspath(a.exe)
    bench = os.path.abspath(a.bench or os.path.join(os.path.dirname(exe), "clean_bench"))
    work = tempfile.mkdtemp(prefix="malvorn-bench-")
    try:
        if a.large:
            with open(os.path.join(work, "login.defs"), "w") as f:
                f.write("UID_MIN 1000\n" if os.geteuid() == 0 else "UID_MIN 1\n")
            large_runs(a, work)
            return
        t = time.monotonic()
        if a.corpus:
            paths, total = copy_corpus(a.corpus, os.path.join(work, "tree"))
        else:
            paths, total = make_tree(os.path.join(work, "tree"), a.files, a.infected, a.seed, a.size)
        print("%s %d files, %.1f MB in %.1fs" % ("copied" if a.corpus else "generated", len(paths), total / 1e6,
                                                 time.monotonic() - t))
        with open(os.path.join(work, "login.defs"), "w") as f:
            f.write("UID_MIN 1000\n" if os.geteuid() == 0 else "UID_MIN 1\n")
        write_list(work, "list.txt", paths)
        common = ["--log", "run.log", "--json-result", "r.json", "--csv-result", "r.csv",
                  "--disable-cloud-assist", "--disable-nimbus"]
        dry = ["--test", "--nobackup"]
        kinds = [("dry run (--test)", dry)] + ([] if a.dry_only else [("real run", ["--backup", "bk"])])
        # Figures are CPU seconds (other work on the machine moves them
        # less than wall time), wall time beside them.
        dry_time = None
        for name, extra in kinds:
            elapsed, peak, err, cpu = median_run(exe, ["--list", "list.txt"] + common + extra, work, a.repeat)
            dry_time = dry_time or cpu
            summary = err.decode(errors="replace")
            counts = summary[summary.find("=== Cleanup Summary ==="):].split("\n")[1:6]
            print("%-17s %6.2fs CPU (%.2fs wall)  %6.1f MB/s  %6.0f us/file  peak RSS %.0f MB  | %s" % (
                name, cpu, elapsed, total / 1e6 / cpu, cpu / len(paths) * 1e6, peak / 1e6,
                ", ".join(c.strip() for c in counts)))
        # The run's own start (signatures, compiled patterns, the sandbox
        # server) over a list of one small file.
        tiny = os.path.join(work, "tiny.php")
        with open(tiny, "wb") as f:
            f.write(b"<?php echo 1;\n")
        give_to_site_user(tiny)
        _, _, _, start_up = median_run(exe, ["--list", write_list(work, "tiny.txt", [tiny])] + common + dry, work,
                                    max(a.repeat, 3))
        print("start-up          %6.2fs CPU (a run over one small file)" % start_up)
        if a.floors:
            run, raw, normalised, to_raw, to_normalised = floor_rounds(
                exe, ["--list", "list.txt"] + common + dry, work, bench, "list.txt", max(a.repeat, 3))
            print("rounds of a dry run and the floors: dry run %.2fs CPU, %.1f MB/s" % (run, total / 1e6 / run))
            print("floor: raw JIT pass        %6.2fs  %6.1f MB/s; dry run / floor %.2fx" % (
                raw, total / 1e6 / raw, to_raw))
            print("floor: raw plus normalised %6.2fs  %6.1f MB/s; dry run / floor %.2fx" % (
                normalised, total / 1e6 / normalised, to_normalised))
            print("dry run beyond the raw-plus-normalised floor: %.0f us/file" % (
                (run - start_up - normalised) / len(paths) * 1e6))
        if a.fixed_cost and not a.corpus:
            big_files, big_size = max(1, len(paths) // 10), (a.size or 5000) * 10
            big, _ = make_tree(os.path.join(work, "big"), big_files, a.infected, a.seed, big_size)
            _, _, _, t_big = median_run(exe, ["--list", write_list(work, "big.txt", big)] + common + dry, work,
                                     a.repeat)
            per_file = (dry_time - t_big) / (len(paths) - len(big))
            print("dry run, %d files of %d bytes: %.2fs CPU; fixed cost of one more file: %.0f us" % (
                len(big), big_size, t_big, per_file * 1e6))
    finally:
        if a.keep:
            print("tree kept in", work)
        else:
            shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
