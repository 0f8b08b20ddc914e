#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How long after the last sample the program unkeys, beside aplay on the same
# sink: PulseAudio with the null sink's monitor recorded at 10, 50 and 200 ms,
# and PipeWire through pipewire-alsa at its default quantum. The program's
# unkey is its wave output's MM_WOM_CLOSE (close_cycles: the program's block
# streamer and ALSA back end); aplay's is its exit. Each is printed against
# the moment the last sample left the server (the monitor's capture as it
# arrived) and against the sink's clock (that moment plus the sink's
# render-ahead); then, with every core busy (stress-ng), 60 transmissions of
# a 0.5 s file: how many whole, how many unkeyed early.
set -uo pipefail
cycles_tool=${1:?usage: unkey_delay.sh CLOSE_CYCLES [CYCLES] [LOADED_CYCLES]}
cycles=${2:-8}
loaded_cycles=${3:-60}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../tests/e2e
build=$(cd "$(dirname "$cycles_tool")/.." && pwd)
format="rate=48000 channels=1 format=s16le"
echo "unkey delay, 0.5 s 16-bit mono file at 48000 a second, $cycles transmissions each:"
echo "(after the server: from the last sample's moment in the monitor; after the sink's"
echo " clock: when the sink plays it, a configured latency or quantum later)"

for config in "pulse 10" "pulse 50" "pulse 200" "pipewire default"; do
  read -r server latency <<<"$config"
  (
    source "$e2e/session.sh"
    work=$session_work
    if [ "$server" = pipewire ]; then
      session_start_pipewire sink "$format" "$build"
      name="PipeWire, default quantum"
    else
      session_start_pulse sink "$format"
      name="PulseAudio, monitor at $latency ms"
    fi
    session_make_wave "$work/half.wav" 0.5 48000
    # One recording of the monitor per player, so that each one's figures
    # stand alone; ARGS after the label run the player.
    measure() {
      local label=$1 tag=$2 watch
      shift 2
      session_record_monitor sink "$format" "$latency" "$work/$tag.raw" "$work/$tag.chunks"
      session_watch_sink sink "$work/$tag.sink" >"$work/$tag.option"
      watch=$(cat "$work/$tag.option")
      sleep 0.5
      "$@"
      sleep 0.5
      kill "$session_recorder_pid" "$session_watch_pid" 2>/dev/null
      wait "$session_recorder_pid" "$session_watch_pid" 2>/dev/null
      /usr/bin/python3 "$e2e/unkey_analysis.py" --wave "$work/half.wav" --raw "$work/$tag.raw" \
        --chunks "$work/$tag.chunks" --spans "$work/$tag.spans" "$watch" --label "$label"
    }
    echo "== $name"
    measure "  program" program "$cycles_tool" "$work/half.wav" "$cycles" 300 "$work/program.spans"
    measure "  aplay  " aplay /usr/bin/python3 "$here/play_cycles.py" "$work/aplay.spans" \
      "$cycles" 0.3 -- aplay -q "$work/half.wav"
    stress-ng --cpu "$(nproc)" --quiet >/dev/null 2>&1 &
    stress=$!
    session_pids+=($stress)
    sleep 1
    measure "  program, every core busy" loaded "$cycles_tool" "$work/half.wav" \
      "$loaded_cycles" 200 "$work/loaded.spans"
    kill "$stress" 2>/dev/null
    wait "$stress" 2>/dev/null
  )
done
