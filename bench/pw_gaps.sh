#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Does audio sent through PipeWire's ALSA plugin reach the null sink whole,
# or does a recorder of its monitor lose it? Each run starts a private
# PipeWire session (session.sh), records the sink's monitor with two
# independent recorders at once (pw-record, PipeWire's own client, and parec
# through pipewire-pulse), plays a 48000 Hz mono 16-bit file, and counts the
# whole copies in each capture (capture_copies.py). A gap in both captures is
# audio that missed the sink; in one only, that recorder's loss.
#
# usage: pw_gaps.sh BUILD OUT CASE PLAYER [ARGS]
#   steady PLAYER SECONDS COUNT        COUNT transmissions of a SECONDS file
#   stop PLAYER STALL_S [WHICH]         a 4 s transmission, the server stopped
#                                       1 s into it for STALL_S, then 4 more
#                                       (WHICH: pipewire, the default, or all:
#                                       pipewire, pipewire-pulse, wireplumber)
#   alternate aplay10 SECONDS COUNT     COUNT transmissions each, the program
#                                       (send_on_request) and aplay in turn
#   kill PLAYER                         a 4 s transmission, pipewire killed 1 s
#                                       into it, a new session, then 4 more
# PLAYER: program (the ALSA wave output and block streamer: close_cycles for
# steady, send_on_request, one output for the whole run, otherwise), traced
# (send_on_request for steady too, its ALSA calls logged in OUT/alsa-trace)
# aplay, or aplay10 (aplay at a 10 ms period and a 200 ms buffer, the
# settings that made PipeWire's cycles shorter than a period).
# RATE (48000 unless given) is the file's rate and the graph's. With PROFILE=1,
# pw-profiler logs every graph cycle into OUT/prof/prof.log
# (see profile_xruns.py). With STRESS=1 in the environment every core is
# kept busy (stress-ng) while the transmissions are made. Results and logs are left in OUT.
set -uo pipefail
build=$(cd "${1:?usage: pw_gaps.sh BUILD OUT CASE PLAYER [ARGS]}" && pwd)
out=${2:?}
case_=${3:?}
player=${4:?}
shift 4
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
mkdir -p "$out"
out=$(cd "$out" && pwd)
source "$e2e/session.sh"
sink=gaps
rate=${RATE:-48000}
format="rate=$rate channels=1 format=s16le"

now_us() { echo "${EPOCHREALTIME/./}"; }
session_pid_named() {
  local name=$1 p found=""
  for p in "${session_pids[@]}"; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$name" ] && found=$p
  done
  [ -n "$found" ] && echo "$found"
}

recorders=()
captures=()
# Both recorders of the monitor, into OUT/<tag>-pw.* and OUT/<tag>-pa.*.
start_recorders() {
  local tag=$1
  session_record_monitor "$sink" "$format" default "$out/$tag-pw.raw" "$out/$tag-pw.chunks" 7>&-
  recorders+=("$session_recorder_pid")
  session_record_monitor "$sink" "$format" 50 "$out/$tag-pa.raw" "$out/$tag-pa.chunks" 7>&-
  recorders+=("$session_recorder_pid")
  captures+=("$tag-pw-record=$out/$tag-pw.raw:$out/$tag-pw.chunks"
    "$tag-parec=$out/$tag-pa.raw:$out/$tag-pa.chunks")
  sleep 1
}
stop_recorders() {
  local p
  for p in "${recorders[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${recorders[@]}"; do wait "$p" 2>/dev/null; done
  recorders=()
}
start_session() {
  session_start_pipewire "$sink" "$format" "$build"
  server_pid=$(session_pid_named pipewire)
  echo "pipewire $server_pid, pipewire-pulse $(session_pid_named pipewire-pulse)," \
    "wireplumber $(session_pid_named wireplumber)" >>"$out/events"
}
keep_logs() {
  local f
  for f in "$session_work"/*.log; do cp "$f" "$out/$1-$(basename "$f")"; done
}
event() { echo "$(now_us) $*" >>"$out/events"; }

: >"$out/events"
aplay_options=()
if [ "$player" = aplay10 ]; then
  player=aplay
  aplay_options=(--period-time=10000 --buffer-time=200000)
fi
: >"$out/spans"
wave=$out/file.wav
start_session

# Transmissions on request (the program's output kept for the run, or one
# aplay each), one line of OUT/spans each.
if { [ "$case_" != steady ] && [ "$player" = program ]; } || [ "$player" = traced ] ||
  [ "$case_" = alternate ]; then
  [ "$case_" = alternate ] || player=program
  traced=1
  mkfifo "$out/requests"
  "$build/bench/send_on_request" "$wave" "$out/program.spans" "$out/alsa-trace" <"$out/requests" \
    >"$out/answers" 2>"$out/sender.log" &
  sender_pid=$!
  session_pids+=($sender_pid)
  exec 7>"$out/requests"
fi
sent=0
send() {  # send [background|program]: one transmission
  event send
  if [ "$player" = program ] || [ "${1:-}" = program ]; then
    echo send >&7
    sent=$((sent + 1))
    [ "${1:-}" = background ] && return 0
    while [ "$(grep -c done "$out/answers")" -lt "$sent" ]; do sleep 0.05; done
  else
    if [ "${1:-}" = background ]; then
      (
        start=$(now_us)
        aplay -q "${aplay_options[@]}" "$wave" 2>>"$out/aplay.log"
        echo "$start $(now_us) aplay-exit-$?" >>"$out/aplay.spans"
      ) &
      aplay_job=$!
    else
      local start status
      start=$(now_us)
      aplay -q "${aplay_options[@]}" "$wave" 2>>"$out/aplay.log"
      status=$?
      echo "$start $(now_us) aplay-exit-$status" >>"$out/aplay.spans"
    fi
  fi
}
wait_sent() {  # the background transmission has ended
  if [ "$player" = program ]; then
    while [ "$(grep -c done "$out/answers")" -lt "$sent" ]; do sleep 0.05; done
  else
    wait "$aplay_job"
  fi
}

if [ "${PROFILE:-}" = 1 ]; then
  mkdir -p "$out/prof"
  (cd "$out/prof" && exec pw-profiler -o prof.log) >/dev/null 2>&1 7>&- &
  session_pids+=($!)
  sleep 0.5
fi
if [ "${STRESS:-}" = 1 ]; then
  stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 7>&- &
  session_pids+=($!)
  sleep 1
fi
case $case_ in
  steady)
    seconds=${1:?SECONDS}
    count=${2:?COUNT}
    session_make_wave "$wave" "$seconds" "$rate"
    start_recorders run
    if [ -n "${traced:-}" ]; then
      for _ in $(seq "$count"); do send; sleep 0.3; done
    elif [ "$player" = program ]; then
      "$build/bench/close_cycles" "$wave" "$count" 300 "$out/spans" 2>"$out/sender.log"
    else
      /usr/bin/python3 "$here/play_cycles.py" "$out/spans" "$count" 0.3 -- aplay -q "${aplay_options[@]}" "$wave"
    fi
    sleep 1
    ;;
  stop)
    stall=${1:?STALL_S}
    which=${2:-pipewire}
    session_make_wave "$wave" 4 "$rate"
    stopped=("$server_pid")
    [ "$which" = all ] && stopped+=("$(session_pid_named pipewire-pulse)"
      "$(session_pid_named wireplumber)")
    start_recorders run
    send background
    sleep 1
    event stop "${stopped[@]}"
    kill -STOP "${stopped[@]}"
    sleep "$stall"
    kill -CONT "${stopped[@]}"
    event cont
    wait_sent
    sleep 1
    for _ in 1 2 3 4; do send; sleep 1; done
    ;;
  alternate)
    seconds=${1:?SECONDS}
    count=${2:?COUNT}
    session_make_wave "$wave" "$seconds" "$rate"
    start_recorders run
    for _ in $(seq "$count"); do
      send program
      sleep 0.3
      send
      sleep 0.3
    done
    ;;
  kill)
    session_make_wave "$wave" 4 "$rate"
    start_recorders before
    send background
    sleep 1
    event kill "$server_pid"
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null
    wait_sent
    stop_recorders
    keep_logs before
    for name in wireplumber pipewire-pulse; do
      p=$(session_pid_named "$name") && { kill "$p"; wait "$p" 2>/dev/null; }
    done
    start_session 7>&-
    event new-session
    start_recorders after
    for _ in 1 2 3 4 5; do send; sleep 1; done
    ;;
  *)
    echo "pw_gaps: no case $case_" >&2
    exit 2
    ;;
esac
sleep 1
[ -n "${sender_pid:-}" ] && { exec 7>&-; wait "$sender_pid"; }
stop_recorders
keep_logs end
# The players' spans, each written by its own writer, in time order.
[ -f "$out/program.spans" ] || [ -f "$out/aplay.spans" ] &&
  cat "$out"/*.spans 2>/dev/null | sort -n >"$out/spans"
echo "== $case_ $player $*"
/usr/bin/python3 "$here/capture_copies.py" --wave "$wave" --spans "$out/spans" "${captures[@]}" |
  tee "$out/result"
