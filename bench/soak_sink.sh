#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A soak of the real program on PulseAudio's null sink as it comes (no
# options: 2 s of latency while nothing asks for less, rewinds on) with no
# recorder on its monitor: `quarn-sender --headless --file F --interval 2
# --start`, F 0.3 s of 16-bit stereo 44100 Hz (the sink's own format), until
# its log (stderr) has told CYCLES transmissions (300 unless given; about 10
# minutes), then SIGTERM. With PORT (e.g. 1) and this machine's UART there,
# it also keys that port (--port PORT), holding /tmp/quarn-uart.lock for the
# whole soak as the tests that use the UART do; without it, the program
# plays unkeyed ("not keyed (no port set)").
#
# Counted from the log, each line as it arrives: the transmissions, each
# whole when its "N bytes played" is the file's data size; every failure
# line (a box such as "Error opening waveform audio device!", "sound device:
# ..." but its "played to its end again", a transmission whose sound device
# did not become ready, any line the log does not write for a good cycle).
# Prints "CYCLES transmissions, N whole, M failed" (failed: not whole), the
# failure lines by kind, then the start of each transmission against its
# 2 s slot (a transmission still playing at the next slot makes the
# scheduler wait for the one after), how long each lasted from its start to
# its log line (and, keyed, from start to key and key to unkey, as the log
# says), the program's CPU time and resident memory at the first and last
# cycle.
set -uo pipefail
usage="usage: soak_sink.sh PROGRAM [CYCLES] [PORT]"
program=${1:?$usage}
cycles=${2:-300}
port=${3:-}
interval=2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/session.sh"
work=$session_work
session_start_pulse soak "rate=44100 channels=2 format=s16le"
pactl unload-module module-null-sink &&
  pactl load-module module-null-sink sink_name=soak >/dev/null || {
  echo "FAILED: no null sink as it comes"
  exit 1
}
wave=$work/soak.wav
session_make_wave "$wave" 0.3 44100 2
data_bytes=$(($(stat -c %s "$wave") - 44))

options=(--headless --file "$wave" --interval "$interval" --start)
locking=()
if [ -n "$port" ]; then
  if session_has_uart; then
    options+=(--port "$port")
    locking=(flock /tmp/quarn-uart.lock)
  else
    echo "(no UART here: the soak runs unkeyed)"
    port=""
  fi
fi

# Each log line with the moment it arrived (realtime µs).
mkfifo "$work/log.fifo"
/usr/bin/python3 -u -c '
import sys, time
for line in sys.stdin:
    sys.stdout.write("%d %s" % (time.time_ns() // 1000, line))
' <"$work/log.fifo" >"$work/log" &
stamper=$!
session_pids+=("$stamper")
"${locking[@]}" "$program" "${options[@]}" 2>"$work/log.fifo" >/dev/null &
app=$!
session_pids+=("$app")
# With flock the program is its child: the figures are the program's.
quarn_pid() {
  if [ ${#locking[@]} -gt 0 ]; then pgrep -P "$app" | head -n 1; else echo "$app"; fi
}
status_value() {  # KEY of the program's /proc status, or of stat's CPU ticks
  local pid
  pid=$(quarn_pid)
  [ -n "$pid" ] || return 0
  if [ "$1" = cpu ]; then
    awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null
  else
    awk -v k="$1:" '$1 == k { print $2 }' "/proc/$pid/status" 2>/dev/null
  fi
}
# (After "quarn-sender: " each line has the time it was written.)
transmissions() {
  grep -cE '^[0-9]* quarn-sender: ([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{12} )?transmission ' \
    "$work/log" 2>/dev/null
}

echo "== soak: $cycles transmissions of a 0.3 s file every $interval s, PulseAudio null sink" \
  "as it comes, no recorder, $([ -n "$port" ] && echo "keying COM$port" || echo unkeyed)"
first_rss="" deadline=$((SECONDS + cycles * interval * 2 + 60))
while [ "$(transmissions)" -lt "$cycles" ] && [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$app" 2>/dev/null || break
  [ -z "$first_rss" ] && [ "$(transmissions)" -ge 1 ] && first_rss=$(status_value VmRSS)
  sleep 0.5
done
last_rss=$(status_value VmRSS)
cpu_ticks=$(status_value cpu)
kill -TERM "$(quarn_pid)" 2>/dev/null
session_wait_exit status "$app" 10
[ "$status" = none ] && { kill "$(quarn_pid)" 2>/dev/null; wait "$app" 2>/dev/null; }
wait "$stamper" 2>/dev/null

/usr/bin/python3 - "$work/log" "$cycles" "$data_bytes" "$interval" "$status" \
  "${first_rss:--}" "${last_rss:--}" "${cpu_ticks:--}" "$(getconf CLK_TCK)" <<'PY'
import collections, datetime, re, statistics, sys
log, cycles, size, interval, status, first_rss, last_rss, ticks, hz = sys.argv[1:10]
cycles, size, interval = int(cycles), int(size), float(interval)
transmission = re.compile(r"transmission (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}): .*, "
                          r"(\d+) bytes played, (.*)$")
good = ("started: ", "sound: ", "ended, exit code ", "sound device: a transmission played")
written = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")  # when the line was written
rows, failures, lines = [], collections.Counter(), 0
for raw in open(log, errors="replace"):
    arrived, _, line = raw.rstrip("\n").partition(" ")
    line = written.sub("", line.removeprefix("quarn-sender: "))
    lines += 1
    m = transmission.match(line)
    if m:
        if len(rows) == cycles:
            continue  # the one SIGTERM ended
        began = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
        rows.append((began, int(arrived) / 1e6, int(m.group(2)), m.group(3)))
        if "did not become ready" in m.group(3):
            failures["transmission: " + m.group(3)] += 1
        continue
    # A box that comes again is said once, then "over: TEXT (again N times)".
    box = re.match(r'box(?: "[^"]*")?: (.*)$', line)
    over = re.match(r"over: (.*) \(again (\d+) times?\)$", line)
    if box:
        failures["box: " + box.group(1)] += 1
    elif over:
        failures["box: " + over.group(1)] += int(over.group(2))
    elif not line.startswith(good):
        failures[line] += 1
whole = sum(1 for r in rows if r[2] == size)
print("%d transmissions, %d whole, %d failed" % (len(rows), whole, len(rows) - whole))
if len(rows) < cycles:
    print("  (the log told %d of the %d transmissions before the soak ended)" % (len(rows), cycles))
short = [r[2] for r in rows if r[2] != size]
if short:
    print("  bytes played in those that failed: %s (the file holds %d)" % (
        ", ".join("%d (%d times)" % (b, n) for b, n in sorted(collections.Counter(short).items())),
        size))
print("failure lines in the log: %d" % sum(failures.values()))
for text, n in failures.most_common():
    print("  %4d x %s" % (n, text))
keyed = sum(1 for r in rows if r[3].startswith("keyed "))
unkeyed = sum(1 for r in rows if r[3] == "not keyed (no port set)")
print("keyed %d, not keyed (no port set) %d" % (keyed, unkeyed))
spans, waits = [], []
for r in rows:
    m = re.match(r"keyed (\d\d):(\d\d):(\d\d\.\d{3}), unkeyed (\d\d):(\d\d):(\d\d\.\d{3})$", r[3])
    if m:
        on = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
        off = int(m.group(4)) * 3600 + int(m.group(5)) * 60 + float(m.group(6))
        began = datetime.datetime.fromtimestamp(r[0])
        began = began.hour * 3600 + began.minute * 60 + began.second + began.microsecond / 1e6
        spans.append((off - on) % 86400)
        waits.append((on - began) % 86400)
def spread(values):
    return "median %.3f s, min %.3f s, max %.3f s" % (
        statistics.median(values), min(values), max(values))
if spans:
    print("start to key (the sound device ready): %s" % spread(waits))
    print("key to unkey, for 0.300 s of audio: %s" % spread(spans))
if len(rows) > 1:
    starts = [r[0] for r in rows]
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    waited = sum(1 for g in gaps if g > interval * 1.5)
    slots = round((starts[-1] - starts[0]) / interval) + 1
    print("starts: %d in %d slots of %.0f s over %.1f s; %d times a slot passed with the one "
          "before still playing; gap median %.3f s, max %.3f s" % (
              len(starts), slots, interval, starts[-1] - starts[0], waited,
              statistics.median(gaps), max(gaps)))
    lasted = [r[1] - r[0] for r in rows]
    print("start to the log line, for 0.300 s of audio: median %.3f s, min %.3f s, max %.3f s; "
          "%d of %d over 0.5 s" % (statistics.median(lasted), min(lasted), max(lasted),
                                   sum(1 for x in lasted if x > 0.5), len(lasted)))
if ticks != "-":
    print("program CPU over the soak: %.2f s (user + system)" % (int(ticks) / int(hz)))
print("resident memory: %s kB at the first cycle, %s kB at the last" % (first_rss, last_rss))
print("exit code after SIGTERM: %s; log lines %d" % (status, lines))
PY
