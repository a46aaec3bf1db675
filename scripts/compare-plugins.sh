#!/bin/sh
# Compares the plugins of two builds of orlncc section by section after
# inflating: for every program under tests/e2e/programs, examples and
# bench/programs (and a generated bench program), both drivers build the
# plugin in a directory of their own from the same copy of the sources,
# and the two inflated sections of each plugin, their section fields and
# the files beside them (report with "-r", error file with "-e") must be
# the same. Differences are listed; the exit status is 1 when there is one.
#
# usage: scripts/compare-plugins.sh REFERENCE-BUILD-DIR NEW-BUILD-DIR
#
# A reference build of an earlier commit, for example:
#   git archive <commit> | tar -x -C /tmp/ref && cmake -S /tmp/ref -B /tmp/ref/build
#   -G Ninja -DVESK_TESTS=OFF && ninja -C /tmp/ref/build orlncc orlncomp32 orlncomp64
set -eu

[ $# -eq 2 ] || { echo "usage: $0 REFERENCE-BUILD-DIR NEW-BUILD-DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
ref=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)

exec python3 - "$root" "$ref" "$new" <<'EOF'
import os, shutil, struct, subprocess, sys, tempfile, zlib

root, ref, new = sys.argv[1:4]

def sections(path):
    data = open(path, "rb").read()
    out = []
    for i in range(2):
        cell, packed, image, mem, off = struct.unpack_from("<BIIII", data, 7 + 17 * i)
        raw = zlib.decompress(data[off:off + packed])
        if len(raw) != image:
            raise ValueError("section %d inflates to %d bytes, not %d" % (i, len(raw), image))
        out.append((cell, image, mem, raw))
    return out

def build(driver, srcdir, args, workdir):
    shutil.copytree(srcdir, workdir)
    p = subprocess.run([driver] + args, cwd=workdir, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode

programs = []
for base in ("tests/e2e/programs", "examples", "bench/programs"):
    for dirpath, _, files in os.walk(os.path.join(root, base)):
        for f in sorted(files):
            if f.endswith(".vsk"):
                programs.append(os.path.join(dirpath, f))
work = tempfile.mkdtemp(prefix="vesk-compare.")
failures = 0
compared = 0
try:
    gen = os.path.join(work, "gen")
    subprocess.run([sys.executable, os.path.join(root, "bench", "gen.py"), "10000", gen],
                   check=True, stdout=subprocess.DEVNULL)
    programs.append(os.path.join(gen, "bench.vsk"))
    option_sets = [[], ["-d0"], ["-d3"], ["-r"], ["-eerr.txt"]]
    for n, prog in enumerate(programs):
        srcdir = os.path.dirname(prog)
        name = os.path.basename(prog)
        stem = name[:-4]
        for k, opts in enumerate(option_sets):
            a = os.path.join(work, "ref%d.%d" % (n, k))
            b = os.path.join(work, "new%d.%d" % (n, k))
            ra = build(os.path.join(ref, "orlncc"), srcdir, [name] + opts, a)
            rb = build(os.path.join(new, "orlncc"), srcdir, [name] + opts, b)
            label = "%s %s" % (os.path.relpath(prog, root), " ".join(opts))
            pa, pb = os.path.join(a, stem + ".orln"), os.path.join(b, stem + ".orln")
            problems = []
            if ra != rb:
                problems.append("exit status %d, reference %d" % (rb, ra))
            if os.path.exists(pa) != os.path.exists(pb):
                problems.append("plugin only in one build")
            elif os.path.exists(pa):
                sa, sb = sections(pa), sections(pb)
                for i in range(2):
                    if sa[i][:3] != sb[i][:3]:
                        problems.append("section %d fields %s, reference %s" % (i, sb[i][:3], sa[i][:3]))
                    if sa[i][3] != sb[i][3]:
                        problems.append("section %d image differs" % i)
                compared += 1
            for side in ([stem + ".xml"] if "-r" in opts else []) + (["err.txt"] if "-eerr.txt" in opts else []):
                fa, fb = os.path.join(a, side), os.path.join(b, side)
                ca = open(fa, "rb").read() if os.path.exists(fa) else None
                cb = open(fb, "rb").read() if os.path.exists(fb) else None
                if ca != cb:
                    problems.append("%s differs" % side)
            if problems:
                failures += 1
                print("DIFFERENT %s: %s" % (label, "; ".join(problems)))
            shutil.rmtree(a, ignore_errors=True)
            shutil.rmtree(b, ignore_errors=True)
finally:
    shutil.rmtree(work, ignore_errors=True)
print("%d builds compared (%d programs x %d option sets), %d plugins, %d different"
      % (len(programs) * len(option_sets), len(programs), len(option_sets), compared, failures))
sys.exit(1 if failures else 0)
EOF
