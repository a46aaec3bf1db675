#!/usr/bin/env python3
"""Writes a large Vesk program and the same program in C.

usage: bench/gen.py LINES OUTDIR

OUTDIR receives:
  bench.vsk     the main Vesk source (includes "benchlib.inc")
  benchlib.inc  the include file: parameterised #defines, constants and
                stock helper functions
  bench.c       the equivalent C source (includes "benchlib.h")
  benchlib.h    the equivalent C header

Together the main file and the include file hold about LINES lines (never
fewer). The program is made of groups: each group has its own globals
(a counter, an initialised table, a message string, a #define) and a run of
functions of about twenty lines each with locals, loops, conditions, calls
of the previous function of the group, macro uses and string accesses.
main() calls the last function of every group, so that nothing is unused
and every function is compiled. The text depends only on LINES.
"""

import os
import random
import sys

FUNCS_PER_GROUP = 20
HELPERS_SHARE = 20          # one line in this many goes to the include file


def write(path, lines):
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines))
        f.write("\n")


def header_files(helpers):
    """Include file in both languages; `helpers` stock functions."""
    vsk = [
        "/* benchlib.inc: shared macros, constants and helpers. */",
        "#if defined _benchlib_included",
        "  #endinput",
        "#endif",
        "#define _benchlib_included",
        "",
        "#define SCALE(%1,%2) ((%1) * (%2) + 1)",
        "#define MAXOF(%1,%2) ((%1) > (%2) ? (%1) : (%2))",
        "#define MINOF(%1,%2) ((%1) < (%2) ? (%1) : (%2))",
        "#define CLAMP(%1,%2,%3) MINOF(MAXOF(%1, %2), %3)",
        "#define MASK 0xFF",
        "",
    ]
    c = [
        "/* benchlib.h: shared macros, constants and helpers. */",
        "#ifndef BENCHLIB_H",
        "#define BENCHLIB_H",
        "",
        "#define SCALE(a,b) ((a) * (b) + 1)",
        "#define MAXOF(a,b) ((a) > (b) ? (a) : (b))",
        "#define MINOF(a,b) ((a) < (b) ? (a) : (b))",
        "#define CLAMP(a,b,c) MINOF(MAXOF(a, b), c)",
        "#define MASK 0xFF",
        "",
    ]
    for h in range(helpers):
        k = 3 + h % 11
        body = [
            "{",
            "    new acc = x, step = y | 1;",
            "    for (new i = 0; i < %d; i++) {" % k,
            "        acc = acc * 31 + SCALE(i, step);",
            "        if (acc > 100000 || acc < -100000)",
            "            acc = acc %% %d;" % (997 + h),
            "        else if (acc & 1)",
            "            acc += MAXOF(i, step);",
            "        else",
            "            acc -= MINOF(i, step);",
            "    }",
            "    switch (acc & 3) {",
            "        case 0:",
            "            acc += HLIM_%d;" % h,
            "        case 1, 2:",
            "            acc -= y;",
            "        default:",
            "            acc = CLAMP(acc, -HLIM_%d, HLIM_%d);" % (h, h),
            "    }",
            "    return acc;",
            "}",
            "",
        ]
        vsk.append("#define HLIM_%d %d" % (h, 1000 + 7 * h))
        vsk.append("stock helper_%d(x, y)" % h)
        vsk.extend(body)
        cbody = []
        for line in body:
            line = line.replace("new acc", "int acc").replace("new i", "int i")
            line = line.replace("case 1, 2:", "case 1: case 2:")
            if line.strip() == "acc -= y;":
                line = line.replace("acc -= y;", "acc -= y; break;")
            line = line.replace("acc += HLIM_%d;" % h, "acc += HLIM_%d; break;" % h)
            cbody.append(line)
        c.append("#define HLIM_%d %d" % (h, 1000 + 7 * h))
        c.append("static int helper_%d(int x, int y)" % h)
        c.extend(cbody)
    c.append("#endif")
    return vsk, c


def function(rng, g, k, first, helpers):
    """One function in both languages: (vesk lines, c lines)."""
    name = "f%d" % k
    n = 4 + k % 5
    call = ("helper_%d(sum, a)" % rng.randrange(helpers)) if first \
        else "f%d(sum, a - 1)" % (k - 1)
    mid = k % 3
    v = [
        "%s(a, b)" % name,
        "{",
        "    new sum = a, t = b & MASK;",
        "    new buf[8];",
        "    for (new i = 0; i < %d; i++) {" % n,
        "        buf[i] = SCALE(i, t) + tab%d[i & 7];" % g,
        "        if (buf[i] > LIMIT%d)" % g,
        "            sum += buf[i] - t;",
        "        else",
        "            sum -= MAXOF(t, i);",
        "    }",
    ]
    if mid == 0:
        v += [
            "    while (t > 1) {",
            "        t = t / 2;",
            "        sum += cnt%d;" % g,
            "    }",
        ]
    elif mid == 1:
        v += [
            "    do {",
            "        sum ^= t << 1;",
            "        t -= 3;",
            "    } while (t > 0);",
        ]
    else:
        v += [
            "    for (new j = %d; j >= 0; j--)" % (k % 7),
            "        if (buf[j] != t)",
            "            sum += j * %d;" % (k % 13 + 1),
            "    t = sum & 15;",
        ]
    v += [
        "    if (sum % 3 == 0 && a > 0)",
        "        sum = %s;" % call,
        "    else",
        "        sum += msg%d[t & 15];" % g,
        "    cnt%d++;" % g,
        "    return sum;",
        "}",
        "",
    ]
    c = []
    for line in v:
        if line == "%s(a, b)" % name:
            line = "static int %s(int a, int b)" % name
        else:
            line = line.replace("new sum", "int sum").replace("new buf", "int buf")
            line = line.replace("(new i", "(int i").replace("(new j", "(int j")
        c.append(line)
    return v, c


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: gen.py LINES OUTDIR\n")
        return 2
    total = int(sys.argv[1])
    out = sys.argv[2]
    if total < 100:
        sys.stderr.write("gen.py: LINES must be at least 100\n")
        return 2
    os.makedirs(out, exist_ok=True)
    rng = random.Random(total)

    helpers = max(1, total // HELPERS_SHARE // 23)
    inc_v, inc_c = header_files(helpers)

    vsk = [
        "/* Generated benchmark program. */",
        "#include <console>",
        "#include \"benchlib\"",
        "",
    ]
    c = [
        "/* Generated benchmark program. */",
        "int printf(const char *format, ...);",
        "#include \"benchlib.h\"",
        "",
    ]
    lasts = []
    k = 0
    g = 0
    # Reserve room for main() (about a line per group plus a few).
    while len(vsk) + len(inc_v) + g + 8 < total:
        tab = ", ".join(str(rng.randrange(-50, 200)) for _ in range(8))
        msg = "group %d: the quick brown fox jumps" % g
        common = [
            "/* group %d */" % g,
            "#define LIMIT%d %d" % (g, 40 + g % 90),
        ]
        vsk += common + [
            "new cnt%d;" % g,
            "new tab%d[8] = { %s };" % (g, tab),
            "new msg%d[] = \"%s\";" % (g, msg),
            "",
        ]
        c += common + [
            "static int cnt%d;" % g,
            "static int tab%d[8] = { %s };" % (g, tab),
            "static char msg%d[] = \"%s\";" % (g, msg),
            "",
        ]
        for i in range(FUNCS_PER_GROUP):
            fv, fc = function(rng, g, k, i == 0, helpers)
            vsk += fv
            c += fc
            k += 1
            if len(vsk) + len(inc_v) + g + 8 >= total:
                break
        lasts.append(k - 1)
        g += 1

    vsk += ["main()", "{", "    new total = 0;"]
    c += ["int main(void)", "{", "    int total = 0;"]
    for i, f in enumerate(lasts):
        line = "    total += f%d(%d, %d);" % (f, i % 17, i % 5 + 1)
        vsk.append(line)
        c.append(line)
    vsk += ["    printf(\"%d^n\", total);", "}"]
    c += ["    printf(\"%d\\n\", total);", "    return 0;", "}"]

    write(os.path.join(out, "bench.vsk"), vsk)
    write(os.path.join(out, "benchlib.inc"), inc_v)
    write(os.path.join(out, "bench.c"), c)
    write(os.path.join(out, "benchlib.h"), inc_c)
    return 0


if __name__ == "__main__":
    sys.exit(main())
