#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A station's file that is not there when the program starts (a mount that
# comes late, a recording not made yet), and one that is not a wave file:
#   quarn-sender --headless --file F --interval 2 --start
# The program keeps running: the box of each failed Start is in the log
# (repeats folded), and once a wave file is in place the next interval sends
# it, whole on a PulseAudio null sink's monitor. SIGTERM then ends it with
# exit code 0. Only a malformed command line exits with 2 (command_line_e2e).
# A wave file whose name has no ".wav" is not sent, and the log says so once.
# No port is given: the UART is not needed.
set -uo pipefail
program=${1:?usage: late_file_e2e.sh PROGRAM}
here=$(dirname "$0")
source "$here/session.sh"
work=$session_work
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
format="rate=8000 channels=1 format=s16le"
session_start_pulse e2e "$format"
unset DISPLAY WAYLAND_DISPLAY
session_record_monitor e2e "$format" 200 "$work/captured.raw" "$work/captured.chunks"
sleep 0.5

# Runs the program on PATH until its log has a transmission or SECONDS pass;
# WHILE_WAITING runs once, after FIRST_WAIT seconds.
run_case() { # NAME PATH FIRST_WAIT WHILE_WAITING
  local name=$1 path=$2 first_wait=$3 while_waiting=$4 app status _
  "$program" --headless --file "$path" --interval 2 --start \
    >"$work/$name.out" 2>"$work/$name.err" &
  app=$!
  session_pids+=($app)
  sleep "$first_wait"
  if kill -0 "$app" 2>/dev/null; then
    ok "$name: still running after ${first_wait} s"
  else
    wait "$app"
    fail "$name: ended after ${first_wait} s with exit code $?"
    return
  fi
  grep -q "Could not open $path\|is not a standard wav-file\|Error opening waveform audio device" \
    "$work/$name.err" && ok "$name: the failed Start is in the log" ||
    fail "$name: no box in the log: $(cat "$work/$name.err")"
  grep -q 'transmission .* bytes played' "$work/$name.err" &&
    fail "$name: a transmission before the file was there"
  eval "$while_waiting"
  for _ in $(seq 100); do
    grep -q 'transmission .* bytes played' "$work/$name.err" && break
    sleep 0.1
  done
  kill -TERM "$app"
  session_wait_exit status "$app" 10
  [ "$status" = 0 ] && ok "$name: SIGTERM ended it with exit code 0" ||
    fail "$name: exit code $status after SIGTERM"
}

late=$work/late.wav
session_make_wave "$work/ready.wav" 0.5
run_case missing "$late" 5 'mv "$work/ready.wav" "$late"'
grep -q "transmission .*$late, 8000 bytes played" "$work/missing.err" &&
  ok "missing: sent once the file was there" ||
  fail "missing: no whole transmission once the file was there: $(cat "$work/missing.err")"
# The same box at every interval is one line and a count, not one line each.
boxes=$(grep -c "Could not open $late" "$work/missing.err")
[ "$boxes" -le 2 ] && ok "missing: the repeated box folded ($boxes lines)" ||
  fail "missing: $boxes lines for the same box"

text=$work/text.wav
printf 'not a wave file\n' >"$text"
session_make_wave "$work/good.wav" 0.5
run_case not_wave "$text" 3 'mv "$work/good.wav" "$text"'
grep -q "transmission .*$text, 8000 bytes played" "$work/not_wave.err" &&
  ok "not_wave: sent once a wave file replaced it" ||
  fail "not_wave: no whole transmission once a wave file replaced it: $(cat "$work/not_wave.err")"

# A wave file whose name lacks ".wav" is passed over, and the log says so once.
named=$work/ident.audio
session_make_wave "$named" 0.5
"$program" --headless --file "$named" --interval 2 --start >/dev/null 2>"$work/named.err" &
app=$!
session_pids+=($app)
sleep 5
kill -TERM "$app"
session_wait_exit status "$app" 10
said=$(grep -c "not transmitted: $named is not named as a wave file" "$work/named.err")
[ "$said" = 1 ] && ok "no .wav: said once in 5 s" || fail "no .wav: said $said times in 5 s"
grep -q 'transmission .* bytes played' "$work/named.err" && fail "no .wav: it was transmitted"
[ "$status" = 0 ] || fail "no .wav: exit code $status after SIGTERM"

# Both files, whole, on the sink: the second one's samples are the same.
sleep 0.5
kill -TERM "$session_recorder_pid" 2>/dev/null
wait "$session_recorder_pid" 2>/dev/null
count=$(/usr/bin/python3 - "$late" "$work/captured.raw" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()[44:]
print(open(sys.argv[2], "rb").read().count(data))
PY
)
[ "$count" = 2 ] && ok "the file whole on the sink twice" ||
  fail "the file whole on the sink $count times, not twice"
exit $((failures > 0))
