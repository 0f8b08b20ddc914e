# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced after session.sh by the end-to-end tests that read the window as a
# screen reader does: a private session bus with the accessibility bus on it.

# Whether the accessibility bus's launcher owns its name, asked without
# activation, which would start a second launcher.
faults_a11y_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q true
}

# Starts a session bus and at-spi-bus-launcher (after session_start_xvfb,
# since the launcher announces its bus on the display) and makes every Qt
# program started afterwards expose its window on that bus. Ends the script
# when either does not come up, with exit code FAILURE_CODE (1 unless given).
faults_start_a11y() {
  local bus=$session_work/session-bus _ code=${1:-1}
  dbus-daemon --session --nofork --address="unix:path=$bus" >"$session_work/dbus.log" 2>&1 &
  session_pids+=($!)
  for _ in $(seq 100); do [ -S "$bus" ] && break; sleep 0.05; done
  [ -S "$bus" ] || { echo "FAILED: no session bus"; cat "$session_work/dbus.log"; exit "$code"; }
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus"
  /usr/libexec/at-spi-bus-launcher --launch-immediately --a11y=1 \
    >"$session_work/at-spi.log" 2>&1 &
  session_pids+=($!)
  for _ in $(seq 100); do faults_a11y_up && break; sleep 0.05; done
  faults_a11y_up ||
    { echo "FAILED: no accessibility bus"; cat "$session_work/at-spi.log"; exit "$code"; }
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}

# The process id of the latest running process of this session named NAME
# ("pulseaudio", "pipewire"): the sound server the faults are made on.
faults_session_pid() {
  local name=$1 p found=""
  for p in "${session_pids[@]}"; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$name" ] && found=$p
  done
  [ -n "$found" ] && echo "$found"
}
