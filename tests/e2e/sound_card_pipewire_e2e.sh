#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program's stream on PipeWire as Debian 12's desktop runs it, ALSA's
# default PCM reaching PipeWire through pipewire-alsa's plugin: the sound
# settings list it as "QUARN sender" with its icon and role (an operator's own
# PIPEWIRE_ALSA staying in force), and PIPEWIRE_NODE, which stands for
# PULSE_SINK there, sends one start to a second sink. Plays through the
# program's ALSA back end (PLAY_FILE, which names its stream as the program
# does).
set -uo pipefail
player=${1:?usage: sound_card_pipewire_e2e.sh PLAY_FILE CACHE_DIR}
cache=${2:?usage: sound_card_pipewire_e2e.sh PLAY_FILE CACHE_DIR}
here=$(dirname "$0")
if ! "$here/pipewire_alsa_plugin.sh" "$cache" >/dev/null 2>&1; then
  echo "SKIP: pipewire-alsa's ALSA plugin is not to be had (no package source?)"
  exit 77
fi
source "$here/session.sh"
format="rate=48000 channels=1 format=s16le"
session_start_pipewire speakers "$format" "$cache"
server=$session_monitor_server
pactl --server="$server" load-module module-null-sink sink_name=radio rate=48000 channels=1 \
  format=s16le >/dev/null
for _ in $(seq 100); do pactl --server="$server" list short sinks | grep -qw radio && break; sleep 0.05; done
wave=$session_work/one.wav
session_make_wave "$wave" 1.5 48000

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Plays the file with the variables given (NAME=VALUE ...) and prints what
# the server lists for the stream while it plays.
listed_while_playing() {
  env "$@" "$player" "$wave" >/dev/null 2>&1 &
  local player_pid=$! listing="" _
  for _ in $(seq 100); do
    listing=$(pactl --server="$server" list sink-inputs 2>/dev/null)
    grep -q "Sink Input" <<<"$listing" && break
    sleep 0.02
  done
  wait "$player_pid"
  echo "$listing"
}
value() { sed -n "s/^[[:space:]]*$1 = \"\\(.*\\)\"\$/\\1/p" <<<"$2" | head -n 1; }

listing=$(listed_while_playing)
check "the stream is listed as \"QUARN sender\" ($(value application.name "$listing"))" \
  test "$(value application.name "$listing")" = "QUARN sender"
check "with the program's icon ($(value application.icon_name "$listing"))" \
  test "$(value application.icon_name "$listing")" = "quarn-sender"
check "and the role production ($(value media.role "$listing"))" \
  test "$(value media.role "$listing")" = "production"
listing=$(listed_while_playing 'PIPEWIRE_ALSA={ application.name="2 m beacon" }')
check "an operator's own PIPEWIRE_ALSA names it ($(value application.name "$listing"))" \
  test "$(value application.name "$listing")" = "2 m beacon"
check "and the role stays ($(value media.role "$listing"))" \
  test "$(value media.role "$listing")" = "production"

# Where the samples land: whole on the sink the start named, none on the other.
record() {
  parec "--server=$server" -d "$1.monitor" --raw --format=s16le --rate=48000 --channels=1 \
    --latency-msec=50 >"$session_work/$1.raw" 2>/dev/null &
  session_pids+=($!)
  eval "recorder_$1=\$!"
}
# "whole", "reached" (the file's first and last 64 bytes are there, not all
# between), "partly", "silence" or "nothing recorded".
heard() {
  /usr/bin/python3 - "$wave" "$session_work/$1.raw" <<'PY'
import sys
samples = open(sys.argv[1], "rb").read()[44:]
captured = open(sys.argv[2], "rb").read()
if samples in captured:
    print("whole")
elif samples[:64] in captured and samples[-64:] in captured[captured.find(samples[:64]):]:
    print("reached")
elif any(captured):
    print("partly")
else:
    print("silence" if captured else "nothing recorded")
PY
}
for target in speakers radio; do
  record speakers
  record radio
  # Both recorders linked and taking the monitors' silence before the send.
  for _ in $(seq 100); do
    [ -s "$session_work/speakers.raw" ] && [ -s "$session_work/radio.raw" ] && break
    sleep 0.05
  done
  sleep 0.3
  if [ "$target" = radio ]; then
    env PIPEWIRE_NODE=radio "$player" "$wave" >/dev/null 2>&1
  else
    "$player" "$wave" >/dev/null 2>&1
  fi
  sleep 0.3
  kill "$recorder_speakers" "$recorder_radio" 2>/dev/null
  wait "$recorder_speakers" "$recorder_radio" 2>/dev/null
  other=radio
  [ "$target" = radio ] && other=speakers
  how=without
  [ "$target" = radio ] && how=with
  # Whole, not only from its first bytes to its last: PipeWire once dropped
  # a 256-frame cycle of this program's stream at the sink on a loaded
  # machine, when the program asked for 10 ms periods.
  got=$(heard "$target")
  check "$how PIPEWIRE_NODE the file reaches $target whole ($got)" test "$got" = whole
  check "$how PIPEWIRE_NODE $other hears silence ($(heard "$other"))" \
    test "$(heard "$other")" = silence
done
exit $((failures > 0))
