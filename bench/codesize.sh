#!/bin/sh
# Code size with and without the peephole optimizer.
#
# Compiles every program of the end-to-end suite (tests/e2e/programs) and
# every bench/programs/*.vsk, when there are any, twice with the built
# driver: with the default options and with "-d3" (the same checks and
# debug information, optimizer off). It reads the code size (data offset
# minus code offset) of both sections of each .orln file and prints one
# line per program and the totals with the reduction. When the interpreter
# (orlnrun) is built too, it runs both sections of both builds and requires
# the optimized program to print and end exactly like the other one.
#
# usage: bench/codesize.sh [build-directory]   (default: ./build)
# The build directory must hold orlncc and both compiler libraries.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

for f in orlncc orlncomp32.so orlncomp64.so; do
  if [ ! -e "$build/$f" ]; then
    echo "codesize: $build/$f not found (build first)" >&2
    exit 2
  fi
done

# Private work area, removed on every exit.
work=$(mktemp -d "${TMPDIR:-/tmp}/codesize.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

list="$work/programs"
find "$root/tests/e2e/programs" -name '*.vsk' | sort > "$list"
if [ -d "$root/bench/programs" ]; then
  find "$root/bench/programs" -name '*.vsk' | sort >> "$list"
fi

# Prints "<code size 32> <code size 64>" for a container file.
sizes() {
  python3 - "$1" <<'EOF'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
if len(data) < 41 or struct.unpack_from('<I', data, 0)[0] != 0x4F524C4E:
    sys.exit('not a plugin container: ' + sys.argv[1])
out = []
for n in range(2):
    cellsize, packed, image, memory, offset = struct.unpack_from('<BIIII', data, 7 + 17 * n)
    obj = zlib.decompress(data[offset:offset + packed])
    cod, dat = struct.unpack_from('<II', obj, 12)
    out.append(str(dat - cod))
print(' '.join(out))
EOF
}

# The driver loads the libraries from the current directory and looks for
# include files beside them, so it runs in the build directory; sources and
# outputs stay in the work area.
total_opt32=0 total_opt64=0 total_off32=0 total_off64=0 failed=0
suite_opt=0 suite_off=0 bench_opt=0 bench_off=0
printf '%-28s %9s %9s %9s %9s\n' program "opt/32" "-d3/32" "opt/64" "-d3/64"
while read -r src; do
  name=$(basename "$src" .vsk)
  dir="$work/$(printf '%s' "$src" | cksum | cut -d' ' -f1)"
  mkdir "$dir"
  # the program's directory too, for the files it includes
  cp -R "$(dirname "$src")/." "$dir/"
  ok=1
  for variant in opt off; do
    if [ "$variant" = opt ]; then opts=""; else opts="-d3"; fi
    # shellcheck disable=SC2086
    if ! (cd "$build" && ./orlncc $opts -o"$dir/$name-$variant" "$dir/$name.vsk" \
          > "$dir/$variant.log" 2>&1) || [ ! -f "$dir/$name-$variant.orln" ]; then
      ok=0
    fi
  done
  if [ "$ok" = 0 ]; then
    printf '%-28s failed to compile\n' "$name"
    failed=$((failed + 1))
    continue
  fi
  if [ -x "$build/orlnrun" ]; then
    for bits in 32 64; do
      for variant in opt off; do
        status=0
        "$build/orlnrun" -q --cell "$bits" --steps 100000000 "$dir/$name-$variant.orln" \
          > "$dir/run-$variant.out" 2> "$dir/run-$variant.err" || status=$?
        # code addresses and instruction counts differ when code shrinks
        sed -E 's/code address 0x[0-9a-f]+/code address/g; s/ \([0-9]+ instructions\)//' \
          "$dir/run-$variant.err" >> "$dir/run-$variant.out"
        echo "exit $status" >> "$dir/run-$variant.out"
      done
      if ! cmp -s "$dir/run-opt.out" "$dir/run-off.out"; then
        printf '%-28s runs differently with the optimizer (%s-bit cells)\n' "$name" "$bits"
        failed=$((failed + 1))
      fi
    done
  fi
  set -- $(sizes "$dir/$name-opt.orln") $(sizes "$dir/$name-off.orln")
  printf '%-28s %9d %9d %9d %9d\n' "$name" "$1" "$3" "$2" "$4"
  total_opt32=$((total_opt32 + $1)); total_opt64=$((total_opt64 + $2))
  total_off32=$((total_off32 + $3)); total_off64=$((total_off64 + $4))
  case "$src" in
    "$root/bench/"*) bench_opt=$((bench_opt + $1)); bench_off=$((bench_off + $3)) ;;
    *) suite_opt=$((suite_opt + $1)); suite_off=$((suite_off + $3)) ;;
  esac
done < "$list"

printf '%-28s %9d %9d %9d %9d\n' total "$total_opt32" "$total_off32" "$total_opt64" "$total_off64"
if [ "$total_off32" -gt 0 ] && [ "$total_off64" -gt 0 ]; then
  awk -v a="$total_opt32" -v b="$total_off32" -v c="$total_opt64" -v d="$total_off64" \
      -v e="$suite_opt" -v f="$suite_off" -v g="$bench_opt" -v h="$bench_off" 'BEGIN {
    printf "reduction: %.1f%% (32-bit cells), %.1f%% (64-bit cells)\n", 100 * (1 - a / b), 100 * (1 - c / d)
    if (f > 0) printf "  end-to-end suite alone: %.1f%%\n", 100 * (1 - e / f)
    if (h > 0) printf "  bench programs alone:   %.1f%%\n", 100 * (1 - g / h)
  }'
fi
if [ "$failed" -gt 0 ]; then
  echo "codesize: $failed program(s) failed to compile or ran differently" >&2
  exit 1
fi
