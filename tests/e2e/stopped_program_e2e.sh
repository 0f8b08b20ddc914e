#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program stopped (SIGSTOP) 1 s into a 4 s transmission,
#   quarn-sender --headless --file F --port 1 --interval 10 --start
# on /dev/ttyS0 (its lines read from /proc/tty/driver/serial[_8250], the port never
# opened by the test): its keying guard hears no more from it and lowers DTR
# and RTS within 700 ms, not at the keyed-time limit. Continued (SIGCONT),
# the program sees the lines down, ends that transmission and says so in
# the log; the lines stay down, and SIGTERM ends it with exit code 0.
# Run it under flock /tmp/quarn-uart.lock: the UART is shared.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
program=${1:?usage: stopped_program_e2e.sh PROGRAM PROC_LINE_WATCH}
watch=${2:?usage: stopped_program_e2e.sh PROGRAM PROC_LINE_WATCH}
here=$(dirname "$0")
source "$here/session.sh"
work=$session_work
session_require_uart proc
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
lines() { session_uart_lines; }
session_start_pulse e2e "rate=8000 channels=1 format=s16le"
unset DISPLAY WAYLAND_DISPLAY
wave=$work/ident.wav
session_make_wave "$wave" 4

"$program" --headless --file "$wave" --port 1 --interval 10 --start \
  >"$work/program.out" 2>"$work/program.err" &
app=$!
session_pids+=($app)
for _ in $(seq 100); do [ "$(lines)" = "1 1" ] && break; sleep 0.05; done
[ "$(lines)" = "1 1" ] || fail "the transmission was not keyed"
sleep 1
# Sends SIGSTOP and prints the microseconds until both lines read down.
down_us=$("$watch" kill 19 "$app")
if [ -n "$down_us" ] && [ "$down_us" -le 700000 ]; then
  ok "stopped: both lines down ${down_us} us after SIGSTOP"
else
  fail "stopped: both lines down ${down_us:-never} us after SIGSTOP (700000 at most)"
fi
sleep 1
kill -CONT "$app"
sleep 1.5
[ "$(lines)" = "0 0" ] && ok "continued: the lines stay down" || fail "continued: lines $(lines)"
grep -q "the keying guard lowered the lines of /dev/ttyS0, the program having stopped" \
  "$work/program.err" && grep -q "the transmitter is no longer keyed; the transmission ended" \
  "$work/program.err" &&
  ok "the log says the guard lowered the lines" || fail "no line about it: $(cat "$work/program.err")"
grep -q "cut short: .* (the key went down)" "$work/program.err" &&
  ok "the transmission's line says it was cut short, and why" ||
  fail "the transmission's line: $(grep transmission "$work/program.err")"
kill -TERM "$app"
session_wait_exit status "$app" 10
[ "$status" = 0 ] && ok "SIGTERM ended it with exit code 0" || fail "exit code $status"
[ "$(lines)" = "0 0" ] && ok "both lines down at the end" || fail "lines $(lines) at the end"
exit $((failures > 0))
