#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program as a screen reader meets it over the accessibility bus:
# every control that takes the focus has a name, the text boxes carry their
# captions' names, "..." says what it does, each value label is labelled by
# its caption; and what a transmission changes (the state label, Start and
# Stop enabled and disabled) and the port box's new description reach the bus
# as events. The port is never opened. Exit code 77 (skipped) where the
# accessibility bus or its Python bindings are not to be had.
set -uo pipefail
program=${1:?usage: screen_reader_e2e.sh PROGRAM}
here=$(dirname "$0")
source "$here/session.sh"
source "$here/faults_session.sh"
work=$session_work
check_py=$here/screen_reader_check.py
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || [ ! -x /usr/libexec/at-spi-bus-launcher ]
then
  echo "skipped: python3-pyatspi or at-spi2-core is not installed"
  exit 77
fi

session_start_xvfb
faults_start_a11y 77
# As on a desktop with a screen reader: the program finds the bus enabled by
# itself, without Qt's switch that forces it on.
unset QT_LINUX_ACCESSIBILITY_ALWAYS_ON
session_start_pulse reader "rate=8000 channels=1 format=s16le"
session_make_wave "$work/short.wav" 0.5

"$program" >"$work/program.log" 2>&1 &
session_pids+=($!)
window=$(session_wait_window "QUARN sender")
if [ -z "$window" ]; then
  echo "FAILED: no window titled \"QUARN sender\" appeared"
  cat "$work/program.log"
  exit 1
fi
app=$(basename "$program")

/usr/bin/python3 "$check_py" controls "$app" || failures=$((failures + 1))

/usr/bin/python3 "$check_py" listen "$app" "$work/events.log" 2>"$work/listen.err" &
listener=$!
session_pids+=($listener)
for _ in $(seq 100); do grep -q '^ready' "$work/events.log" 2>/dev/null && break; sleep 0.05; done
sleep 0.5  # the registry tells the program of the new listener

# A transmission from the keyboard, as an operator without a mouse gives it:
# the focus starts on "..."; the path typed into the path box, the interval
# into its box, Enter there for Start. "Set comport" is never pressed.
xdotool windowfocus --sync "$window" 2>/dev/null
session_key shift+Tab                       # the path box
xdotool type --delay 5 "$work/short.wav"
session_key shift+Tab shift+Tab shift+Tab   # Cancel, "Set comport", the interval box
session_key ctrl+a
xdotool type --delay 5 "3"
session_key Return                          # Start
for _ in $(seq 100); do
  [ "$(grep -c $'accessible-name\tlabel\tIDLE' "$work/events.log")" -ge 1 ] && break
  sleep 0.05
done

# The port box takes no tab stop: a click, then a number that reaches no port.
read -r x y < <(/usr/bin/python3 "$check_py" centre "$app" Comport)
xdotool mousemove "$x" "$y" click 1
sleep 0.2
session_key ctrl+a 7
sleep 0.3
kill "$listener"
wait "$listener" 2>/dev/null

announced() {  # announced EVENT ROLE NAME DETAIL: the bus carried it
  grep -q -F -x "$(printf '%s\t%s\t%s\t%s' "$@")" < <(cut -f1-4 "$work/events.log")
}
# The order the events came in, for the state label: TRANSMITTING, then IDLE.
states=$(awk -F'\t' '$1 ~ /accessible-name$/ && $2 == "label" &&
  ($3 == "IDLE" || $3 == "TRANSMITTING") { print $3 }' "$work/events.log" | tr '\n' ' ')
check "the state label's new texts reached the bus as name changes, in order (got: $states)" \
  test "$states" = "TRANSMITTING IDLE "
check "Start disabled at the start of the transmission was announced" \
  announced object:state-changed:enabled "push button" Start 0
check "Stop enabled at the start of the transmission was announced" \
  announced object:state-changed:enabled "push button" Stop 1
check "Stop disabled at its end was announced" \
  announced object:state-changed:enabled "push button" Stop 0
check "Start enabled again at its end was announced" \
  announced object:state-changed:enabled "push button" Start 1
check "the countdown's new texts reached the bus" \
  grep -q -P '^object:property-change:accessible-name\tlabel\t *\d+ seconds left\t' \
  "$work/events.log"
description=$(awk -F'\t' '$1 ~ /accessible-description$/ && $3 == "Comport" { d = $5 }
  END { print d }' "$work/events.log")
check "the port box's new description reached the bus (got: \"$description\")" \
  grep -q '^COM7 ' <<<"$description"

if [ "$failures" -ne 0 ]; then
  echo "--- events"
  cat "$work/events.log" "$work/listen.err"
  echo "--- program"
  cat "$work/program.log"
  exit 1
fi
