#!/usr/bin/env bash
# Builds the daemon, its stand-ins and the benchmarks in Release (build-bench/)
# and runs every scenario against the daemon and against the limit server,
# printing one line per scenario. Not part of ./test.sh. Loopback only.
#   bench/run.sh [--quick] [--rounds N] [--only ping,ping1000,session,instream,scan,fildes,stream,instream1g,noread,idle,mixed,contscan,walkers]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VX_BENCH_BUILD_DIR:-build-bench}

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kyzol-vexad vx-launcher vx-gurdek-standin vx-zomrit-standin \
  vx-bench-load vx-bench-limit vx-bench-zomrit

# 10,000 idle connections need as many descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 10240 ]; then
  echo "warning: descriptor limit $(ulimit -n) is below what 10,000 idle connections need" >&2
fi

exec python3 bench/vx_bench_suite.py --build-dir "$dir" "$@"
