#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a full test run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd "${LARKPOST_BUILD:-build}"
ctest --output-on-failure -j"$(nproc)" "$@"
