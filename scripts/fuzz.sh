#!/bin/sh
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs them. fuzz/README.md
# tells more.
#
#   scripts/fuzz.sh [-t seconds] [-r runs] [-j jobs] [-p] [-b builddir] [-n] [targets...]
#   scripts/fuzz.sh --short        # CI: the kept inputs, then about a minute
#                                  # of fuzzing in all
#   scripts/fuzz.sh --regressions  # only the kept inputs, each run once
#   scripts/fuzz.sh --merge        # minimizes fuzz/corpus/ with the working
#                                  # corpora of earlier runs
#
# A run of a target ends after -t seconds (default 300) or after -r
# executions, whichever comes first (-t 0: no time limit). -j runs each
# target as that many parallel jobs (default 1); -p runs all targets at
# once instead of one after the other (cores in use: targets x jobs). A
# long run uses libFuzzer's fork mode: it goes on after a crash, leak or
# timeout and keeps every failing input; the short run stops at the first.
# -n skips the build (for several runs at once). Targets: compile32
# compile64 lex32 lex64 ixo (default: all).
#
# Every target first runs the inputs kept in fuzz/regressions/<kind>/; then
# it fuzzes from the seed corpus fuzz/corpus/<kind>/ and a working corpus
# in <builddir>/fuzz-corpus/<target>/. Failing inputs go to
# <builddir>/fuzz-artifacts/, the statistics of every run are appended to
# <builddir>/fuzz-stats.log. The exit status is 1 when any input failed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=300
runs=""
jobs=1
mode=fuzz
targets=""
nobuild=0
parallel=0
while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -p) parallel=1; shift ;;
    -b) mkdir -p "$2"; build=$(cd "$2" && pwd); shift 2 ;;
    -n) nobuild=1; shift ;;
    --short) mode=short; shift ;;
    --regressions) mode=regressions; shift ;;
    --merge) mode=merge; shift ;;
    -h|--help) sed -n '2,26p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets="$targets $1"; shift ;;
  esac
done
for n in "$seconds" "$jobs" ${runs:+"$runs"}; do
  case "$n" in
    ''|*[!0-9]*) echo "fuzz.sh: not a number: $n" >&2; exit 2 ;;
  esac
done
[ -n "$targets" ] || targets="compile32 compile64 lex32 lex64 ixo"
if [ "$mode" = short ]; then
  seconds=12
  runs=""
  jobs=1
  parallel=0
fi

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ is needed for the fuzz targets (apt-get install clang libclang-rt-dev)" >&2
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
[ "$nobuild" = 1 ] || ninja -C "$build" ${VESK_JOBS:+-j "$VESK_JOBS"} fuzzers >/dev/null

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
stats="$build/fuzz-stats.log"
# Private scratch space of the compiler targets (crashed runs leave theirs)
# and of libFuzzer's fork mode.
export TMPDIR="$build/fuzz-tmp"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
common="-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=16384"

kind_of() {
  k=${1%32}
  echo "${k%64}"
}

# merge <target> <exe>: the smallest set of the seeds and the working
# corpus with the coverage of both, as the new seeds.
merge() {
  t=$1
  exe=$2
  kind=$(kind_of "$t")
  seeds="$root/fuzz/corpus/$kind"
  new="$build/fuzz-merge/$kind"
  # The targets of one kind (both cell sizes) merge into one new corpus.
  case " $merged " in
    *" $kind "*) ;;
    *) rm -rf "$new"; merged="$merged $kind" ;;
  esac
  mkdir -p "$new" "$build/fuzz-corpus/$t"
  # Paths must be absolute: the compiler targets change directory.
  "$exe" $common -merge=1 "$new" "$seeds" "$build/fuzz-corpus/$t" >"$build/fuzz-merge-$t.log" 2>&1 || {
    echo "fuzz.sh: $t: merging failed (see $build/fuzz-merge-$t.log)" >&2
    return 1
  }
  # A seed that stays keeps its name (merging names files by their SHA-1).
  for s in "$seeds"/*; do
    h=$(sha1sum <"$s" | cut -d' ' -f1)
    [ ! -f "$new/$h" ] || mv "$new/$h" "$new/$(basename "$s")"
  done
  echo "$t: $(ls "$new" | wc -l) inputs keep the coverage of $(ls "$seeds" | wc -l) seeds and $(ls "$build/fuzz-corpus/$t" | wc -l) found ones"
}

# fuzz_one <target>: the kept inputs, then the fuzzing run.
fuzz_one() {
  t=$1
  kind=$(kind_of "$t")
  exe="$build/fuzz_$t"
  seeds="$root/fuzz/corpus/$kind"
  regressions="$root/fuzz/regressions/$kind"
  log="$build/fuzz-$t.log"

  # The kept inputs: each is run once and must pass.
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$exe" $common -runs=1 "$regressions"/* >"$log" 2>&1; then
      echo "fuzz.sh: $t: a kept input fails again (see $log)" >&2
      return 1
    fi
    echo "$t: $(ls "$regressions" | wc -l) kept inputs pass"
  fi
  [ "$mode" = regressions ] && return 0

  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  if [ "$mode" = fuzz ]; then
    par="-fork=$jobs -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
  else
    par=""
  fi
  limit=""
  [ "$seconds" = 0 ] || limit="-max_total_time=$seconds"
  [ -z "$runs" ] || limit="$limit -runs=$runs"
  rc=0
  start=$(date +%s)
  "$exe" $common $par $limit -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$work" "$seeds" >"$log" 2>&1 || rc=$?
  elapsed=$(( $(date +%s) - start ))
  # Executions: the final statistics (single job) or the last status line
  # (fork mode); coverage from the last status line.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(sed -n 's/^#\([0-9]*\).*cov:.*/\1/p' "$log" | tail -1)
  [ "${execs:-0}" -ge "${last:-0}" ] || execs=$last
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' "$log" | tail -1)
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' "$log" | tail -1)
  rate=$(( ${execs:-0} / (elapsed > 0 ? elapsed : 1) ))
  echo "$(date -u +%FT%TZ) $t seconds=$elapsed jobs=$jobs execs=${execs:-0} execs/s=$rate cov=${cov:-0} ft=${ft:-0} rc=$rc" >>"$stats"
  echo "$t: ${execs:-0} executions in ${elapsed} s ($rate/s with $jobs jobs), coverage ${cov:-0} edges, ${ft:-0} features"
  if [ "$rc" -ne 0 ] || grep -q 'ERROR: \|SUMMARY: ' "$log"; then
    echo "fuzz.sh: $t found a failing input (see $log and $artifacts)" >&2
    return 1
  fi
}

status=0
pids=""
merged=""
for t in $targets; do
  exe="$build/fuzz_$t"
  [ -x "$exe" ] || { echo "fuzz.sh: no target $t" >&2; exit 2; }
  if [ "$mode" = merge ]; then
    merge "$t" "$exe" || status=1
  elif [ "$parallel" = 1 ]; then
    fuzz_one "$t" &
    pids="$pids $!"
  else
    fuzz_one "$t" || status=1
  fi
done
for p in $pids; do
  wait "$p" || status=1
done
if [ "$mode" = merge ] && [ "$status" = 0 ]; then
  echo "fuzz.sh: the minimized corpora are in $build/fuzz-merge/; compare them with fuzz/corpus/ and copy them over"
fi
exit $status
