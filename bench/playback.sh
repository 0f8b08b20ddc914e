#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real-time playback figures through a PulseAudio null sink started here:
# the program's CPU time for a 60-second file beside aplay's for the same
# file, and underruns over that file while every core is busy (stress-ng).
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

# Underruns are the device running dry with audio still to come (the stop
# threshold is the buffer's size, so a write then fails with EPIPE).
stress-ng --cpu "$(nproc)" --timeout 90s --quiet &
session_pids+=($!)
busy=$!
echo -n "  every core busy (stress-ng, the same 60 s file): "
"$player" "$work/sixty.wav"
kill "$busy" 2>/dev/null
