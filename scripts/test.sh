#!/bin/sh
# Builds everything and runs the whole test suite twice: a normal build in
# build/ and a build with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/, where the leak checker runs in every test and in every
# program a test starts. Then the kept fuzz inputs and about a minute of
# fuzzing (scripts/fuzz.sh --short, in build-fuzz/, when clang is there).
#
# A build failure stops at once; test failures of the first run do not
# keep the second from running. Exit status 0 only when both runs passed.
# VESK_JOBS sets the number of parallel jobs (default: the cores this
# process may run on).
set -eu
cd "$(dirname "$0")/.."
jobs=${VESK_JOBS:-$(nproc 2>/dev/null || echo 4)}
export VESK_JOBS="$jobs"
status=0
start=$(date +%s)
phase=$start
# Prints how long the step that just ended took.
took() {
  now=$(date +%s)
  echo "test.sh: $1: $(( (now - phase) / 60 )) min $(( (now - phase) % 60 )) s" >&2
  phase=$now
}

cmake -S . -B build -G Ninja
ninja -C build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
took "normal build and tests"

cmake -S . -B build-asan -G Ninja -DVESK_SANITIZE=ON
ninja -C build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
took "sanitizer build and tests"

# About a minute of fuzzing over every target (clang with libFuzzer). The
# kept inputs are replayed deterministically by both suites above
# (fuzz_regressions.*, repeat_test); a new finding here is reported
# loudly, with its input kept under build-fuzz/, but does not fail the
# run, since fuzzing is random.
if command -v clang++ >/dev/null 2>&1; then
  if ! scripts/fuzz.sh --short; then
    echo "test.sh: FUZZING FOUND A NEW FAILING INPUT (see build-fuzz/)" >&2
  fi
else
  echo "test.sh: clang++ not found, fuzzing skipped" >&2
fi
took "fuzzing"
phase=$start
took "all, with $jobs jobs"

exit "$status"
