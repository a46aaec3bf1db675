#!/usr/bin/env python3
"""Rebuilds the seed corpus of the fuzz targets from the test programs.

usage: fuzz/seeds.py <build directory with orlncc>

fuzz/corpus/compile and fuzz/corpus/lex get the end-to-end programs (the
compile seeds with an option-set byte in front, a few with include files);
fuzz/corpus/ixo gets their compiled plugin files and the two object files
inside each (decompressed), with the mode byte the target expects.
It writes every seed; "scripts/fuzz.sh --merge" then keeps the smallest set
with the same coverage (fuzz/README.md).
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROGRAMS = os.path.join(ROOT, "tests", "e2e", "programs")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
SEP = b"\n//--file--\n"

# Small sources that reach the directives, include files and faults.
EXTRA = {
    "x-include": b'#include "a.inc"\n#tryinclude <b>\nmain() { return f(2); }\n'
               + SEP + b"stock f(x) { return x * K; }\n" + SEP + b"#define K 3\n",
    "x-selfinclude": b'#include "a.inc"\nmain() {}\n' + SEP + b'#include "a.inc"\n',
    "x-directives": b"#define ADD(%1,%2) (%1 + %2)\n#if defined ADD && 1 << 2 == 4\n"
                  b"#pragma tabsize 4\nconst X = ADD(1, 2);\n#elseif 0\n#error no\n#else\n"
                  b"#endif\n#assert X == 3\nmain() { #emit const.pri 5\n return X; }\n",
    "x-faults": b"main() {\n  new a[3] = {1, 2, 3, 4};\n  b = a + ;\n  if (x) {\n",
    "x-states": b"main() { state s1; f(); }\nf() <s1> { return 1; }\nf() <> { return 0; }\n",
    "x-operators": b"Fixed:operator+(Fixed:a, Fixed:b) { return Fixed:(_:a + _:b); }\n"
                 b"main() { new Fixed:x = Fixed:1, Fixed:y = x + x; return _:y; }\n",
    "x-strings": b"main() { new s[] = \"abc^n\", t[] = !\"packed\"; new c = '^x41;'; "
               b"return s[0] + t{1} + c; }\n",
}


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def sections(plugin):
    """The two decompressed object files of a plugin container."""
    out = []
    for i in range(plugin[6]):
        cellsize, packed, image, _memory, offset = struct.unpack_from("<BIIII", plugin, 7 + 17 * i)
        out.append((cellsize, zlib.decompress(plugin[offset:offset + packed])[:image]))
    return out


def main():
    build = os.path.abspath(sys.argv[1])
    orlncc = os.path.join(build, "orlncc")
    for target in ("compile", "lex", "ixo"):
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)
    programs = []
    for folder, _dirs, files in sorted(os.walk(PROGRAMS)):
        for f in sorted(files):
            if f.endswith(".vsk"):
                programs.append(os.path.join(folder, f))
    sources = {os.path.splitext(os.path.basename(p))[0]: open(p, "rb").read() for p in programs}
    sources.update(EXTRA)
    for n, (name, text) in enumerate(sorted(sources.items())):
        write(os.path.join(CORPUS, "lex"), name, text)
        write(os.path.join(CORPUS, "compile"), name, bytes([0]) + text)
        write(os.path.join(CORPUS, "compile"), name + "-opt", bytes([1 + n % 15]) + text)
    with tempfile.TemporaryDirectory() as tmp:
        for p in programs:
            name = os.path.splitext(os.path.basename(p))[0]
            out = os.path.join(tmp, name)
            subprocess.run([orlncc, p, "-o" + out], cwd=tmp, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=False)
            if not os.path.exists(out + ".orln"):
                continue
            plugin = open(out + ".orln", "rb").read()
            ixo = os.path.join(CORPUS, "ixo")
            write(ixo, name + ".orln32", bytes([1]) + plugin)
            write(ixo, name + ".orln64", bytes([3]) + plugin)
            for cellsize, image in sections(plugin):
                write(ixo, "%s.ixo%d" % (name, cellsize * 8), bytes([4]) + image)


if __name__ == "__main__":
    main()
