#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# Under CI (CI set) it also builds and runs the same tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the integration tests with ThreadSanitizer and runs them, and
# treats compiler warnings as errors.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh

jobs=$(nproc)
werror=OFF
if [ -n "${CI:-}" ]; then werror=ON; fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_WERROR="$werror" -DBUILD_TESTING=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

if [ -n "${CI:-}" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTL_WERROR=ON -DTL_SANITIZE=ON -DTL_BUILD_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

if [ -n "${CI:-}" ]; then
  # Only what the integration tests run is built: the proxy, the stand-in server and the tests.
  # Reports of the proxy processes that the tests start go to files, since their output is not
  # the test's; any report fails the run.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTL_WERROR=ON -DTL_TSAN=ON -DTL_BUILD_BENCH=OFF
  cmake --build build-tsan -j "$jobs" --target integration_tests
  reports="$PWD/build-tsan/tsan-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    ctest --test-dir build-tsan -L integration --output-on-failure -j "$jobs"
  if compgen -G "$reports/report*" >/dev/null; then
    cat "$reports"/report*
    echo "ThreadSanitizer reported the above" >&2
    exit 1
  fi
fi
