#!/bin/sh
# Compiles every end-to-end program, example and benchmark program with
# the compiler libraries of two build directories and compares what each
# compilation leaves: the object file, the assembler text ("-a"), the
# listing ("-l"), the messages and the return value of vc_compile.
#
# usage: scripts/compare-outputs.sh [-k] [-I REGEX] [-g COUNT] BUILD_A BUILD_B [SOURCE...]
#
#   -k        keep the outputs (their directory is printed) instead of
#             removing them
#   -I REGEX  ignore differences of text files in lines that all match
#             REGEX (as "diff -I"), e.g. -I '^dump' when only the data
#             lines of the assembler text are meant to change
#   -g COUNT  also compares COUNT programs written by bench/gen.py, of
#             100, 137, 174, ... lines (each size gives another program)
#
# Each source is compiled by orlncomp32 and orlncomp64 with no option,
# -d0, -d3, -C, -a and -l (plus the options a program names on a line
# "// options: ..."). The exit status is 0 when everything is the same,
# 1 when something differs, 2 on a usage or setup error.
set -eu

keep=0
ignore=
generated=0
while [ $# -gt 0 ]; do
  case "$1" in
    -k) keep=1; shift ;;
    -I) [ $# -ge 2 ] || { echo "compare-outputs: -I needs a REGEX" >&2; exit 2; }
        ignore="$2"; shift 2 ;;
    -g) [ $# -ge 2 ] && [ "$2" -ge 0 ] 2>/dev/null || { echo "compare-outputs: -g needs a COUNT" >&2; exit 2; }
        generated="$2"; shift 2 ;;
    --) shift; break ;;
    -*) echo "compare-outputs: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  echo "usage: scripts/compare-outputs.sh [-k] [-I REGEX] [-g COUNT] BUILD_A BUILD_B [SOURCE...]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
builda=$(cd "$1" && pwd)
buildb=$(cd "$2" && pwd)
shift 2
for b in "$builda" "$buildb"; do
  for bits in 32 64; do
    [ -f "$b/orlncomp$bits.so" ] || { echo "compare-outputs: no $b/orlncomp$bits.so" >&2; exit 2; }
  done
done

if [ $# -eq 0 ]; then
  set -- $(cd "$root" && ls tests/e2e/programs/*/*.vsk examples/*.vsk bench/programs/*.vsk)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-outputs.XXXXXX")
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT INT TERM

# A host that loads one compiler library by its path and runs one
# compilation with the given arguments; prints vc_compile's result last.
cat > "$work/host.cpp" <<'EOF'
#include <dlfcn.h>
#include <cstdio>
int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto compile = (int (*)(int, char **))dlsym(lib, "vc_compile");
  if (compile == nullptr)
    return 2;
  argv[1] = argv[0]; // the compiler's own name comes first
  int rc = compile(argc - 1, argv + 1);
  std::fflush(stdout);
  std::printf("\n[vc_compile returned %d]\n", rc);
  return 0;
}
EOF
${CXX:-c++} -O1 -o "$work/host" "$work/host.cpp" -ldl

# compile BUILD OUTDIR: every source, library and variant into OUTDIR
compile_all() {
  build=$1
  out=$2
  n=0
  for src in $sources; do
    n=$((n + 1))
    case "$src" in /*) path=$src ;; *) path=$root/$src ;; esac
    extra=$(sed -n 's|.*// options: *||p' "$path" | head -n 1)
    for bits in 32 64; do
      for variant in default -d0 -d3 -C -a -l; do
        dir="$out/$(echo "$src" | tr '/' '_')/$bits$variant"
        mkdir -p "$dir"
        opt=$variant
        [ "$variant" = default ] && opt=
        # shellcheck disable=SC2086
        (cd "$dir" && "$work/host" "$build/orlncomp$bits.so" "$path" $opt $extra \
           > messages.txt 2>&1) || echo "[host failed]" >> "$dir/messages.txt"
      done
    done
  done
  # the include files are named by their path in the build directory
  find "$out" -type f ! -name '*.ixo' -exec sed -i "s|$build/|@BUILD@/|g" {} +
}

sources="$*"
# generated programs, each in a directory of its own beside its include file
i=0
while [ "$i" -lt "$generated" ]; do
  lines=$((100 + 37 * i))
  python3 "$root/bench/gen.py" "$lines" "$work/gen/$lines" >/dev/null
  rm -f "$work/gen/$lines/bench.c" "$work/gen/$lines/benchlib.h"
  sources="$sources $work/gen/$lines/bench.vsk"
  i=$((i + 1))
done
compile_all "$builda" "$work/a"
compile_all "$buildb" "$work/b"

status=0
if [ -n "$ignore" ]; then
  diff -r -I "$ignore" "$work/a" "$work/b" > "$work/diff.txt" || status=1
else
  diff -r "$work/a" "$work/b" > "$work/diff.txt" || status=1
fi
if [ "$status" = 0 ]; then
  echo "compare-outputs: the same ($(echo $sources | wc -w) sources, 2 libraries, 6 variants)"
else
  grep -E '^(diff|Only in|Binary files)' "$work/diff.txt" | sed "s|$work/||g"
  echo "compare-outputs: differences above; details in $work/diff.txt" >&2
  keep=1
fi
[ "$keep" = 1 ] && echo "compare-outputs: outputs kept in $work" >&2
exit $status
