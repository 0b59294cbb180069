#!/usr/bin/env bash
# Builds palaverly and runs it in a working directory of its own (default: run/ in the repo),
# which holds index.html, chat.log and uploads/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
workdir=${PALAVERLY_WORKDIR:-$repo/run}

"$repo/scripts/install-deps.sh"
cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPALAVERLY_TESTS=OFF >/dev/null
cmake --build "$repo/build" --target palaverly

mkdir -p "$workdir/uploads"
cp "$repo/web/index.html" "$workdir/index.html"
cd "$workdir"
echo "palaverly: working directory $workdir; open http://localhost:${PORT:-7777}/"
exec "$repo/build/palaverly"
