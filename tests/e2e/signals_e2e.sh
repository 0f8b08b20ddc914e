#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SIGTERM, SIGINT and SIGHUP sent to the real program while it transmits let
# the message end (a restart of the service must not cut the identification
# mid-word): the whole file on the sink, then exit code 0 with DTR and RTS of
# /dev/ttyS0 deasserted. A second signal ends it at once, as the close box
# does. SIGKILL cannot be caught: what the lines do then is reported, not
# asserted.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
program=${1:?usage: signals_e2e.sh PROGRAM LINE_SAMPLER}
sampler=${2:?usage: signals_e2e.sh PROGRAM LINE_SAMPLER}
source "$(dirname "$0")/session.sh"
uart=$session_uart
session_require_uart
work=$session_work
format="rate=8000 channels=1 format=s16le"
session_start_pulse sig "$format"
session_start_xvfb
wave=$work/ident.wav
session_make_wave "$wave" 3
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
last_lines() { tail -n 1 "$work/lines.log" | awk '{ print $2 " " $3 }'; }
# How many times the file's samples are in capture $1, whole.
whole_in() {
  /usr/bin/python3 - "$wave" "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[44:]
print(open(sys.argv[2], "rb").read().count(data))
PY
}

# SIGNAL once or twice, 0.5 s into a 3 s message.
for run in TERM:1 INT:1 HUP:1 TERM:2 KILL:1; do
  signal=${run%:*} times=${run#*:}
  label="SIG$signal$([ "$times" = 2 ] && echo " twice")"
  "$sampler" "$uart" "$work/lines.log" &
  sampler_pid=$!
  session_record_monitor sig "$format" 200 "$work/capture.raw" "$work/capture.chunks"
  sleep 0.3
  "$program" >"$work/program.log" 2>&1 &
  app=$!
  window=$(session_wait_window "QUARN sender")
  [ -n "$window" ] || { echo "FAILED: no window"; exit 1; }
  sleep 0.3
  session_drive_start "$window" "$wave" 30
  for _ in $(seq 100); do [ "$(last_lines)" = "1 1" ] && break; sleep 0.05; done
  [ "$(last_lines)" = "1 1" ] || fail "$label: the transmission was not keyed"
  sleep 0.5
  sent=$(date +%s.%N)
  kill -"$signal" "$app"
  if [ "$times" = 2 ]; then
    sleep 0.2
    kill -"$signal" "$app"
  fi
  session_wait_exit status "$app" 6
  took=$(echo "$(date +%s.%N) - $sent" | bc)
  sleep 0.3
  lines=$(last_lines)
  kill "$sampler_pid" "$session_recorder_pid"
  wait "$sampler_pid" "$session_recorder_pid" 2>/dev/null
  whole=$(whole_in "$work/capture.raw")
  if [ "$signal" = KILL ]; then
    echo "report: after SIGKILL while keyed, with the port still open in the sampler, DTR RTS = $lines (exit status $status)"
    continue
  fi
  if [ "$status" != 0 ] || [ "$lines" != "0 0" ]; then
    fail "$label while keyed: exit code $status, DTR RTS = $lines"
    cat "$work/program.log"
    continue
  fi
  if [ "$times" = 1 ]; then
    # The 2.5 s left of the message, and the unkey after it.
    if [ "$whole" = 1 ] && [ "$(echo "$took >= 2.3" | bc)" = 1 ]; then
      echo "ok: $label while keyed: the message whole on the sink, then exit code 0 after ${took} s, DTR and RTS deasserted"
    else
      fail "$label while keyed: the message on the sink $whole times, the end ${took} s after the signal"
      cat "$work/program.log"
    fi
  elif [ "$whole" = 0 ] && [ "$(echo "$took < 1.5" | bc)" = 1 ]; then
    echo "ok: $label while keyed: ended ${took} s after the first, exit code 0, DTR and RTS deasserted"
  else
    fail "$label while keyed: the message on the sink $whole times, the end ${took} s after the first signal"
  fi
done
exit $((failures > 0))
