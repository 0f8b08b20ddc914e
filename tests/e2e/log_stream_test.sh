#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The real program's log line as its stderr gets it: with the journal's
# priority when stderr is the stream that JOURNAL_STREAM names, as systemd
# starts a service; with the time when the variable is unset, or names
# another stream (inherited from a service, stderr sent to a file); bad
# usage never has the time, as other tools write it. Only
# lines written before anything is opened: bad usage, and no display.
set -uo pipefail
program=$(realpath "${1:?usage: log_stream_test.sh PROGRAM}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
bad="unknown option '--frequency'"
none="no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)"
# case | JOURNAL_STREAM (own: stderr's, other: another file's) | arguments |
# the line's form | the start of its text
table=(
  "bad usage, unset||--frequency 7|plain|$bad"
  "bad usage, stderr is the journal|own|--frequency 7|<3>|$bad"
  "bad usage, another stream's|other|--frequency 7|plain|$bad"
  "no display, stderr is the journal|own||<3>|$none"
  "no display, another stream's|other||time|$none"
)
: >"$work/other"
for row in "${table[@]}"; do
  IFS='|' read -r name stream arguments form text <<<"$row"
  : >"$work/err"
  variable=()
  case $stream in
    own) variable=(JOURNAL_STREAM="$(stat -c '%d:%i' "$work/err")") ;;
    other) variable=(JOURNAL_STREAM="$(stat -c '%d:%i' "$work/other")") ;;
    *) variable=(-u JOURNAL_STREAM) ;;
  esac
  # shellcheck disable=SC2086  # the arguments are words of the table
  (cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY "${variable[@]}" HOME="$work" \
    XDG_CONFIG_HOME="$work" XDG_RUNTIME_DIR="$work" "$program" $arguments >/dev/null 2>"$work/err")
  first=$(head -n 1 "$work/err")
  if [ "$form" = time ]; then
    # The local time after the name; with it taken out, the usual line.
    seen=$(sed -E 's/^quarn-sender: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} /quarn-sender: /' <<<"$first")
    want="quarn-sender: $text"
    [ "$seen" != "$first" ] || seen="(no time) $first"
  elif [ "$form" = plain ]; then
    seen=$first
    want="quarn-sender: $text"
    [ "$(sed -n 2p "$work/err")" = "Try 'quarn-sender --help' for more information." ] ||
      seen="(no --help line after it) $first"
  else
    seen=$first
    want="${form}quarn-sender: $text"
  fi
  if [ "${seen#"$want"}" != "$seen" ]; then
    echo "ok: $name: $first"
  else
    echo "FAILED: $name: \"$first\" (want \"$want...\"$([ "$form" = time ] && echo ' with the time'))"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
