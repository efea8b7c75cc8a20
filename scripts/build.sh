#!/usr/bin/env bash
# Configures and builds into build/ (or $LARKPOST_BUILD); extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${LARKPOST_BUILD:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
