#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The user unit as systemd reads it: systemd-analyze verify, with its
# ExecStart pointed at PROGRAM (the package test verifies the installed one
# as it is, manual page included). Its options come from the environment
# file in the user's configuration folder, if there is one; it tells the
# manager when it is ready and that it is alive, and a program that stops
# saying so is restarted, as is one that fails, but not bad usage. After
# it, whatever ended it, the same options release the key.
set -uo pipefail
unit=${1:?usage: unit_file_test.sh UNIT PROGRAM}
program=${2:?usage: unit_file_test.sh UNIT PROGRAM}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
sed -e "s|^ExecStart=/usr/bin/quarn-sender |ExecStart=$program |" \
  -e "s|^ExecStopPost=/usr/bin/quarn-sender |ExecStopPost=$program |" "$unit" \
  >"$work/quarn-sender.service"
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify --man=no \
  "$work/quarn-sender.service" >"$work/verify.log" 2>&1
check "systemd-analyze verify passes it $(tr '\n' ' ' <"$work/verify.log")" test $? = 0
value() { sed -n "s/^$1=//p" "$unit"; }
check "its options come from ~/.config/quarn-sender/environment, and a missing file fails nothing" \
  test "$(value EnvironmentFile)" = "-%E/quarn-sender/environment"
check "it says itself when it is ready, and nothing of its guards counts" \
  test "$(value Type) $(value NotifyAccess)" = "notify main"
check "a program that stops saying it is alive for 30 s is restarted" \
  test "$(value WatchdogSec)" = 30s
check "it starts after the session's sound server, and pulls in none (they conflict)" \
  test "$(value Wants)|$(value After)" = "|pipewire.service pipewire-pulse.service pulseaudio.service pipewire-pulse.socket pulseaudio.socket"
check "a stop or the watchdog's kill leaves the keying guard to lower the lines" \
  test "$(value KillMode)" = mixed
check "it runs headless with them" \
  test "$(value ExecStart)" = '/usr/bin/quarn-sender --headless $QUARN_SENDER_OPTIONS'
check "whatever ended it, the key its options name is brought to idle after it" \
  test "$(value ExecStopPost)" = '/usr/bin/quarn-sender --release-key $QUARN_SENDER_OPTIONS'
check "it restarts on failure after 10 s, but not on bad usage" \
  test "$(value Restart) $(value RestartSec) $(value RestartPreventExitStatus)" = "on-failure 10 2"
check "it starts with the user's manager" test "$(value WantedBy)" = default.target
exit $((failures > 0))
