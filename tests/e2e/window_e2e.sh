#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program in a real X display: its window appears centred, titled
# "QUARN sender", with its icon; Escape ends it with exit code 0.
set -uo pipefail
program=${1:?usage: window_e2e.sh PROGRAM [SCREENSHOT]}
screenshot=${2:-}
source "$(dirname "$0")/session.sh"
work=$session_work
app=""
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

session_start_xvfb

"$program" >"$work/program.log" 2>&1 &
app=$!
session_pids+=($app)
window=$(session_wait_window "QUARN sender")
if [ -z "$window" ]; then
  echo "FAILED: no window titled \"QUARN sender\" appeared"
  cat "$work/program.log"
  exit 1
fi
sleep 0.3  # let it settle where it was placed

check 'the title is "QUARN sender"' \
  test "$(xprop -id "$window" WM_NAME)" = 'WM_NAME(STRING) = "QUARN sender"'

geometry=$(xwininfo -id "$window")
x=$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")
y=$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")
w=$(awk '/Width:/ {print $NF}' <<<"$geometry")
h=$(awk '/Height:/ {print $NF}' <<<"$geometry")
centred() {
  local dx=$((x - (1024 - w) / 2)) dy=$((y - (768 - h) / 2))
  [ "${dx#-}" -le 1 ] && [ "${dy#-}" -le 1 ]
}
check "the window (${w}x${h} at $x,$y) is centred on the 1024x768 screen" centred

icons=$(xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | sort -u | tr '\n' ' ')
check "it carries the 32 x 32 and the 16 x 16 icon (found: $icons)" \
  grep -q 'Icon (16 x 16) Icon (32 x 32)' <<<"$icons"

[ -n "$screenshot" ] && import -window "$window" "$screenshot" 2>/dev/null

xdotool windowfocus --sync "$window" 2>/dev/null
xdotool key Escape
session_wait_exit status "$app" 5
check "Escape ends the program with exit code 0 (got ${status/none/still running})" test "$status" = 0

if [ "$failures" -ne 0 ]; then
  cat "$work/program.log"
  exit 1
fi
