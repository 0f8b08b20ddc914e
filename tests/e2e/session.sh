# Sourced by the end-to-end tests and the benchmarks: a private X display,
# a private PulseAudio daemon with one null sink, and clean-up of everything
# started here (by process id) when the script exits.
session_work=$(mktemp -d)
session_pids=()
session_cleanup() {
  local p
  for p in "${session_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$session_work"
}
trap session_cleanup EXIT

# Whether this machine's first on-board UART is there, with hardware behind
# it, and this user may open it.
session_uart=/dev/ttyS0
session_has_uart() {
  [ "$(cat /sys/class/tty/ttyS0/type 2>/dev/null || echo 0)" != 0 ] && [ -w "$session_uart" ]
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

# Writes a wave file of SECONDS of 16-bit mono at 8000 a second with no zero
# sample, so that it stands out of silence.
session_make_wave() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import struct, sys
data = bytes(((i * 7 + 3) % 251) + 1 for i in range(int(float(sys.argv[2]) * 16000)))
header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
    "<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16) + b"data" + struct.pack("<I", len(data))
open(sys.argv[1], "wb").write(header + data)
PY
}
