#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them.
#
#   scripts/fuzz.sh [-t seconds] [-j jobs] [-b builddir] [-n] [targets...]
#   scripts/fuzz.sh --short        # CI: the regressions, then about a minute
#                                  # of fuzzing in all
#   scripts/fuzz.sh --regressions  # only the kept inputs, each run once
#
# -t is the time per target (default 300), -j runs each target as that
# many parallel jobs (default 1). A long run uses libFuzzer's fork mode: it
# goes on after a crash, leak or timeout and keeps every failing input; the
# short run stops at the first. -n skips the build (for several runs at
# once). Targets: compile32 compile64 lex32 lex64 ixo (default: all).
#
# Every target first runs the inputs kept in fuzz/regressions/<kind>/; then
# it fuzzes from the seed corpus fuzz/corpus/<kind>/ and a working corpus
# in the build directory. Failing inputs go to <builddir>/fuzz-artifacts/,
# the statistics of every run are appended to <builddir>/fuzz-stats.log.
# The exit status is 1 when any input failed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=300
jobs=1
mode=fuzz
targets=""
nobuild=0
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -b) build=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift 2 ;;
    -n) nobuild=1; shift ;;
    --short) mode=short; shift ;;
    --regressions) mode=regressions; shift ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets="$targets $1"; shift ;;
  esac
done
[ -n "$targets" ] || targets="compile32 compile64 lex32 lex64 ixo"
if [ "$mode" = short ]; then
  seconds=12
  jobs=1
fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ is needed for the fuzz targets (apt-get install clang)" >&2
  exit 1
fi

# Configure once; the hook adds fuzz/ when the top-level file does not.
if [ "$nobuild" = 0 ] && [ ! -f "$build/build.ninja" ]; then
  hook=""
  grep -q 'add_subdirectory(fuzz)' "$root/CMakeLists.txt" ||
    hook="-DCMAKE_PROJECT_INCLUDE=$root/fuzz/hook.cmake"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DVESK_FUZZ=ON -DVESK_TESTS=OFF $hook >/dev/null
fi
[ "$nobuild" = 1 ] || ninja -C "$build" fuzzers >/dev/null

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
stats="$build/fuzz-stats.log"
status=0
# Private scratch space of the compiler targets (crashed runs leave theirs).
export TMPDIR="$build/fuzz-tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
common="-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=16384"

for t in $targets; do
  kind=${t%32}
  kind=${kind%64}
  exe="$build/fuzz_$t"
  [ -x "$exe" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  seeds="$root/fuzz/corpus/$kind"
  regressions="$root/fuzz/regressions/$kind"
  log="$build/fuzz-$t.log"

  # The kept inputs: each is run once and must pass.
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$exe" $common -runs=1 "$regressions"/* >"$log" 2>&1; then
      echo "fuzz.sh: $t: a kept input fails again (see $log)" >&2
      status=1
      continue
    fi
    echo "$t: $(ls "$regressions" | wc -l) kept inputs pass"
  fi
  [ "$mode" = regressions ] && continue

  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  if [ "$mode" = fuzz ]; then
    par="-fork=$jobs -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
  else
    par=""
  fi
  rc=0
  "$exe" $common $par -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  # Executions: the final statistics (single job) or the last status line
  # (fork mode); coverage from the last status line.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(sed -n 's/^#\([0-9]*\).*cov:.*/\1/p' "$log" | tail -1)
  [ "${execs:-0}" -ge "${last:-0}" ] || execs=$last
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' "$log" | tail -1)
  echo "$(date -u +%FT%TZ) $t seconds=$seconds jobs=$jobs execs=${execs:-0} cov=${cov:-0} ft=${ft:-0} rc=$rc" >>"$stats"
  echo "$t: ${execs:-0} executions, coverage ${cov:-0} edges, ${ft:-0} features"
  if [ "$rc" -ne 0 ] || grep -q 'ERROR: \|SUMMARY: ' "$log"; then
    echo "fuzz.sh: $t found a failing input (see $log and $artifacts)" >&2
    status=1
  fi
done
exit $status
