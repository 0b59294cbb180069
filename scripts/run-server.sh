#!/usr/bin/env bash
# Builds palaverly and runs it in a working directory of its own (default: run/ in the repo),
# which holds index.html, chat.log and uploads/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
workdir=${PALAVERLY_WORKDIR:-$repo/run}

"$repo/scripts/install-deps.sh" --page
cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALAVERLY_TESTS=OFF >/dev/null
cmake --build "$repo/build" --target palaverly

# The agents of a machine without a gateway run through the agent tool, found on PATH; where it
# is not installed either, every call to them would fail, so a first run gets the demo tool
# instead. A deployment's own settings are never overridden.
if [ -z "${PALAVERLY_OPENCLAW-}" ] && ! command -v openclaw >/dev/null; then
  export PALAVERLY_OPENCLAW=$repo/scripts/demo-agent-tool
  if [ -n "${PALAVERLY_AGENTS-}" ] || [ -z "${PALAVERLY_GATEWAY1_URL-}" ] || [ -z "${PALAVERLY_GATEWAY2_URL-}" ]; then
    echo "palaverly: the agent tool is not installed, so agents without a gateway are the demo in" \
      "scripts/demo-agent-tool; give their machines a gateway or set PALAVERLY_OPENCLAW for real ones"
  fi
fi

# The server serves only index.html, so the page is one file: its modules and libraries bundled
# by web/build-page.mjs (esbuild is a development package of web/, installed even under
# NODE_ENV=production).
(cd "$repo/web" && npm ci --include=dev --no-audit --no-fund --loglevel=error && node build-page.mjs >/dev/null)

mkdir -p "$workdir/uploads"
cp "$repo/web/dist/index.html" "$workdir/index.html"
cd "$workdir"
echo "palaverly: working directory $workdir; open http://localhost:${PORT:-7777}/"
exec "$repo/build/palaverly"
