#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program while the real sound server fails under it: a 4 s file
# every 8 s, driven from the keyboard, the server stopped (SIGSTOP) 1 s into
# a transmission for 5 s and for 80 s, and killed 1 s into one with a new
# server on the same socket 1 s later. Each fault must unkey DTR and RTS of
# /dev/ttyS0 within 2.2 s, the window must answer throughout (its texts read
# over the accessibility bus as a screen reader reads them, the countdown
# changing), Stop pressed during a stall must unkey at once, and the next
# transmission after the server is back must reach the sink whole. Escape
# (or the close box, when a failure box is open) ends every run with exit
# code 0 and the lines down.
# SERVER is pulse (the default) or pipewire. Exit code 77 (skipped) on a
# machine without that UART, or for pipewire when session.sh cannot start it.
# FAULTS_ONLY="stall-5s stall-80s kill" runs only the runs it names.
set -uo pipefail
export LC_ALL=C  # EPOCHREALTIME with a decimal point
usage="usage: server_faults_e2e.sh PROGRAM LINE_SAMPLER [pulse|pipewire]"
program=${1:?$usage}
sampler=${2:?$usage}
server=${3:-pulse}
here=$(dirname "$0")
source "$here/session.sh"
source "$here/faults_session.sh"
uart=$session_uart
session_require_uart
case $server in
  pulse) server_process=pulseaudio ;;
  pipewire)
    if ! declare -F session_start_pipewire >/dev/null; then
      echo "skipped: session.sh has no session_start_pipewire to start PipeWire with"
      exit 77
    fi
    server_process=pipewire
    ;;
  *) echo "$usage"; exit 2 ;;
esac
work=$session_work
sink=faults
format="rate=8000 channels=1 format=s16le"
interval=8
wave=$work/ident.wav
session_make_wave "$wave" 4
failures=0

now_us() { echo "${EPOCHREALTIME/./}"; }
sleep_until() {  # sleep_until REALTIME_US
  local left=$(($1 - $(now_us)))
  [ "$left" -le 0 ] || sleep "$((left / 1000000)).$(printf %06d $((left % 1000000)))"
}
event() { echo "$1 $(now_us)" >>"$run/events"; }

# The sound server with the null sink; the monitor is recorded through its
# pulse side (PipeWire's pipewire-pulse). The plugin PipeWire is reached
# through is kept beside the program, in its build folder.
start_server() {
  if [ "$server" = pulse ]; then
    session_start_pulse "$sink" "$format"
    monitor_server=$PULSE_SERVER
  else
    session_start_pipewire "$sink" "$format" "$(dirname "$program")"
    monitor_server=$session_monitor_server
  fi
  server_pid=$(faults_session_pid "$server_process") ||
    { echo "FAILED: no $server_process process"; exit 1; }
}
# A new server after the old one was killed. PipeWire's session manager and
# pulse side lose their server with it and are ended for new ones; the
# program's session bus stays the one the window's texts are read on.
restart_server() {
  local name p bus=$DBUS_SESSION_BUS_ADDRESS
  if [ "$server" = pipewire ]; then
    for name in wireplumber pipewire-pulse; do
      p=$(faults_session_pid "$name") && { kill "$p"; wait "$p" 2>/dev/null; }
    done
  fi
  start_server
  export DBUS_SESSION_BUS_ADDRESS=$bus
}
captures=0
start_capture() {
  captures=$((captures + 1))
  parec "--server=$monitor_server" -d "$sink.monitor" --raw --format=s16le --rate=8000 \
    --channels=1 --latency-msec=50 >"$run/capture$captures.raw" 2>>"$run/parec.log" &
  capture_pids+=($!)
  session_pids+=($!)
}

# The moment (µs) the lines were first keyed after SINCE, waiting up to
# SECONDS; nothing when they were not. "Set comport" opens the port, which
# raises both lines for a moment before the program lowers them: a keyed
# span counts once it has lasted 20 ms.
keyed_after() {
  local since=$1 _ t
  for _ in $(seq $(($2 * 50))); do
    t=$(awk -v since="$since" -v now="$(now_us)" '
      on && $1 - on >= 20000 { print on; found = 1; exit }
      { on = ($1 > since && $2 && $3) ? $1 : 0 }
      END { if (!found && on && now - on >= 20000) print on }' "$run/lines.log")
    [ -n "$t" ] && { echo "$t"; return 0; }
    sleep 0.02
  done
  echo "FAILED: $run_name: not keyed within $2 s" >&2
  return 1
}
unkeyed_after() {
  local since=$1 _
  for _ in $(seq $(($2 * 50))); do
    awk -v since="$since" '$1 > since && !$2 && !$3 { found = 1 } END { exit !found }' \
      "$run/lines.log" && return 0
    sleep 0.02
  done
  echo "FAILED: $run_name: not unkeyed within $2 s" >&2
  return 1
}
focus_window() { xdotool windowfocus --sync "$window" 2>/dev/null; }

# A fresh program with the port sampler, the monitor's recorder and the
# reader of the window; the window idle and read.
begin_run() {
  run_name=$1
  run=$work/$run_name
  mkdir -p "$run"
  : >"$run/events"
  captures=0
  capture_pids=()
  "$sampler" "$uart" "$run/lines.log" &
  sampler_pid=$!
  session_pids+=($sampler_pid)
  start_capture
  sleep 0.3
  "$program" >"$run/program.log" 2>&1 &
  app=$!
  session_pids+=($app)
  window=$(session_wait_window "QUARN sender")
  [ -n "$window" ] || { echo "FAILED: $run_name: no window"; cat "$run/program.log"; exit 1; }
  /usr/bin/python3 "$here/window_texts.py" quarn-sender "$run/texts.log" 2>"$run/reader.log" &
  reader_pid=$!
  session_pids+=($reader_pid)
  local _
  for _ in $(seq 200); do grep -q $'\tIDLE\t' "$run/texts.log" 2>/dev/null && break; sleep 0.05; done
  grep -q $'\tIDLE\t' "$run/texts.log" ||
    { echo "FAILED: $run_name: the window cannot be read"; cat "$run/reader.log"; exit 1; }
}

# Escape on the idle window, or the close box when a message box is open
# (the dialog keys wait for the box, as they do on Windows): the window goes
# at once and the program once the box is answered. The exit status;
# everything stopped; the verdict.
end_run() {
  local status=none _ i box=() boxes
  sleep 0.5
  boxes=$(xdotool search --onlyvisible --name "^QUARN sender\$" 2>/dev/null | grep -vx "$window")
  if [ -n "$boxes" ]; then
    event close
    /usr/bin/python3 "$here/close_window.py" "$window"
    for _ in $(seq 40); do xwininfo -id "$window" >/dev/null 2>&1 || break; sleep 0.05; done
    if xwininfo -id "$window" >/dev/null 2>&1; then
      echo "FAILED: $run_name: the close box left the window open while a box was open"
      failures=$((failures + 1))
    else
      echo "ok: $run_name: the close box took the window away while a box was open"
    fi
    for i in $boxes; do
      xdotool windowfocus --sync "$i" 2>/dev/null && xdotool key Return  # the box's OK
    done
  else
    focus_window
    event escape
    xdotool key Escape
  fi
  session_wait_exit status "$app" 10
  if [ "$status" = none ]; then
    echo "FAILED: $run_name: still running 10 s after Escape; terminated"
    kill "$app"
    wait "$app" 2>/dev/null
  fi
  sleep 0.3
  kill "$reader_pid" "${capture_pids[@]}" "$sampler_pid" 2>/dev/null
  wait "$reader_pid" "${capture_pids[@]}" "$sampler_pid" 2>/dev/null
  [ -n "${expected_box:-}" ] && box=(--box "$expected_box")
  local capture_files=()
  for i in $(seq "$captures"); do capture_files+=("$run/capture$i.raw"); done
  if ! /usr/bin/python3 "$here/server_faults_check.py" "$run_name" "$wave" "$run/lines.log" \
    "$run/texts.log" "$run/events" "$status" "${box[@]}" "${capture_files[@]}"; then
    failures=$((failures + 1))
    echo "--- $run_name: the program's output:"
    cat "$run/program.log"
    echo "--- $run_name: events and line changes (DTR RTS), in seconds from the first:"
    sort -n -k2 <(awk '{ print "event", $2, $1 }' "$run/events") \
      <(awk '{ print "lines", $1, $2 " " $3 }' "$run/lines.log") |
      awk 'NR == 1 { t0 = $2 } { printf "%9.3f %s %s\n", ($2 - t0) / 1e6, $1, $3 " " $4 }'
  fi
  expected_box=""
}

# The server stopped 1 s into the transmission that begins at KEYED, for
# SECONDS, pressing Stop first when asked to (stop).
stall() {
  local keyed=$1 seconds=$2 press_stop=${3:-} fault
  sleep_until $((keyed + 1000000))
  fault=$(now_us)
  event fault
  kill -STOP "$server_pid"
  if [ "$press_stop" = stop ]; then
    # Within the first 2 s of the stall, before the device gives up.
    sleep 0.5
    focus_window
    event stop
    xdotool key Return  # the focus is on Stop while transmitting
  fi
  sleep_until $((fault + seconds * 1000000))
  kill -CONT "$server_pid"
  event back
}

# Stopped for 5 s; the next interval plays; stopped again and Stop pressed
# during the stall; Start again once the server is back.
scenario_stall_5s() {
  local keyed
  event probe_stop
  kill -STOP "$app"
  sleep 1.2
  kill -CONT "$app"
  event probe_cont
  sleep 0.3
  session_drive_start "$window" "$wave" "$interval"
  keyed=$(keyed_after 0 5) || return
  stall "$keyed" 5
  keyed=$(keyed_after "$keyed" 10) && unkeyed_after "$keyed" 10 &&
    keyed=$(keyed_after "$keyed" 10) || return
  stall "$keyed" 5 stop
  sleep 0.5
  focus_window
  xdotool key Return  # Start: the idle panel puts the focus on it
  keyed=$(keyed_after "$keyed" 5) && unkeyed_after "$keyed" 10
}

# Stopped for 80 s: every Start of the cycle meanwhile fails to open the
# device and says so in one box, which is left open.
scenario_stall_80s() {
  local keyed
  expected_box="Error opening waveform audio device!"
  session_drive_start "$window" "$wave" "$interval"
  keyed=$(keyed_after 0 5) || return
  stall "$keyed" 80
  keyed=$(keyed_after "$(now_us)" 10) && unkeyed_after "$keyed" 10
}

# Killed; a new server on the same socket 1 s later, before the next interval.
scenario_kill() {
  local keyed
  session_drive_start "$window" "$wave" "$interval"
  keyed=$(keyed_after 0 5) || return
  sleep_until $((keyed + 1000000))
  event fault
  kill -KILL "$server_pid"
  wait "$server_pid" 2>/dev/null
  sleep 1
  restart_server
  start_capture
  event back
  keyed=$(keyed_after "$keyed" 10) && unkeyed_after "$keyed" 10
}

start_server
session_start_xvfb
faults_start_a11y
for scenario in ${FAULTS_ONLY:-stall-5s stall-80s kill}; do
  begin_run "$scenario"
  if ! "scenario_${scenario//-/_}"; then
    echo "FAILED: $scenario: a transmission the run waits for did not come"
    failures=$((failures + 1))
  fi
  end_run
done
exit $((failures > 0))
