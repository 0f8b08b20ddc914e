#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program keys /dev/ttyS0 for a file played through the sound server
# and must unkey no earlier than the sink's clock played the file's last
# sample and at most 30 ms after, with the whole file in the sink every time: on
# PulseAudio with the null sink's monitor recorded at 10, 50 and 200 ms (the
# recorder's latency sets the sink's), and on PipeWire through pipewire-pulse
# at its default quantum. A 0.5 s file and two short ones (150 ms and 30 ms),
# a 2 s interval, several transmissions each. When each sample left the
# server comes from the monitor's capture as it arrived (unkey_analysis.py);
# the null sink's clock plays it a configured latency (PulseAudio) or a
# quantum (PipeWire) later, as a card would, and that moment is the one
# checked; the lines come from line_sampler.
# Exit code 77 (skipped) on a machine without that UART.
set -uo pipefail
program=${1:?usage: unkey_e2e.sh PROGRAM LINE_SAMPLER [SERVER LATENCY]...}
sampler=${2:?usage: unkey_e2e.sh PROGRAM LINE_SAMPLER [SERVER LATENCY]...}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$(dirname "$program")" && pwd)
source "$here/session.sh"
session_require_uart
# Pairs of server and requested monitor latency; the command line may name others.
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(pulse 10 pulse 50 pulse 200 pipewire default)
# The file's length and how many transmissions to wait for.
files=("0.5 3" "0.15 2" "0.03 2")
format="rate=48000 channels=1 format=s16le"

# One program run: FILE sent COUNT times, with the lines and the monitor
# recorded for it alone. Prints the analysis; fails when a check fails.
send() {
  local label=$1 seconds=$2 count=$3 dir=$4 latency=$5 wave app window status="" _
  wave=$dir/file-$seconds.wav
  session_make_wave "$wave" "$seconds" 48000
  "$sampler" "$session_uart" "$dir/lines-$seconds.log" &
  local sampler_pid=$!
  session_pids+=($sampler_pid)
  session_record_monitor sink "$format" "$latency" "$dir/capture-$seconds.raw" \
    "$dir/chunks-$seconds.log"
  local watch
  session_watch_sink sink "$dir/sink-$seconds.log" >"$dir/watch-option"
  watch=$(cat "$dir/watch-option")
  sleep 0.5
  # Through the session's own pulse server (pipewire-pulse on PipeWire).
  PULSE_SERVER=$session_monitor_server "$program" >"$dir/program-$seconds.log" 2>&1 &
  app=$!
  session_pids+=($app)
  window=$(session_wait_window "QUARN sender")
  [ -n "$window" ] || { echo "FAILED: $label: no window"; cat "$dir/program-$seconds.log"; return 1; }
  sleep 0.3
  session_drive_start "$window" "$wave" 2
  # Until COUNT keyed spans have ended (blips of the port's open aside).
  sent() {
    awk -v n="$count" '$2 && $3 && !on { on = $1 } !($2 && $3) && on { if ($1 - on > 3000) k++; on = 0 }
         END { exit k < n }' "$dir/lines-$seconds.log"
  }
  for _ in $(seq $((count * 50 + 100))); do sent && break; sleep 0.05; done
  sleep 0.3
  session_key Escape # Cancel: the window is idle between transmissions
  session_wait_exit status "$app" 3
  [ "$status" != none ] || { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
  sleep 0.3
  kill "$session_recorder_pid" "$sampler_pid" "$session_watch_pid" 2>/dev/null
  wait "$session_recorder_pid" "$sampler_pid" "$session_watch_pid" 2>/dev/null
  /usr/bin/python3 "$here/unkey_analysis.py" --wave "$wave" --raw "$dir/capture-$seconds.raw" \
    --chunks "$dir/chunks-$seconds.log" --lines "$dir/lines-$seconds.log" "$watch" \
    --label "$label, $seconds s file" --each --check --expect "$count" \
    --against clock --min-delay-ms 0 --max-delay-ms 30
}

failures=0
for ((c = 0; c < ${#configs[@]}; c += 2)); do
  server=${configs[c]} latency=${configs[c + 1]}
  if [ "$server" = pipewire ]; then
    label="PipeWire, monitor at the default quantum"
    [ "$latency" = default ] || label="PipeWire, monitor at $latency ms"
  else
    label="PulseAudio, monitor at $latency ms"
  fi
  echo "== $label"
  # Each server in a process of its own, stopped when it ends. A recorder
  # that loses audio on a busy machine (its capture's clock steps) makes a
  # send look cut: a configuration that fails runs once more, and fails the
  # test only if it fails again.
  for attempt in 1 2; do
    (
      source "$here/session.sh"
      if [ "$server" = pipewire ]; then
        session_start_pipewire sink "$format" "$build"
      else
        session_start_pulse sink "$format"
      fi
      session_start_xvfb
      bad=0
      for file in "${files[@]}"; do
        read -r seconds count <<<"$file"
        send "$label" "$seconds" "$count" "$session_work" "$latency" || bad=1
      done
      exit $bad
    ) && break
    if [ "$attempt" = 2 ]; then
      failures=$((failures + 1))
    else
      echo "== $label: failed; once more"
    fi
  done
done
echo "configurations with a failure: $failures of $((${#configs[@]} / 2))"
[ "$failures" -eq 0 ]
