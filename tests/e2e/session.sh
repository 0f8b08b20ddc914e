# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by the end-to-end tests and the benchmarks: a private X display,
# a private PulseAudio daemon or PipeWire session with one null sink, and
# clean-up of everything started here (by process id) when the script exits.
session_work=$(mktemp -d)
session_pids=()
session_cleanup() {
  local p
  for p in "${session_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  # SESSION_KEEP=1 keeps the logs and captures for a look after a failure.
  if [ -n "${SESSION_KEEP:-}" ]; then echo "kept: $session_work" >&2; else rm -rf "$session_work"; fi
}
trap session_cleanup EXIT

# Whether this machine's first on-board UART is there, with hardware behind
# it, and this user may open it.
session_uart=/dev/ttyS0
session_has_uart() {
  session_uart_present && [ -w "$session_uart" ]
}
# Whether the 8250 driver found a UART at ttyS0: its type is 0 ("unknown")
# where no hardware answers.
session_uart_present() {
  local type
  type=$(cat /sys/class/tty/ttyS0/type 2>/dev/null)
  [ -n "$type" ] && [ "$type" != 0 ] && [ "$type" != unknown ]
}

# The 8250 driver's list of its ports with their lines, read without opening
# a port (every open raises DTR and RTS): /proc/tty/driver/serial_8250 on
# Linux 7, /proc/tty/driver/serial before it; failing both, the file there
# whose lines begin "0: uart:". Empty where none can be read.
session_uart_proc=""
for session_file in /proc/tty/driver/serial_8250 /proc/tty/driver/serial /proc/tty/driver/*; do
  if grep -q '^0: uart:' "$session_file" 2>/dev/null; then
    session_uart_proc=$session_file
    break
  fi
done
unset session_file

# Ends the script where ttyS0 cannot be tested: skipped (exit code 77) where
# no UART answers there; failed where one does, but this user may not open
# it, or, given "proc", its lines cannot be read from the driver's list, or
# another process holds it open for longer than 40 s.
session_require_uart() {  # [proc]
  if ! session_uart_present; then
    echo "skipped: this machine has no UART at $session_uart" \
      "(/sys/class/tty/ttyS0/type: $(cat /sys/class/tty/ttyS0/type 2>/dev/null || echo none))"
    exit 77
  fi
  if [ ! -w "$session_uart" ]; then
    echo "FAILED: $session_uart has a UART, but this user may not open it"
    exit 1
  fi
  if [ "${1:-}" = proc ] && [ -z "$session_uart_proc" ]; then
    echo "FAILED: $session_uart has a UART, but no file under /proc/tty/driver/ lists its" \
      "lines (serial_8250 or serial, readable by root only)"
    exit 1
  fi
  # Somebody who does not take the UART's lock: waited for, 40 s at most.
  local _
  for _ in $(seq 800); do [ -z "$(session_uart_holders)" ] && return 0; sleep 0.05; done
  echo "FAILED: the UART is busy: $(session_uart_holders)has held $session_uart for 40 s" \
    "without /tmp/quarn-uart.lock"
  exit 1
}

# DTR and RTS of ttyS0 from the driver's list, 1 asserted, joined by SEP (a
# space unless given): "1 0" is DTR asserted, RTS not.
session_uart_lines() {  # [SEP]
  awk -v sep="${1- }" '/^0: / { n = split($NF, s, "|"); d = 0; r = 0
                for (i = 1; i <= n; i++) { if (s[i] == "DTR") d = 1; if (s[i] == "RTS") r = 1 }
                print d sep r }' "$session_uart_proc"
}

# The processes that hold ttyS0 open.
session_uart_holders() {
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$session_uart" 2>/dev/null | cut -d/ -f3 | sort -u |
    tr '\n' ' '
}

# The keying guards (processes named quarn-guard) of the programs this script
# started: a guard leaves its program's process group, but keeps its
# environment, whose XDG_RUNTIME_DIR is this session's.
session_guards() {
  local pid
  for pid in $(pgrep -x quarn-guard); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null |
      grep -qx "XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$session_work}" && printf '%s ' "$pid"
  done
}

# Starts Xvfb on a free display, waits until it answers, and exports DISPLAY.
# The number is chosen here, away from the low numbers desktops use, and a
# number some other X server already answers on is passed over: a server in
# another container that shares this machine's abstract socket names answers
# there although this /tmp holds no lock for it. Ends the script when no
# display comes up.
session_start_xvfb() {
  local attempt n pid _ log=$session_work/xvfb.log
  for attempt in $(seq 8); do
    n=$((200 + RANDOM % 800))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    xdpyinfo -display ":$n" >/dev/null 2>&1 && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >>"$log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        session_pids+=("$pid")
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  echo "FAILED: no X display came up (attempt $attempt); Xvfb said:"
  cat "$log"
  exit 1
}

# Starts PulseAudio with a null sink SINK in FORMAT ("rate=8000 channels=1
# format=s16le"), makes it ALSA's default PCM, and sets PULSE_SERVER.
session_start_pulse() {
  local sink=$1 format=$2 _
  export HOME=$session_work XDG_RUNTIME_DIR=$session_work PULSE_RUNTIME_PATH=$session_work/run
  local socket=$session_work/native
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --use-pid-file=no \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=$sink $format norewinds=1" >/dev/null 2>&1 &
  session_pids+=($!)
  export PULSE_SERVER="unix:$socket"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  printf 'pcm.!default {\n  type pulse\n  server "unix:%s"\n  device "%s"\n}\n' \
    "$socket" "$sink" >"$HOME/.asoundrc"
  session_server=pulse
  session_monitor_server=$PULSE_SERVER
}

# The value of KEY in a FORMAT as session_start_pulse takes it.
session_format_value() {
  local key=$1 format=$2 word
  for word in $format; do
    [ "${word%%=*}" = "$key" ] && { echo "${word#*=}"; return 0; }
  done
  return 1
}

# Starts PipeWire as Debian 12's desktop runs it (pipewire, wireplumber,
# pipewire-pulse, on a private runtime folder and session bus, no systemd),
# with one null sink SINK made the default and the graph clocked at FORMAT's
# rate ("rate=48000 channels=1 format=s16le"), so that what the sink plays
# is bit-exact in its monitor. ALSA's default PCM goes to PipeWire through
# pipewire-alsa's plugin, taken out of its package into CACHE (the build
# folder; the session's folder when not given). PULSE_SERVER names a socket
# nobody listens on: pipewire-pulse answers as a pulse server, and the
# pulseaudio package's ALSA hook would then take "default" over for ALSA's
# pulse plugin. Tools that record the monitor through pipewire-pulse reach it
# at $session_monitor_server.
session_start_pipewire() {
  local sink=$1 format=$2 cache=${3:-$session_work} _ plugins rate channels position bus
  plugins=$("$(dirname "${BASH_SOURCE[0]}")/pipewire_alsa_plugin.sh" "$cache") || {
    echo "FAILED: pipewire-alsa's ALSA plugin is not to be had"
    exit 1
  }
  rate=$(session_format_value rate "$format") || rate=48000
  channels=$(session_format_value channels "$format") || channels=2
  case $channels in
    1) position="MONO" ;;
    2) position="FL FR" ;;
    *) echo "FAILED: session_start_pipewire: $channels channels"; exit 1 ;;
  esac
  export HOME=$session_work XDG_RUNTIME_DIR=$session_work/xdg-runtime
  export XDG_CONFIG_HOME=$session_work/config XDG_STATE_HOME=$session_work/state
  export XDG_DATA_HOME=$session_work/data
  unset PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
  cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/50-null-sink.conf" <<CONF
context.properties = {
    default.clock.rate          = $rate
    default.clock.allowed-rates = [ $rate ]
}
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "$sink"
            node.description = "$sink"
            media.class      = Audio/Sink
            audio.rate       = $rate
            audio.channels   = $channels
            audio.position   = [ $position ]
            object.linger    = true
        }
    }
]
CONF
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1) || {
    echo "FAILED: no session bus"
    exit 1
  }
  export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
  session_pids+=("${bus##*$'\n'}")
  pipewire >"$session_work/pipewire.log" 2>&1 &
  session_pids+=($!)
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
  wireplumber >"$session_work/wireplumber.log" 2>&1 &
  session_pids+=($!)
  pipewire-pulse >"$session_work/pipewire-pulse.log" 2>&1 &
  session_pids+=($!)
  session_monitor_server=unix:$XDG_RUNTIME_DIR/pulse/native
  # Ready once the pulse side names the null sink the default: wireplumber
  # has chosen it.
  local ready=""
  for _ in $(seq 200); do
    if [ "$(pactl --server="$session_monitor_server" get-default-sink 2>/dev/null)" = "$sink" ]
    then
      ready=1
      break
    fi
    sleep 0.05
  done
  if [ -z "$ready" ]; then
    echo "FAILED: PipeWire did not come up with $sink as its default sink; its logs:"
    tail -n 20 "$session_work"/pipewire*.log "$session_work/wireplumber.log"
    exit 1
  fi
  export PULSE_SERVER=unix:$session_work/no-pulse-server
  cat >"$HOME/.asoundrc" <<CONF
pcm_type.pipewire { lib "$plugins/libasound_module_pcm_pipewire.so" }
ctl_type.pipewire { lib "$plugins/libasound_module_ctl_pipewire.so" }
pcm.!default {
    type pipewire
    playback_node "-1"
    capture_node "-1"
}
ctl.!default { type pipewire }
CONF
  session_server=pipewire
}

# Records SINK's monitor in FORMAT into RAW, with the arrival time of every
# chunk in CHUNKS (see monitor_recorder.py); the recorder's pid is in
# session_recorder_pid and it is stopped at exit. LATENCY is what the
# recorder asks for, in ms; "default" on PipeWire asks for the default
# quantum (1024 frames), so that the recorder does not lower it.
session_record_monitor() {
  local sink=$1 format=$2 latency=$3 raw=$4 chunks=$5 rate channels capture
  rate=$(session_format_value rate "$format")
  channels=$(session_format_value channels "$format")
  if [ "$latency" = default ]; then
    # PipeWire's default quantum, 1024 frames; parec through pipewire-pulse
    # rather than pw-record, which loses a cycle's audio now and then on a
    # busy machine (bench/pw_gaps.sh records with both).
    latency=200
    [ "$session_server" = pipewire ] && latency=$(((1024 * 1000 + rate - 1) / rate))
  fi
  capture=(parec "--server=$session_monitor_server" -d "$sink.monitor" --raw
    --format=s16le "--rate=$rate" "--channels=$channels" "--latency-msec=$latency")
  # Ahead of other programs where allowed, so that a busy machine does not
  # make the capture lose audio that the sink played.
  local nice=()
  [ "$(id -u)" -eq 0 ] && nice=(nice -n -15)
  "${nice[@]}" /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/monitor_recorder.py" "$raw" \
    "$chunks" -- "${capture[@]}" 2>>"$session_work/recorder.log" &
  session_recorder_pid=$!
  session_pids+=($session_recorder_pid)
}

# Logs how far ahead of its own clock SINK takes audio from the server, the
# monitor's capture showing the earlier moment: for PulseAudio, the sink's
# configured latency as "<realtime µs> <µs>" lines ten times a second; for
# PipeWire, pw-profiler's log of the graph's cycles (its period). Prints the
# option that hands LOG to unkey_analysis.py. The watcher's pid is in
# session_watch_pid and it is stopped at exit.
session_watch_sink() {
  local sink=$1 log=$2
  if [ "$session_server" = pipewire ]; then
    (cd "$(dirname "$log")" && exec pw-profiler -o "$log") >/dev/null 2>&1 &
    session_watch_pid=$!
    echo "--profiler=$log"
  else
    while :; do
      printf '%s %s\n' "$(date +%s%6N)" "$(pactl "--server=$session_monitor_server" list sinks |
        awk -v s="$sink" '$1 == "Name:" { n = $2 } /configured/ && n == s { print $(NF - 1) }')"
      sleep 0.1
    done >"$log" 2>/dev/null &
    session_watch_pid=$!
    echo "--sink-latency=$log"
  fi
  session_pids+=($session_watch_pid)
}

# Prints the id of the window with exactly this title, waiting up to 10 s.
session_wait_window() {
  local title=$1 window="" _
  for _ in $(seq 200); do
    window=$(xdotool search --name "^$title\$" 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.05
  done
  echo "$window"
}

# Waits up to SECONDS for PID, a child of this shell, to end, and sets the
# variable VAR to its exit code, or to "none" while it still runs.
session_wait_exit() {  # VAR PID SECONDS
  local _try
  printf -v "$1" none
  for _try in $(seq $(($3 * 20))); do
    if ! kill -0 "$2" 2>/dev/null; then
      wait "$2"
      printf -v "$1" '%s' "$?"
      return 0
    fi
    sleep 0.05
  done
}

# Drives the window from the keyboard as an operator does: the path typed into
# the path box, the interval typed, "Set comport" with the port box's "1",
# then Enter in the interval box for Start. The focus starts on "...".
session_key() { xdotool key --delay 30 "$@"; sleep 0.1; }
session_drive_start() {
  local window=$1 path=$2 interval=$3
  xdotool windowfocus --sync "$window" 2>/dev/null
  session_key shift+Tab                       # the path box
  xdotool type --delay 5 "$path"
  session_key shift+Tab shift+Tab shift+Tab   # Cancel, "Set comport", the interval box
  session_key ctrl+a
  xdotool type --delay 5 "$interval"
  session_key Tab Return                      # "Set comport"
  session_key shift+Tab Return                # Start
}

# Writes a wave file of SECONDS of 16-bit mono (or CHANNELS) at RATE (8000
# unless given) samples a second with no zero sample, so that it stands out
# of silence.
session_make_wave() {  # PATH SECONDS [RATE [CHANNELS]]
  /usr/bin/python3 - "$1" "$2" "${3:-8000}" "${4:-1}" <<'PY'
import struct, sys
rate, channels = int(sys.argv[3]), int(sys.argv[4])
frame = 2 * channels
data = bytes(((i * 7 + 3) % 251) + 1 for i in range(frame * round(float(sys.argv[2]) * rate)))
header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
    "<IHHIIHH", 16, 1, channels, rate, frame * rate, frame, 16) + b"data" + struct.pack(
    "<I", len(data))
open(sys.argv[1], "wb").write(header + data)
PY
}

# Starts PulseAudio with three null sinks as stations run them, and sets
# PULSE_SERVER: PLAIN as module-null-sink comes (the server's default format,
# 2 s of latency while nothing asks for less, rewinds on), LOW without
# rewinds (at most 50 ms of latency), and SLEEPY suspended after a second
# with nothing playing (module-suspend-on-idle; a recorder on a monitor keeps
# its sink awake unless it says it does not). Their format is s16le, 2
# channels at 44100 Hz.
session_start_pulse_sinks() {
  local plain=$1 low=$2 sleepy=$3 _
  export HOME=$session_work XDG_RUNTIME_DIR=$session_work PULSE_RUNTIME_PATH=$session_work/run
  local socket=$session_work/native
  pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --use-pid-file=no \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=$plain" \
    --load="module-null-sink sink_name=$low norewinds=1" \
    --load="module-null-sink sink_name=$sleepy" \
    --load="module-suspend-on-idle timeout=1" >"$session_work/pulseaudio.log" 2>&1 &
  session_pids+=($!)
  export PULSE_SERVER="unix:$socket"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl info >/dev/null 2>&1 || {
    echo "FAILED: PulseAudio did not come up; it said:"
    tail -n 20 "$session_work/pulseaudio.log"
    exit 1
  }
  session_server=pulse
  session_monitor_server=$PULSE_SERVER
  session_sink_rate=44100 session_sink_channels=2
}

# Starts PipeWire as session_start_pipewire does (pipewire, wireplumber,
# pipewire-pulse on a private runtime folder and session bus), with three
# null sinks, and sets PULSE_SERVER to pipewire-pulse: PLAIN a null sink
# adapter with its defaults (it runs at the graph's default quantum, 1024
# frames, while nothing asks for less), LOW at a 256-frame quantum, and
# SLEEPY suspended by wireplumber after a second without a stream that keeps
# it running. The graph and the sinks run at 48000 Hz, 2 channels, so that
# what a sink plays is bit-exact in its monitor.
session_start_pipewire_sinks() {
  local plain=$1 low=$2 sleepy=$3 _ bus name extra
  export HOME=$session_work XDG_RUNTIME_DIR=$session_work/xdg-runtime
  export XDG_CONFIG_HOME=$session_work/config XDG_STATE_HOME=$session_work/state
  export XDG_DATA_HOME=$session_work/data
  unset PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE PULSE_RUNTIME_PATH
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
  {
    echo "context.properties = {"
    echo "    default.clock.rate          = 48000"
    echo "    default.clock.allowed-rates = [ 48000 ]"
    echo "}"
    echo "context.objects = ["
    for name in "$plain" "$low" "$sleepy"; do
      extra=""
      [ "$name" = "$low" ] && extra="node.latency = 256/48000"
      [ "$name" = "$sleepy" ] && extra="session.suspend-timeout-seconds = 1"
      cat <<CONF
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "$name"
            node.description = "$name"
            media.class      = Audio/Sink
            audio.rate       = 48000
            audio.channels   = 2
            audio.position   = [ FL FR ]
            object.linger    = true
            $extra
        }
    }
CONF
    done
    echo "]"
  } >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/50-null-sinks.conf"
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1) || {
    echo "FAILED: no session bus"
    exit 1
  }
  export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
  session_pids+=("${bus##*$'\n'}")
  pipewire >"$session_work/pipewire.log" 2>&1 &
  session_pids+=($!)
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.05; done
  wireplumber >"$session_work/wireplumber.log" 2>&1 &
  session_pids+=($!)
  pipewire-pulse >"$session_work/pipewire-pulse.log" 2>&1 &
  session_pids+=($!)
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
  session_monitor_server=$PULSE_SERVER
  # Ready once the pulse side lists the three sinks.
  for _ in $(seq 200); do
    [ "$(pactl list short sinks 2>/dev/null | awk -v a="$plain" -v b="$low" -v c="$sleepy" \
      '$2 == a || $2 == b || $2 == c' | wc -l)" = 3 ] && break
    sleep 0.05
  done
  if [ "$(pactl list short sinks 2>/dev/null | wc -l)" -lt 3 ]; then
    echo "FAILED: PipeWire did not come up with its three sinks; its logs:"
    tail -n 20 "$session_work"/pipewire*.log "$session_work/wireplumber.log"
    exit 1
  fi
  session_server=pipewire
  session_sink_rate=48000 session_sink_channels=2
}

# The state of SINK as the sound server lists it: RUNNING, IDLE or SUSPENDED.
session_sink_state() {
  pactl "--server=$session_monitor_server" list short sinks 2>/dev/null |
    awk -v s="$1" '$2 == s { print $NF }'
}

# Waits up to SECONDS for SINK to be in STATE; fails when it is not.
session_wait_sink_state() {  # SINK STATE SECONDS
  local _try
  for _try in $(seq $(($3 * 20))); do
    [ "$(session_sink_state "$1")" = "$2" ] && return 0
    sleep 0.05
  done
  return 1
}
