#!/usr/bin/env bash
# Starts qelTikoServer headless with the embedded SQLite database in ./data (port 9000),
# installing what is missing, building (the desktop client qelTiko too), and creating ./data
# on the first run.
#   scripts/run-server.sh [extra qelTikoServer options, e.g. --port 9100]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target qelTikoServer qelTiko
data=${QEL_DATA_DIR:-$root/data}
if [ ! -f "$data/imserver.cfg" ]; then
  build/bin/qelTikoServer --init --data-dir "$data"
fi
exec build/bin/qelTikoServer --headless --data-dir "$data" "$@"
