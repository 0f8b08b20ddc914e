#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program started by its command line, with no key pressed:
#   quarn-sender --file F --port 1 --interval 6 --start [--headless]
# MODE "window": under Xvfb, the window then read over the accessibility bus
# as a screen reader reads it: the labels and texts an operator's own
# presses would have left. MODE "headless": with no display at all.
# Either way F (2 s) is transmitted every 6 s: three transmissions, each
# captured whole from a PulseAudio null sink's monitor and keyed over its
# audio on /dev/ttyS0 (its lines read from /proc/tty/driver/serial[_8250], the port
# never opened by the test), with a log line each; SIGTERM then ends it
# with exit code 0 and both lines down.
# Run it under flock /tmp/quarn-uart.lock: the UART is shared.
# Exit code 77 (skipped) on a machine without that UART, or, for the window,
# without the accessibility bus's Python bindings.
set -uo pipefail
program=${1:?usage: unattended_e2e.sh PROGRAM PROC_LINE_WATCH window|headless}
watch=${2:?usage: unattended_e2e.sh PROGRAM PROC_LINE_WATCH window|headless}
mode=${3:?usage: unattended_e2e.sh PROGRAM PROC_LINE_WATCH window|headless}
here=$(dirname "$0")
source "$here/session.sh"
source "$here/faults_session.sh"
work=$session_work
session_require_uart proc
format="rate=8000 channels=1 format=s16le"
session_start_pulse e2e "$format"
wave=$work/ident.wav
session_make_wave "$wave" 2
extra=()
if [ "$mode" = window ]; then
  if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || [ ! -x /usr/libexec/at-spi-bus-launcher ]
  then
    echo "skipped: python3-pyatspi or at-spi2-core is not installed"
    exit 77
  fi
  session_start_xvfb
  faults_start_a11y 77
else
  unset DISPLAY WAYLAND_DISPLAY
  extra=(--headless)
fi

"$watch" sample "$work/lines.log" &
watch_pid=$!
session_pids+=($watch_pid)
session_record_monitor e2e "$format" 200 "$work/captured.raw" "$work/captured.chunks"
recorder=$session_recorder_pid
sleep 0.5

"$program" --file "$wave" --port 1 --interval 6 --start "${extra[@]}" \
  >"$work/program.out" 2>"$work/program.err" &
app=$!
session_pids+=($app)

# Keyed spans of over half a second that have ended so far (opening the
# port raises both lines for a fraction of a millisecond, see the manual).
spans() {
  awk '$1 != "samples" { on = $2 && $3; if (on && !was) t = $1
                         if (!on && was && $1 - t > 500000) n++; was = on }
       END { print n + 0 }' "$work/lines.log" 2>/dev/null
}
if [ "$mode" = window ]; then
  for _ in $(seq 200); do [ "$(spans)" -ge 1 ] && break; sleep 0.05; done
  /usr/bin/python3 "$here/screen_reader_check.py" values "$(basename "$program")" >"$work/window.txt" ||
    echo "no window found on the accessibility bus" >"$work/window.txt"
fi
for _ in $(seq 400); do [ "$(spans)" -ge 3 ] && break; sleep 0.05; done
sleep 0.5
kill -TERM "$app"
session_wait_exit status "$app" 5
sleep 0.3
kill "$recorder" "$watch_pid" 2>/dev/null
wait "$recorder" "$watch_pid" 2>/dev/null

/usr/bin/python3 - "$mode" "$wave" "$work" "$status" <<'PY'
import os, re, sys
mode, wave, work, status = sys.argv[1:5]
samples = open(wave, "rb").read()[44:]
audio = open(os.path.join(work, "captured.raw"), "rb").read()
failures = 0
def check(ok, what):
    global failures
    print(("ok: " if ok else "FAILED: ") + what)
    failures += 0 if ok else 1

whole = []
at = audio.find(samples)
while at >= 0:
    whole.append(at)
    at = audio.find(samples, at + len(samples))
check(len(whole) >= 3, "the capture holds the file whole and bit-exact %d times (3 wanted)" % len(whole))

changes = []
for line in open(os.path.join(work, "lines.log")):
    f = line.split()
    if len(f) == 3 and f[0] != "samples":
        changes.append((int(f[0]), f[1] == "1" and f[2] == "1", f[1] == "0" and f[2] == "0"))
spans, start = [], None
for t, up, down in changes:
    if up and start is None:
        start = t
    elif not up and start is not None:
        spans.append((start, t))
        start = None
check(bool(changes) and changes[0][2], "both lines down before the first transmission")
blips = [s for s in spans if s[1] - s[0] < 50000]
spans = [s for s in spans if s[1] - s[0] >= 50000]
print("moments both lines were up for less than 50 ms (the port's open): %d, longest %d us" % (
    len(blips), max([b - a for a, b in blips] or [0])))
check(len(spans) >= 3, "%d keyed spans (3 wanted): %s" % (
    len(spans), [round((b - a) / 1e6, 3) for a, b in spans]))
lengths = [(b - a) / 1e6 for a, b in spans[:3]]
check(lengths and all(1.95 <= l <= 2.6 for l in lengths),
      "each keyed for its 2.000 s of audio: %s s" % ["%.3f" % l for l in lengths])
gaps = [(spans[i + 1][0] - spans[i][0]) / 1e6 for i in range(min(len(spans), 3) - 1)]
check(len(gaps) == 2 and all(5.9 <= g <= 6.1 for g in gaps),
      "the transmissions 6 s apart: %s s" % ["%.3f" % g for g in gaps])
check(bool(changes) and changes[-1][2], "SIGTERM left both lines down")
check(status == "0", "SIGTERM ended it with exit code 0 (got %s)" % status)

# Each log line's time, after "quarn-sender: ", taken out.
stamp = re.compile(r"^quarn-sender: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")
err = [stamp.sub("quarn-sender: ", l) for l in
       open(os.path.join(work, "program.err")).read().splitlines()]
ours = [l for l in err if l.startswith("quarn-sender: ")]
sent = [l for l in ours if l.startswith("quarn-sender: transmission ")]
check(len(sent) >= 3 and all(
    l.endswith(": %s, %d bytes played, keyed %s, unkeyed %s" % (
        wave, len(samples), l.split(", keyed ")[1].split(",")[0], l.split(", unkeyed ")[1])) for l in sent),
    "a log line for each transmission, with the file, its %d bytes and the keyed times "
    "(%d lines; first: %s)" % (len(samples), len(sent), sent[0] if sent else "none"))
check(bool(ours) and ours[0].startswith("quarn-sender: started: QUARN sender "),
      "the log begins with the start")
check(bool(ours) and ours[-1] == "quarn-sender: ended, exit code 0", "and ends with the end")
check(not [l for l in ours if " box" in l], "no box was shown")
if mode == "window":
    shown = open(os.path.join(work, "window.txt")).read().splitlines()
    rows = [tuple(l.split("\t")) for l in shown]
    for want in [("text", "Wav file", wave), ("label", "Mono", ""), ("label", "8000", ""),
                 ("label", "16", ""), ("label", "16000", ""),
                 ("text", "Enter time in seconds", "6"), ("text", "Comport", "1")]:
        check(want in rows, "the window shows %s %r%s" % (
            want[0], want[1], " holding %r" % want[2] if want[2] else ""))
    check(any(r[0] == "label" and r[1] in ("IDLE", "TRANSMITTING") for r in rows),
          "the window shows its state")
sys.exit(1 if failures else 0)
PY
result=$?
[ "$result" = 0 ] || { echo "--- stderr of the program:"; cat "$work/program.err"; }
exit "$result"
