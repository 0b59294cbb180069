#!/usr/bin/env bash
# The hardening runs: the tests where threads meet, under ThreadSanitizer, then every fuzz
# target for a bounded time under AddressSanitizer and UndefinedBehaviorSanitizer. Each has a
# build directory of its own; the fuzzers work on a scratch copy of the seed corpus, so that
# the checkout is never written to.
#   PALAVERLY_TSAN_BUILD, PALAVERLY_FUZZ_BUILD  build directories (default build-tsan, build-fuzz)
#   PALAVERLY_FUZZ_SECONDS                      time per fuzz target (default 60)
#   PALAVERLY_FUZZ_JOBS                         fuzz targets run at once (default half the cores, at least 2)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
tsanBuild=${PALAVERLY_TSAN_BUILD:-$repo/build-tsan}
fuzzBuild=${PALAVERLY_FUZZ_BUILD:-$repo/build-fuzz}
seconds=${PALAVERLY_FUZZ_SECONDS:-60}
# Each target is one process on one core and gets its full time however many run beside it, so on a
# machine with cores to spare they run side by side rather than two at a time.
jobs=${PALAVERLY_FUZZ_JOBS:-$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))}

"$repo/scripts/install-deps.sh" --hardening
status=0

# Threads: the integration tests (hub and queues, pad, dispatch, all through the real server,
# itself built with the sanitizer) and the unit tests of the parts that share state.
cmake -S "$repo" -B "$tsanBuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPALAVERLY_TSAN=ON >/dev/null
# The load generator too: its smoke run is many pages and senders on the hub at once.
cmake --build "$tsanBuild" --target palaverly integration_tests chat_tests agents_tests palaverly_loadgen
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Tests of programs not built here show up as *_NOT_BUILT.
# Under the sanitizer a long relay chain takes many times its usual time on a busy machine.
(cd "$tsanBuild" && ctest --output-on-failure --timeout 600 -j "$(nproc)" -E '_NOT_BUILT$') || status=$?

# Fuzzing needs clang's libFuzzer; the fuzz build carries no tests of its own.
cmake -S "$repo" -B "$fuzzBuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DPALAVERLY_FUZZ=ON -DPALAVERLY_TESTS=OFF >/dev/null
cmake --build "$fuzzBuild"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its corpus copied, fuzzed for the set time; a crash leaves its input and the
# report in the scratch directory and fails the run.
fuzzOne() {
  local target=$1
  local corpus="$scratch/$target/corpus" artifacts="$scratch/$target/artifacts/"
  mkdir -p "$corpus" "$artifacts"
  cp -R "$repo/tests/fuzz/corpus/$target/." "$corpus/"
  # Absolute paths: some targets work in a directory of their own.
  if "$fuzzBuild/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" >"$scratch/$target/log" 2>&1; then
    echo "fuzz $target: $(grep -m1 '^stat::number_of_executed_units' "$scratch/$target/log" | awk '{print $2}') runs, no crash"
  else
    echo "fuzz $target: FAILED"
    tail -n 60 "$scratch/$target/log"
    for input in "$artifacts"*; do
      [ -f "$input" ] && echo "input $(basename "$input") (base64): $(base64 -w0 "$input" | head -c 4000)"
    done
    return 1
  fi
}

targets=()
for dir in "$repo"/tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
running=0
for target in "${targets[@]}"; do
  fuzzOne "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
