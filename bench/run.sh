#!/usr/bin/env bash
# Builds palaverly and the load generator (Release), runs every scenario against palaverly and
# the Bun reference peer, each server in a fresh working directory on a loopback port, and prints
# one table with the palaverly/peer ratios and the machine's core count.
#
#   bench/run.sh                      everything (about 17 minutes, plus 9 GB of disk once for the
#                                     chat logs, kept in $BENCH_DATA for the next run)
#   bench/run.sh fanout join          only these scenarios (fanout join multiline idle agents storm
#                                     search micro)
#   bench/run.sh --server-cores 1,2,7 --window 1,8 fanout
#
# --server-cores LIST  the server's core counts, one fan-out pass each (default 1,2 and half the
#                      machine's cores). A pass pins the server with taskset to the first N cores
#                      and the generator to the cores from max(N, half) to the last, so the two
#                      never share a core and the generator has the same cores in every pass.
#                      The other scenarios run once, at the largest count of the list.
# --window LIST        the closed loop's messages in flight per sender, one row each (default
#                      1,8: 1 is a chat, each sender waiting for its own message to come back).
#
# Four scenarios run only when named (palaverly alone): "group", the fan-out's closed loops and
# 10 messages/s with the messages posted through /api/send into "group" (every page's, and a
# script's message reaches no agent), "dm", one direct room's pair of pages among 10, 1,000
# and 10,000 idle pages of other names, a closed loop and 1,000 messages/s, and "memory", the
# server's RSS before, at the peak of and after bursts (bench/memory_attacks.py): 10,000 pages
# opened and closed, 400 and 8,000 pages that never read a large history, and 100 connections
# holding all but the last byte of a 16 MiB frame. A fourth, "context", times an agent's context
# over the join's logs: the fill at start from the log's end, and a turn's record and
# gathering, p50 and p99 (no server; palaverly_context_bench).
#
# Settings from the environment: BUILD (build directory, default build-bench), BENCH_SECONDS
# (measured seconds per fan-out run, default 5), BENCH_FANOUT_PAGES (default "1000 10000"),
# BENCH_DATA (where the generated chat logs are kept, default $BUILD/bench-data),
# BENCH_JOIN_LINES (default "10000 1000000 100000000"), BENCH_IDLE_PAGES (default: the
# descriptor limit less 1,000), BENCH_SEARCH_LINES (default 10000000), SKIP_BUILD=1.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_PER_RUN=${BENCH_SECONDS:-5}
DATA=${BENCH_DATA:-$BUILD/bench-data}
JOIN_LINES=${BENCH_JOIN_LINES:-"10000 1000000 100000000"}
SEARCH_LINES=${BENCH_SEARCH_LINES:-10000000}
FANOUT_PAGES=${BENCH_FANOUT_PAGES:-"1000 10000"}
CORES=$(getconf _NPROCESSORS_ONLN)
HALF=$((CORES / 2 > 0 ? CORES / 2 : 1))
SERVER_CORE_LIST=
WINDOWS=1,8
SCENARIOS=
while (($#)); do
  case $1 in
    --server-cores) SERVER_CORE_LIST=${2:?--server-cores needs a list such as 1,2,7}; shift 2 ;;
    --server-cores=*) SERVER_CORE_LIST=${1#*=}; shift ;;
    --window) WINDOWS=${2:?--window needs a list such as 1,8}; shift 2 ;;
    --window=*) WINDOWS=${1#*=}; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
    *) SCENARIOS+=" $1"; shift ;;
  esac
done
SCENARIOS=${SCENARIOS:-fanout join multiline idle agents storm search micro}
if [[ -z $SERVER_CORE_LIST ]]; then
  SERVER_CORE_LIST=$(printf '%s\n' 1 2 "$HALF" | awk -v max="$((CORES > 1 ? CORES - 1 : 1))" '$1 <= max && !seen[$1]++' | paste -sd,)
fi
IFS=, read -r -a SERVER_CORE_COUNTS <<<"$SERVER_CORE_LIST"
IFS=, read -r -a WINDOW_LIST <<<"$WINDOWS"
for n in "${SERVER_CORE_COUNTS[@]}" "${WINDOW_LIST[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a count: $n" >&2; exit 2; }
done
for n in "${SERVER_CORE_COUNTS[@]}"; do
  if ((CORES > 1 && n >= CORES)); then
    echo "--server-cores $n leaves no core for the generator ($CORES cores)" >&2
    exit 2
  fi
done
PALAVERLY_PORT=17777
PEER_PORT=17778
GATEWAY_PORT=17779

if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALAVERLY_TESTS=OFF -DPALAVERLY_BENCH=ON >/dev/null
  ninja -C "$BUILD" palaverly palaverly_loadgen palaverly_context_bench >/dev/null
  ninja -C "$BUILD" -t targets all | grep -q '^palaverly_micro:' && ninja -C "$BUILD" palaverly_micro >/dev/null
fi
SERVER_BIN=${SERVER_BIN:-$BUILD/palaverly}
LOADGEN=$BUILD/bench/palaverly_loadgen
BUN=$ROOT/bench/peer/node_modules/.bin/bun
if [[ ! -x $BUN ]]; then (cd "$ROOT/bench/peer" && npm ci --silent); fi

# Every descriptor the machine allows: the idle scenario opens as many pages as it can.
ulimit -n "$(ulimit -Hn)"
FD_LIMIT=$(ulimit -n)
IDLE_PAGES=${BENCH_IDLE_PAGES:-$((FD_LIMIT - 1000))}

# pin N: the server on the first N cores, the generator on the cores from max(N, half) on.
pin() {
  local n=$1 first
  if ((CORES >= 2)); then
    first=$((n > HALF ? n : HALF))
    SERVER_CPUS=0-$((n - 1))
    GEN_CPUS=$first-$((CORES - 1))
    GEN_CORES=$((CORES - first))
  else
    SERVER_CPUS=0
    GEN_CPUS=0
    GEN_CORES=1
  fi
}
LARGEST=$(printf '%s\n' "${SERVER_CORE_COUNTS[@]}" | sort -n | tail -1)
pin "$LARGEST"

WORK=$(mktemp -d -t palaverly-bench.XXXXXX)
RESULTS=$WORK/results
: >"$RESULTS"
SERVER_PID=
GATEWAY_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null || true
  [[ -n $GATEWAY_PID ]] && kill "$GATEWAY_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

log() { echo "== $*" >&2; }

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_server palaverly|peer [chat.log to start from] [extra environment...]
start_server() {
  local which=$1 log=${2:-}
  shift 2 || shift $#
  local dir
  dir=$(mktemp -d "$WORK/$which.XXXXXX")
  if [[ -n $log ]]; then ln -s "$log" "$dir/chat.log"; fi
  if [[ $which == palaverly ]]; then
    (cd "$dir" && exec env PORT=$PALAVERLY_PORT PALAVERLY_OPENCLAW=/bin/true "$@" \
      taskset -c "$SERVER_CPUS" "$SERVER_BIN" >"$dir/server.out" 2>&1) &
    SERVER_PID=$!
    PORT=$PALAVERLY_PORT
  else
    (cd "$dir" && exec env PORT=$PEER_PORT taskset -c "$SERVER_CPUS" "$BUN" "$ROOT/bench/peer/server.js" \
      >"$dir/server.out" 2>&1) &
    SERVER_PID=$!
    PORT=$PEER_PORT
  fi
  wait_port "$PORT"
}

stop_server() {
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

gen() { taskset -c "$GEN_CPUS" "$LOADGEN" "$@"; }

# record SCENARIO FIGURE SERVER VALUE
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$RESULTS"; }

# A JSON figure of the last run, or "-".
figure() { jq -r ".$2 // \"-\"" <<<"$1"; }

fanout_run() {  # fanout_run LABEL SERVER PAGES [--rate R | --window W]
  local label=$1 server=$2 pages=$3
  shift 3
  local out
  start_server "$server"
  out=$(gen fanout --port "$PORT" --pages "$pages" --senders 10 --seconds "$SECONDS_PER_RUN" \
    --server-pid "$SERVER_PID" "$@") || true
  stop_server
  [[ -n $out ]] || out='{}'
  record "$label" "deliveries/s" "$server" "$(figure "$out" deliveries_per_second)"
  record "$label" "messages/s" "$server" "$(figure "$out" messages_per_second)"
  record "$label" "p50 ms" "$server" "$(figure "$out" p50_ms)"
  record "$label" "p99 ms" "$server" "$(figure "$out" p99_ms)"
  record "$label" "p99.9 ms" "$server" "$(figure "$out" p999_ms)"
  record "$label" "all once, one order" "$server" "$(figure "$out" correct)"
  record "$label" "server cores used" "$server" "$(figure "$out" server_cpu_cores)"
  record "$label" "server CPU us per delivery" "$server" "$(figure "$out" server_us_per_delivery)"
  record "$label" "generator cores used, of $GEN_CORES" "$server" "$(figure "$out" generator_cpu_cores)"
  LAST=$out
}

# For each server core count: the closed loop at every window and page count, then 1,000 pages
# at half the peer's peak (at the last window of the list) and at 10 messages/s, a quiet room.
scenario_fanout() {
  local cores server pages window peak where
  for cores in "${SERVER_CORE_COUNTS[@]}"; do
    pin "$cores"
    where="$cores server cores"
    ((cores > 1)) || where="1 server core"
    peak=
    for pages in $FANOUT_PAGES; do
      for window in "${WINDOW_LIST[@]}"; do
        for server in palaverly peer; do
          log "fan-out, $pages pages, window $window, $where: $server"
          fanout_run "fan-out $pages pages, window $window, $where" "$server" "$pages" --window "$window"
          [[ $server == peer && $pages == 1000 ]] && peak=$(figure "$LAST" messages_per_second)
        done
      done
    done
    # Both at half the peer's peak rate with 1,000 pages: the latency when neither is saturated.
    if [[ ${peak:-} =~ ^[0-9]+$ && $peak -gt 1 ]]; then
      for server in palaverly peer; do
        log "fan-out, 1000 pages, $((peak / 2)) messages/s, $where: $server"
        fanout_run "fan-out 1000 pages, $((peak / 2)) msg/s, $where" "$server" 1000 --rate $((peak / 2))
      done
    fi
    for server in palaverly peer; do
      log "fan-out, 1000 pages, 10 messages/s, $where: $server"
      fanout_run "fan-out 1000 pages, 10 msg/s, $where" "$server" 1000 --rate 10
    done
  done
  pin "$LARGEST"
}

# The fan-out of group messages: what every page gets through the hub's shared blocks. The load
# room is a direct room, whose frames go by its people's names.
scenario_group() {
  local cores pages window where
  for cores in "${SERVER_CORE_COUNTS[@]}"; do
    pin "$cores"
    where="$cores server cores"
    ((cores > 1)) || where="1 server core"
    for pages in $FANOUT_PAGES; do
      for window in "${WINDOW_LIST[@]}"; do
        log "group fan-out, $pages pages, window $window, $where: palaverly"
        fanout_run "group fan-out $pages pages, window $window, $where" palaverly "$pages" --window "$window" \
          --room group --via send
      done
    done
    log "group fan-out, 1000 pages, 10 messages/s, $where: palaverly"
    fanout_run "group fan-out 1000 pages, 10 msg/s, $where" palaverly 1000 --rate 10 --room group --via send
  done
  pin "$LARGEST"
}

# A direct room's cost must not grow with the pages of others: its two people's pages (the
# sender "bench" and "load") among idle pages of other names, which must get none of it.
scenario_dm() {
  local idle load out label
  for idle in 10 1000 10000; do
    for load in "--window 1" "--rate 1000"; do
      label="direct room, 2 pages, $idle idle, ${load#--}"
      log "$label: palaverly"
      start_server palaverly
      # shellcheck disable=SC2086
      out=$(gen fanout --port "$PORT" --pages 2 --senders 1 --names bench,load --idle "$idle" $load \
        --seconds "$SECONDS_PER_RUN" --server-pid "$SERVER_PID") || true
      stop_server
      [[ -n $out ]] || out='{}'
      record "$label" "messages/s" palaverly "$(figure "$out" messages_per_second)"
      record "$label" "p50 ms" palaverly "$(figure "$out" p50_ms)"
      record "$label" "p99 ms" palaverly "$(figure "$out" p99_ms)"
      record "$label" "server CPU us per message" palaverly "$(figure "$out" server_us_per_message)"
      record "$label" "idle pages reached" palaverly "$(figure "$out" idle_pages_reached)"
      record "$label" "all once, one order" palaverly "$(figure "$out" correct)"
    done
  done
}

# memory_run LABEL SCENARIO [script options...]: the server's RSS around one burst.
memory_run() {
  local label=$1 which=$2 out
  shift 2
  log "$label: palaverly"
  start_server palaverly
  out=$(taskset -c "$GEN_CPUS" python3 "$ROOT/bench/memory_attacks.py" "$which" --port "$PORT" \
    --server-pid "$SERVER_PID" "$@") || true
  stop_server
  [[ -n $out ]] || out='{}'
  record "$label" "RSS before MiB" palaverly "$(figure "$out" rss_before_mib)"
  record "$label" "RSS peak MiB" palaverly "$(figure "$out" rss_peak_mib)"
  record "$label" "RSS after MiB" palaverly "$(figure "$out" rss_after_mib)"
}

scenario_memory() {
  memory_run "memory: 10,000 pages opened and closed" pages --pages 10000
  memory_run "memory: 400 stalled pages, history 100 x 64,900" history --pages 400 --hold 5
  memory_run "memory: 8,000 stalled pages, history 100 x 6,000" history --pages 8000 --message-bytes 6000 --hold 5
  memory_run "memory: 100 unfinished 16 MiB frames" frames --connections 100 --frame-mb 16
}

make_log() {  # make_log LINES [K]: the path of a chat log of that many lines, one message in K of several
  local lines=$1 several=${2:-0} path=$DATA/chat-$1.log
  ((several == 0)) || path=$DATA/chat-$1-multiline.log
  mkdir -p "$DATA"
  if [[ ! -s $path ]]; then
    log "making a chat log of $lines lines${2:+, one message in $several of several lines}"
    "$LOADGEN" make-log --lines "$lines" --multiline "$several" --out "$path.part" >/dev/null
    mv "$path.part" "$path"
  fi
  echo "$path"
}

# join_run LABEL SERVER LOG [join options...]
join_run() {
  local label=$1 server=$2 path=$3 out
  shift 3
  start_server "$server" "$path"
  out=$(gen join --port "$PORT" --joins 100 --seconds 60 "$@") || true
  stop_server
  [[ -n $out ]] || out='{}'
  record "$label" "to last history frame p50 ms" "$server" "$(figure "$out" p50_ms)"
  record "$label" "to last history frame p99 ms" "$server" "$(figure "$out" p99_ms)"
  record "$label" "to last history frame max ms" "$server" "$(figure "$out" max_ms)"
  record "$label" "from connect made p50 ms" "$server" "$(figure "$out" after_connect_p50_ms)"
  record "$label" "from connect made p99 ms" "$server" "$(figure "$out" after_connect_p99_ms)"
  record "$label" "history frames / bytes" "$server" "$(figure "$out" history_frames) / $(figure "$out" history_bytes)"
}

scenario_join() {
  local lines path server
  for lines in $JOIN_LINES; do
    path=$(make_log "$lines")
    for server in palaverly peer; do
      log "joins, chat.log of $lines lines: $server"
      join_run "join, log of $lines lines" "$server" "$path"
    done
  done
}

# The same joins over a log in which one message in five has 2 to 6 lines and the window of the
# last 100 lines starts inside a message. How many frames a history holds then depends on the
# reader (whole messages, or first lines only), so a join ends at the newest message's frame.
scenario_multiline() {
  local lines path server newest
  for lines in $JOIN_LINES; do
    path=$(make_log "$lines" 5)
    newest=$(tail -c 4096 "$path" | grep -a '^\[' | tail -1 | sed 's/^\[[^]]*\] \[[^]]*\] //')
    for server in palaverly peer; do
      log "joins, chat.log of $lines lines, one message in five of several lines: $server"
      join_run "join, log of $lines lines, 1 in 5 multi-line" "$server" "$path" --newest "$newest"
    done
  done
}

scenario_idle() {
  local server out
  for server in palaverly peer; do
    log "idle pages ($IDLE_PAGES): $server"
    start_server "$server"
    out=$(gen idle --port "$PORT" --pages "$IDLE_PAGES" --server-pid "$SERVER_PID") || true
    stop_server
    [[ -n $out ]] || out='{}'
    record "idle pages" "pages open" "$server" "$(figure "$out" pages)"
    record "idle pages" "server bytes per page" "$server" "$(figure "$out" bytes_per_page)"
    record "idle pages" "server RSS KiB" "$server" "$(figure "$out" rss_after_kib)"
  done
}

scenario_agents() {
  local out turns
  for turns in 1000 10000; do
    log "agent fan-out, $turns turns in flight: palaverly"
    (exec env PORT=$GATEWAY_PORT DELAY_MS=1000 taskset -c "$GEN_CPUS" "$BUN" "$ROOT/bench/peer/gateway.js" \
      >"$WORK/gateway.out" 2>&1) &
    GATEWAY_PID=$!
    wait_port "$GATEWAY_PORT"
    # Every turn calls at once (no bound on calls in flight): what a burst of turns costs.
    start_server palaverly "" PALAVERLY_GATEWAY1_URL=http://127.0.0.1:$GATEWAY_PORT \
      PALAVERLY_GATEWAY2_URL=http://127.0.0.1:$GATEWAY_PORT PALAVERLY_GATEWAY_TIMEOUT=60 PALAVERLY_AGENT_CALLS=0
    out=$(gen agents --port "$PORT" --server-pid "$SERVER_PID" --gateway-port "$GATEWAY_PORT" --turns "$turns" \
      --seconds 6) || true
    stop_server
    kill "$GATEWAY_PID" 2>/dev/null || true
    wait "$GATEWAY_PID" 2>/dev/null || true
    GATEWAY_PID=
    [[ -n $out ]] || out='{}'
    local label="agents, $turns turns"
    record "$label" "gateway calls in flight, peak" palaverly "$(jq -r '.gateway.peak // "-"' <<<"$out")"
    record "$label" "server RSS growth MiB" palaverly "$(figure "$out" rss_growth_mib)"
    record "$label" "server threads, peak" palaverly "$(figure "$out" threads_peak)"
    record "$label" "page p50 ms" palaverly "$(figure "$out" p50_ms)"
    record "$label" "page p99 ms" palaverly "$(figure "$out" p99_ms)"
  done
}

# One group message that names no agent, and a model that never answers "_skip" (200 ms a
# call): every reply is relayed to both other agents. The server's own settings bound it.
scenario_storm() {
  local out label="storm, one message, 20 s"
  log "storm: one group message, a gateway that never skips: palaverly"
  (exec env PORT=$GATEWAY_PORT DELAY_MS=200 REPLY="Interesting point, let me add a thought." \
    taskset -c "$GEN_CPUS" "$BUN" "$ROOT/bench/peer/gateway.js" >"$WORK/gateway.out" 2>&1) &
  GATEWAY_PID=$!
  wait_port "$GATEWAY_PORT"
  start_server palaverly "" PALAVERLY_GATEWAY1_URL=http://127.0.0.1:$GATEWAY_PORT \
    PALAVERLY_GATEWAY2_URL=http://127.0.0.1:$GATEWAY_PORT
  out=$(gen agents --port "$PORT" --server-pid "$SERVER_PID" --gateway-port "$GATEWAY_PORT" --turns 3 \
    --probe-rate 10 --seconds 20) || true
  stop_server
  kill "$GATEWAY_PID" 2>/dev/null || true
  wait "$GATEWAY_PID" 2>/dev/null || true
  GATEWAY_PID=
  [[ -n $out ]] || out='{}'
  record "$label" "gateway calls started" palaverly "$(jq -r '.gateway.total // "-"' <<<"$out")"
  record "$label" "gateway calls in flight, peak" palaverly "$(jq -r '.gateway.peak // "-"' <<<"$out")"
  record "$label" "server RSS growth MiB" palaverly "$(figure "$out" rss_growth_mib)"
  record "$label" "page p50 ms" palaverly "$(figure "$out" p50_ms)"
  record "$label" "page p99 ms" palaverly "$(figure "$out" p99_ms)"
}

# A search walked from the end of a chat log that reads like a conversation (1.2 GB at 10^7
# lines, about one line in five beyond ASCII) to its start, request after request with "next":
# a word in one line of 100,000, one found nowhere, and a Greek one in many lines (every request
# then stops at 50 results). One walk first, untimed, so that the log is in the page cache.
scenario_search() {
  local path=$DATA/chat-search-$SEARCH_LINES.log out q
  mkdir -p "$DATA"
  if [[ ! -s $path ]]; then
    log "making a chat log of $SEARCH_LINES conversation lines"
    "$LOADGEN" make-chat-log --lines "$SEARCH_LINES" --out "$path.part" >/dev/null
    mv "$path.part" "$path"
  fi
  log "search, chat.log of $SEARCH_LINES lines: palaverly"
  start_server palaverly "$path"
  gen search --port "$PORT" --q tangerine >/dev/null 2>&1 || true
  for q in tangerine xyzzy σοφια; do
    out=$(gen search --port "$PORT" --q "$q") || true
    [[ -n $out ]] || out='{}'
    local label="search \"$q\", log of $SEARCH_LINES lines"
    record "$label" "whole log, ms" palaverly "$(figure "$out" total_ms)"
    record "$label" "requests" palaverly "$(figure "$out" requests)"
    record "$label" "longest request ms" palaverly "$(figure "$out" max_request_ms)"
    record "$label" "results" palaverly "$(figure "$out" hits)"
  done
  stop_server
}

scenario_context() {
  local lines path out rooms
  for lines in $JOIN_LINES; do
    path=$(make_log "$lines" 5)
    for rooms in 1 1000; do
      log "context, log of $lines lines, turns in $rooms rooms"
      out=$(taskset -c "$SERVER_CPUS" "$BUILD/bench/palaverly_context_bench" --log "$path" --rooms "$rooms") || out='{}'
      local label="context, log of $lines lines, $rooms rooms"
      record "$label" "fill at start ms" palaverly "$(figure "$out" fill_ms)"
      record "$label" "turn p50 us" palaverly "$(figure "$out" turn_p50_us)"
      record "$label" "turn p99 us" palaverly "$(figure "$out" turn_p99_us)"
      record "$label" "bytes of text held" palaverly "$(figure "$out" bytes_held)"
    done
  done
}

scenario_micro() {
  local micro=$BUILD/bench/palaverly_micro
  if [[ ! -x $micro ]]; then
    log "palaverly_micro not built (Google Benchmark missing)"
    return
  fi
  log "micro-benchmarks"
  taskset -c "$SERVER_CPUS" "$micro" --benchmark_format=json 2>/dev/null |
    jq -r '.benchmarks[] | "micro\t\(.name) ns\tpalaverly\t\(.cpu_time | floor)"' >>"$RESULTS"
}

for scenario in $SCENARIOS; do
  "scenario_$scenario"
done

# The table: one row per scenario and figure, palaverly next to the peer, and their ratio.
echo
echo "cores: $CORES; fan-out at $SERVER_CORE_LIST server cores (the first N, the generator from max(N, $HALF) on), windows $WINDOWS; other scenarios: server on $SERVER_CPUS, generator on $GEN_CPUS; descriptor limit $FD_LIMIT; $(date -u +%Y-%m-%d)"
awk -F'\t' '
  { key = $1 "\t" $2; if (!(key in seen)) { seen[key] = 1; order[++n] = key } value[key, $3] = $4 }
  END {
    printf "%-52s %-30s %14s %14s %8s\n", "scenario", "figure", "palaverly", "peer", "ratio"
    for (i = 1; i <= n; i++) {
      split(order[i], part, "\t")
      p = ((order[i], "palaverly") in value) ? value[order[i], "palaverly"] : "-"
      q = ((order[i], "peer") in value) ? value[order[i], "peer"] : "-"
      ratio = "-"
      if (p ~ /^[0-9.]+$/ && q ~ /^[0-9.]+$/ && q + 0 > 0) ratio = sprintf("%.2f", p / q)
      printf "%-52s %-30s %14s %14s %8s\n", part[1], part[2], p, q, ratio
    }
  }' "$RESULTS"
