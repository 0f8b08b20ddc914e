#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program as a notify service, headless with no options: started
# with NOTIFY_SOCKET at a socket of this test's own and a watchdog of 2 s, it
# says READY=1 once its window is up, WATCHDOG=1 about every second, and
# STOPPING=1 at SIGTERM before it ends with exit code 0, every message from
# its own process (the unit's NotifyAccess=main takes no other). Then the
# same under the user's service manager through systemd-run --user, with a
# stopped program restarted by its watchdog, where this machine has a user
# manager (skipped with the reason where it has none). Exit code 77 where
# Debian's python3 is missing.
set -uo pipefail
program=${1:?usage: notify_e2e.sh PROGRAM}
python=/usr/bin/python3
if [ ! -x "$python" ]; then
  echo "skipped: no $python to read the notify socket with"
  exit 77
fi
source "$(dirname "$0")/session.sh"
work=$session_work
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# The manager's end of the protocol: one line for each datagram, with the
# wall-clock time it came, the sender's process id (SCM_CREDENTIALS, as
# systemd checks it) and the message, its line breaks written as \n.
cat >"$work/listener.py" <<'PY'
import socket, struct, sys, time
path, log = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind(path)
credentials = struct.calcsize("iII")
with open(log, "w", buffering=1) as out:
    while True:
        data, extra, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(credentials))
        pid = "?"
        for level, kind, payload in extra:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", payload[:credentials])[0]
        text = data.decode("utf-8", "replace").replace("\n", "\\n")
        out.write("%.6f %s %s\n" % (time.time(), pid, text))
PY
messages=$work/messages.log
"$python" "$work/listener.py" "$work/notify" "$messages" 2>"$work/listener.err" &
session_pids+=($!)
for _ in $(seq 100); do [ -S "$work/notify" ] && break; sleep 0.05; done
[ -S "$work/notify" ] || { echo "FAILED: the test's notify socket did not come up"; exit 1; }

# No display, no sound server of anyone else's: the window is offscreen and
# the sound goes nowhere.
mkdir -m 700 "$work/runtime"
env -u DISPLAY -u WAYLAND_DISPLAY -u WATCHDOG_PID HOME="$work" XDG_RUNTIME_DIR="$work/runtime" \
  PULSE_SERVER="unix:$work/no-sound-server" NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=2000000 \
  "$program" --headless >"$work/program.log" 2>&1 &
app=$!
session_pids+=("$app")

first() { awk -v m="$1" '$3 == m { print $1; exit }' "$messages"; }
ready=""
for _ in $(seq 200); do
  ready=$(first READY=1)
  [ -n "$ready" ] && break
  sleep 0.05
done
check "READY=1 once the window is up" test -n "$ready"
sleep 6.5  # six periods of the watchdog, and a half
term=$(date +%s.%N)
kill -TERM "$app" 2>/dev/null
session_wait_exit status "$app" 10
check "SIGTERM ends it with exit code 0 (got $status)" test "$status" = 0
sleep 0.3  # the last datagram is read

# The gaps between WATCHDOG=1 from READY=1 to SIGTERM: the manager allows 2 s.
gaps=$(awk -v from="${ready:-0}" -v to="$term" '
  $3 == "WATCHDOG=1" && $1 >= from && $1 <= to { if (n++) printf "%.2f ", $1 - last; last = $1 }
  END { print "" }' "$messages")
count=$(wc -w <<<"$gaps")
check "WATCHDOG=1 about every second after READY=1 (gaps: ${gaps:-none})" \
  awk -v g="$gaps" -v n="$count" 'BEGIN {
    if (n < 4) exit 1
    split(g, gap, " ")
    for (i in gap) if (gap[i] < 0.5 || gap[i] > 1.5) exit 1
  }'
stopping=$(first STOPPING=1)
check "STOPPING=1 after SIGTERM" awk -v s="${stopping:-0}" -v t="$term" 'BEGIN { exit !(s >= t) }'
check "STOPPING=1 is the last message ($(tail -n 1 "$messages" | cut -d' ' -f3-))" \
  test "$(tail -n 1 "$messages" | cut -d' ' -f3-)" = STOPPING=1
senders=$(awk '{ print $2 }' "$messages" | sort -u | tr '\n' ' ')
check "every message comes from the program's own process $app (senders: $senders)" \
  test "$senders" = "$app "
check "the program said no failure to reach the manager" \
  bash -c '! grep -q "service manager" "$1"' _ "$work/program.log"
# Each message once, with how often it came.
echo "messages: $(cut -d' ' -f3- "$messages" | uniq -c | awk '{ c = $1; $1 = ""; printf "%s%s;", substr($0, 2), (c > 1 ? " x" c : "") }')"
if [ "$failures" -gt 0 ]; then
  echo "--- messages (time, sender, message):"
  cat "$messages"
  echo "--- the program's log:"
  cat "$work/program.log"
fi

# Under the user's own service manager, as the unit runs it.
if ! reason=$(systemd-run --user --quiet --wait --collect true 2>&1); then
  echo "skipped under systemd-run --user: no user service manager to run it ($reason)"
  exit $((failures > 0))
fi
unit=quarn-notify-e2e-$$
trap 'systemctl --user stop "$unit" "$unit-hung" 2>/dev/null; session_cleanup' EXIT
service=(systemd-run --user --collect --wait -p Type=notify -p NotifyAccess=main
  -p WatchdogSec=2s -p TimeoutStartSec=20s -E "PULSE_SERVER=unix:$work/no-sound-server")
show() { systemctl --user show -p "$2" --value "$1" 2>/dev/null; }
# systemd-run --wait reports the result and the exit code when the unit ends.
"${service[@]}" --unit="$unit" "$program" --headless >"$work/run.log" 2>&1 &
runner=$!
session_pids+=("$runner")
for _ in $(seq 200); do [ "$(show "$unit" ActiveState)" = active ] && break; sleep 0.05; done
check "under systemd-run: active once READY=1 came ($(show "$unit" ActiveState))" \
  test "$(show "$unit" ActiveState)" = active
sleep 5
check "under systemd-run: still active after 5 s, fed by the watchdog ($(show "$unit" ActiveState))" \
  test "$(show "$unit" ActiveState)" = active
systemctl --user stop "$unit" 2>/dev/null
session_wait_exit run_status "$runner" 20
check "under systemd-run: stopped with exit code 0 and result success ($(tr '\n' ' ' <"$work/run.log"))" \
  bash -c 'grep -q "result: success" "$1" && grep -q "status=0" "$1"' _ "$work/run.log"
# A program that hangs: stopped, it feeds the watchdog no more, and the
# manager ends it within the watchdog's time and a little.
"${service[@]}" --unit="$unit-hung" "$program" --headless >"$work/hung.log" 2>&1 &
runner=$!
session_pids+=("$runner")
for _ in $(seq 200); do [ "$(show "$unit-hung" ActiveState)" = active ] && break; sleep 0.05; done
hung=$(show "$unit-hung" MainPID)
# Never 0: that would stop this test's own process group.
[ "${hung:-0}" -gt 0 ] && kill -STOP "$hung"
session_wait_exit hung_status "$runner" 15
check "under systemd-run: a stopped program is ended by the watchdog ($(tr '\n' ' ' <"$work/hung.log"))" \
  grep -q "result: watchdog" "$work/hung.log"
[ "$hung_status" = none ] && systemctl --user stop "$unit-hung" 2>/dev/null
exit $((failures > 0))
