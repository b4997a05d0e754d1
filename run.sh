#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon as the suite would:
# the two checking-service stand-ins on local sockets in a fresh run folder,
# and the daemon under vx-launcher (playing the configuration daemon) with
# examples/vexad.conf, its local socket moved into the run folder. Stays in
# the foreground; Ctrl-C or SIGTERM stops everything and removes the folder.
# VEXAD_PORT overrides the example's TCP port, VEXAD_BUILD_DIR the build
# folder (build).
set -euo pipefail
cd "$(dirname "$0")"
build=${VEXAD_BUILD_DIR:-build}
# VEXAD_NO_BUILD=1 runs what is already built (the tests do, while other
# tests use the same binaries).
if [ "${VEXAD_NO_BUILD:-0}" != 1 ]; then
  scripts/install-deps
  # An existing build folder keeps its own build type.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  # Only what runs here: the daemon, the launcher and the two stand-ins.
  cmake --build "$build" -j"$(nproc)" --target kyzol-vexad vx-launcher vx-gurdek-standin vx-zomrit-standin
fi

example=examples/vexad.conf
port=${VEXAD_PORT:-$(sed -n 's/.*port: *\([0-9][0-9]*\).*/\1/p' "$example" | head -n1)}
run=$(mktemp -d /tmp/vexad-run.XXXXXX)
local_socket=$run/vexad.sock

# The example with the run folder's socket and the chosen port.
sed -e "s|local: *\"[^\"]*\"|local: \"$local_socket\"|" \
    -e "s|port: *[0-9][0-9]*|port: $port|" "$example" >"$run/vexad.conf"

pids=()
stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  # The launcher hands SIGTERM to the daemon and waits for it.
  if [ -n "${launcher:-}" ]; then
    kill -TERM "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all' EXIT

wait_for() { # what, test...
  local what=$1; shift
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "run.sh: $what did not come up" >&2
  exit 1
}

"$build"/tools/vx-gurdek-standin --socket "$run/gurdek.sock" --transcript "$run/gurdek.transcript" &
pids+=($!)
"$build"/tools/vx-zomrit-standin --socket "$run/zomrit.sock" --transcript "$run/zomrit.transcript" &
pids+=($!)
wait_for "the file-checking stand-in" test -S "$run/gurdek.sock"
wait_for "the network-data stand-in" test -S "$run/zomrit.sock"

"$build"/tools/vx-launcher --config "$run/vexad.conf" --transcript "$run/launcher.transcript" \
  --gurdek "$run/gurdek.sock" --zomrit "$run/zomrit.sock" -- "$build"/daemon/kyzol-vexad &
launcher=$!
tcp_up() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
wait_for "the daemon" test -S "$local_socket"
wait_for "the daemon's TCP port" tcp_up

cat <<EOF
VexaD is serving:
  TCP           127.0.0.1:$port
  local socket  $local_socket
Try:
  printf 'nPING\\n' | nc 127.0.0.1 $port
  printf 'nIDSESSION\\nnPING\\nnVERSION\\nnEND\\n' | nc -U $local_socket
Transcripts are in $run (removed at exit). Ctrl-C stops everything.
EOF

status=0
wait "$launcher" || status=$?
launcher=
exit "$status"
