#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Bad usage of the real program, a table of command lines: each exits with 2
# and writes its one-line error on stderr with no time, then one line that
# points to --help, as other tools do; good usage
# where no display is found exits with 1 and says so in one line (Qt alone
# would abort); --help and --version exit with 0. Each runs with no display, in an empty folder that
# is also its HOME and configuration folder: nothing is created there, no
# lock file of a port appears and no guard process is started, so no window
# and no port were opened. Only the run's own are looked for (a lock file
# holding its process id, a guard with its environment), so that the ports and
# guards of other programs on the machine do not count.
set -uo pipefail
program=$(realpath "${1:?usage: command_line_e2e.sh PROGRAM VERSION}")
version=${2:?usage: command_line_e2e.sh PROGRAM VERSION}
source "$(dirname "$0")/session.sh"
work=$session_work
printf 'not a wave file\n' >"$work/text.wav"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# exit code | first line of stderr (of stdout for exit 0) | arguments
table=(
  "2|quarn-sender: unknown option '--frequency'|--frequency 7"
  "2|quarn-sender: option '--port' needs a value|--file $work/text.wav --port"
  "2|quarn-sender: --interval takes a number of seconds, not 'abc'|--interval abc"
  "2|quarn-sender: --interval takes seconds from 0 to 2147483647, not '4294967297'|--file $work/text.wav --interval 4294967297 --start"
  "2|quarn-sender: --interval takes seconds from 0 to 2147483647, not '99999999999999999999'|--interval 99999999999999999999"
  "2|quarn-sender: --tx-timeout takes seconds from 1 to 86400, not '0'|--tx-timeout 0"
  "2|quarn-sender: --port takes the number of a COM port or a device path, not 'one'|--port one"
  "2|quarn-sender: unexpected argument 'ident.wav'|ident.wav"
  "2|quarn-sender: --ptt-lines: \"xyz\" is not dtr, rts, -dtr or -rts|--ptt-lines xyz"
  "2|quarn-sender: --start needs --file: there is nothing to transmit|--start --port 1"
  "1|quarn-sender: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); run \"quarn-sender --headless ...\" for no window at all, or \"make run\" in the source folder for the window on a VNC server|"
  "1|quarn-sender: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); run \"quarn-sender --headless ...\" for no window at all, or \"make run\" in the source folder for the window on a VNC server|--file $work/text.wav --port 1 --interval 6 --start"
  "0|Usage: quarn-sender [--file PATH] [--port N] [--interval SECONDS] [--start]|--help"
  "0|Usage: quarn-sender [--file PATH] [--port N] [--interval SECONDS] [--start]|-h"
  "0|quarn-sender $version|--version"
  "0|quarn-sender $version|-V"
  "2|quarn-sender: unknown option '-v'|-v"
)
# The log's lines without their time, which follows "quarn-sender: ".
without_time() {
  sed -E 's/^quarn-sender: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} /quarn-sender: /'
}
# Lock files that hold the process id $1.
locks_of() {
  local lock owner
  for lock in /run/lock/LCK..* /var/lock/LCK..*; do
    [ -f "$lock" ] || continue
    read -r owner <"$lock" 2>/dev/null || continue
    [ "$owner" = "$1" ] && printf '%s ' "$lock"
  done
}
# Guard processes (named quarn-guard) that inherited the run's folder $1.
guards_of() {
  local pid
  for pid in $(pgrep -x quarn-guard); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$1" &&
      printf '%s ' "$pid"
  done
}
for row in "${table[@]}"; do
  IFS='|' read -r want_status want_line arguments <<<"$row"
  run=$(mktemp -d "$work/run.XXXX")
  # shellcheck disable=SC2086  # the arguments are words of the table
  (cd "$run" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$run" XDG_CONFIG_HOME="$run" \
    XDG_RUNTIME_DIR="$run" "$program" $arguments >"$work/out" 2>"$work/err") &
  pid=$!
  wait "$pid"
  status=$?
  if [ "$want_status" = 0 ]; then first=$(head -n 1 "$work/out")
  elif [ "$want_status" = 2 ]; then first=$(head -n 1 "$work/err")
  else first=$(head -n 1 "$work/err" | without_time); fi
  [ "$want_status" = 1 ] && [ "$(wc -l <"$work/err")" != 1 ] && first="$first (and more lines)"
  usage_follows=yes
  [ "$want_status" = 2 ] && { [ "$(wc -l <"$work/err")" != 2 ] ||
    [ "$(sed -n 2p "$work/err")" != "Try 'quarn-sender --help' for more information." ]; } &&
    usage_follows=no
  left=$(ls -A "$run")
  guards=$(guards_of "$run")
  locks=$(locks_of "$pid")
  if [ "$status" = "$want_status" ] && [ "$first" = "$want_line" ] && [ "$usage_follows" = yes ] &&
     [ -z "$left" ] && [ -z "$guards" ] && [ -z "$locks" ]; then
    echo "ok: $arguments -> $status, \"$first\""
  else
    fail "$arguments -> $status (want $want_status), \"$first\" (want \"$want_line\"), the --help line after it: $usage_follows, left behind: ${left:-nothing}, guards: ${guards:-none}, lock files: ${locks:-none}"
  fi
done
# --version: the name and version, the copyright and the licence, as GNU
# tools print them.
want_version="quarn-sender $version
Copyright (C) 2026-2027 the QUARN sender developers
License GPL-3.0-or-later: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.
This is free software: you are free to change and redistribute it.
There is NO WARRANTY, to the extent permitted by law."
for spelling in --version -V; do
  got=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" "$spelling" 2>&1)
  if [ "$got" = "$want_version" ]; then echo "ok: $spelling prints the copyright and licence"
  else fail "$spelling printed \"$got\""; fi
done
exit $((failures > 0))
