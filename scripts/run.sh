#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to the running program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build="${LARKPOST_BUILD:-build}"
if [ -x "$build/app/larkpost" ]; then
  exec "$build/app/larkpost" "$@"
fi
exec "$build/cli/postrider" --help
