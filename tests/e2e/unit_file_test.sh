#!/usr/bin/env bash
# The user unit as systemd reads it: systemd-analyze verify, with its
# ExecStart pointed at PROGRAM (the package test verifies the installed one
# as it is, manual page included). Its options come from the environment
# file in the user's configuration folder, and bad usage is not restarted.
set -uo pipefail
unit=${1:?usage: unit_file_test.sh UNIT PROGRAM}
program=${2:?usage: unit_file_test.sh UNIT PROGRAM}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
sed "s|^ExecStart=/usr/bin/quarn-sender |ExecStart=$program |" "$unit" >"$work/quarn-sender.service"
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
check "its options come from ~/.config/quarn-sender/environment" \
  test "$(value EnvironmentFile)" = "%E/quarn-sender/environment"
check "it runs headless with them" \
  test "$(value ExecStart)" = '/usr/bin/quarn-sender --headless $QUARN_SENDER_OPTIONS'
check "it restarts on failure, but not on bad usage" \
  test "$(value Restart) $(value RestartPreventExitStatus)" = "on-failure 2"
check "it starts with the user's manager" test "$(value WantedBy)" = default.target
exit $((failures > 0))
