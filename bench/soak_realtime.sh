#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A real-time soak of the real program: a 1-second file every 3 seconds for
# CYCLES cycles (100 unless given), PulseAudio null sink, and /dev/ttyS0's
# lines where the machine has that UART. Prints transmissions started and
# completed, the drift of each start from its planned time, audio lost, the
# worst time from the end of the audio to unkeying, and resident memory.
set -uo pipefail
program=${1:?usage: soak_realtime.sh PROGRAM LINE_SAMPLER [CYCLES]}
sampler=${2:?usage: soak_realtime.sh PROGRAM LINE_SAMPLER [CYCLES]}
cycles=${3:-100}
source "$(dirname "$0")/../tests/e2e/session.sh"
work=$session_work
session_start_pulse soak "rate=8000 channels=1 format=s16le"
session_start_xvfb
session_make_wave "$work/one.wav" 1
uart=""
if session_has_uart; then
  uart=$session_uart
  "$sampler" "$uart" "$work/lines.log" &
  session_pids+=($!)
fi
parec -d soak.monitor --raw --format=s16le --rate=8000 --channels=1 --latency-msec=200 \
  >"$work/captured.raw" 2>/dev/null &
session_pids+=($!)
sleep 0.5
"$program" >/dev/null 2>&1 &
app=$!
session_pids+=($app)
window=$(session_wait_window "QUARN sender")
[ -n "$window" ] || { echo "no window"; exit 1; }
sleep 0.3
session_drive_start "$window" "$work/one.wav" 3
rss() { awk '/VmRSS/ { print $2 }' "/proc/$app/status"; }
sleep 1.5
first_rss=$(rss)
# The last planned transmission starts at (cycles - 1) x 3 s and is over 1.6 s later.
sleep "$(awk -v c="$cycles" 'BEGIN { print (c - 1) * 3 + 0.1 }')"
last_rss=$(rss)
kill -TERM "$app"; wait "$app" 2>/dev/null
sleep 0.3
/usr/bin/python3 - "$work/one.wav" "$work/captured.raw" "${uart:+$work/lines.log}" \
  "$cycles" "$first_rss" "$last_rss" <<'PY'
import statistics, sys
wave, captured, lines, cycles, first_rss, last_rss = sys.argv[1:7]
cycles = int(cycles)
samples = open(wave, "rb").read()[44:]
audio = open(captured, "rb").read()
rate = 16000  # bytes a second in the sink, continuous: a byte offset is a time
starts, at, lost = [], 0, 0
while True:
    found = audio.find(samples[:64], at)
    if found < 0:
        break
    whole = audio[found:found + len(samples)] == samples
    if not whole:
        lost += len(samples)
    starts.append((found / rate, whole))
    at = found + len(samples)
completed = sum(1 for _, whole in starts if whole)
print("cycles planned %d, transmissions started %d, completed whole %d" % (cycles, len(starts), completed))
if starts:
    plan = [starts[0][0] + 3.0 * i for i in range(len(starts))]
    drift = [abs(t - p) * 1000 for (t, _), p in zip(starts, plan)]
    print("start drift from plan: mean %.1f ms, worst %.1f ms" % (statistics.mean(drift), max(drift)))
print("audio lost: %d bytes" % lost)
if lines:
    changes = [tuple(int(v) for v in l.split()) for l in open(lines) if l.strip()]
    spans, on = [], None
    for t, d, r in changes:
        if d and r and on is None:
            on = t
        elif not (d and r) and on is not None:
            spans.append((t - on) / 1e6)
            on = None
    spans = [s for s in spans if s > 0.005]
    if spans:
        print("keyed spans: %d, longest %.3f s for 1.000 s of audio (the worst end of audio"
              " to unkey is at most %.0f ms)" % (len(spans), max(spans), (max(spans) - 1) * 1000))
else:
    print("no UART here: keying not measured")
print("resident memory: %s kB at the first cycle, %s kB at the last" % (first_rss, last_rss))
PY
