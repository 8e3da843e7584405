#!/usr/bin/env bash
# Builds everything (Release) and starts the study program on its delivered database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_APP=ON >/dev/null
cmake --build build/release
program=build/release/app/tesmarin
if [ ! -x "$program" ]; then
  echo "tools/run.sh: the study program was not built ($program is missing); see the build output above." >&2
  exit 1
fi
exec "$program" "$@"
