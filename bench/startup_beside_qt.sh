#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Start-up beside a bare Qt dialog: the real program (no options: its window
# opens as an operator starts it) and bare_dialog (a Qt Widgets dialog with
# four labels in Qt's defaults, nothing else), started one after the other
# under Xvfb, in alternating rounds (ROUNDS, 10 unless given, after one round
# of each that is not counted: it fills the font and file caches). A private
# PulseAudio with a null sink as it comes answers, as the desktop's server
# does, so the program's start includes its look for a sound server. Neither
# has the accessibility bridge, and the session bus's address names a socket
# nobody listens on: with none, Qt would start dbus-launch at every start (a
# fork and an exec beside the start being timed), and with one it would look
# for the accessibility bus, which the bus would start.
#
# How "texts drawn" is timed (window_drawn.py): the display is opened before
# the exec; from the exec on, the top-level window with the program's title
# is looked for, and once it is mapped, its pixels are read with XGetImage
# every millisecond or two, until SETTLE seconds (3 unless given) after the
# exec. The moment the texts are drawn is the answer of the first poll from
# which on the pixels never changed again: every label is then on the screen
# as it stays, whatever Qt drew before (a background, a first layout). The
# pixels changed after the poll before it was sent, so the figure is late by
# at most one poll (its median spacing is printed). Also printed: exec to the
# window first seen mapped, how many times the window was seen redrawn, and
# the resident memory (VmRSS) SETTLE seconds after the exec, when both sit
# idle. The ink (dark pixels of the settled window) shows that texts were
# drawn.
#
# Prints each round, then medians and program/bare dialog (the target is at
# most 1.10 for exec to texts drawn).
set -uo pipefail
usage="usage: startup_beside_qt.sh PROGRAM BARE_DIALOG [ROUNDS] [SETTLE]"
program=${1:?$usage}
bare=${2:?$usage}
rounds=${3:-10}
settle=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
bare=$(cd "$(dirname "$bare")" && pwd)/$(basename "$bare")
source "$here/../tests/e2e/session.sh"
work=$session_work
session_start_pulse bench "rate=44100 channels=2 format=s16le"
# The null sink as module-null-sink comes, not the session's low-latency one.
pactl unload-module module-null-sink && pactl load-module module-null-sink sink_name=bench >/dev/null
session_start_xvfb
unset QT_LINUX_ACCESSIBILITY_ALWAYS_ON QT_ACCESSIBILITY QT_QPA_PLATFORM
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
results=$work/rounds.json

measure() {  # ROUND NAME TITLE COMMAND...
  local round=$1 name=$2 title=$3 out=$work/$2-$1.json
  shift 3
  /usr/bin/python3 "$here/window_drawn.py" "$out" "$title" "$settle" -- "$@" \
    >>"$work/$name.log" 2>&1
  [ "$round" -gt 0 ] || return 0
  /usr/bin/python3 - "$out" "$round" "$name" "$results" <<'PY'
import json, sys
out, round_number, name, results = sys.argv[1:5]
record = json.load(open(out))
record.update(round=int(round_number), name=name)
open(results, "a").write(json.dumps(record) + "\n")
def ms(key):
    return "%.1f ms" % record[key] if record.get(key) is not None else "-"
print("  round %2d %-12s mapped %9s, texts drawn %9s (poll %s), seen drawn %d times, "
      "%s kB resident, ink %s, %s" % (
          record["round"], name, ms("mapped_ms"), ms("drawn_ms"), ms("poll_ms"),
          record["changes"], record["rss_kb"], record["ink"], record["size"]))
PY
}

echo "== start-up to the window's texts drawn, Xvfb, $rounds alternating rounds"
for round in $(seq 0 "$rounds"); do
  order=(program bare)
  [ $((round % 2)) -eq 0 ] && order=(bare program)
  for who in "${order[@]}"; do
    case $who in
      program) measure "$round" program "QUARN sender" "$program" ;;
      bare) measure "$round" "bare-dialog" "bare dialog" "$bare" ;;
    esac
  done
done
# (Without the time that follows "quarn-sender: ".)
sed -E 's/^quarn-sender: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} /quarn-sender: /' "$work/program.log" |
  grep '^quarn-sender: sound:' | sort | uniq -c | sed 's/^/  program log: /'

/usr/bin/python3 - "$results" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
names = ["program", "bare-dialog"]
by = {n: [r for r in rows if r["name"] == n] for n in names}
def median(name, key):
    values = [r[key] for r in by[name] if r.get(key) is not None]
    return statistics.median(values) if values else None
def cell(value, form):
    return ("%" + form) % value if value is not None else "-"
print("medians of %d rounds" % min(len(v) for v in by.values()))
print("  %-32s %10s %12s %22s" % ("", "program", "bare dialog", "program/bare dialog"))
for label, key, form in [("exec -> texts drawn (ms)", "drawn_ms", ".1f"),
                         ("exec -> window mapped (ms)", "mapped_ms", ".1f"),
                         ("poll spacing (ms)", "poll_ms", ".2f"),
                         ("times seen drawn", "changes", ".0f"),
                         ("resident memory (kB)", "rss_kb", ".0f")]:
    a, b = median("program", key), median("bare-dialog", key)
    ratio = a / b if a is not None and b else None
    print("  %-32s %10s %12s %22s" % (label, cell(a, form), cell(b, form), cell(ratio, ".2f")))
missing = [r for r in rows if r.get("drawn_ms") is None or not r.get("ink")]
for r in missing:
    print("  round %d, %s: no settled window with texts" % (r["round"], r["name"]))
PY
