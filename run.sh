#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon as the suite would:
# the two checking-service stand-ins on local sockets in a fresh run folder,
# and the daemon under vx-launcher (playing the configuration daemon) with
# examples/vexad.conf, its local socket moved into the run folder. Stays in
# the foreground; Ctrl-C or SIGTERM stops everything and removes the folder.
# Nothing in the folder grows while it runs unless transcripts are asked for.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<'TEXT'
Usage: ./run.sh [--transcripts] [--help]
Builds and runs VexaD under vx-launcher, with stand-ins for its two checking
services, in a fresh run folder /tmp/vexad-run.XXXXXX that is removed at exit.
Ctrl-C or SIGTERM stops everything.

  --transcripts   the launcher and both stand-ins write transcripts, one line
                  per frame, into the run folder (launcher.transcript,
                  gurdek.transcript, zomrit.transcript); they grow with every
                  scan. Without it nothing in the run folder grows.
  --help          this text

Environment:
  VEXAD_TRANSCRIPTS=1   the same as --transcripts
  VEXAD_PORT            the daemon's TCP port (default: examples/vexad.conf's)
  VEXAD_BUILD_DIR       the build folder (default: build)
  VEXAD_NO_BUILD=1      run what is already built: install and build nothing
TEXT
}

transcripts=${VEXAD_TRANSCRIPTS:-0}
for arg in "$@"; do
  case $arg in
    --transcripts) transcripts=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown argument: $arg (--help lists the options)" >&2; exit 2 ;;
  esac
done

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

tcp_up() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# Whatever answers there already would take the clients meant for this run,
# and the daemon could not bind the port.
if tcp_up; then
  echo "run.sh: 127.0.0.1:$port is already in use (VEXAD_PORT chooses another port)" >&2
  exit 1
fi

run=$(mktemp -d /tmp/vexad-run.XXXXXX)
local_socket=$run/vexad.sock

# Should this shell die without running its traps (kill -9), a watcher stops
# what it started and removes the folder, so that no orphan keeps the port:
# it reads a pipe whose only writer is this shell, which ends when the shell
# is gone. The children close that pipe; $run/pids lists them, the launcher
# first so that the daemon stops before its services.
exec {guard}> >(
  set +e
  read -r _
  [ -f "$run/pids" ] || exit 0
  for pid in $(<"$run/pids"); do
    kill -TERM "$pid" 2>/dev/null
    # Gone, or a zombie that nobody may reap soon.
    for _ in $(seq 100); do
      case $(ps -o stat= -p "$pid") in ''|Z*) break ;; esac
      sleep 0.1
    done
  done
  rm -rf "$run"
)

# The example with the run folder's socket and the chosen port.
sed -e "s|local: *\"[^\"]*\"|local: \"$local_socket\"|" \
    -e "s|port: *[0-9][0-9]*|port: $port|" "$example" >"$run/vexad.conf"

gurdek_transcript=() zomrit_transcript=() launcher_transcript=()
if [ "$transcripts" = 1 ]; then
  gurdek_transcript=(--transcript "$run/gurdek.transcript")
  zomrit_transcript=(--transcript "$run/zomrit.transcript")
  launcher_transcript=(--transcript "$run/launcher.transcript")
fi

pids=()
launcher=
stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  # The launcher hands SIGTERM to the daemon and waits for it.
  if [ -n "$launcher" ]; then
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

all_alive() {
  local pid
  for pid in $launcher "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || return 1
  done
}
wait_for() { # what, test...
  local what=$1; shift
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    if ! all_alive; then
      echo "run.sh: $what did not come up: a process of this run has exited" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "run.sh: $what did not come up" >&2
  exit 1
}

# Each child runs in a session of its own: Ctrl-C reaches this shell alone,
# whose trap stops the daemon once (through the launcher) and then the
# services, in that order. The launcher would otherwise forward the SIGINT
# as one stop and the trap's SIGTERM as a second.
setsid "$build"/tools/vx-gurdek-standin --socket "$run/gurdek.sock" "${gurdek_transcript[@]}" {guard}>&- &
pids+=($!)
setsid "$build"/tools/vx-zomrit-standin --socket "$run/zomrit.sock" "${zomrit_transcript[@]}" {guard}>&- &
pids+=($!)
echo "${pids[*]}" >"$run/pids"
wait_for "the file-checking stand-in" test -S "$run/gurdek.sock"
wait_for "the network-data stand-in" test -S "$run/zomrit.sock"

setsid "$build"/tools/vx-launcher --config "$run/vexad.conf" "${launcher_transcript[@]}" \
  --gurdek "$run/gurdek.sock" --zomrit "$run/zomrit.sock" -- "$build"/daemon/kyzol-vexad {guard}>&- &
launcher=$!
echo "$launcher ${pids[*]}" >"$run/pids"
wait_for "the daemon" test -S "$local_socket"
wait_for "the daemon's TCP port" tcp_up

if [ "$transcripts" = 1 ]; then
  about_transcripts="Transcripts (one line per frame, growing with every scan): $run/*.transcript"
else
  about_transcripts="No transcripts (--transcripts or VEXAD_TRANSCRIPTS=1 turns them on)."
fi
cat <<TEXT
VexaD is serving:
  TCP           127.0.0.1:$port
  local socket  $local_socket
Try:
  printf 'nPING\\n' | nc 127.0.0.1 $port
  printf 'nIDSESSION\\nnPING\\nnVERSION\\nnEND\\n' | nc -U $local_socket
Run folder: $run (removed at exit).
$about_transcripts
Ctrl-C stops everything.
TEXT

status=0
wait "$launcher" || status=$?
launcher=
exit "$status"
