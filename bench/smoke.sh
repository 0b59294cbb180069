#!/usr/bin/env bash
# The benchmarks' correctness check, for CI: a short fan-out through a real server with a few
# hundred pages, which passes only if every page got every message exactly once in one common
# order, and a join that gets its history. No timing is judged.
#
#   bench/smoke.sh PALAVERLY_BINARY LOADGEN_BINARY
set -euo pipefail
server_bin=$1
loadgen=$2
work=$(mktemp -d -t palaverly-smoke.XXXXXX)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port below the ephemeral range that nobody listens on, and the server on it; a port taken
# meanwhile is given up for another.
"$loadgen" make-log --lines 500 --out "$work/chat.log" >/dev/null
for _ in $(seq 1 20); do
  port=$((20000 + RANDOM % 12000))
  listening "$port" && continue
  (cd "$work" && exec env PORT=$port PALAVERLY_OPENCLAW=/bin/true "$server_bin" >"$work/server.out" 2>&1) &
  server_pid=$!
  for _ in $(seq 1 200); do
    listening "$port" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  listening "$port" && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
if [[ -z $server_pid ]]; then
  echo "the server did not start" >&2
  cat "$work/server.out" >&2
  exit 1
fi

status=0
"$loadgen" fanout --port "$port" --pages 300 --senders 10 --seconds 2 --warmup 0.5 --window 8 --threads 2 || status=1
"$loadgen" fanout --port "$port" --pages 300 --senders 10 --seconds 2 --warmup 0.5 --rate 400 --threads 2 || status=1
"$loadgen" join --port "$port" --joins 5 --seconds 20 || status=1
if ((status != 0)); then
  echo "server output:" >&2
  cat "$work/server.out" >&2
fi
exit "$status"
