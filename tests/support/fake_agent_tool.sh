#!/usr/bin/env bash
# Stands in for the agent command-line tool in tests. Each call is recorded in a directory of
# its own under $FAKE_TOOL_DIR/calls: argc, argv.0 ... argv.N with the exact bytes received,
# no_color with $NO_COLOR (absent when unset), environ as the kernel handed it over, and
# complete once the record is whole. Then the tool behaves as $FAKE_TOOL_DIR/plan/agent-ID (ID
# the --agent value) or else $FAKE_TOOL_DIR/plan/default says, each file optional:
#   sleep         seconds to wait before answering
#   stdout        bytes written to standard output
#   stderr        bytes written to standard error
#   stderr_bytes  that many more bytes ("e") written to standard error
#   signal        a signal the tool then sends itself (KILL, TERM, ...)
#   exit          the exit status, 0 when absent
set -u

dir=${FAKE_TOOL_DIR:?FAKE_TOOL_DIR is not set}
call=$(mktemp -d "$dir/calls/call.XXXXXXXX") || exit 97
printf '%s' "$EPOCHREALTIME" > "$call/started"
printf '%s' "$#" > "$call/argc"
index=0
for argument in "$0" "$@"; do
  printf '%s' "$argument" > "$call/argv.$index"
  index=$((index + 1))
done
if [[ -v NO_COLOR ]]; then printf '%s' "$NO_COLOR" > "$call/no_color"; fi
cat "/proc/$$/environ" > "$call/environ"
: > "$call/complete"

agent=
arguments=("$@")
for ((i = 0; i + 1 < ${#arguments[@]}; i++)); do
  if [[ ${arguments[i]} == --agent ]]; then
    agent=${arguments[i + 1]}
    break
  fi
done
plan=$dir/plan/default
if [[ $agent =~ ^[A-Za-z0-9_.-]+$ && -d $dir/plan/agent-$agent ]]; then
  plan=$dir/plan/agent-$agent
fi

if [[ -f $plan/sleep ]]; then sleep "$(< "$plan/sleep")"; fi
if [[ -f $plan/stdout ]]; then cat "$plan/stdout"; fi
if [[ -f $plan/stderr ]]; then cat "$plan/stderr" >&2; fi
if [[ -f $plan/stderr_bytes ]]; then
  head -c "$(< "$plan/stderr_bytes")" /dev/zero | tr '\0' e >&2
fi
if [[ -f $plan/signal ]]; then kill -s "$(< "$plan/signal")" $$; fi
status=0
if [[ -f $plan/exit ]]; then status=$(< "$plan/exit"); fi
exit "$status"
