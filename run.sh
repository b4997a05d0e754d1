#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon's main job.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "run.sh: the daemon cannot serve clients yet: its configuration link, listeners and" >&2
echo "run.sh: the stand-in services are still missing." >&2
exit 1
