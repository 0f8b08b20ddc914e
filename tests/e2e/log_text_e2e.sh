#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the log says of the names and files it meets, with the real program
# on a private PulseAudio null sink, no port given:
#   quarn-sender --headless --file F --interval 2 --start
# - a file whose name is not UTF-8 (a byte 0xE9, as Latin-1 writes "é") is
#   sent, whole on the sink's monitor; its log line names it with \xe9;
# - a file whose name holds a newline is sent, and its name forges no line:
#   the newline is written \n on the transmission's line;
# - a file cut by another program while it plays is logged as cut short
#   because the file ended early;
# - a file that another running copy holds is not sent, and the log says
#   that another program has it in use;
# - with no XDG_RUNTIME_DIR and a cookie libpulse cannot use (a server that
#   lets anyone in), every line on stderr is one of the log's own.
set -uo pipefail
program=${1:?usage: log_text_e2e.sh PROGRAM}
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

# Starts the program on PATH with stderr in $work/NAME.err; sets app.
start() { # NAME PATH [ENV...]
  local name=$1 path=$2
  shift 2
  env "$@" "$program" --headless --file "$path" --interval 2 --start \
    >"$work/$name.out" 2>"$work/$name.err" &
  app=$!
  session_pids+=($app)
}
# Waits up to 10 s for a line of NAME's log matching the extended PATTERN.
await() { # NAME PATTERN
  local _
  for _ in $(seq 100); do
    grep -qaE "$2" "$work/$1.err" && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to 10 s until the program PID holds PATH open: a transmission of
# it runs.
await_open() { # PID PATH
  local _ fd
  for _ in $(seq 100); do
    for fd in /proc/"$1"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
    sleep 0.1
  done
  return 1
}
stop() { # NAME
  local status
  kill -TERM "$app"
  session_wait_exit status "$app" 10
  [ "$status" = 0 ] || fail "$1: exit code $status after SIGTERM"
}

latin=$(printf '%s/caf\xe9.wav' "$work")
# Samples of its own (the other files repeat session_make_wave's pattern),
# so that the monitor shows this file's.
/usr/bin/python3 - "$latin" <<'PY'
import random, struct, sys
data = random.Random(26).randbytes(8000)
open(sys.argv[1].encode("utf-8", "surrogateescape"), "wb").write(
    b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
    + struct.pack("<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16) + b"data"
    + struct.pack("<I", len(data)) + data)
PY
start latin "$latin"
if await latin 'transmission .*/caf\\xe9\.wav, 8000 bytes played'; then
  ok "a name with the byte 0xE9: sent whole, named caf\\xe9.wav"
else
  fail "a name with the byte 0xE9: no whole transmission: $(cat -v "$work/latin.err")"
fi
stop latin
grep -qa $'\xef\xbf\xbd' "$work/latin.err" && fail "a name with 0xE9: U+FFFD in the log"

forged=$work/$'a\nquarn-sender: forged.wav'
session_make_wave "$forged" 0.5
start newline "$forged"
if await newline 'transmission .*/a\\nquarn-sender: forged\.wav, 8000 bytes played'; then
  ok "a name with a newline: sent, the newline written \\n"
else
  fail "a name with a newline: no such line: $(cat -v "$work/newline.err")"
fi
stop newline
grep -qa '^quarn-sender: forged' "$work/newline.err" && fail "a name with a newline forged a line"

# 10 s of samples, cut to 0.5 s as soon as its transmission has begun (the
# program reads a second or two ahead of the sink, no more).
long=$work/long.wav
session_make_wave "$long" 10
start shrunk "$long"
await_open "$app" "$long" || fail "a file cut while it plays: it never played"
truncate -s $((44 + 8000)) "$long"
if await shrunk 'transmission .*/long\.wav, [0-9]+ bytes played, .*; cut short: [0-9]+ of 160000 bytes \(the file ended early\)'; then
  ok "a file cut while it plays: logged as ended early"
else
  fail "a file cut while it plays: $(cat -v "$work/shrunk.err")"
fi
stop shrunk

# Another running copy holds the file while it plays (10 s); this one is
# refused, and says why.
held=$work/held.wav
session_make_wave "$held" 10
start holder "$held"
holder=$app
await_open "$holder" "$held" || fail "a file another copy holds: the first copy never sent it"
start refused "$held"
if await refused "could not open $held: another program has it in use"; then
  ok "a file another copy holds: the log says another program has it in use"
else
  fail "a file another copy holds: $(cat -v "$work/refused.err")"
fi
grep -q "Could not open $held" "$work/refused.err" || fail "a file another copy holds: no box"
stop refused
# Still sending: the first signal waits for the message, the second ends it.
app=$holder
kill -TERM "$app"
sleep 0.2
stop holder

# Every line of stderr the log's own: Qt's complaint of the missing runtime
# folder and libpulse's of the cookie included.
mkdir -p "$HOME/.config/pulse"
printf 'x\n' >"$HOME/.config/pulse/cookie"
start foreign "$latin" -u XDG_RUNTIME_DIR
await foreign 'transmission .* bytes played' || fail "no XDG_RUNTIME_DIR: nothing sent"
stop foreign
bare=$(grep -av '^quarn-sender: ' "$work/foreign.err")
if [ -z "$bare" ]; then
  ok "no XDG_RUNTIME_DIR, an unusable cookie: every line is the log's ($(grep -ac 'Qt: \|sound server library: ' "$work/foreign.err") of Qt and libpulse)"
else
  fail "lines not of the log: $bare"
fi
grep -qa 'Qt: QStandardPaths: XDG_RUNTIME_DIR not set' "$work/foreign.err" ||
  fail "Qt's warning is not in the log: $(cat "$work/foreign.err")"

sleep 0.5
kill -TERM "$session_recorder_pid" 2>/dev/null
wait "$session_recorder_pid" 2>/dev/null
count=$(/usr/bin/python3 - "$latin" "$work/captured.raw" <<'PY'
import sys
data = open(sys.argv[1].encode("utf-8", "surrogateescape"), "rb").read()[44:]
print(open(sys.argv[2], "rb").read().count(data))
PY
)
[ "$count" -ge 2 ] && ok "the file named with 0xE9 whole on the sink ($count times)" ||
  fail "the file named with 0xE9 whole on the sink $count times, not at least twice"
exit $((failures > 0))
