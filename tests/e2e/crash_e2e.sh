#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program and /dev/ttyS0, the port's lines read from /proc only:
# - killed with SIGKILL, SIGSEGV or SIGABRT while it transmits, it leaves DTR
#   and RTS deasserted within 50 ms (its guard process does it), and a new
#   instance's "Set comport" then opens the port; its normal end leaves no
#   guard process behind;
# - while picocom holds the port with its lines low, "Set comport" shows the
#   "Comport" box and no line of the port moves;
# - while the program holds the port, picocom cannot open it and no line moves.
# Programs run as an ordinary user's would: without CAP_SYS_ADMIN, with which
# root passes the port's exclusive mode.
# Run it under flock /tmp/quarn-uart.lock: the UART is shared.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
program=${1:?usage: crash_e2e.sh PROGRAM PROC_LINE_WATCH}
watch=${2:?usage: crash_e2e.sh PROGRAM PROC_LINE_WATCH}
source "$(dirname "$0")/session.sh"
uart=$session_uart
session_require_uart proc
work=$session_work
# A sanitizer build would catch SIGSEGV and SIGBUS and write its report before
# dying; the shipped program catches neither.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}handle_segv=0:handle_sigbus=0"
session_start_pulse crash "rate=8000 channels=1 format=s16le"
session_start_xvfb
# The one killed plays a long file, so that it is surely keyed when the
# signal comes; the next instance a short one, since SIGTERM lets its
# message end.
wave=$work/long.wav
session_make_wave "$wave" 20
short=$work/short.wav
session_make_wave "$short" 1
failures=0
as_user=()
[ "$(id -u)" = 0 ] && as_user=(setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin)
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

lines() { session_uart_lines; }
wait_lines() {
  local want=$1 _
  for _ in $(seq 200); do [ "$(lines)" = "$want" ] && return 0; sleep 0.025; done
  return 1
}
holders() { session_uart_holders; }
start_program() {
  "${as_user[@]}" "$program" >"$work/program.log" 2>&1 &
  app=$!
  window=$(session_wait_window "QUARN sender")
  [ -n "$window" ] || { echo "FAILED: no window"; cat "$work/program.log"; exit 1; }
  sleep 0.3
}
comport_box() { xdotool search --name '^Comport$' 2>/dev/null | head -n 1; }

for signal in KILL SEGV ABRT; do
  start_program
  session_drive_start "$window" "$wave" 30
  if ! wait_lines "1 1"; then
    fail "SIG$signal: the transmission was not keyed (DTR RTS = $(lines))"
    kill -KILL "$app"; wait "$app" 2>/dev/null
    continue
  fi
  sleep 0.3
  down_us=$("$watch" kill "$(kill -l "$signal")" "$app")
  wait "$app" 2>/dev/null
  if [ "$down_us" -ge 0 ] 2>/dev/null && [ "$down_us" -le 50000 ]; then
    echo "ok: SIG$signal while keyed: DTR and RTS deasserted $(printf '%d.%03d' $((down_us / 1000)) $((down_us % 1000))) ms after the signal"
  else
    fail "SIG$signal while keyed: the lines were not down within 50 ms (watch said: $down_us; now $(lines))"
  fi

  # A new instance: "Set comport" opens the port, and its transmission keys it.
  for _ in $(seq 100); do [ -z "$(holders)" ] && break; sleep 0.02; done
  [ -z "$(holders)" ] || fail "SIG$signal: the port is still held by $(holders)"
  start_program
  session_drive_start "$window" "$short" 30
  if [ -n "$(comport_box)" ]; then
    fail "SIG$signal: the next instance's \"Set comport\" was refused"
  elif wait_lines "1 1"; then
    echo "ok: after SIG$signal a new instance opens the port and keys it"
  else
    fail "SIG$signal: the next instance did not key the port (DTR RTS = $(lines))"
  fi
  kill -TERM "$app"
  wait "$app"
  status=$?
  for _ in $(seq 100); do [ -z "$(holders)" ] && break; sleep 0.02; done
  if [ "$status" = 0 ] && [ "$(lines)" = "0 0" ] && [ -z "$(holders)" ]; then
    echo "ok: its normal end unkeys and leaves no guard holding the port"
  else
    fail "after a normal end: exit $status, DTR RTS = $(lines), still held by: $(holders)"
  fi
done

# picocom holding the port with both lines low, as an operator runs it. script's
# shell is $SHELL or sh, and sh would keep picocom a grandchild: exec it.
setsid "${as_user[@]}" script -qfc "exec picocom --lower-dtr --lower-rts -q $uart" /dev/null \
  </dev/null >"$work/picocom.log" 2>&1 &
script_pid=$!
session_pids+=("$script_pid")
for _ in $(seq 100); do
  picocom_pid=$(pgrep -P "$script_pid" -x picocom)
  [ -n "$picocom_pid" ] && grep -q "FLOCK.* $picocom_pid " /proc/locks && break
  sleep 0.05
done
if [ -z "$picocom_pid" ] || ! wait_lines "0 0"; then
  fail "picocom did not hold $uart with its lines low: $(cat "$work/picocom.log")"
else
  start_program
  "$watch" sample "$work/held.lines" &
  watch_pid=$!
  sleep 0.2
  xdotool windowfocus --sync "$window" 2>/dev/null
  session_key shift+Tab shift+Tab shift+Tab Return  # "Set comport" from "..."
  box=""
  for _ in $(seq 100); do box=$(comport_box); [ -n "$box" ] && break; sleep 0.05; done
  sleep 0.2
  kill -TERM "$watch_pid"; wait "$watch_pid"
  changes=$(grep -vc '^samples' "$work/held.lines")
  samples=$(awk '/^samples/ { print $2 }' "$work/held.lines")
  if [ -n "$box" ]; then
    echo "ok: with picocom holding the port, \"Set comport\" shows the \"Comport\" box"
  else
    fail "with picocom holding the port, no \"Comport\" box"
  fi
  if [ "$changes" = 1 ] && [ "$(head -n 1 "$work/held.lines" | cut -d' ' -f2-)" = "0 0" ]; then
    echo "ok: no line of picocom's port moved ($samples samples of /proc)"
  else
    fail "picocom's port's lines moved: $(cat "$work/held.lines")"
  fi
  kill -KILL "$app"; wait "$app" 2>/dev/null
fi
# script's session: picocom and whatever it was started under.
pkill -TERM -s "$script_pid" 2>/dev/null
for _ in $(seq 100); do [ -z "$(holders)" ] && break; sleep 0.02; done

# The program holding the port, idle: picocom is refused and moves no line.
start_program
xdotool windowfocus --sync "$window" 2>/dev/null
session_key shift+Tab shift+Tab shift+Tab Return  # "Set comport" from "..."
if [ -n "$(comport_box)" ] || ! wait_lines "0 0"; then
  fail "the program did not take the free port (DTR RTS = $(lines))"
else
  "$watch" sample "$work/ours.lines" &
  watch_pid=$!
  sleep 0.1
  timeout 10 "${as_user[@]}" script -qfc "exec picocom -q $uart" /dev/null </dev/null \
    >"$work/picocom.log" 2>&1
  sleep 0.1
  kill -TERM "$watch_pid"; wait "$watch_pid"
  said=$(tr -d '\r' <"$work/picocom.log" | grep -m 1 FATAL)
  if [ -n "$said" ] && [ "$(grep -vc '^samples' "$work/ours.lines")" = 1 ]; then
    echo "ok: picocom on the program's port is refused (\"$said\") and no line moved"
  else
    fail "picocom on the program's port: \"$said\"; lines: $(cat "$work/ours.lines")"
  fi
fi
kill -TERM "$app"; wait "$app"
exit $((failures > 0))
