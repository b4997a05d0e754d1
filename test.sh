#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: first a normal build in
# build/, then a build with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/. VEXAD_SKIP_SANITIZE=1 skips the second pass (never in CI).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps

jobs=$(nproc)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

run_pass() {
  local dir=$1; shift
  echo "=== build and test in $dir"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

run_pass build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${VEXAD_SKIP_SANITIZE:-0}" = 1 ] && [ "${CI:-}" != true ]; then
  echo "=== sanitizer pass skipped (VEXAD_SKIP_SANITIZE=1)"
else
  run_pass build-asan -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON
fi
