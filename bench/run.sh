#!/bin/sh
# The compile-speed benchmark.
#
# For generated programs of 10k, 100k and 500k lines (bench/gen.py) it
# measures, side by side on this machine:
#   - the full orlncc build (both compilations, compression, the container);
#   - one compilation in orlncomp32.so and one in orlncomp64.so alone,
#     in-process (bench/vcrun.cpp calls vc_compile);
#   - the driver's packing of each object image (bench/packrun.cpp runs
#     driver/pack.cpp) against zlib's one-call compress;
#   - tcc -c on the equivalent C program (skipped with a note when tcc is
#     missing and cannot be installed);
# and prints wall time (best of REPEAT runs), lines per second and peak
# memory (/usr/bin/time -v), then, on the 100k program under
# valgrind --tool=callgrind, instructions per source line of vc_compile and
# of tcc -c, and the ratios the targets are stated in.
#
# usage: bench/run.sh [build-directory]     (default: build-bench)
# environment: SIZES (default "10000 100000 500000"), REPEAT (default 3),
#              CALLGRIND_SIZE (default 100000; 0 skips callgrind),
#              NO_INSTALL=1 (never try to install tcc).
# A missing build directory is configured (Release, VESK_BENCH=ON) and built.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-bench}

need_build=0
for f in orlncc orlncomp32.so orlncomp64.so vcrun packrun; do
  [ -e "$build/$f" ] || need_build=1
done
if [ "$need_build" = 1 ] || [ ! -e "$build/build.ninja" ]; then
  echo "run.sh: configuring $build (Release, VESK_BENCH=ON)" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BENCH=ON >&2
fi
ninja -C "$build" -j8 orlncc orlncomp32 orlncomp64 vcrun packrun >&2
build=$(cd "$build" && pwd)

if ! command -v tcc >/dev/null 2>&1 && [ "${NO_INSTALL:-0}" != 1 ] \
   && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "run.sh: installing tcc" >&2
  apt-get install -y tcc >/dev/null 2>&1 || true
fi

exec python3 "$here/measure.py" "$build"
