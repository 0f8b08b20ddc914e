#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Prints how often each program's main thread wakes per second while its
# window sits idle in an X display: the program itself, and a reference
# loop that polls with a 1 ms sleep.
set -uo pipefail
program=${1:?usage: idle_wakeups.sh PROGRAM POLLING_LOOP [SECONDS]}
reference=${2:?usage: idle_wakeups.sh PROGRAM POLLING_LOOP [SECONDS]}
seconds=${3:-5}
source "$(dirname "$0")/../tests/e2e/session.sh"
session_start_xvfb

switches() {  # context switches of one thread so far
  awk '/ctxt_switches/ {n += $2} END {print n}' "/proc/$1/task/$2/status"
}
all_switches() {
  local total=0 t
  for t in /proc/"$1"/task/*; do total=$((total + $(switches "$1" "${t##*/}"))); done
  echo "$total"
}
measure() {  # measure NAME COMMAND
  local name=$1
  shift
  "$@" >/dev/null 2>&1 &
  local pid=$!
  session_pids+=("$pid")
  sleep 1.5  # start-up and first paint are not idle
  local main0 all0 main1 all1
  main0=$(switches "$pid" "$pid"); all0=$(all_switches "$pid")
  sleep "$seconds"
  main1=$(switches "$pid" "$pid"); all1=$(all_switches "$pid")
  kill "$pid" 2>/dev/null
  printf '%-28s %10.1f %14.1f\n' "$name" \
    "$(echo "($main1 - $main0) / $seconds" | bc -l)" "$(echo "($all1 - $all0) / $seconds" | bc -l)"
}

echo "idle wake-ups per second over ${seconds} s (context switches, Xvfb display)"
printf '%-28s %10s %14s\n' "program" "main thread" "all threads"
measure "quarn-sender (waits)" "$program"
measure "reference: 1 ms polling" "$reference"
