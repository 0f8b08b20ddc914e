#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program as an operator drives it from the keyboard: the path typed
# into the path box, the interval typed, "Set comport", Enter for Start. The
# audio goes through ALSA's default PCM into a null sink of SERVER (pulse, the
# default, or pipewire through pipewire-alsa's plugin, cached in the
# program's folder) and is captured from its monitor; DTR and RTS of
# /dev/ttyS0 are sampled every millisecond.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
program=${1:?usage: transmit_e2e.sh PROGRAM LINE_SAMPLER [SERVER]}
sampler=${2:?usage: transmit_e2e.sh PROGRAM LINE_SAMPLER [SERVER]}
server=${3:-pulse}
source "$(dirname "$0")/session.sh"
uart=$session_uart
session_require_uart
work=$session_work
format="rate=8000 channels=1 format=s16le"
if [ "$server" = pipewire ]; then
  session_start_pipewire e2e "$format" "$(cd "$(dirname "$program")" && pwd)"
else
  session_start_pulse e2e "$format"
fi

wave=$work/ident.wav
session_make_wave "$wave" 2

session_start_xvfb

"$sampler" "$uart" "$work/lines.log" &
sampler_pid=$!
session_pids+=($sampler_pid)
session_record_monitor e2e "$format" 200 "$work/captured.raw" "$work/captured.chunks"
parec_pid=$session_recorder_pid
sleep 0.5

# Through the session's own pulse server (pipewire-pulse on PipeWire).
PULSE_SERVER=$session_monitor_server "$program" >"$work/program.log" 2>&1 &
app=$!
session_pids+=($app)
window=$(session_wait_window "QUARN sender")
[ -n "$window" ] || { echo "FAILED: no window"; cat "$work/program.log"; exit 1; }
sleep 0.3
session_drive_start "$window" "$wave" 30
# Wait until the transmission has been keyed for over a second and unkeyed again.
transmitted() {
  awk '$2 && $3 { on = $1 } !($2 && $3) && on { if ($1 - on > 1000000) done = 1; on = 0 }
       END { exit !done }' "$work/lines.log"
}
for _ in $(seq 200); do transmitted && break; sleep 0.05; done
sleep 0.2
session_key Escape                  # Cancel, now the window is idle again
session_wait_exit status "$app" 5
sleep 0.3
kill "$parec_pid" "$sampler_pid" 2>/dev/null
wait "$parec_pid" "$sampler_pid" 2>/dev/null

/usr/bin/python3 - "$wave" "$work/captured.raw" "$work/lines.log" "$status" <<'PY'
import sys
wave, captured, lines, status = sys.argv[1:5]
samples = open(wave, "rb").read()[44:]
audio = open(captured, "rb").read()
failures = 0
def check(ok, what):
    global failures
    print(("ok: " if ok else "FAILED: ") + what)
    failures += 0 if ok else 1
at = audio.find(samples)
check(at >= 0, "the captured audio holds the file's samples, whole and bit-exact")
check(at < 0 or not any(audio[at + len(samples):]), "nothing but silence after the last sample")
changes = [tuple(int(v) for v in l.split()) for l in open(lines) if l.strip()]
keyed = [(t, d and r) for t, d, r in changes]
spans = []
start = None
for t, on in keyed:
    if on and start is None:
        start = t
    elif not on and start is not None:
        spans.append((start, t))
        start = None
check(keyed and not keyed[0][1], "DTR and RTS deasserted before the transmission")
check(start is None, "DTR and RTS deasserted after it")
long_spans = [s for s in spans if s[1] - s[0] > 5000]
check(len(long_spans) == 1, "one keyed span (found %d; all: %s)" % (
    len(long_spans), [round((b - a) / 1e6, 3) for a, b in spans]))
if long_spans:
    length = (long_spans[0][1] - long_spans[0][0]) / 1e6
    # A null sink that falls behind catches up faster than real time, so
    # its 2.000 s of audio may take a little less wall time: 50 ms of slack.
    check(1.95 <= length <= 2.6, "keyed for %.3f s around 2.000 s of audio" % length)
partial = [c for c in changes if c[1] != c[2]]
print("line changes: %d; moments with only one line changed: %d" % (len(changes), len(partial)))
check(status == "0", "Escape ended the program with exit code 0 (got %s)" % status)
sys.exit(1 if failures else 0)
PY
