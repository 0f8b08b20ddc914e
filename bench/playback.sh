#!/usr/bin/env bash
# Real-time playback figures through a PulseAudio null sink started here:
# the program's CPU time for a 60-second file beside aplay's for the same
# file, and underruns while every core is busy.
set -uo pipefail
player=${1:?usage: playback.sh PLAY_FILE}
source "$(dirname "$0")/../tests/e2e/session.sh"
work=$session_work
session_start_pulse bench "rate=44100 channels=2 format=s16le"

sox -q -r 44100 -c 2 -n -t wavpcm -b 16 "$work/sixty.wav" synth 60 sine 300-3000 vol 0.5
echo "60-second 16-bit stereo file, 44100 a second, PulseAudio null sink:"
echo -n "  quarn-sender's output: "
"$player" "$work/sixty.wav"
TIMEFORMAT='  aplay:                 played in %R s, CPU %U s user + %S s system'
time aplay -q "$work/sixty.wav"

sox -q -r 44100 -c 2 -n -t wavpcm -b 16 "$work/twenty.wav" synth 20 sine 300-3000 vol 0.5
busy=()
for _ in $(seq "$(nproc)"); do yes >/dev/null & busy+=($!); done
session_pids+=("${busy[@]}")
echo -n "  every core busy (20 s): "
"$player" "$work/twenty.wav"
for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
