#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Where a transmission's CPU goes, thread by thread: the program (headless,
# no port set) and aplay each play the same 16-bit stereo 44100 Hz file into
# the same PulseAudio null sink, and over SECONDS (10 unless given) of the
# middle of the file each of their threads shows its run time (schedstat, to
# the nanosecond) and its voluntary and involuntary context switches per
# second. Every wake-up costs a context switch, and on this kind of machine
# the switch itself is most of what a wake-up costs.
set -uo pipefail
program=${1:?usage: playing_threads.sh PROGRAM [SECONDS]}
seconds=${2:-10}
source "$(dirname "$0")/../tests/e2e/session.sh"
work=$session_work
session_start_pulse bench "rate=44100 channels=2 format=s16le"
wave=$work/playing.wav
sox -q -r 44100 -c 2 -n -t wavpcm -b 16 "$wave" synth "$((seconds + 3))" sine 300-3000 vol 0.5

snapshot() {  # snapshot PID: a line per thread: tid name run-ns voluntary involuntary
  local t name ns voluntary involuntary
  for t in /proc/"$1"/task/*; do
    read -r ns _ < "$t/schedstat" || continue
    name=$(tr ' ' _ < "$t/comm")
    voluntary=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")
    involuntary=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$t/status")
    echo "${t##*/} $name $ns $voluntary $involuntary"
  done | sort
}
measure() {  # measure NAME COMMAND...
  local name=$1 pid
  shift
  "$@" >/dev/null 2>&1 &
  pid=$!
  session_pids+=("$pid")
  sleep 1.5  # past the open and the first fill
  snapshot "$pid" > "$work/before"
  sleep "$seconds"
  snapshot "$pid" > "$work/after"
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "$name"
  join "$work/before" "$work/after" | awk -v s="$seconds" '
    { ms = ($7 - $3) / 1e6; v = ($8 - $4) / s; n = ($9 - $5) / s
      if (ms == 0 && v == 0 && n == 0) next
      printf "  %-16s %9.2f ms %9.1f /s %9.1f /s\n", $2, ms, v, n
      tms += ms; tv += v; tn += n }
    END { printf "  %-16s %9.2f ms %9.1f /s %9.1f /s\n", "all threads", tms, tv, tn }'
}

echo "a transmission's threads over ${seconds} s of playing (PulseAudio null sink)"
printf '  %-16s %12s %12s %12s\n' thread "run time" voluntary involuntary
measure "quarn-sender --headless" "$program" --headless --file "$wave" --interval 1000 --start
measure "aplay" aplay -q "$wave"
