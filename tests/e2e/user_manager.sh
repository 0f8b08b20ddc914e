# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the end-to-end tests that run the packaged unit under systemd's
# own user manager, with its own journal, beside nobody else's:
#   source user_manager.sh
#   um_enter "$0" "$@"    # the calling script runs again inside, once
#   source session.sh     # then, inside: the sound server, the files
#   um_start              # journald, then `systemd --user`
#   um_ctl start quarn-sender.service; um_show ActiveState ...
#
# Outside, um_enter makes a cgroup of the test's own in the cgroup2
# hierarchy and runs the script again in it, in a private mount and cgroup
# namespace (unshare --mount --cgroup), so that the cgroup is the
# namespace's root. Inside, um_start mounts a cgroup2 on /sys/fs/cgroup, a
# tmpfs on /run/systemd with /run/systemd/system in it (the manager starts
# only where the system seems booted with systemd), and tmpfs on the journal
# folders; starts systemd-journald in a cgroup of its own
# (/system.slice/systemd-journald.service), then `systemd --user` in
# /user.slice/user-0.slice/user@0.service (the path journald reads a user
# unit's name from), with a private XDG_RUNTIME_DIR and XDG_CONFIG_HOME.
# Both are ended by process id when the script exits, and the cgroup is
# removed by the outside run.
#
# The manager runs as the user the test runs as. For root (uid 0) journald
# writes the entries to the system journal, which `journalctl --user` does
# not read: um_journal reads the unit's entries by _SYSTEMD_USER_UNIT.
#
# Exit code 77 (skipped) where the manager cannot start on this machine: no
# cgroup2 hierarchy, no rights to make a cgroup or a namespace, no
# systemd --user.

um_systemd=/lib/systemd/systemd
um_journald=/lib/systemd/systemd-journald

um_skip() {
  echo "skipped: systemd's user manager cannot start here: $*"
  exit 77
}

# The cgroup2 hierarchy's mount point, from /proc/self/mounts.
um_cgroup2_mount() {
  awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts
}

um_enter() {  # SCRIPT ARGUMENTS...
  [ -n "${UM_INSIDE:-}" ] && return 0
  local script=$1 mount own group rc _
  shift
  [ -x "$um_systemd" ] && [ -x "$um_journald" ] || um_skip "no $um_systemd or $um_journald"
  command -v unshare >/dev/null || um_skip "no unshare (util-linux)"
  mount=$(um_cgroup2_mount)
  [ -n "$mount" ] || um_skip "no cgroup2 hierarchy is mounted"
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  group=$mount${own%/}/quarn-user-manager-$$
  mkdir "$group" 2>/dev/null || um_skip "cannot make a cgroup under $mount$own"
  if ! echo "$BASHPID" >"$group/cgroup.procs" 2>/dev/null; then
    rmdir "$group"
    um_skip "cannot move into a cgroup of its own ($group)"
  fi
  UM_INSIDE=1 unshare --mount --cgroup --fork --propagation private bash "$script" "$@"
  rc=$?
  # Out again, then the test's cgroups go, once whatever was in them is gone.
  echo "$BASHPID" >"$mount$own/cgroup.procs" 2>/dev/null
  for _ in $(seq 100); do
    find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$group" ] || break
    sleep 0.05
  done
  [ -d "$group" ] && echo "note: the test's cgroup $group could not be removed"
  exit "$rc"
}

# Runs a command in cgroup GROUP (made under the namespace's root) in the
# background; its process id in um_started.
um_run_in() {  # GROUP COMMAND...
  local group=/sys/fs/cgroup/$1
  shift
  mkdir -p "$group"
  (echo "$BASHPID" >"$group/cgroup.procs" && exec "$@") &
  um_started=$!
}

um_pids=()
um_cleanup() {
  local p
  # The manager first: it stops its units, whose logs go to journald.
  for p in "${um_pids[@]}"; do
    kill "$p" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  done
  session_cleanup
}

um_start() {
  local state _
  um_work=$session_work/user-manager
  um_runtime=$um_work/runtime
  um_config=$um_work/config
  mkdir -p -m 700 "$um_runtime"
  mkdir -p "$um_config/systemd/user" "$um_config/quarn-sender"
  trap um_cleanup EXIT
  mount -t cgroup2 cgroup2 /sys/fs/cgroup || um_skip "cannot mount a cgroup2 on /sys/fs/cgroup"
  [ -d /run/systemd ] || mkdir /run/systemd
  mount -t tmpfs tmpfs /run/systemd || um_skip "cannot mount a tmpfs on /run/systemd"
  mkdir /run/systemd/system
  mkdir -p /run/log
  mount -t tmpfs tmpfs /run/log
  [ -d /var/log/journal ] && mount -t tmpfs tmpfs /var/log/journal
  um_run_in system.slice/systemd-journald.service "$um_journald" >"$um_work/journald.log" 2>&1
  um_pids=("$um_started" "${um_pids[@]}")
  for _ in $(seq 100); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.05; done
  [ -S /run/systemd/journal/stdout ] || um_skip "journald did not start: $(cat "$um_work/journald.log")"
  XDG_RUNTIME_DIR=$um_runtime XDG_CONFIG_HOME=$um_config \
    um_run_in user.slice/user-0.slice/user@0.service "$um_systemd" --user \
    >"$um_work/manager.log" 2>&1
  um_pids=("$um_started" "${um_pids[@]}")
  for _ in $(seq 200); do
    state=$(um_ctl is-system-running 2>/dev/null)
    case $state in running | degraded) break ;; esac
    sleep 0.05
  done
  case $state in
    running | degraded) ;;
    *) um_skip "systemd --user did not come up ($state): $(tail -n 5 "$um_work/manager.log")" ;;
  esac
}

um_ctl() { XDG_RUNTIME_DIR=$um_runtime systemctl --user "$@"; }
# One property of a unit as `systemctl --user show` gives it.
um_show() { um_ctl show -p "$2" --value "$1"; }  # UNIT PROPERTY
# The unit's journal entries as JSON, one a line.
um_journal() { journalctl --no-pager -o json "_SYSTEMD_USER_UNIT=$1"; }  # UNIT

# Installs UNIT_FILE as NAME with its ExecStart and ExecStopPost pointed at
# PROGRAM, as the package installs it but for the path.
um_install_unit() {  # UNIT_FILE PROGRAM [NAME]
  local name=${3:-quarn-sender.service}
  sed -e "s|^ExecStart=/usr/bin/quarn-sender |ExecStart=$2 |" \
    -e "s|^ExecStopPost=/usr/bin/quarn-sender |ExecStopPost=$2 |" "$1" \
    >"$um_config/systemd/user/$name"
  um_ctl daemon-reload
}

# A drop-in of the unit NAME with the given [Service] lines; none removes it.
um_drop_in() {  # NAME LINES...
  local name=$1 folder=$um_config/systemd/user/$1.d
  shift
  rm -rf "$folder"
  if [ $# -gt 0 ]; then
    mkdir -p "$folder"
    printf '[Service]\n' >"$folder/test.conf"
    printf '%s\n' "$@" >>"$folder/test.conf"
  fi
  um_ctl daemon-reload
}

# Waits up to SECONDS for PROPERTY of UNIT to read VALUE.
um_wait_for() {  # UNIT PROPERTY VALUE SECONDS
  local _
  for _ in $(seq $(($4 * 20))); do
    [ "$(um_show "$1" "$2")" = "$3" ] && return 0
    sleep 0.05
  done
  return 1
}

# The processes left in UNIT's cgroup, by id.
um_unit_processes() {  # UNIT
  local group
  group=$(um_show "$1" ControlGroup)
  [ -n "$group" ] && tr '\n' ' ' 2>/dev/null <"/sys/fs/cgroup$group/cgroup.procs"
}
