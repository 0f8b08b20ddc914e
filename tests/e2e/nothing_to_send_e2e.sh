#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Files with nothing a transmitter should send, on the real program:
#   quarn-sender --headless --file F --port /dev/ttyS0 --interval 2 --start
# F a 44-byte header with a data size of 0, a file cut inside its header, or
# half a second of samples whose header says 1 sample a second. None of them
# ever raises DTR or RTS of the UART (read from the 8250 driver's file in
# /proc, the port never opened by the test, every few tens of microseconds)
# and none reaches the PulseAudio null sink; the log says why once, folded,
# and SIGTERM ends the program with 0. A file that plays is the check's own
# control: its keying is seen. And --tx-timeout 1 cuts a 3 s file at 1 s,
# the log saying so.
# Run it under flock /tmp/quarn-uart.lock: the UART is shared. Without a
# UART the files are run with no port (the log and the sink are checked),
# and the exit code is 77 (skipped), since the key was not watched.
set -uo pipefail
program=${1:?usage: nothing_to_send_e2e.sh PROGRAM}
here=$(dirname "$0")
source "$here/session.sh"
work=$session_work
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

# The 8250 driver's file: /proc/tty/driver/serial on older kernels,
# serial_8250 on Linux 7.
lines_file=""
for f in /proc/tty/driver/serial_8250 /proc/tty/driver/serial; do
  if grep -q '^0: uart:' "$f" 2>/dev/null; then lines_file=$f; break; fi
done
port=()
if session_has_uart && [ -n "$lines_file" ] && ! grep -q '^0: uart:unknown' "$lines_file"; then
  port=(--port "$session_uart")
else
  echo "note: no usable UART at $session_uart; the key is not watched"
fi

format="rate=8000 channels=1 format=s16le"
session_start_pulse e2e "$format"
unset DISPLAY WAYLAND_DISPLAY

# Samples ttyS0's DTR and RTS from the driver's file until SIGTERM, writing
# each change as "<realtime µs> <dtr> <rts>". It holds the UART's lock with
# the script (an inherited descriptor): it ends with the script, whatever
# ends that.
sample_lines() { # OUTPUT
  exec /usr/bin/python3 - "$lines_file" "$1" "$$" <<'PY'
import os, re, signal, sys, time
path, out, script = sys.argv[1], open(sys.argv[2], "w"), int(sys.argv[3])
stop = []
signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
last = None
fd = os.open(path, os.O_RDONLY)
reads = 0
while not stop:
    reads += 1
    if reads % 1000 == 0:
        try:
            os.kill(script, 0)
        except ProcessLookupError:
            break
    text = os.pread(fd, 4096, 0).decode(errors="replace")
    line = re.search(r"^0: .*$", text, re.M)
    flags = line.group(0).split() if line else []
    now = (int("DTR" in flags[-1].split("|")) if flags else -1,
           int("RTS" in flags[-1].split("|")) if flags else -1)
    if now != last:
        out.write("%d %d %d\n" % (time.time_ns() // 1000, now[0], now[1]))
        out.flush()
        last = now
PY
}

# Whether a sink input (the program's stream) appears, every 50 ms, until SIGTERM.
watch_streams() { # OUTPUT
  while kill -0 $$ 2>/dev/null; do pactl list short sink-inputs 2>/dev/null; sleep 0.05; done >"$1"
}

# Runs the program on FILE for SECONDS with EXTRA options, then SIGTERM.
# Leaves NAME.err (the log), NAME.lines (the key, with a UART), NAME.streams.
run_case() { # NAME FILE SECONDS EXTRA...
  local name=$1 file=$2 seconds=$3 app status sampler="" streams
  shift 3
  if [ ${#port[@]} -gt 0 ]; then
    sample_lines "$work/$name.lines" &
    sampler=$!
    session_pids+=($sampler)
    sleep 0.3
  fi
  watch_streams "$work/$name.streams" &
  streams=$!
  session_pids+=($streams)
  "$program" --headless --file "$file" "${port[@]}" --interval 2 --start "$@" \
    >"$work/$name.out" 2>"$work/$name.err" &
  app=$!
  session_pids+=($app)
  echo "$(($(date +%s%N) / 1000)) started" >"$work/$name.events"
  sleep "$seconds"
  echo "$(($(date +%s%N) / 1000)) SIGTERM" >>"$work/$name.events"
  kill -TERM "$app"
  session_wait_exit status "$app" 10
  echo "$(($(date +%s%N) / 1000)) ended" >>"$work/$name.events"
  [ "$status" = 0 ] && ok "$name: SIGTERM ended it with exit code 0" ||
    fail "$name: exit code $status after SIGTERM: $(cat "$work/$name.err")"
  sleep 0.2
  kill "$streams" ${sampler:+"$sampler"} 2>/dev/null
  wait "$streams" ${sampler:+"$sampler"} 2>/dev/null
}

# Keyed spans in NAME.lines after the first SKIP_US (the port's open may
# raise the lines for a moment): "<start µs> <length µs>" each, from the
# first sample on; one still open at the end counts to the last sample.
keyed_spans() { # NAME SKIP_US
  awk -v skip="$2" 'NR == 1 { t0 = $1 } { up = $2 == 1 || $3 == 1 }
       up && !was { from = $1 } !up && was && from - t0 >= skip { print from - t0, $1 - from }
       { was = up; last = $1 } END { if (was && from - t0 >= skip) print from - t0, last - from }' \
    "$work/$1.lines"
}

# The files.
header=$work/header.wav
/usr/bin/python3 - "$header" <<'PY'
import struct, sys
open(sys.argv[1], "wb").write(b"RIFF" + struct.pack("<I", 36) + b"WAVEfmt " + struct.pack(
    "<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16) + b"data" + struct.pack("<I", 0))
PY
session_make_wave "$work/whole.wav" 0.5
cut=$work/cut.wav
head -c 42 "$work/whole.wav" >"$cut"
slow=$work/slow.wav
# Half a second at 16000 a second, its rate field (and byte rate) saying 1.
session_make_wave "$slow" 0.5 16000
/usr/bin/python3 - "$slow" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
data[24:32] = struct.pack("<II", 1, 2)
open(sys.argv[1], "wb").write(bytes(data))
PY
long=$work/long.wav
session_make_wave "$long" 3

for name in header cut; do
  file=$work/$name.wav
  run_case "$name" "$file" 7
  said=$(grep -c "not transmitted: $file holds no samples to play; the transmitter was not keyed$" \
    "$work/$name.err")
  [ "$said" = 1 ] && ok "$name: said once as it repeated" ||
    fail "$name: said $said times: $(cat "$work/$name.err")"
  grep -Eq "over: not transmitted: $file holds no samples to play; the transmitter was not keyed \(again [2-9] times\)$" \
    "$work/$name.err" && ok "$name: and how often when the program ended" ||
    fail "$name: no count of the repeats: $(cat "$work/$name.err")"
  grep -q 'box\|transmission ' "$work/$name.err" &&
    fail "$name: a box or a transmission in the log: $(cat "$work/$name.err")"
done

# The header's rate makes the file 8000 s long for the window, which takes
# the interval up to 8002 s: one Start in the run.
run_case slow "$slow" 4
boxes=$(grep -c 'box "QUARN sender": Error opening waveform audio device!$' "$work/slow.err")
[ "$boxes" = 1 ] && ok "slow: the device's box" ||
  fail "slow: $boxes boxes: $(cat "$work/slow.err")"
grep -q 'transmission ' "$work/slow.err" &&
  fail "slow: a transmission in the log: $(cat "$work/slow.err")"

for name in header cut slow; do
  [ -s "$work/$name.streams" ] && fail "$name: a stream reached the sink: $(cat "$work/$name.streams")" ||
    ok "$name: no stream reached the sink"
  if [ ${#port[@]} -gt 0 ]; then
    spans=$(keyed_spans "$name" 1000000)
    [ -z "$spans" ] && ok "$name: DTR and RTS never raised after the port's open" ||
      fail "$name: keyed at (µs from the start, for how long): $spans"
  fi
done

# The control: a file that plays is seen keyed at each interval.
run_case whole "$work/whole.wav" 5
grep -q "transmission .*whole.wav, 8000 bytes played" "$work/whole.err" &&
  ok "whole: transmitted" || fail "whole: not transmitted: $(cat "$work/whole.err")"
[ -s "$work/whole.streams" ] && ok "whole: its stream reached the sink" ||
  fail "whole: no stream seen on the sink"
if [ ${#port[@]} -gt 0 ]; then
  n=$(keyed_spans whole 1000000 | awk '$2 > 400000' | wc -l)
  [ "$n" -ge 1 ] && ok "whole: keyed $n times after the first second" ||
    fail "whole: the sampler saw no keying: $(cat "$work/whole.lines")"
fi

# --tx-timeout 1 on a 3 s file: cut at 1 s, every time.
run_case timeout "$long" 4 --tx-timeout 1 --interval 6
cuts=$(grep -c "transmission .*long.wav, [0-9]* bytes played, keyed .*; cut short: [0-9]* of 48000 bytes (the transmit time-out)$" \
  "$work/timeout.err")
[ "$cuts" -ge 1 ] && ok "timeout: $cuts transmission(s) cut by the transmit time-out" ||
  fail "timeout: no cut by the time-out: $(cat "$work/timeout.err")"
if [ ${#port[@]} -gt 0 ]; then
  longest=$(keyed_spans timeout 0 | awk '$2 > m { m = $2 } END { print m + 0 }')
  # The file is 3 s: a span of well under 2 s was cut by the time-out.
  [ "$longest" -gt 500000 ] && [ "$longest" -lt 1500000 ] &&
    ok "timeout: the longest keyed span $((longest / 1000)) ms" ||
    fail "timeout: the longest keyed span $longest µs, not about 1 s"
fi

[ "$failures" -gt 0 ] && exit 1
if [ ${#port[@]} -eq 0 ]; then
  echo "skipped: the key was not watched (no UART); the log and the sink were as they should be"
  exit 77
fi
exit 0
