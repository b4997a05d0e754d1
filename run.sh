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

# The stop. It exists before anything is built, made or started, so that a
# press at any moment stops the run: the daemon (through the launcher) first,
# then the services, then the run folder goes. It runs once; further INT and
# TERM change nothing while it runs, and it returns only once every child has
# gone, so that the daemon's exit line is the last line of the run.
run=
launcher=
step=
pids=()
stopping=0
# A signal that comes while a child starts is acted on once its pid is
# recorded: caught holds the exit status, starting says a child is starting.
caught=
starting=0
stop_all() {
  trap '' INT TERM
  [ "$stopping" = 1 ] && return
  stopping=1
  if [ -n "$step" ]; then
    kill -TERM -- "-$step" 2>/dev/null || true
    reap "$step"
  fi
  # The launcher hands SIGTERM to the daemon and waits for it.
  if [ -n "$launcher" ]; then
    kill -TERM "$launcher" 2>/dev/null || true
    reap "$launcher"
  fi
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    reap "$pid"
  done
  if [ -n "$run" ]; then
    rm -rf "$run"
    # The watcher has nothing left to do; a watcher gone already must not
    # end this shell with SIGPIPE.
    trap '' PIPE
    echo done >&"$guard" 2>/dev/null || true
  fi
}
# Waits until the child has gone: a wait that a signal cuts short returns
# above 128 while the child is still there.
reap() { # pid
  local status
  while :; do
    status=0
    wait "$1" 2>/dev/null || status=$?
    if [ "$status" -le 128 ] || ! kill -0 "$1" 2>/dev/null; then return 0; fi
  done
}
stop_and_exit() {
  stop_all
  exit "$caught"
}
# Each handler ignores further signals before anything else: a second press
# must not run a handler inside the first.
trap 'trap "" INT TERM; caught=130; [ "$starting" = 1 ] || stop_and_exit' INT
trap 'trap "" INT TERM; caught=143; [ "$starting" = 1 ] || stop_and_exit' TERM
trap stop_all EXIT

build=${VEXAD_BUILD_DIR:-build}
# A build step runs in a group of its own in the background, waited for in
# a builtin, and the stop ends the whole group (the compilers too): a SIGTERM
# to this shell alone would otherwise be acted on only once the build is
# over, and a press no longer reaches the build itself.
build_step() { # command...
  starting=1
  setsid "$@" &
  step=$!
  starting=0
  if [ -n "$caught" ]; then stop_and_exit; fi
  local status=0
  wait "$step" || status=$?
  step=
  return "$status"
}
# VEXAD_NO_BUILD=1 runs what is already built (the tests do, while other
# tests use the same binaries).
if [ "${VEXAD_NO_BUILD:-0}" != 1 ]; then
  # In the foreground: a SIGTERM waits until a package install is over
  # rather than cut it short.
  scripts/install-deps
  # An existing build folder keeps its own build type.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    build_step cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  # Only what runs here: the daemon, the launcher and the two stand-ins.
  build_step cmake --build "$build" -j"$(nproc)" --target kyzol-vexad vx-launcher vx-gurdek-standin vx-zomrit-standin
fi

example=examples/vexad.conf
# The example's first port, read by builtins (see wait_for below).
port=${VEXAD_PORT:-}
if [ -z "$port" ]; then
  while IFS= read -r line; do
    if [[ $line =~ port:\ *([0-9]+) ]]; then port=${BASH_REMATCH[1]}; break; fi
  done <"$example"
fi

tcp_up() {
  local probe
  { exec {probe}<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
  exec {probe}>&-
}
# Whatever answers there already would take the clients meant for this run,
# and the daemon could not bind the port.
if tcp_up; then
  echo "run.sh: 127.0.0.1:$port is already in use (VEXAD_PORT chooses another port)" >&2
  exit 1
fi

# Should this shell die without running its traps (kill -9), a watcher stops
# what it started and removes the folder, so that no orphan keeps the port.
# The watcher makes the folder itself and hands its name over a pipe, so that
# there is no moment at which the folder exists and the watcher does not know
# it. It then reads a pipe whose only writer is this shell: "done" once the
# stop has removed the folder, or the pipe's end with no "done" when the
# shell is gone. $run/pids lists the children in the order they started;
# each child adds itself there before it closes that pipe (see start_child).
# The watcher
# ignores SIGINT and runs in a session of its own, away from the terminal, so
# that neither Ctrl-C nor a closed terminal ends it. This shell waits for the
# name in a builtin (read), which a press interrupts, its trap then stopping
# the run; bash may drop a SIGINT that comes while it waits for a command
# substitution.
watch_run() { # descriptor for the folder's name
  set +e
  local made=$1 folder line pid n
  folder=$(mktemp -d /tmp/vexad-run.XXXXXX) || folder=
  echo "$folder" >&"$made"
  exec {made}>&-
  [ -n "$folder" ] || exit 0
  while read -r line; do
    [ "$line" = done ] && exit 0
  done
  if [ -f "$folder/pids" ]; then
    local -a started
    mapfile -t started <"$folder/pids"
    # The last one started first: the launcher, so that the daemon stops
    # before its services.
    for ((n = ${#started[@]} - 1; n >= 0; n--)); do
      pid=${started[n]}
      kill -TERM "$pid" 2>/dev/null
      # Gone, or a zombie that nobody may reap soon.
      for _ in $(seq 100); do
        case $(ps -o stat= -p "$pid") in ''|Z*) break ;; esac
        sleep 0.1
      done
    done
  fi
  rm -rf "$folder"
}
exec {made}<> <(:)
exec {guard}> >(
  trap '' INT
  exec setsid bash -c "$(declare -f watch_run); watch_run \"\$1\"" watcher "$made" >/dev/null 2>&1
)
read -r -t 10 -u "$made" run || run=
exec {made}<&-
if [ -z "$run" ]; then
  echo "run.sh: could not make a run folder in /tmp" >&2
  exit 1
fi
local_socket=$run/vexad.sock

# The example with the run folder's socket and the chosen port.
sed -e "s|local: *\"[^\"]*\"|local: \"$local_socket\"|" \
    -e "s|port: *[0-9][0-9]*|port: $port|" "$example" >"$run/vexad.conf"

gurdek_transcript=() zomrit_transcript=() launcher_transcript=()
if [ "$transcripts" = 1 ]; then
  gurdek_transcript=(--transcript "$run/gurdek.transcript")
  zomrit_transcript=(--transcript "$run/zomrit.transcript")
  launcher_transcript=(--transcript "$run/launcher.transcript")
fi

all_alive() {
  local pid
  for pid in $launcher "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || return 1
  done
}
# While the run starts, the shell waits in builtins alone (read, wait and
# /dev/tcp here), never for a child of its own in the foreground: bash drops a
# SIGINT that comes as such a child exits on its own, taking it for the
# child's. It naps on a pipe that no one writes.
exec {nap}<> <(:)
wait_for() { # what, test...
  local what=$1; shift
  local n
  for ((n = 0; n < 100; n++)); do
    if "$@"; then return 0; fi
    if ! all_alive; then
      echo "run.sh: $what did not come up: a process of this run has exited" >&2
      exit 1
    fi
    read -r -t 0.1 -u "$nap" || true
  done
  echo "run.sh: $what did not come up" >&2
  exit 1
}

# Each child runs in a session of its own: Ctrl-C reaches this shell alone,
# whose trap stops the daemon once (through the launcher) and then the
# services, in that order. The launcher would otherwise forward the SIGINT
# as one stop and the trap's SIGTERM as a second.
start_child() { # launcher|service, command...
  local role=$1; shift
  starting=1
  # The child adds its own pid to the list before it lets go of the
  # watcher's pipe, so that the watcher, which reads the list once the pipe
  # has ended, knows a child this shell started just before it was killed.
  setsid bash -c "echo \$\$ >>\"\$0\" && exec \"\$@\" $guard>&-" "$run/pids" "$@" {nap}<&- &
  if [ "$role" = launcher ]; then launcher=$!; else pids+=("$!"); fi
  starting=0
  if [ -n "$caught" ]; then stop_and_exit; fi
}
start_child service "$build"/tools/vx-gurdek-standin --socket "$run/gurdek.sock" "${gurdek_transcript[@]}"
start_child service "$build"/tools/vx-zomrit-standin --socket "$run/zomrit.sock" "${zomrit_transcript[@]}"
wait_for "the file-checking stand-in" test -S "$run/gurdek.sock"
wait_for "the network-data stand-in" test -S "$run/zomrit.sock"

start_child launcher "$build"/tools/vx-launcher --config "$run/vexad.conf" "${launcher_transcript[@]}" \
  --gurdek "$run/gurdek.sock" --zomrit "$run/zomrit.sock" -- "$build"/daemon/kyzol-vexad
wait_for "the daemon" test -S "$local_socket"
wait_for "the daemon's TCP port" tcp_up

if [ "$transcripts" = 1 ]; then
  about_transcripts="Transcripts (one line per frame, growing with every scan): $run/*.transcript"
else
  about_transcripts="No transcripts (--transcripts or VEXAD_TRANSCRIPTS=1 turns them on)."
fi
IFS= read -r -d '' serving <<TEXT || true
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
printf '%s' "$serving"

status=0
wait "$launcher" || status=$?
launcher=
exit "$status"
