#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The keying guard killed between two transmissions of the real program,
#   quarn-sender --headless --file F --port 1 --interval 4 --start
# on /dev/ttyS0 (its lines read from /proc/tty/driver/serial[_8250], the port never
# opened by the test): the next transmission is not played (nothing goes out
# unkeyed) and its log line says it was not keyed, after the port's own line
# saying that the guard does not answer; the port is then opened afresh with
# a new guard, and the transmission after that is keyed over its audio, whole
# on the sink.
# Run it under flock /tmp/quarn-uart.lock: the UART is shared.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
program=${1:?usage: guard_gone_e2e.sh PROGRAM PROC_LINE_WATCH}
watch=${2:?usage: guard_gone_e2e.sh PROGRAM PROC_LINE_WATCH}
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
format="rate=8000 channels=1 format=s16le"
session_start_pulse e2e "$format"
unset DISPLAY WAYLAND_DISPLAY
wave=$work/ident.wav
session_make_wave "$wave" 1
"$watch" sample "$work/lines.log" &
session_pids+=($!)
watch_pid=$!
session_record_monitor e2e "$format" 200 "$work/captured.raw" "$work/captured.chunks"
sleep 0.5

"$program" --headless --file "$wave" --port 1 --interval 4 --start \
  >"$work/program.out" 2>"$work/program.err" &
app=$!
session_pids+=($app)
transmissions() { grep -c 'transmission .* bytes played' "$work/program.err"; }
guards() { session_guards; }
for _ in $(seq 100); do [ "$(transmissions)" -ge 1 ] && break; sleep 0.05; done
guard=$(guards)
[ -n "$guard" ] || fail "no keying guard under the program"
kill -KILL $guard
for _ in $(seq 200); do [ "$(transmissions)" -ge 3 ] && break; sleep 0.05; done
new_guard=$(guards)
kill -TERM "$app"
session_wait_exit status "$app" 10
sleep 0.3
kill "$session_recorder_pid" "$watch_pid" 2>/dev/null
wait "$session_recorder_pid" "$watch_pid" 2>/dev/null

[ "$status" = 0 ] && ok "SIGTERM ended it with exit code 0" || fail "exit code $status"
grep -q "could not key: the keying guard does not answer for /dev/ttyS0" "$work/program.err" &&
  ok "the port's line says the guard does not answer" ||
  fail "no line about the guard: $(cat "$work/program.err")"
second=$(grep 'transmission .* bytes played' "$work/program.err" | sed -n 2p)
case "$second" in
  *"0 bytes played, not keyed (the port's lines could not be set)"*)
    ok "the transmission after the kill was not played, and its line says not keyed" ;;
  *) fail "the transmission after the kill: $second" ;;
esac
third=$(grep 'transmission .* bytes played' "$work/program.err" | sed -n 3p)
case "$third" in
  *"16000 bytes played, keyed "*) ok "the next one keyed again" ;;
  *) fail "the one after: $third" ;;
esac
[ -n "$new_guard" ] && [ "$new_guard" != "$guard" ] && ok "a new guard ($new_guard) holds the port" ||
  fail "no new guard (before: $guard, after: ${new_guard:-none})"

/usr/bin/python3 - "$wave" "$work" <<'PY' || failures=$((failures + 1))
import os, sys
wave, work = sys.argv[1:3]
samples = open(wave, "rb").read()[44:]
audio = open(os.path.join(work, "captured.raw"), "rb").read()
spans, start = [], None
for line in open(os.path.join(work, "lines.log")):
    f = line.split()
    if len(f) != 3 or f[0] == "samples":
        continue
    up = f[1] == "1" and f[2] == "1"
    if up and start is None:
        start = int(f[0])
    elif not up and start is not None:
        if int(f[0]) - start >= 50000:  # the port's open raises them for less
            spans.append((start, int(f[0])))
        start = None
bad = 0
count = audio.count(samples)
print(("ok: " if count == 2 else "FAILED: ") + "the file whole on the sink %d times (2 wanted)" % count)
bad += count != 2
print(("ok: " if len(spans) == 2 else "FAILED: ") + "%d keyed spans (2 wanted)" % len(spans))
bad += len(spans) != 2
sys.exit(1 if bad else 0)
PY
exit $((failures > 0))
