#!/usr/bin/env bash
# Builds everything in Debug with AddressSanitizer and UBSan (the study program included) and runs
# every test; fails first if any source does not follow .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/format.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_BUILD_APP=ON >/dev/null
cmake --build build/asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
cd build/asan
ctest --output-on-failure -j"$(nproc)" "$@"
