#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The packaged user unit under systemd's own user manager and journald
# (user_manager.sh), its ExecStart and ExecStopPost pointed at PROGRAM, on a
# private PulseAudio null sink, keying /dev/ttyS0 with --ptt-lines dtr,-rts
# (an inverted line: the one choice that the kernel's HUPCL cannot save) and
# hamlib's dummy rig through rigctld. What the unit promises, against the
# manager itself:
# - start returns once the program says READY=1; its status line
#   (StatusText) tells the last transmission; the journal has each line at
#   its priority;
# - a program that stops (SIGSTOP) is restarted by the watchdog, its guard
#   having lowered the key meanwhile;
# - bad usage (exit code 2) is not restarted;
# - the status of a transmission that a rig refused to key (a daemon of the
#   test's own, refusing_rigctld.py) says so, not that the sound device was
#   not ready;
# - a stop during a message (TimeoutStopSec=3s in a drop-in, a 10 s
#   message): with the rest shorter than the time-out, and longer (the
#   program has the manager wait, and the message ends whole), and longer
#   than --end-wait (cut there, unkeyed, logged as cut); and stops that kill
#   every process of the unit, guard included: systemctl kill
#   --signal=SIGKILL, and the manager's own final kill once a program and
#   guard that hang (SIGSTOP) have outlasted the wait asked for: after each
#   the key is down (the lines idle, the rig's t reads 0), no process of the
#   unit is left and no lock file stays in /run/lock.
# The UART's lines are read from the 8250 driver's file in /proc, never by
# opening the port. Run it under flock /tmp/quarn-uart.lock: the UART is
# shared. The UART cases are skipped, saying so, where the machine has no
# UART, and the rigctld cases where rigctld is missing. Exit code 77 where
# the manager cannot start here (user_manager.sh) or Debian's python3 is missing.
set -uo pipefail
program=${1:?usage: user_manager_e2e.sh PROGRAM UNIT_FILE}
unit_file=${2:?usage: user_manager_e2e.sh PROGRAM UNIT_FILE}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/user_manager.sh"
um_enter "$here/$(basename "$0")" "$@"
python=/usr/bin/python3
if [ ! -x "$python" ]; then
  echo "skipped: no $python to write the wave files and read the rig with"
  exit 77
fi
source "$here/session.sh"
work=$session_work
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

session_start_pulse radio "rate=8000 channels=1 format=s16le"
um_start
unit=quarn-sender.service
um_install_unit "$unit_file" "$program"

# 1 s for the status and the watchdog, 10 s for the stops: 160000 bytes.
tone=$work/tone.wav message=$work/message.wav
session_make_wave "$tone" 1
session_make_wave "$message" 10
message_bytes=160000

# The unit's options, as an operator writes them in the environment file,
# and the sound server this test runs.
options() {
  printf 'QUARN_SENDER_OPTIONS="%s"\nPULSE_SERVER=%s\n' "$*" "$PULSE_SERVER" \
    >"$um_config/quarn-sender/environment"
}

# The unit's journal since the last call: "PRIORITY MESSAGE" a line.
cursor=$work/journal.cursor
journal_since() {
  journalctl --no-pager -o json --cursor-file="$cursor" "_SYSTEMD_USER_UNIT=$unit" |
    "$python" -c 'import json, sys
for line in sys.stdin:
    entry = json.loads(line)
    message = entry.get("MESSAGE")
    if isinstance(message, list):
        message = bytes(message).decode("utf-8", "replace")
    print(entry.get("PRIORITY", "?"), message)'
}
journal_since >/dev/null
# The priority of the first line of JOURNAL (a file of journal_since) that
# holds TEXT, or "none".
priority_of() {  # JOURNAL TEXT
  awk -v t="$2" 'index($0, t) { print $1; found = 1; exit } END { if (!found) print "none" }' "$1"
}

# The unit's program gone: the unit inactive or failed, or waiting to be
# restarted; waits up to SECONDS.
wait_unit_down() {  # SECONDS
  local _ state
  for _ in $(seq $(($1 * 20))); do
    state="$(um_show "$unit" ActiveState) $(um_show "$unit" SubState)"
    case $state in inactive* | failed* | *auto-restart) return 0 ;; esac
    sleep 0.05
  done
  return 1
}

# Nothing of the unit left behind: no process in its cgroup, no keying
# guard of this run, no lock file of the port.
guards() {
  local pid
  for pid in $(pgrep -x quarn-guard); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "XDG_CONFIG_HOME=$um_config" &&
      printf '%s ' "$pid"
  done
}
check_nothing_left() {  # WHAT [LOCK_FILE]
  local left
  left="$(um_unit_processes "$unit")$(guards)"
  check "$1: no process of the unit is left ${left:+(left: $left)}" test -z "$left"
  if [ -n "${2:-}" ]; then
    check "$1: no lock file is left ($2 $(cat "$2" 2>/dev/null))" test ! -e "$2"
  fi
}

# --- The UART --------------------------------------------------------------

uart_file=""
for f in /proc/tty/driver/serial_8250 /proc/tty/driver/serial; do
  [ -r "$f" ] && { uart_file=$f; break; }
done
# ttyS0's DTR and RTS as two digits, 1 asserted.
uart_lines() {
  awk '/^0: / { n = split($NF, s, "|"); d = 0; r = 0
                for (i = 1; i <= n; i++) { if (s[i] == "DTR") d = 1; if (s[i] == "RTS") r = 1 }
                print d r }' "$uart_file"
}
# dtr,-rts: DTR keys, RTS is asserted while idle.
idle_lines=01 keyed_lines=10
uart_lock=/run/lock/LCK..ttyS0
wait_lines() {  # STATE SECONDS
  local _
  for _ in $(seq "$(awk -v s="$2" 'BEGIN { print int(s * 50) }')"); do
    [ "$(uart_lines)" = "$1" ] && return 0
    sleep 0.02
  done
  return 1
}
has_uart=""
if session_has_uart && [ -n "$uart_file" ] && grep -q '^0: uart:[0-9A-Z]' "$uart_file"; then
  has_uart=1
fi

# --- The unit started, its status and journal -------------------------------

status_section() {  # KEY
  local key=$1
  echo "--- READY, the status line and the journal's priorities (keyed by $key)"
  # shellcheck disable=SC2046
  options --file "$tone" $(key_options "$key") --interval 3 --start
  um_ctl start "$unit"
  check "start returns once the program says it is ready (active running: got $(um_show "$unit" ActiveState) $(um_show "$unit" SubState))" \
    test "$(um_show "$unit" ActiveState) $(um_show "$unit" SubState)" = "active running"
  local status="" _
  for _ in $(seq 100); do
    status=$(um_show "$unit" StatusText)
    [[ $status == last:* ]] && break
    sleep 0.05
  done
  check "the status tells the last transmission (\"$status\")" \
    grep -qE '^last: [0-9]{2}:[0-9]{2}:[0-9]{2} tone.wav, 16000 bytes played, keyed$' <<<"$status"
  um_ctl stop "$unit"
  local journal=$work/status.journal
  journal_since >"$journal"
  check "the start's line is Info (6: got $(priority_of "$journal" "started: QUARN sender"))" \
    test "$(priority_of "$journal" "started: QUARN sender")" = 6
  check "a whole transmission's line is Info (6: got $(priority_of "$journal" "tone.wav, 16000 bytes played, keyed"))" \
    test "$(priority_of "$journal" "tone.wav, 16000 bytes played, keyed")" = 6
  check "the stop ends it with exit code 0 (Result=$(um_show "$unit" Result), status $(um_show "$unit" ExecMainStatus))" \
    test "$(um_show "$unit" Result) $(um_show "$unit" ExecMainStatus)" = "success 0"
  check "the key is idle after it ($(key_now "$key"))" \
    test "$(key_now "$key")" = "$(key_idle "$key")"
  check_nothing_left "after the stop" "$([ "$key" = uart ] && echo "$uart_lock")"
}

# --- Bad usage ---------------------------------------------------------------

bad_usage_section() {
  echo "--- bad usage is not restarted"
  um_drop_in "$unit" RestartSec=1
  options --interval abc
  um_ctl start "$unit" 2>/dev/null
  wait_unit_down 5
  sleep 3  # three times RestartSec: a restart would have come
  check "bad usage ends it with exit code 2 (Result=$(um_show "$unit" Result), status $(um_show "$unit" ExecMainStatus))" \
    test "$(um_show "$unit" Result) $(um_show "$unit" ExecMainStatus)" = "exit-code 2"
  check "it is not restarted (NRestarts=$(um_show "$unit" NRestarts), $(um_show "$unit" ActiveState))" \
    test "$(um_show "$unit" NRestarts) $(um_show "$unit" ActiveState)" = "0 failed"
  local journal=$work/usage.journal
  journal_since >"$journal"
  check "its line is an Error (3: got $(priority_of "$journal" "--interval takes a number of seconds"))" \
    test "$(priority_of "$journal" "--interval takes a number of seconds")" = 3
  um_ctl reset-failed "$unit"
  um_drop_in "$unit"
}

# --- The watchdog --------------------------------------------------------------

# The keying by KEY ("uart" or "rig") as the options name it, the key as
# read now, and a wait of up to SECONDS for it to read keyed or idle.
key_options() {  # KEY
  if [ "$1" = uart ]; then
    echo "--port $session_uart --ptt-lines dtr,-rts"
  else
    echo "--ptt rigctld:127.0.0.1:$rig_port"
  fi
}
key_now() { if [ "$1" = uart ]; then uart_lines; else rig_ptt; fi; }  # KEY
key_idle() { if [ "$1" = uart ]; then echo "$idle_lines"; else echo 0; fi; }  # KEY
wait_key() {  # KEY keyed|idle SECONDS
  if [ "$1" = uart ]; then
    wait_lines "$([ "$2" = keyed ] && echo "$keyed_lines" || echo "$idle_lines")" "$3"
  else
    wait_ptt "$([ "$2" = keyed ] && echo 1 || echo 0)" "$3"
  fi
}

watchdog_section() {  # KEY
  local key=$1 first _ second stopped_at
  echo "--- the watchdog restarts a stopped program (keyed by $key)"
  um_drop_in "$unit" WatchdogSec=2s RestartSec=1 TimeoutStopSec=3s
  # --end-wait 1: the stop after the restart need not wait for its message.
  # shellcheck disable=SC2046
  options --file "$message" $(key_options "$key") --interval 600 --start --end-wait 1
  um_ctl start "$unit"
  first=$(um_show "$unit" MainPID)
  wait_key "$key" keyed 10 || fail "watchdog: the transmission did not key ($(key_now "$key"))"
  # The guard watches the program from its first word of life while keyed,
  # 100 ms after the key; before it only the keyed-time limit holds.
  sleep 0.5
  kill -STOP "$first"
  stopped_at=$(date +%s%N)
  wait_key "$key" idle 1.5
  check "watchdog: the guard lowers the key of the stopped program before the watchdog's 2 s ($(key_now "$key") after $((($(date +%s%N) - stopped_at) / 1000000)) ms)" \
    test "$(key_now "$key")" = "$(key_idle "$key")"
  for _ in $(seq 400); do
    [ "$(um_show "$unit" NRestarts)" -ge 1 ] && [ "$(um_show "$unit" ActiveState)" = active ] && break
    sleep 0.05
  done
  second=$(um_show "$unit" MainPID)
  echo "  watchdog: restarted $((($(date +%s%N) - stopped_at) / 1000000)) ms after the SIGSTOP"
  check "watchdog: the manager restarted it (NRestarts=$(um_show "$unit" NRestarts), pid $first then $second)" \
    test "$(um_show "$unit" NRestarts)" -ge 1 -a "$second" != "$first" -a "$second" != 0
  check "watchdog: the stopped program is gone" test ! -d "/proc/$first"
  um_ctl stop "$unit"
  wait_unit_down 30
  check "watchdog: the key is idle after the stop ($(key_now "$key"))" \
    test "$(key_now "$key")" = "$(key_idle "$key")"
  check_nothing_left "watchdog" "$([ "$key" = uart ] && echo "$uart_lock")"
  journal_since >/dev/null
  um_drop_in "$unit"
}

# --- Stops during a message ----------------------------------------------------

# A stop CASE of the 10 s message after SECONDS keyed, with EXTRA options;
# what the transmission's line must hold ("whole" or "cut"), the unit's
# Result, and how the key is read ("uart" or "rig").
stop_case() {  # NAME SECONDS HOW EXPECT RESULT KEY EXTRA...
  local name=$1 after=$2 how=$3 expect=$4 result=$5 key=$6
  shift 6
  local began took journal=$work/stop-$RANDOM.journal line
  # A kill is a failure, restarted after RestartSec: long enough here for
  # what follows to be looked at first.
  um_drop_in "$unit" TimeoutStopSec=3s RestartSec=60
  # shellcheck disable=SC2046
  options --file "$message" $(key_options "$key") --interval 600 --start "$@"
  um_ctl start "$unit"
  wait_key "$key" keyed 10 || fail "$name: the transmission did not key ($(key_now "$key"))"
  sleep "$after"
  began=$(date +%s%N)
  case $how in
    kill) um_ctl kill --signal=SIGKILL "$unit" ;;
    stop) um_ctl stop --no-block "$unit" ;;
    hang)
      # The program and its guard hang in the stop: the manager waits as
      # long as the program asked it to, then kills every process of the
      # unit, and ExecStopPost follows.
      um_ctl stop --no-block "$unit"
      sleep 0.2
      # shellcheck disable=SC2046
      kill -STOP "$(um_show "$unit" MainPID)" $(guards)
      ;;
  esac
  wait_unit_down 40 || fail "$name: the unit did not go down within 40 s"
  took=$((($(date +%s%N) - began) / 1000000))
  sleep 0.5  # ExecStopPost has run; whatever would still change the key has
  journal_since >"$journal"
  line=$(grep -m 1 " transmission [0-9].*message.wav" "$journal")
  echo "  $name: down $took ms after the $how; Result=$(um_show "$unit" Result);" \
    "line: ${line:-none}"
  case $expect in
    whole)
      check "$name: the message ended whole ($message_bytes bytes, not cut)" \
        grep -q "message.wav, $message_bytes bytes played, keyed .*, unkeyed [0-9:.]*$" <<<"$line"
      ;;
    cut)
      check "$name: the transmission is cut at --end-wait, unkeyed, and said so (a Warning)" \
        grep -qE "^4 .*, unkeyed [0-9:.]*; cut short: [0-9]+ of $message_bytes bytes \(the signal's wait of [0-9]+ s\)$" <<<"$line"
      ;;
    killed)
      line=$(grep -m 1 "release of the key: " "$journal")
      echo "  $name: the release: ${line:-none}"
      check "$name: the release after the program brought the key down, and says so" \
        grep -q "release of the key: .* after the program" <<<"$line"
      ;;
    released)
      # systemctl kill signals the unit's processes one after the other: the
      # guard may yet take over from the program before its own SIGKILL.
      line=$(grep -m 1 "release of the key: " "$journal")
      echo "  $name: the release: ${line:-none}"
      check "$name: the release after the program found the key down or brought it down" \
        grep -qE "release of the key: .*( after the program|was let go of|says it is down)" <<<"$line"
      ;;
  esac
  check "$name: Result=$result (got $(um_show "$unit" Result))" \
    test "$(um_show "$unit" Result)" = "$result"
  if [ "$key" = uart ]; then
    check "$name: the lines are idle after it (DTR RTS: $(uart_lines))" \
      test "$(uart_lines)" = "$idle_lines"
    check_nothing_left "$name" "$uart_lock"
  else
    check "$name: the rig's key reads 0 after it ($(rig_ptt))" test "$(rig_ptt)" = 0
    check_nothing_left "$name"
  fi
  # A restart the manager planned after a kill would hold up the next start.
  um_ctl stop "$unit" 2>/dev/null
  um_ctl reset-failed "$unit" 2>/dev/null
}

# An inverted line stays asserted after the last run (it is that choice's
# idle, and the port is left without HUPCL): the port is opened and closed
# once more with the default choice, so that the tests after this one find
# both lines down and HUPCL set.
restore_port() {
  local app status
  "$program" --headless --port "$session_uart" >/dev/null 2>"$work/restore.log" &
  app=$!
  session_pids+=("$app")
  wait_lines 00 5
  kill -TERM "$app"
  session_wait_exit status "$app" 5 2>/dev/null
  [ "$status" = none ] && kill -KILL "$app"
  check "the port is left with both lines down, as the default choice leaves it ($(uart_lines))" \
    test "$(uart_lines)" = 00
}

stops_section() {
  echo "--- stops during a 10 s message, TimeoutStopSec=3s (/dev/ttyS0, --ptt-lines dtr,-rts)"
  stop_case "the rest shorter than the stop time-out" 8.5 stop whole success uart
  stop_case "the rest longer than the stop time-out" 1 stop whole success uart
  stop_case "the rest longer than --end-wait 4" 1 stop cut success uart --end-wait 4
  stop_case "a stop that kills the guard with the program" 1 kill released signal uart
  stop_case "a stop whose program and guard hang past the wait it asked for" 1 hang killed timeout uart
  um_ctl stop "$unit" 2>/dev/null  # a restart it may have planned
  um_drop_in "$unit"
}

# --- rigctld -------------------------------------------------------------------

rig_port=""
rig_ptt() { tail -n 1 "$work/ptt.log" 2>/dev/null | awk '{ print $2 }'; }
wait_ptt() {  # STATE SECONDS
  local _
  for _ in $(seq "$(awk -v s="$2" 'BEGIN { print int(s * 50) }')"); do
    [ "$(rig_ptt)" = "$1" ] && return 0
    sleep 0.02
  done
  return 1
}

# hamlib's dummy rig, keyed by its own command (-P RIG; without it, T and t
# are refused), on a free port, its key watched every 50 ms.
rig_start() {
  rig_port=$("$python" -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rigctld -m 1 -P RIG -T 127.0.0.1 -t "$rig_port" >"$work/rigctld.log" 2>&1 &
  session_pids+=($!)
  "$python" "$here/rig_ptt_watch.py" 127.0.0.1 "$rig_port" "$work/ptt.log" &
  session_pids+=($!)
  wait_ptt 0 5 || { fail "rigctld: the dummy rig's key does not read 0: $(rig_ptt)"; return 1; }
}

rigctld_section() {
  echo "--- stops keyed through rigctld (hamlib's dummy rig), TimeoutStopSec=3s"
  stop_case "rigctld: the rest longer than the stop time-out" 1 stop whole success rig
  stop_case "rigctld: the rest longer than --end-wait 4" 1 stop cut success rig --end-wait 4
  stop_case "rigctld: a stop that kills the guard with the program" 1 kill released signal rig
  stop_case "rigctld: a stop whose program and guard hang past the wait it asked for" 1 hang killed timeout rig
  um_ctl stop "$unit" 2>/dev/null
  um_drop_in "$unit"
}

# --- The status of a transmission the keying refused ---------------------------

refused_section() {
  echo "--- the status says why a transmission went out unkeyed (a rig refusing T 1)"
  local port journal=$work/refused.journal status="" _
  port=$("$python" -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$python" "$here/refusing_rigctld.py" "$port" "$work/refusing.log" &
  session_pids+=($!)
  for _ in $(seq 100); do
    "$python" -c 'import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2)' "$port" 2>/dev/null && break
    sleep 0.05
  done
  options --file "$tone" --ptt "rigctld:127.0.0.1:$port" --interval 3 --start
  um_ctl start "$unit"
  for _ in $(seq 100); do
    status=$(um_show "$unit" StatusText)
    [[ $status == last:* ]] && break
    sleep 0.05
  done
  um_ctl stop "$unit"
  journal_since >"$journal"
  check "the rig was asked to key (T 1) and refused it: $(grep -c 'T 1' "$work/refusing.log") times" \
    grep -q '^T 1$' "$work/refusing.log"
  check "the status gives the transmission's own reason (\"$status\")" \
    grep -qE "^last: [0-9:]{8} tone.wav, 0 bytes played, not keyed \(the port's lines could not be set\)$" <<<"$status"
  check "its line is an Error (3: got $(priority_of "$journal" "not keyed (the port's lines could not be set)"))" \
    test "$(priority_of "$journal" "not keyed (the port's lines could not be set)")" = 3
}

began=$SECONDS
has_rig=""
command -v rigctld >/dev/null && rig_start && has_rig=1
if [ -n "$has_uart" ]; then
  status_section uart
elif [ -n "$has_rig" ]; then
  status_section rig
else
  echo "skipped: READY, status and journal: no 8250 UART answers at $session_uart, no rigctld"
fi
bad_usage_section
refused_section
if [ -n "$has_uart" ]; then
  watchdog_section uart
  stops_section
  restore_port
else
  echo "skipped: the watchdog and the stops on the UART: no 8250 UART answers at $session_uart"
fi
if [ -n "$has_rig" ]; then
  [ -n "$has_uart" ] || watchdog_section rig
  rigctld_section
else
  echo "skipped: the watchdog and the stops keyed through rigctld: libhamlib-utils is not installed"
fi
echo "(took $((SECONDS - began)) s)"
[ "$failures" = 0 ] && echo "PASSED" || echo "FAILED: $failures checks"
exit $((failures > 0))
