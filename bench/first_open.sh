#!/usr/bin/env bash
# Start's open in a fresh process, with and without the warm-up before it,
# through ALSA's pulse plugin into a PulseAudio null sink started here:
# the median of RUNS new processes each.
set -uo pipefail
first_open=${1:?usage: first_open.sh FIRST_OPEN [RUNS]}
runs=${2:-9}
source "$(dirname "$0")/../tests/e2e/session.sh"
session_start_pulse bench "rate=8000 channels=1 format=s16le"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "Start's open in a fresh process (PulseAudio null sink, median of $runs):"
for mode in cold warm; do
  figure=$(for _ in $(seq "$runs"); do "$first_open" "$mode"; done | median)
  case $mode in
    cold) echo "  without the warm-up: $figure ms" ;;
    warm) echo "  after the warm-up:   $figure ms" ;;
  esac
done
