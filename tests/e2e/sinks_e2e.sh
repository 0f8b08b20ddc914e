#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program, headless, on the sinks stations run, on PulseAudio and on
# PipeWire (pipewire, wireplumber, pipewire-pulse) started here: a null sink
# as it comes (PulseAudio: 2 s of latency while nothing asks for less,
# rewinds on; PipeWire: the graph's default quantum), one at low latency, and
# one that is suspended and resumes on the first write. For a 0.5 s file and
# short ones (30, 100 and 170 ms), sent every 2 s,
#   quarn-sender --sound pulse --headless --file F --port 1 --interval 2 --start --sink SINK
# must put every transmission whole on the sink, bit for bit, its first
# sample at most 100 ms after the key (and not before it), and unkey 0 to
# 30 ms after the sink's clock played its last sample; on PulseAudio's sinks
# with rewinds on, the program's stream must stay on the sink until then (one
# that leaves takes back what the sink had not played, though the monitor
# passed it on). The lines of /dev/ttyS0 come from /proc/tty/driver/serial[_8250]
# (proc_line_watch: the port is never opened here); when the sink's clock
# played each byte comes from the server's own timing (timed_monitor, which
# asks for no latency: a recorder that asks for a low one lowers the sink's
# and hides the faults). A silent stream is played to the sink before the
# program starts: PulseAudio's monitor loses the start of the first stream
# after the recorder connected.
#
#   sinks_e2e.sh PROGRAM PROC_LINE_WATCH TIMED_MONITOR [--player paplay] [CASE]...
#
# A CASE is SERVER[:SINK[:SECONDS]] (pulse or pipewire; plain, low or sleepy);
# all of them by default. --player paplay plays the same files with paplay
# instead, the keyed spans taken from its start and exit (PAPLAY_OPTIONS
# adds options), to see the measurement on a player nobody here wrote.
# Run it under flock /tmp/quarn-uart.lock: the UART is shared.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
usage="usage: sinks_e2e.sh PROGRAM PROC_LINE_WATCH TIMED_MONITOR [--player paplay] [CASE]..."
program=${1:?$usage}
watch=${2:?$usage}
monitor=${3:?$usage}
shift 3
player=program
if [ "${1:-}" = --player ]; then
  player=${2:?$usage}
  shift 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"
[ "$player" = program ] && session_require_uart proc
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(pulse pipewire)
sinks=(plain low sleepy)
# A file's length and how many transmissions to wait for.
files=("0.5 3" "0.03 2" "0.1 2" "0.17 2")
results=$session_work/results
mkdir -p "$results"
unset DISPLAY WAYLAND_DISPLAY

# Whether CASE asks for SERVER's SINK with a file of SECONDS.
wanted() {
  local server=$1 sink=$2 seconds=$3 c s k f
  for c in "${cases[@]}"; do
    IFS=: read -r s k f <<<"$c"
    [ "$s" = "$server" ] && [ -z "$k" -o "$k" = "$sink" ] && [ -z "$f" -o "$f" = "$seconds" ] &&
      return 0
  done
  return 1
}

# Writes 100 ms of silence as a wave file: RATE samples a second, CHANNELS.
make_silence() {
  /usr/bin/python3 - "$@" <<'PY'
import struct, sys
rate, channels = int(sys.argv[2]), int(sys.argv[3])
data = bytes(2 * channels * rate // 10)
open(sys.argv[1], "wb").write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                              struct.pack("<IHHIIHH", 16, 1, channels, rate, 2 * channels * rate,
                                          2 * channels, 16) + b"data" +
                              struct.pack("<I", len(data)) + data)
PY
}

# Keyed spans of over 3 ms that have ended (shorter ones are the port's open).
spans_ended() {
  awk 'NF == 3 { on = $2 && $3; if (on && !was) t = $1
                 if (!on && was && $1 - t > 3000) n++; was = on }
       END { print n + 0 }' "$1" 2>/dev/null
}

# One case: FILE sent COUNT times to SINK, its own lines and capture. Prints
# the analysis and leaves result.json in DIR; fails when a check fails.
send() {
  local server=$1 sink=$2 seconds=$3 count=$4 dir=$5 status=none app watch_pid monitor_pid _
  local label="$server, $sink sink, $seconds s file" wave=$dir/file.wav failed=0
  local silence=$dir/silence.wav
  mkdir -p "$dir"
  session_make_wave "$wave" "$seconds" "$session_sink_rate" "$session_sink_channels"
  make_silence "$silence" "$session_sink_rate" "$session_sink_channels"
  local passive=()
  if [ "$sink" = sleepy ]; then
    passive=(--passive)
    session_wait_sink_state "$sink" SUSPENDED 5 || {
      echo "FAILED: $label: the sink is not suspended before the start ($(session_sink_state "$sink"))"
      return 1
    }
  fi
  if [ "$player" = program ]; then
    "$watch" sample "$dir/lines.log" &
    watch_pid=$!
    session_pids+=($watch_pid)
  fi
  "$monitor" "${passive[@]}" --log "$dir/monitor.log" --ready "$dir/monitor.ready" "$sink" \
    "$session_sink_rate" "$session_sink_channels" "$dir/capture.raw" "$dir/chunks.log" \
    2>"$dir/monitor.err" &
  monitor_pid=$!
  session_pids+=($monitor_pid)
  # Recording before anything plays (pipewire-pulse has a stream that
  # does not keep the sink running ready only once the sink runs).
  if [ "$server" = pulse ] || [ "$sink" != sleepy ]; then
    for _ in $(seq 100); do [ -e "$dir/monitor.ready" ] && break; sleep 0.05; done
    [ -e "$dir/monitor.ready" ] || {
      echo "FAILED: $label: the recorder did not start: $(cat "$dir/monitor.err")"
      return 1
    }
  fi
  sleep 0.2
  # PulseAudio's monitor loses the start of the first stream after the
  # recorder connected (not the sink: see timed_monitor.cpp): a silent one.
  paplay -d "$sink" "$silence" 2>>"$dir/program.err"
  # Then idle at its own latency again (a rewinding sink goes back to 2 s
  # when the last stream leaves), or suspended again.
  sleep 1.5
  if [ "$sink" = sleepy ]; then
    session_wait_sink_state "$sink" SUSPENDED 5 || {
      echo "FAILED: $label: the sink does not suspend with the recorder on it" \
        "($(session_sink_state "$sink"))"
      failed=1
    }
  fi
  [ "$server" = pulse ] && pactl list sinks | awk -v s="$sink" '$1 == "Name:" { n = $2 }
    n == s && /Latency:/ { printf "%s sink before the start: latency %.1f ms, configured %.1f ms\n",
      s, $2 / 1000, $(NF - 1) / 1000 }'
  if [ "$player" = program ]; then
    "$program" --sound pulse --headless --file "$wave" --port 1 --interval 2 --start --sink "$sink" \
      >"$dir/program.out" 2>"$dir/program.err" &
    app=$!
    session_pids+=($app)
    for _ in $(seq $((count * 100 + 200))); do
      [ "$(spans_ended "$dir/lines.log")" -ge "$count" ] && break
      kill -0 "$app" 2>/dev/null || break
      sleep 0.05
    done
    sleep 0.3
    kill -TERM "$app" 2>/dev/null
    session_wait_exit status "$app" 5
    [ "$status" != none ] || { kill -KILL "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
  else
    for _ in $(seq "$count"); do
      [ "$sink" = sleepy ] && session_wait_sink_state "$sink" SUSPENDED 5
      local started ended
      started=$(date +%s%6N)
      # shellcheck disable=SC2086
      paplay ${PAPLAY_OPTIONS:-} -d "$sink" "$wave" 2>>"$dir/program.err"
      ended=$(date +%s%6N)
      echo "$started $ended" >>"$dir/spans.log"
      sleep 2
    done
  fi
  # A sink with rewinds on passes a block on to its monitor when its clock
  # has played it, up to 2 s after it took it.
  sleep 2.5
  kill -TERM "$monitor_pid" ${watch_pid:+"$watch_pid"} 2>/dev/null
  wait "$monitor_pid" ${watch_pid:+"$watch_pid"} 2>/dev/null
  grep -E '^(server|clock|taken|quanta)' "$dir/monitor.log" | head -n 12 | sed 's/^/  monitor: /'
  grep -c '^clock' "$dir/monitor.log" | awk '$1 > 11 { print "  monitor: (" $1 " stretches of its clock in all)" }'
  cat "$dir/monitor.err"
  local keyed=(--spans "$dir/spans.log") streams=()
  [ "$player" = program ] && keyed=(--lines "$dir/lines.log" --lines-clock monotonic)
  if [ "$server" = pulse ] && [ "$sink" != low ]; then
    # A stream that leaves a sink with rewinds on takes back what it had not
    # played, though its monitor passed it on.
    awk '$1 == "stream" && $6 == "from" { print $7, $10 }' "$dir/monitor.log" >"$dir/streams.log"
    streams=(--streams "$dir/streams.log")
  fi
  /usr/bin/python3 "$here/unkey_analysis.py" --wave "$wave" --raw "$dir/capture.raw" \
    --chunks "$dir/chunks.log" "${keyed[@]}" "${streams[@]}" --label "$label" --each --check \
    --expect "$count" --min-delay-ms 0 --max-delay-ms 30 --max-start-ms 100 --min-start-ms 0 \
    --json "$dir/result.json" || failed=1
  if [ "$sink" = sleepy ]; then
    # Each transmission on a sink it resumed for: PulseAudio's monitor plays
    # again, PipeWire's cycles go on after a stop (the silent stream's resume
    # may come before the recorder's first reading).
    local resumed
    resumed=$(awk -v pw="$([ "$server" = pipewire ] && echo 1)" '
      $1 == "reading" && pw { if ($3 != w) { if (w != "" && $2 - t > 250000) n++; w = $3; t = $2 } }
      $1 == "reading" && !pw { if ($6 && seen && !on) n++; on = $6; seen = 1 }
      END { print n + 0 }' "$dir/monitor.log")
    if [ "$resumed" -ge "$count" ]; then
      echo "ok: $label: the sink resumed $resumed times, for each transmission"
    else
      echo "FAILED: $label: the sink resumed $resumed times for $count transmissions"
      failed=1
    fi
  fi
  if [ "$player" = program ]; then
    if head -n 1 "$dir/lines.log" | grep -q ' 0 0$'; then
      echo "ok: $label: both lines down before the start"
    else
      echo "FAILED: $label: the lines were up before the start: $(head -n 1 "$dir/lines.log")"
      failed=1
    fi
    if [ "$status" = 0 ]; then
      echo "ok: $label: SIGTERM ended the program with exit code 0"
    else
      echo "FAILED: $label: the program's exit code after SIGTERM: $status"
      failed=1
    fi
    [ "$failed" = 0 ] || { echo "--- the program's log:"; tail -n 20 "$dir/program.err"; }
  fi
  return $failed
}

failures=0
total=0
for server in pulse pipewire; do
  run=0
  for sink in "${sinks[@]}"; do
    for file in "${files[@]}"; do
      wanted "$server" "$sink" "${file% *}" && run=1
    done
  done
  [ "$run" = 1 ] || continue
  echo "== $server"
  # Each server in a process of its own, stopped when it ends.
  (
    source "$here/session.sh"
    if [ "$server" = pipewire ]; then
      session_start_pipewire_sinks plain low sleepy
    else
      session_start_pulse_sinks plain low sleepy
    fi
    bad=0
    for sink in "${sinks[@]}"; do
      for file in "${files[@]}"; do
        read -r seconds count <<<"$file"
        wanted "$server" "$sink" "$seconds" || continue
        echo "-- $server, $sink sink, $seconds s file, $count transmissions"
        dir=$session_work/$sink-$seconds
        if send "$server" "$sink" "$seconds" "$count" "$dir"; then
          echo pass >"$dir/verdict"
        else
          echo fail >"$dir/verdict"
          bad=$((bad + 1))
        fi
        cp "$dir/verdict" "$results/$server-$sink-$seconds.verdict"
        cp "$dir/result.json" "$results/$server-$sink-$seconds.json" 2>/dev/null
      done
    done
    exit $bad
  )
  failures=$((failures + $?))
done

# The table: whole transmissions, first-sample delays and unkey delays.
/usr/bin/python3 - "$results" "$player" <<'PY'
import glob, json, os, sys
folder, player = sys.argv[1], sys.argv[2]
print("== %s: server, sink, file: whole; first sample after the key; unkey after the last"
      " sample left the sink; the stream left the sink after it (ms)" % player)
def listed(values):
    return " ".join("n/a" if v is None else "%+.1f" % v for v in values)
order = {"pulse": 0, "pipewire": 1, "plain": 0, "low": 1, "sleepy": 2}
names = sorted((os.path.basename(p)[:-8].split("-") for p in glob.glob(folder + "/*.verdict")),
               key=lambda n: (order[n[0]], order[n[1]], float(n[2])))
for server, sink, seconds in names:
    base = "%s/%s-%s-%s" % (folder, server, sink, seconds)
    verdict = open(base + ".verdict").read().strip()
    try:
        result = json.load(open(base + ".json"))
    except (OSError, ValueError):
        print("%-8s %-6s %5s s: %s, no analysis" % (server, sink, seconds, verdict))
        continue
    records = result["records"]
    text = "%-8s %-6s %5s s: %s, %d/%d whole; start %s; unkey %s" % (
        server, sink, seconds, verdict, sum(r["whole"] for r in records), len(records),
        listed(r.get("start_ms") for r in records), listed(r["delay_ms"] for r in records))
    if any(r.get("left_ms") is not None for r in records):
        text += "; stream left %s" % listed(r.get("left_ms") for r in records)
    for sound in result.get("stray", []):
        keys = [r["keyed_us"] for r in records if r["keyed_us"] <= sound["at_us"]]
        text += "; %s outside the keyed spans%s" % (
            "the file" if sound["whole"] else "%d bytes" % sound["bytes"],
            ", %+.1f after the last key" % ((sound["at_us"] - keys[-1]) / 1000) if keys else "")
    print(text)
PY
total=$(ls "$results"/*.verdict 2>/dev/null | wc -l)
echo "cases with a failure: $failures of $total"
[ "$failures" -eq 0 ]
