#!/usr/bin/env bash
# Builds palaverly and its tests with AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${PALAVERLY_TEST_BUILD:-$repo/build-test}

"$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALAVERLY_SANITIZE=ON >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$(nproc)"
