#!/usr/bin/env python3
"""Measurements behind bench/run.sh; see there for the environment.

usage: measure.py BUILD-DIRECTORY
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def env_int(name, default):
    try:
        return int(os.environ.get(name, default))
    except ValueError:
        sys.exit("measure.py: %s must be a number" % name)


def count_lines(*paths):
    n = 0
    for p in paths:
        with open(p, "rb") as f:
            n += f.read().count(b"\n")
    return n


def timed(cmd, cwd, timefile):
    """Runs cmd under /usr/bin/time -v; (wall seconds, peak KiB, stdout)."""
    full = ["/usr/bin/time", "-v", "-o", timefile] + cmd
    t0 = time.perf_counter()
    p = subprocess.run(full, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    wall = time.perf_counter() - t0
    peak = None
    with open(timefile) as f:
        for line in f:
            m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", line)
            if m:
                peak = int(m.group(1))
    if p.returncode != 0:
        sys.stderr.write("measure.py: %s failed (status %d):\n%s\n"
                         % (" ".join(cmd), p.returncode, p.stdout[-2000:]))
        return None
    return wall, peak, p.stdout


def best_of(repeat, fn):
    """Best wall time and the largest peak over `repeat` runs of fn()."""
    best = None
    for _ in range(repeat):
        r = fn()
        if r is None:
            return None
        if best is None:
            best = list(r)
        else:
            best[0] = min(best[0], r[0])
            best[1] = max(best[1], r[1])
    return best


def callgrind(cmd, cwd, toggle=None):
    """Instructions executed by cmd (only inside `toggle` when given)."""
    out = os.path.join(cwd, "callgrind.out")
    full = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    if toggle:
        full.append("--toggle-collect=" + toggle)
    p = subprocess.run(full + cmd, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", p.stderr)
    if p.returncode != 0 or not m:
        sys.stderr.write("measure.py: callgrind of %s failed:\n%s\n"
                         % (" ".join(cmd), p.stderr[-2000:]))
        return None
    return int(m.group(1))


def pack_times(vcrun, packrun, lib, d, repeat):
    """The driver's packing of the object image that `lib` writes for the
    program in d: (best seconds, packed bytes, zlib default-level bytes)."""
    p = subprocess.run([vcrun, lib, "1", "bench.vsk", "-v0"], cwd=d,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    image = os.path.join(d, "bench.ixo")
    if p.returncode != 0 or not os.path.exists(image):
        return None
    p = subprocess.run([packrun, str(repeat), image], cwd=d,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    os.remove(image)
    m = re.search(r"best ([0-9.]+) s packed (\d+) bytes zlib (\d+) bytes", p.stdout)
    if p.returncode != 0 or not m:
        sys.stderr.write("measure.py: packrun failed:\n%s\n" % p.stdout[-2000:])
        return None
    return float(m.group(1)), int(m.group(2)), int(m.group(3))


def fmt_time(s):
    return "-" if s is None else "%.3f" % s


def fmt_rate(lines, s):
    return "-" if s is None or s <= 0 else "%.0f" % (lines / s)


def fmt_mem(kib):
    return "-" if kib is None else "%.1f" % (kib / 1024.0)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: measure.py BUILD-DIRECTORY")
    build = os.path.abspath(sys.argv[1])
    sizes = [int(s) for s in os.environ.get("SIZES", "10000 100000 500000").split()]
    repeat = max(1, env_int("REPEAT", 3))
    cg_size = env_int("CALLGRIND_SIZE", 100000)
    tcc = shutil.which("tcc")
    valgrind = shutil.which("valgrind")
    orlncc = os.path.join(build, "orlncc")
    vcrun = os.path.join(build, "vcrun")
    packrun = os.path.join(build, "packrun")
    lib32 = os.path.join(build, "orlncomp32.so")
    lib64 = os.path.join(build, "orlncomp64.so")

    work = tempfile.mkdtemp(prefix="vesk-bench.")
    try:
        rows = {}
        for n in sizes:
            d = os.path.join(work, str(n))
            subprocess.run([sys.executable, os.path.join(HERE, "gen.py"), str(n), d],
                           check=True)
            vlines = count_lines(os.path.join(d, "bench.vsk"), os.path.join(d, "benchlib.inc"))
            clines = count_lines(os.path.join(d, "bench.c"), os.path.join(d, "benchlib.h"))
            srcbytes = (os.path.getsize(os.path.join(d, "bench.vsk"))
                        + os.path.getsize(os.path.join(d, "benchlib.inc")))
            tf = os.path.join(d, "time.txt")

            full = best_of(repeat, lambda: timed([orlncc, "bench.vsk", "-v0"], d, tf))
            if full is not None and not os.path.exists(os.path.join(d, "bench.orln")):
                sys.stderr.write("measure.py: orlncc wrote no bench.orln\n")
                full = None

            def one(lib):
                r = timed([vcrun, lib, "1", "bench.vsk", "-v0"], d, tf)
                if r is None:
                    return None
                m = re.search(r"best ([0-9.]+) s", r[2])
                return (float(m.group(1)) if m else r[0]), r[1]
            inproc = best_of(repeat, lambda: one(lib32))
            inproc64 = best_of(repeat, lambda: one(lib64))

            ctime = None
            if tcc:
                ctime = best_of(repeat, lambda: timed(
                    [tcc, "-c", "bench.c", "-o", "bench.o"], d, tf))
            rows[n] = dict(vlines=vlines, clines=clines, bytes=srcbytes,
                           full=full, inproc=inproc, inproc64=inproc64, tcc=ctime, dir=d)

        print()
        print("Compile speed (wall: best of %d; peak: maximum resident set size)" % repeat)
        hdr = "%-8s %8s | %9s %10s %8s | %9s %10s %8s | %9s %10s %8s" % (
            "program", "lines", "orlncc s", "lines/s", "peak MiB",
            "vc_comp s", "lines/s", "peak MiB", "tcc -c s", "lines/s", "peak MiB")
        print(hdr)
        print("-" * len(hdr))
        for n in sizes:
            r = rows[n]
            cols = []
            for key, lines in (("full", r["vlines"]), ("inproc", r["vlines"]),
                               ("tcc", r["clines"])):
                v = r[key]
                cols.append("%9s %10s %8s" % (
                    fmt_time(v[0] if v else None), fmt_rate(lines, v[0] if v else None),
                    fmt_mem(v[1] if v else None)))
            print("%-8s %8d | %s" % ("%dk" % (n // 1000), r["vlines"], " | ".join(cols)))
        if not tcc:
            print("note: tcc is not installed (apt-get install -y tcc): its column is empty")

        cg = {}
        if cg_size and cg_size in rows and valgrind:
            r = rows[cg_size]
            d = r["dir"]
            ir = callgrind([vcrun, lib32, "1", "bench.vsk", "-v0"], d, toggle="vc_compile")
            if ir is not None:
                cg["vc_compile"] = ir / r["vlines"]
            if tcc:
                ir = callgrind([tcc, "-c", "bench.c", "-o", "bench.o"], d)
                if ir is not None:
                    cg["tcc"] = ir / r["clines"]
            print()
            print("Instructions per source line (callgrind, %dk program):" % (cg_size // 1000))
            for k in ("vc_compile", "tcc"):
                if k in cg:
                    print("  %-12s %8.0f" % (k, cg[k]))
            if "vc_compile" in cg and "tcc" in cg:
                print("  ratio vc_compile/tcc: %.2f (target <= 1)" % (cg["vc_compile"] / cg["tcc"]))
        elif cg_size and not valgrind:
            print("note: valgrind is not installed: no instruction counts")

        print()
        print("Ratios:")
        mid = 100000 if 100000 in rows else None
        if mid and rows[mid]["full"] and rows[mid]["tcc"]:
            r = rows[mid]
            t = r["tcc"][0]
            print("  orlncc / tcc -c wall, 100k:           %.2f (target <= 6)" % (r["full"][0] / t))
            for key, name in (("inproc", "32-bit"), ("inproc64", "64-bit")):
                if r[key]:
                    print("  %s compilation alone, 100k:     %.3f s (%.2f x tcc -c)"
                          % (name, r[key][0], r[key][0] / t))
            for lib, name in ((lib32, "32-bit"), (lib64, "64-bit")):
                z = pack_times(vcrun, packrun, lib, r["dir"], repeat)
                if z is not None:
                    print("  packing the %s image, 100k:     %.3f s (%.2f x tcc -c); %d bytes,"
                          " zlib's default level %d (%+.2f %%)"
                          % (name, z[0], z[0] / t, z[1], z[2], 100.0 * (z[1] - z[2]) / z[2]))
        lo, hi = min(sizes), max(sizes)
        if lo != hi:
            f = hi / lo
            for key, name in (("inproc", "vc_compile"), ("full", "orlncc"), ("tcc", "tcc -c")):
                a, b = rows[lo][key], rows[hi][key]
                if a and b and a[0] > 0:
                    print("  %-10s time %dk / %dk:        %.1f (x%.0f lines; target <= %.0f)"
                          % (name, hi // 1000, lo // 1000, b[0] / a[0], f, f * 1.1))
        for n in sizes:
            r = rows[n]
            if r["inproc"]:
                print("  vc_compile peak / source size, %dk:   %.1f (source %.1f MiB; target <= 10)"
                      % (n // 1000, r["inproc"][1] * 1024.0 / r["bytes"], r["bytes"] / 1048576.0))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
