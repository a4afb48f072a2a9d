# Shared pieces of the demonstrations, sourced by each <deliverable>/demo/run-demo (bash):
# a temporary folder, numbered steps, background processes stopped by their process id,
# bounded waits, and the closing line.
#
#   need PROGRAM...          ends at once, saying so, when a program is not built
#   installed COMMAND...     ends at once, saying so, when a command of a Debian package is missing
#   demo_begin NAME          makes $work ($TMPDIR or /tmp, NAME-demo.XXXXXX), arranges the clean-up
#   step TEXT                prints a step heading
#   start LABEL CMD...       runs CMD in the background, output in $work/LABEL.out; sets $pid
#   stop PID                 SIGTERM to its process group, SIGKILL after 5 s; waits for it
#   wait_until SECONDS WHAT CMD...   polls CMD every 0.1 s; fails the demonstration at the end
#   wait_exit SECONDS PID WHAT       waits for a background process's end; sets $exit_status
#   run SECONDS CMD...       runs CMD and waits for it; it is killed when it takes longer, or when
#                            the demonstration is interrupted (redirect, never pipe, its output)
#   show FILE...             prints each file under a heading with its path
#   keep_dir BUILD           makes $kept, BUILD/demo/NAME (emptied first), for pictures a person
#                            may open after the run
#   fail TEXT                says why the deliverable failed its job and ends with status 1;
#                            first the last lines of each process started with `start` and not
#                            waited for with wait_exit, so that a peer that could not start
#                            (or stopped) shows why
#
# Programs that Debian installs for the administrator (nginx, mkfs.exfat) live in the sbin
# folders, which a normal user's PATH leaves out: they are added at the end of PATH here.
# On exit every process started with `start` is stopped (newest first), $work is removed and
# one line says that the demonstration is done, with its outcome.

PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

demo_name=demo
demo_out=1
work=
demo_pids=()
declare -A demo_labels=()
demo_failed=

need() {
  # The demonstration's name is its deliverable's folder: <folder>/demo/run-demo.
  local f name
  name=$(basename "$(dirname "$(dirname "$0")")")
  for f; do
    [ -x "$f" ] || {
      echo "$f is not built (scripts/demo $name, scripts/demo all or scripts/build builds it)" >&2
      exit 1
    }
  done
}

installed() {
  local c
  for c; do
    command -v "$c" >/dev/null \
      || { echo "$c is not installed here (scripts/setup installs it)" >&2; exit 1; }
  done
}

demo_begin() {
  demo_name=$1
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-demo.XXXXXX")
  # Python peers imported from the source tree must not leave caches there.
  export PYTHONDONTWRITEBYTECODE=1
  # The closing line goes where the demonstration's output went, even when an interrupt comes
  # while a command's output is redirected into a file.
  exec {demo_out}>&1
  trap demo_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

demo_end() {
  local status=$?
  # A second interrupt (a signal sent to the whole process group, say) must not cut the
  # clean-up short.
  trap - EXIT
  trap '' INT TERM
  local i
  for ((i = ${#demo_pids[@]} - 1; i >= 0; i--)); do stop "${demo_pids[i]}"; done
  [ -n "$work" ] && rm -rf "$work"
  if [ "$status" -eq 0 ]; then
    printf '\n== The %s demonstration is done: it did its job.\n' "$demo_name" >&"$demo_out"
  else
    printf '\n== The %s demonstration is done: FAILED (status %d)%s.\n' "$demo_name" "$status" \
      "${demo_failed:+: $demo_failed}" >&"$demo_out"
  fi
  exit "$status"
}

step() { printf '\n== %s\n' "$*"; }

fail() {
  demo_failed=$*
  local p
  for p in "${demo_pids[@]}"; do
    [ -n "${demo_labels[$p]:-}" ] && last_lines "$p" >&"$demo_out"
  done
  printf 'FAILED: %s\n' "$*" >&"$demo_out"
  exit 1
}

# The last lines of a process started with `start`, and whether it still runs.
last_lines() {
  local label=${demo_labels[$1]} state status=0
  if kill -0 "$1" 2>/dev/null; then
    state="still runs"
  else
    wait "$1" 2>/dev/null || status=$?
    state="ended with status $status"
  fi
  if [ -s "$work/$label.out" ]; then
    printf -- '--- %s (pid %d) %s; the last lines of its output:\n' "$label" "$1" "$state"
    tail -n 10 "$work/$label.out"
  else
    printf -- '--- %s (pid %d) %s, printing nothing\n' "$label" "$1" "$state"
  fi
}

# Each process started here leads a process group of its own (monitor mode while it starts),
# so that stopping it by its id also stops whatever it started itself.
start() {
  local label=$1
  shift
  set -m
  "$@" </dev/null >"$work/$label.out" 2>&1 &
  pid=$!
  set +m
  demo_pids+=("$pid")
  demo_labels[$pid]=$label
}

stop() {
  local p=$1 _
  if kill -0 "$p" 2>/dev/null; then
    kill -TERM -- "-$p" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$p" 2>/dev/null || break
      sleep 0.1
    done
  fi
  kill -KILL -- "-$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

wait_until() {
  local seconds=$1 what=$2 _
  shift 2
  for _ in $(seq $((seconds * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  fail "$what did not happen within $seconds s"
}

finished() { ! kill -0 "$1" 2>/dev/null; }

wait_exit() {
  wait_until "$1" "$3" finished "$2"
  unset "demo_labels[$2]"
  exit_status=0
  wait "$2" || exit_status=$?
}

run() {
  local seconds=$1 p status=0
  shift
  set -m
  timeout -k 2 "$seconds" "$@" </dev/null &
  p=$!
  set +m
  demo_pids+=("$p")
  wait "$p" || status=$?
  unset 'demo_pids[-1]'
  return "$status"
}

keep_dir() {
  kept=$1/demo/$demo_name
  rm -rf "$kept"
  mkdir -p "$kept"
}

show() {
  local f
  for f in "$@"; do
    printf -- '--- %s\n' "$f"
    if [ ! -f "$f" ]; then
      echo "(none)"
    else
      cat "$f"
      [ -z "$(tail -c 1 "$f")" ] || echo
    fi
  done
}
