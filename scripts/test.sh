#!/bin/sh
# Builds everything and runs the whole test suite twice: a normal build in
# build/ and a build with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/. A build failure stops at once; test failures of the first
# run do not keep the second from running. Exit status 0 only when both
# runs passed.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 4)
status=0

cmake -S . -B build -G Ninja
ninja -C build
ctest --test-dir build --output-on-failure -j "$jobs" || status=1

cmake -S . -B build-asan -G Ninja -DVESK_SANITIZE=ON
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

# About a minute of fuzzing over every target (clang with libFuzzer). The
# kept crash inputs are replayed deterministically by the test suite above
# (repeat_test); a new finding here is reported loudly, with its input kept
# under build-fuzz/, but does not fail the run, since fuzzing is random.
if command -v clang++ >/dev/null 2>&1; then
  if ! scripts/fuzz.sh --short; then
    echo "test.sh: FUZZING FOUND A NEW FAILING INPUT (see build-fuzz/)" >&2
  fi
else
  echo "test.sh: clang++ not found, fuzzing skipped" >&2
fi

exit "$status"
