#!/usr/bin/env bash
# Builds palaverly and its tests with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test, then the Debian package's tests (tests/package/run.sh: its build, its checks and,
# as root, its install test), then the browser tests of the page (built from web/) against the
# server just built.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${PALAVERLY_TEST_BUILD:-$repo/build-test}

"$repo/scripts/install-deps.sh" --browser-tests --package
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALAVERLY_SANITIZE=ON -DPALAVERLY_WERROR=ON >/dev/null
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=$?

# A failure above still lets the later tests run, so that one run reports them all.
"$repo/tests/package/run.sh" || status=$?

# The browser tests test the page as it is served: its modules bundled with its libraries, into
# web/dist/index.html. The page's modules that hold no DOM have unit tests of their own, and all
# of them a type check.
(cd "$repo/web" && npm ci --include=dev --no-audit --no-fund --loglevel=error && node build-page.mjs)
(cd "$repo/web" && node --test test/*.test.js) || status=$?
(cd "$repo/web" && node_modules/.bin/tsc -p .) || status=$?
(cd "$repo/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
PALAVERLY_E2E_SERVER="$build/palaverly" PALAVERLY_E2E_OUTPUT="$build/e2e" \
  node "$repo/tests/e2e/run.mjs" || status=$?
"$repo/scripts/run-hardening.sh" || status=$?
exit "$status"
