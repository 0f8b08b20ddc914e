#!/usr/bin/env bash
# SIGTERM, SIGINT and SIGHUP sent to the real program while it transmits end
# it as the close box does: exit code 0, DTR and RTS of /dev/ttyS0 deasserted.
# SIGKILL cannot be caught: what the lines do then is reported, not asserted.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
program=${1:?usage: signals_e2e.sh PROGRAM LINE_SAMPLER}
sampler=${2:?usage: signals_e2e.sh PROGRAM LINE_SAMPLER}
source "$(dirname "$0")/session.sh"
uart=$session_uart
if ! session_has_uart; then
  echo "skipped: this machine has no usable UART at $uart"
  exit 77
fi
work=$session_work
session_start_pulse sig "rate=8000 channels=1 format=s16le"
session_start_xvfb
wave=$work/long.wav
session_make_wave "$wave" 20
failures=0
last_lines() { tail -n 1 "$work/lines.log" | awk '{ print $2 " " $3 }'; }

for signal in TERM INT HUP KILL; do
  "$sampler" "$uart" "$work/lines.log" &
  sampler_pid=$!
  "$program" >"$work/program.log" 2>&1 &
  app=$!
  window=$(session_wait_window "QUARN sender")
  [ -n "$window" ] || { echo "FAILED: no window"; exit 1; }
  sleep 0.3
  session_drive_start "$window" "$wave" 30
  for _ in $(seq 100); do [ "$(last_lines)" = "1 1" ] && break; sleep 0.05; done
  if [ "$(last_lines)" != "1 1" ]; then
    echo "FAILED: SIG$signal: the transmission was not keyed"
    failures=$((failures + 1))
  fi
  sleep 0.5
  kill -"$signal" "$app"
  session_wait_exit status "$app" 5
  sleep 0.2
  lines=$(last_lines)
  kill "$sampler_pid"; wait "$sampler_pid" 2>/dev/null
  if [ "$signal" = KILL ]; then
    echo "report: after SIGKILL while keyed, with the port still open in the sampler, DTR RTS = $lines (exit status $status)"
    continue
  fi
  if [ "$status" = 0 ] && [ "$lines" = "0 0" ]; then
    echo "ok: SIG$signal while keyed: exit code 0, DTR and RTS deasserted"
  else
    echo "FAILED: SIG$signal while keyed: exit code $status, DTR RTS = $lines"
    cat "$work/program.log"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
