#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program on a Wayland compositor with no X display, as on a
# Wayland-only desktop: a headless Weston with its desktop shell, on a private
# runtime folder. The window must appear in the compositor's scene graph as
# the program's top-level window "QUARN sender" on the output, be read over
# the accessibility bus (IDLE, Cancel enabled), and the program must end with
# exit code 0 both when Cancel is pressed (through the accessibility bus: a
# headless Weston has no seat, so no keyboard or pointer) and on SIGTERM,
# the latter started as a Wayland session starts it (no QT_QPA_PLATFORM).
# Before Cancel, Start with no interval opens "Time interval too short!",
# which must come up as a window of its own on the output and close with its
# OK. The program must print nothing: no warning from Qt's Wayland platform.
# Exit code 77 (skipped) where this machine cannot run Weston.
set -uo pipefail
program=${1:?usage: wayland_e2e.sh PROGRAM}
here=$(dirname "$0")
source "$here/session.sh"
source "$here/faults_session.sh"
work=$session_work
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

if ! command -v weston >/dev/null || ! command -v weston-debug >/dev/null; then
  echo "skipped: weston (with weston-debug) is not installed"
  exit 77
fi

# Nothing of an X display or of the desktop this runs from reaches the program.
unset DISPLAY XAUTHORITY WAYLAND_SOCKET XDG_SESSION_TYPE XDG_CURRENT_DESKTOP
export HOME=$work XDG_RUNTIME_DIR=$work/xdg-runtime XDG_CONFIG_HOME=$work/config
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export WAYLAND_DISPLAY=quarn-wayland
width=1024
height=768

# --debug lets weston-debug read the scene graph; nothing else uses it.
weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --no-config --debug \
  --width=$width --height=$height --log="$work/weston.log" >"$work/weston.out" 2>&1 &
weston_pid=$!
session_pids+=($weston_pid)
scene_graph() { weston-debug scene-graph 2>/dev/null; }
up=""
for _ in $(seq 200); do
  kill -0 "$weston_pid" 2>/dev/null || break
  [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && scene_graph | grep -q '^Output' && { up=1; break; }
  sleep 0.05
done
if [ -z "$up" ]; then
  echo "skipped: a headless Weston does not run on this machine; it said:"
  tail -n 20 "$work/weston.out" "$work/weston.log" 2>/dev/null
  exit 77
fi

# The accessibility bus on a private session bus, with no display to
# announce it on: Qt asks the session bus for it.
faults_start_a11y
export QT_QPA_PLATFORM=wayland

# Prints the scene graph's view line of PID's top-level window TITLE and the
# line after it (its position), waiting up to 10 s while PID runs. The
# application id is the desktop entry's name, which a Wayland desktop takes
# the window's icon from.
toplevel() {
  scene_graph | grep -A 1 "role xdg_toplevel, PID $1, .*top-level window '$2' of org.quarn.sender"
}
wait_toplevel() {
  local pid=$1 title=$2 _
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 1
    toplevel "$pid" "$title" && return 0
    sleep 0.05
  done
  return 1
}
# Whether PID's top-level window TITLE has left the scene graph within 5 s.
wait_gone() {
  local _
  for _ in $(seq 100); do
    toplevel "$1" "$2" >/dev/null || return 0
    sleep 0.05
  done
  return 1
}

# Checks that VIEW (as wait_toplevel prints it) lies on the output.
check_placed() {
  local what=$1 view=$2 x1 y1 x2 y2
  # "position: (x1, y1) -> (x2, y2)", the frame included.
  read -r x1 y1 x2 y2 < <(sed -n 2p <<<"$view" | grep -oE -- '-?[0-9]+' | tr '\n' ' ')
  check "$what: the compositor placed it on the ${width}x$height output ($x1,$y1 to $x2,$y2)" \
    test "${x1:-x}" -ge 0 -a "$y1" -ge 0 -a "$x2" -le $width -a "$y2" -le $height -a \
    "$x2" -gt "$x1" -a "$y2" -gt "$y1"
}

# Reads the controls of the program's window TITLE over the accessibility
# bus into controls, pressing BUTTON when given (see window_controls.py).
read_window() {
  controls=$(/usr/bin/python3 "$here/window_controls.py" quarn-sender "$@" 2>"$work/controls.log")
  [ -s "$work/controls.log" ] && sed 's/^/    /' "$work/controls.log"
}

# Sets status to the exit status of PID once it has ended, waiting up to
# 5 s; to nothing when it still runs.
wait_exit() {
  local pid=$1 _
  status=""
  for _ in $(seq 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      return
    fi
    sleep 0.05
  done
}

# One run of the program, ended by END (cancel or sigterm), started with
# QT_QPA_PLATFORM=wayland, or as a Wayland session starts it when STARTED is
# "session": XDG_SESSION_TYPE=wayland, and Qt's own choice of platform.
run() {
  local end=$1 started=${2:-wayland} log=$work/program-$1.log app view controls last
  if [ "$started" = session ]; then
    env -u QT_QPA_PLATFORM XDG_SESSION_TYPE=wayland "$program" >"$log" 2>&1 &
  else
    "$program" >"$log" 2>&1 &
  fi
  app=$!
  session_pids+=($app)
  if ! view=$(wait_toplevel "$app" "QUARN sender"); then
    wait_exit "$app"
    echo "FAILED: $end: no top-level window \"QUARN sender\" of the program in Weston's" \
      "scene graph (the program: ${status:+exit code }${status:-still running}); it printed:"
    failures=$((failures + 1))
    cat "$log"
    [ -n "$status" ] || { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; scene_graph; }
    return
  fi
  echo "ok: $end: Weston shows the program's window: $(sed -n '1s/^[[:space:]]*//p' <<<"$view")"
  check_placed "$end" "$view"

  if [ "$end" = cancel ]; then
    # Start with no interval typed opens "Time interval too short!": a
    # message box of its own, which the compositor places too, answered
    # with its OK. It touches no port and no file.
    read_window "QUARN sender" Start
    if view=$(wait_toplevel "$app" Message); then
      echo "ok: cancel: Start opens a message box: $(sed -n '1s/^[[:space:]]*//p' <<<"$view")"
      check_placed "cancel: the message box" "$view"
      read_window Message OK
      sed 's/^/    /' <<<"$controls"
      check "cancel: the box reads \"Time interval too short!\"" \
        grep -q $'^label\tTime interval too short!\t' <<<"$controls"
      check "cancel: its OK closes it" wait_gone "$app" Message
    else
      echo "FAILED: cancel: Start opened no message box"
      failures=$((failures + 1))
    fi
    read_window "QUARN sender" Cancel
  else
    read_window "QUARN sender"
  fi
  [ "$end" = cancel ] && sed 's/^/    /' <<<"$controls"
  check "$end: the window reads IDLE over the accessibility bus" \
    grep -q $'^label\tIDLE\t' <<<"$controls"
  check "$end: its Cancel button is enabled" \
    grep -q $'^push button\tCancel\tenabled$' <<<"$controls"

  [ "$end" = sigterm ] && kill -TERM "$app"
  wait_exit "$app"
  check "$end: the program ends with exit code 0 (got ${status:-still running})" \
    test "${status:-none}" = 0
  [ -n "$status" ] || { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
  # Its own log's lines ("quarn-sender: ...") aside: no warning of Qt's or Weston's.
  grep -v '^quarn-sender: ' "$log" >"$log.others"
  check "$end: it printed nothing but its log$([ -s "$log.others" ] &&
    printf ':\n%s' "$(cat "$log.others")")" test ! -s "$log.others"
  # The time that follows "quarn-sender: " taken out.
  last=$(tail -n 1 "$log" | sed -E \
    's/^quarn-sender: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} /quarn-sender: /')
  check "$end: its log ends with its end" test "$last" = "quarn-sender: ended, exit code 0"
}

run cancel
run sigterm session
exit $((failures > 0))
