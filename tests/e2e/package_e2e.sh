#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as an operator gets it: built from this build tree, checked
# by desktop-file-validate, appstreamcli and lintian, installed with dpkg, the
# installed program started from its desktop entry's command under Xvfb and
# ended, and the package purged again with nothing of it left behind.
# Exit code 77 (skipped) where packages cannot be installed, or where the
# machine already has the package (an operator's installation is not touched).
set -uo pipefail
build=${1:?usage: package_e2e.sh BUILD_DIR}
source "$(dirname "$0")/session.sh"
work=$session_work

if [ "$(id -u)" = 0 ]; then
  as_root=()
elif sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "skipped: installing a package needs root or sudo without a password"
  exit 77
fi
if dpkg-query -W -f '${Status}' quarn-sender 2>/dev/null | grep -q installed; then
  echo "skipped: quarn-sender is already installed on this machine"
  exit 77
fi

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { echo "FAILED: cpack"; cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/quarn-sender_*.deb)
root=$work/root
dpkg-deb -x "$deb" "$root"

check "the desktop entry is valid" \
  desktop-file-validate "$root/usr/share/applications/org.quarn.sender.desktop"
check "the autostart example is a valid desktop entry" desktop-file-validate \
  "$root/usr/share/doc/quarn-sender/examples/quarn-sender-autostart.desktop"
check "the AppStream metadata is valid" \
  appstreamcli validate --no-net "$root/usr/share/metainfo/org.quarn.sender.metainfo.xml"
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1
check "lintian reports no errors" test $? = 0
sed '/running with root privileges/d' "$work/lintian.log"
missing=""
for size in 16 22 24 32 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x$size/apps/quarn-sender.png
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x$size" ] || missing+=" $size"
done
check "an icon of each size the desktops look for (missing:${missing:- none})" test -z "$missing"
man_warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/quarn-sender.1.gz" 2>&1 >/dev/null)
check "the manual page renders without warnings $man_warnings" test -z "$man_warnings"

remove() {
  "${as_root[@]}" dpkg --purge quarn-sender >"$work/purge.log" 2>&1
}
trap 'remove; session_cleanup' EXIT
"${as_root[@]}" dpkg -i "$deb" >"$work/install.log" 2>&1 ||
  { echo "FAILED: dpkg -i"; cat "$work/install.log"; exit 1; }
echo "ok: installed with dpkg"
check "man finds the installed page" \
  test "$(man -w quarn-sender 2>/dev/null)" = /usr/share/man/man1/quarn-sender.1.gz
unit=/usr/lib/systemd/user/quarn-sender.service
check "the user unit is installed where systemd looks for packages' user units" test -f "$unit"
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$unit" >"$work/verify.log" 2>&1
check "systemd-analyze verify passes the installed unit $(tr '\n' ' ' <"$work/verify.log")" \
  test $? = 0

# The installed program with no display: no source folder to run `make run` in.
nodisplay=$(cd "$work" && env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_CONFIG_HOME="$work" \
  XDG_RUNTIME_DIR="$work/runtime" /usr/bin/quarn-sender 2>&1)
check "with no display it says --headless or a desktop session ($nodisplay)" \
  bash -c "grep -q -- '--headless .*or start it in a desktop session' <<<\"\$1\" &&
    ! grep -q 'make run' <<<\"\$1\"" _ "$nodisplay"

# The command the desktop entry runs, as a desktop runs it: by name, from PATH.
command=$(sed -n 's/^Exec=//p' /usr/share/applications/org.quarn.sender.desktop)
session_start_xvfb
cd "$work" || exit 1
PATH=/usr/bin:/bin $command >"$work/program.log" 2>&1 &
app=$!
session_pids+=($app)
window=$(session_wait_window "QUARN sender")
check "the installed program opens its window" test -n "$window"
if [ -n "$window" ]; then
  wm_class=$(xprop -id "$window" WM_CLASS 2>/dev/null)
  startup=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/org.quarn.sender.desktop)
  check "its window class ($wm_class) is the desktop entry's" grep -q "\"$startup\"" <<<"$wm_class"
fi
kill -TERM "$app" 2>/dev/null
session_wait_exit status "$app" 5
check "SIGTERM ends it with exit code 0 (got $status)" test "$status" = 0
[ "$status" = 0 ] || cat "$work/program.log"

remove
check "dpkg --purge removes it" test $? = 0
left=""
while read -r path; do
  [ -f "$path" ] && left+=" $path"
done < <(dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }')
check "no file of the package is left behind${left:+:$left}" test -z "$left"
check "dpkg no longer knows the package" \
  bash -c "! dpkg-query -W -f '\${Status}' quarn-sender 2>/dev/null | grep -q installed"
exit $((failures > 0))
