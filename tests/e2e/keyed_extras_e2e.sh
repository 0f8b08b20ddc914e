#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What the real program keys around the file, headless on /dev/ttyS0 and a
# PulseAudio null sink, as the sink's clock played it:
#   --tx-delay 300 --tx-tail 200: the file whole, its first sample 300 ms
#     (+-30) after the key, the unkey 200 ms (+0 to +30) after its last one
#     (on a sink without rewinds, the sink first plays out what it had
#     rendered when the program's stream came, up to its 50 ms of latency:
#     the server's timing says when its clock reached the stream, and the
#     delay is counted from then when that is after the key);
#   with no TX delay, the file's first sample at most 100 ms after the key;
#   --cw-id N0CALL --cw-wpm 20 --cw-tone 800 --tx-tail 100: the file whole,
#     then after 7 dots of silence the call in Morse, read back from the
#     capture as "N0CALL", its dot 60 ms (+-2), its tone 800 Hz (+-1 %), the
#     unkey 100 ms (+0 to +30) after the last element's fall;
# every sound inside its keyed span, two transmissions each. The file is a
# 440 Hz tone at 48000 Hz mono, so that the message and the identification
# are told apart; the sinks run in its format, so that the capture is
# bit-exact. The lines come from /proc/tty/driver/serial[_8250] (proc_line_watch:
# the port is never opened here), when the sink's clock played each byte
# from the server's own timing (timed_monitor); keyed_extras_analysis.py
# measures and checks.
#
#   keyed_extras_e2e.sh PROGRAM PROC_LINE_WATCH TIMED_MONITOR [SINK]
#
# SINK is "low" (without rewinds, at most 50 ms of latency: the default) or
# "plain" (module-null-sink as it comes but for its format: 2 s of latency
# while nothing asks for less, rewinds on), as sinks_e2e.sh has them. Run it
# under flock /tmp/quarn-uart.lock: the UART is shared. Exit code 77
# (skipped) on a machine without that UART.
set -uo pipefail
usage="usage: keyed_extras_e2e.sh PROGRAM PROC_LINE_WATCH TIMED_MONITOR [low|plain]"
program=${1:?$usage}
watch=${2:?$usage}
monitor=${3:?$usage}
sink=${4:-low}
case $sink in
  low | plain) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
source "$here/session.sh"
session_require_uart proc
unset DISPLAY WAYLAND_DISPLAY
rate=48000

# PulseAudio with the two null sinks in the file's format.
start_pulse() {
  local _
  export HOME=$session_work XDG_RUNTIME_DIR=$session_work PULSE_RUNTIME_PATH=$session_work/run
  local socket=$session_work/native format="rate=$rate channels=1 format=s16le"
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --use-pid-file=no \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=plain $format" \
    --load="module-null-sink sink_name=low $format norewinds=1" \
    >"$session_work/pulseaudio.log" 2>&1 &
  session_pids+=("$!")
  export PULSE_SERVER="unix:$socket"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl info >/dev/null 2>&1 || {
    echo "FAILED: PulseAudio did not come up; it said:"
    tail -n 20 "$session_work/pulseaudio.log"
    exit 1
  }
  session_server=pulse
  session_monitor_server=$PULSE_SERVER
}

# A 0.5 s tone of 440 Hz, 16-bit mono, with no zero sample (its edges stand
# out of silence), and 100 ms of silence.
make_files() {
  /usr/bin/python3 - "$1" "$2" "$rate" <<'PY'
import math, struct, sys
rate = int(sys.argv[3])
def wave(path, values):
    data = b"".join(struct.pack("<h", v) for v in values)
    open(path, "wb").write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                           struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" +
                           struct.pack("<I", len(data)) + data)
tone = [round(0.3 * 32767 * math.sin(2 * math.pi * 440 * i / rate + 0.5)) for i in range(rate // 2)]
wave(sys.argv[1], [v or 1 for v in tone])
wave(sys.argv[2], [0] * (rate // 10))
PY
}

# Keyed spans of over 3 ms that have ended (shorter ones are the port's open).
spans_ended() {
  awk 'NF == 3 { on = $2 && $3; if (on && !was) t = $1
                 if (!on && was && $1 - t > 3000) n++; was = on }
       END { print n + 0 }' "$1" 2>/dev/null
}

# One case: the program sends the file COUNT times every INTERVAL seconds
# with OPTIONS, its own lines and capture; CHECKS go to the analysis.
send() {
  local name=$1 count=$2 interval=$3 options=$4 checks=$5 dir=$session_work/$1
  local label="$sink sink, $name" status=none app watch_pid monitor_pid _
  mkdir -p "$dir"
  "$watch" sample "$dir/lines.log" &
  watch_pid=$!
  session_pids+=("$watch_pid")
  "$monitor" --log "$dir/monitor.log" --ready "$dir/monitor.ready" "$sink" "$rate" 1 \
    "$dir/capture.raw" "$dir/chunks.log" 2>"$dir/monitor.err" &
  monitor_pid=$!
  session_pids+=("$monitor_pid")
  for _ in $(seq 100); do [ -e "$dir/monitor.ready" ] && break; sleep 0.05; done
  [ -e "$dir/monitor.ready" ] || {
    echo "FAILED: $label: the recorder did not start: $(cat "$dir/monitor.err")"
    return 1
  }
  sleep 0.2
  # PulseAudio's monitor loses the start of the first stream after the
  # recorder connected (see timed_monitor.cpp): a silent one; then the sink
  # idles at its own latency again.
  paplay -d "$sink" "$silence" 2>>"$dir/program.err"
  sleep 1.5
  # shellcheck disable=SC2086
  "$program" --sound pulse --headless --file "$wave" --port 1 --interval "$interval" --start \
    --sink "$sink" $options >"$dir/program.out" 2>>"$dir/program.err" &
  app=$!
  session_pids+=("$app")
  for _ in $(seq $((count * interval * 20 + 200))); do
    [ "$(spans_ended "$dir/lines.log")" -ge "$count" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.05
  done
  sleep 0.3
  kill -TERM "$app" 2>/dev/null
  session_wait_exit status "$app" 5
  [ "$status" != none ] || { kill -KILL "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
  # A sink with rewinds on passes a block on to its monitor when its clock
  # has played it, up to 2 s after it took it.
  if [ "$sink" = plain ]; then sleep 2.5; else sleep 0.5; fi
  kill -TERM "$monitor_pid" "$watch_pid" 2>/dev/null
  wait "$monitor_pid" "$watch_pid" 2>/dev/null
  cat "$dir/monitor.err"
  echo "-- $label: quarn-sender ... --interval $interval $options"
  local failed=0
  # shellcheck disable=SC2086
  /usr/bin/python3 "$here/keyed_extras_analysis.py" --wave "$wave" --raw "$dir/capture.raw" \
    --chunks "$dir/chunks.log" --lines "$dir/lines.log" --label "$label" --expect "$count" \
    --monitor-log "$dir/monitor.log" $checks || failed=1
  if [ "$status" = 0 ]; then
    echo "ok: $label: SIGTERM ended the program with exit code 0"
  else
    echo "FAILED: $label: the program's exit code after SIGTERM: $status"
    failed=1
  fi
  [ "$failed" = 0 ] || { echo "--- the program's log:"; tail -n 20 "$dir/program.err"; }
  return $failed
}

started=$(date +%s%N)
start_pulse
wave=$session_work/tone.wav
silence=$session_work/silence.wav
make_files "$wave" "$silence"
failures=0
# The silence sent before the file, not the sink's latency, is what is checked.
rewinds=""
[ "$sink" = low ] && rewinds=--without-rewinds
send "TX delay and tail" 2 3 "--tx-delay 300 --tx-tail 200" \
  "--start-ms 270 330 --tail-ms 200 230 $rewinds" || failures=$((failures + 1))
send "Morse identification" 2 7 "--cw-id N0CALL --cw-wpm 20 --cw-tone 800 --tx-tail 100" \
  "--start-ms 0 100 --tail-ms 100 130 --cw-id N0CALL --cw-wpm 20 --cw-tone 800" ||
  failures=$((failures + 1))
echo "cases with a failure: $failures of 2 ($(( ($(date +%s%N) - started) / 1000000 )) ms)"
[ "$failures" -eq 0 ]
