#!/usr/bin/env bash
# Builds everything (Release) and starts the study program on its delivered database.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build build/release
exec build/release/app/tesmarin "$@"
