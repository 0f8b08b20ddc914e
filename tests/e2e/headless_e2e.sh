#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# `make run` on a machine without a display: the window is served by a VNC
# server on the loopback address only, behind a password made for the start;
# a VNC client with the password gets a picture of it, one without is refused.
set -uo pipefail
runner=${1:?usage: headless_e2e.sh RUN_WINDOW PROGRAM}
program=${2:?usage: headless_e2e.sh RUN_WINDOW PROGRAM}
work=$(mktemp -d)
# A port nothing listens on yet (other tests may run beside this one).
for _ in $(seq 50); do
  port=$((5990 + RANDOM % 80))
  ss -ltn | grep -q ":$port " || break
done
unset DISPLAY WAYLAND_DISPLAY
QUARN_VNC_PORT=$port "$runner" "$program" >"$work/run.log" 2>&1 &
runner_pid=$!
stop() {
  local pid
  for pid in "$@"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; fi
  done
  return 0
}
trap 'stop "$runner_pid" "${chosen_pid:-}" "${holder_pid:-}"; rm -rf "$work"' EXIT
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
for _ in $(seq 100); do ss -ltn | grep -q ":$port " && break; sleep 0.1; done
sleep 1.5  # the window is drawn
listening=$(ss -ltn | awk -v p=":$port" '$4 ~ p"$" { print $4 }' | sort | tr '\n' ' ')
check "the VNC server listens on the loopback address only ($listening)" \
  bash -c "[ -n '$listening' ] && ! grep -qvE '^(127\\.0\\.0\\.1|\\[::1\\]):' <<<\"$(tr ' ' '\n' <<<"$listening" | sed '/^$/d')\""
check "it says where to connect" grep -q "127.0.0.1:$port" "$work/run.log"
password=$(sed -n 's/^Its password, made for this start: //p' "$work/run.log")
check "it shows a password of 8 letters and digits" grep -qxE '[A-Za-z0-9]{8}' <<<"$password"
secret=$(sed -n 's/^(also in \(.*\), which only you can read.*/\1/p' "$work/run.log")
modes="$(stat -c '%a %U' "$secret" 2>&1) $(stat -c '%a %U' "$(dirname "$secret")" 2>&1)"
check "the password's file and its folder are the user's alone ($modes)" \
  test "$modes" = "600 $(id -un) 700 $(id -un)"
check "the file holds the password shown" test "$(cat "$secret" 2>/dev/null)" = "${password:-no password shown}"
ps -eo args >"$work/commands"
check "the password is on no process's command line" \
  bash -c '[ -n "$1" ] && ! grep -qF -- "$1" "$2"' _ "$password" "$work/commands"
# vncsnapshot takes the password from a file in VNC's own format.
x11vnc -storepasswd "$password" "$work/right.passwd" >/dev/null 2>&1
x11vnc -storepasswd "wrong$RANDOM" "$work/wrong.passwd" >/dev/null 2>&1
vncsnapshot -quiet -allowblank -passwd "$work/right.passwd" "127.0.0.1::$port" \
  "$work/shot.jpg" >/dev/null 2>&1
check "a VNC client with the password takes a picture" test -s "$work/shot.jpg"
probe() { /usr/bin/python3 "$(dirname "$0")/rfb_probe.py" "$port" "$1" 2>&1; }
offered=$(probe none)
types=$(sed -n 's/^offered: //p' <<<"$offered")
check "the server offers VNC's password check and no way in without it (types: $types)" \
  bash -c 'grep -qw 2 <<<"$1" && ! grep -qw 1 <<<"$1"' _ "$types"
check "a client that asks in without authentication is refused" \
  test "$(tail -n 1 <<<"$offered")" = refused
check "a client that answers the password's challenge wrongly is refused" \
  test "$(probe wrong | tail -n 1)" = refused
vncsnapshot -quiet -allowblank -passwd "$work/wrong.passwd" "127.0.0.1::$port" \
  "$work/wrong.jpg" >/dev/null 2>&1
check "a VNC client with a wrong password gets no picture" test ! -s "$work/wrong.jpg"
# The window sits centred on the 1024 x 768 screen: there the picture is not blank.
spread=$(convert "$work/shot.jpg" -gravity center -crop 400x150+0+0 -colorspace gray \
  -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
check "the picture shows the window (spread of grey $spread)" \
  awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }'
# What the runner started (its display server, the VNC server, the program):
# other tests may run displays of their own beside this one.
children=$(pgrep -P "$runner_pid" | tr '\n' ' ')
kill "$runner_pid" 2>/dev/null
wait "$runner_pid" 2>/dev/null
gone() {
  local pid
  ! ss -ltn | grep -q ":$port " || return 1
  for pid in $children; do
    [ "$(ps -o stat= -p "$pid" 2>/dev/null | tr -d ' ')" = "" ] ||
      [ "$(ps -o stat= -p "$pid" | cut -c1)" = Z ] || return 1
  done
}
check "the program and its servers ($children) are gone after the runner ends" gone
check "the password's file is gone with them" test ! -e "$(dirname "$secret")"

# Another program holds 127.0.0.1 on the first port from 5900 up that is
# free on both loopback addresses, where x11vnc would settle for ::1 alone.
/usr/bin/python3 -c '
import errno, socket
for port in range(5900, 6100):
    try:
        with socket.socket(socket.AF_INET6) as other:
            try:
                other.bind(("::1", port))
            except OSError as error:
                if error.errno != errno.EADDRNOTAVAIL:
                    raise
        held = socket.socket()
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", port))
        held.listen()
    except OSError:
        continue
    print(port, flush=True)
    while True:
        held.accept()[0].close()
' >"$work/taken" &
holder_pid=$!
for _ in $(seq 50); do [ -s "$work/taken" ] && break; sleep 0.1; done
taken=$(cat "$work/taken")
# Asked for that port, the runner refuses it: the operator looks there.
QUARN_VNC_PORT=$taken timeout 10 "$runner" "$program" >"$work/asked.log" 2>&1
asked=$?
check "asked for port $taken, held on 127.0.0.1 by another program, it refuses (status $asked)" \
  test "$asked" -ne 0 -a "$asked" -ne 124
check "in one line that names the port ($(head -n 1 "$work/asked.log" | head -c 200))" \
  bash -c '[ "$(wc -l <"$1")" -eq 1 ] && grep -qw -- "$2" "$1"' _ "$work/asked.log" "$taken"
# Left to choose, it names a port where a VNC client reaches its VNC server.
env -u QUARN_VNC_PORT "$runner" "$program" >"$work/chosen.log" 2>&1 &
chosen_pid=$!
for _ in $(seq 150); do
  grep -q '^Connect a VNC viewer to' "$work/chosen.log" && break
  kill -0 "$chosen_pid" 2>/dev/null || break
  sleep 0.1
done
address=$(sed -n 's/^Connect a VNC viewer to \(.*\); from another.*/\1/p' "$work/chosen.log")
check "left to choose, it passes over port $taken (it names ${address:-no address})" \
  bash -c '[ -n "$1" ] && [ "${1##*:}" != "$2" ]' _ "$address" "$taken"
reached=$(/usr/bin/python3 "$(dirname "$0")/rfb_probe.py" "${address##*:}" none "${address%:*}" \
  2>&1 | sed -n 's/^offered: //p')
check "a VNC client at ${address:-no address} reaches a VNC server there (types: $reached)" \
  grep -qw 2 <<<"$reached"
stop "$chosen_pid" "$holder_pid"
chosen_pid=""
holder_pid=""
exit $((failures > 0))
