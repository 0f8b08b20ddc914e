#!/usr/bin/env bash
# `make run` on a machine without a display: the window is served by a VNC
# server on the loopback address only; a VNC client's picture shows it.
set -uo pipefail
runner=${1:?usage: headless_e2e.sh RUN_WINDOW PROGRAM}
program=${2:?usage: headless_e2e.sh RUN_WINDOW PROGRAM}
work=$(mktemp -d)
port=$((5990 + RANDOM % 80))
unset DISPLAY WAYLAND_DISPLAY
live_displays() { ps -C Xvfb -o stat= | grep -vc Z; }
displays_before=$(live_displays)
QUARN_VNC_PORT=$port "$runner" "$program" >"$work/run.log" 2>&1 &
runner_pid=$!
trap 'kill "$runner_pid" 2>/dev/null; wait "$runner_pid" 2>/dev/null; rm -rf "$work"' EXIT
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
vncsnapshot -quiet -allowblank "127.0.0.1::$port" "$work/shot.jpg" >/dev/null 2>&1
check "a VNC client takes a picture" test -s "$work/shot.jpg"
# The window sits centred on the 1024 x 768 screen: there the picture is not blank.
spread=$(convert "$work/shot.jpg" -gravity center -crop 400x150+0+0 -colorspace gray \
  -format '%[fx:standard_deviation]' info: 2>/dev/null || echo 0)
check "the picture shows the window (spread of grey $spread)" \
  awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }'
kill "$runner_pid" 2>/dev/null
wait "$runner_pid" 2>/dev/null
gone() {
  ! ss -ltn | grep -q ":$port " &&
    ! pgrep -a -x x11vnc | grep -q -- "-rfbport $port" &&
    [ "$(live_displays)" -le "$displays_before" ]
}
check "the program and its servers are gone after the runner ends" gone
exit $((failures > 0))
