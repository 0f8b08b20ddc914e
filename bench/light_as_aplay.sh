#!/usr/bin/env bash
# One transmission of a 30 s 16-bit stereo 44100 Hz file by the real program,
# its window driven from the keyboard under Xvfb (no port set: it plays all
# the same), beside aplay and paplay playing the same file into the same null
# sink, in alternating rounds (ROUNDS, 5 unless given; about 100 s a round).
# Prints, per round and as medians, and program/aplay:
# - CPU, user + system of every thread: for the program, its POSIX CPU clock
#   (every thread, gone ones too) read from 0.5 s before Start until 0.3 s
#   after its stream has left the server, so that its start-up and the idle
#   window before are not counted; for aplay and paplay, wait4's figure for
#   the whole process, exec to exit. Both come from the kernel's count of run
#   time, to the nanosecond and the microsecond.
# - context switches, voluntary and involuntary: for the program, each
#   thread's counters in /proc/PID/task/*/status over the same span, read
#   every 2 ms so that threads that end meanwhile are counted up to their
#   last 2 ms; for aplay and paplay, wait4's. (perf stat would count them
#   exactly, but its hooks in every switch cost the program some 8 % more
#   CPU here.)
# - Start pressed (the XTEST key event of Enter in the interval box) or the
#   player's exec, to the arrival of the chunk of the null sink's monitor
#   that carries the first non-silent sample (monitor_recorder.py). With the
#   monitor at 50 ms the sink renders 50 ms blocks and a new stream joins at
#   the next one, so that figure moves in 50 ms steps; a second section
#   records a 1 s file's first sample with the monitor at LATENCY ms (5
#   unless given), START_ROUNDS rounds (ROUNDS unless given).
# SERVERS: "pulse" (the default), "pipewire" (through pipewire-alsa's plugin,
# cached in the program's folder) or both.
set -uo pipefail
program=${1:?usage: light_as_aplay.sh PROGRAM [ROUNDS] [SERVERS] [START_ROUNDS] [LATENCY]}
rounds=${2:-5}
servers=${3:-pulse}
start_rounds=${4:-$rounds}
fine_latency=${5:-5}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$(dirname "$program")" && pwd)
program=$build/$(basename "$program")
helper() { /usr/bin/python3 "$here/light_as_aplay.py" "$@"; }
format="rate=44100 channels=2 format=s16le"
seconds=30

for server in $servers; do
  (
    source "$here/../tests/e2e/session.sh"
    work=$session_work
    paplay=(paplay)
    if [ "$server" = pipewire ]; then
      session_start_pipewire bench "$format" "$build"
      name="PipeWire null sink (ALSA through pipewire-alsa)"
      paplay=(paplay "--server=$session_monitor_server")
    else
      session_start_pulse bench "$format"
      name="PulseAudio null sink"
    fi
    session_start_xvfb

    playing() {
      [ -n "$(pactl "--server=$session_monitor_server" list short sink-inputs 2>/dev/null)" ]
    }
    recorder_start() {
      session_record_monitor bench "$format" "$latency" "$work/$1.raw" "$work/$1.chunks"
      sleep 0.5
    }
    # Stops the recorder and writes TAG.first: the first sample's moment.
    recorder_stop() {
      sleep 0.3
      kill "$session_recorder_pid" 2>/dev/null
      wait "$session_recorder_pid" 2>/dev/null
      helper first "$work/$1.first" "$wave" "$work/$1.raw" "$work/$1.chunks"
      [ -n "${SESSION_KEEP:-}" ] || rm -f "$work/$1.raw"
    }

    measure_program() {
      local round=$1 tag=program$1-$latency app window pressed watch_pid status=none _
      recorder_start "$tag"
      # No accessibility bridge: it would add its own work to every label change.
      env -u QT_LINUX_ACCESSIBILITY_ALWAYS_ON -u QT_QPA_PLATFORM -u QT_ACCESSIBILITY \
        "$program" >"$work/$tag.log" 2>&1 &
      app=$!
      session_pids+=("$app")
      window=$(session_wait_window "QUARN sender")
      [ -n "$window" ] || { echo "FAILED: no window"; cat "$work/$tag.log"; exit 1; }
      sleep 0.3
      # The path typed into the path box, 1000 into the interval box (the
      # next transmission far away); the focus starts on "...".
      xdotool windowfocus --sync "$window" 2>/dev/null
      session_key shift+Tab
      xdotool type --delay 5 "$wave"
      session_key shift+Tab shift+Tab shift+Tab  # Cancel, "Set comport", the interval box
      session_key ctrl+a
      xdotool type --delay 5 1000
      # What the program does once its window is shown is not the transmission's.
      sleep 1
      /usr/bin/python3 "$here/light_as_aplay.py" watch "$app" "$work/$tag.cpu" &
      watch_pid=$!
      session_pids+=("$watch_pid")
      sleep 0.5
      pressed=$(helper press Return)  # Enter in the interval box: Start
      # Its stream on the server, then gone: the transmission is over. The
      # first look comes after the first sample, so as not to compete with it.
      sleep 0.2
      local seen=""
      for _ in $(seq 40); do playing && { seen=1; break; }; sleep 0.02; done
      [ -n "$seen" ] || echo "  (round $round: no stream of the program on the server after Start)"
      for _ in $(seq 900); do playing || break; sleep 0.05; done
      sleep 0.3
      kill -TERM "$watch_pid"
      wait "$watch_pid"
      session_key Escape  # Cancel
      session_wait_exit status "$app" 5
      [ "$status" = none ] && { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
      recorder_stop "$tag"
      printf '{"start_us": %s, "status": "%s"}\n' "$pressed" "$status" >"$work/$tag.start"
      helper merge "$results" "$round" program "$work/$tag.cpu" "$work/$tag.start" \
        "$work/$tag.first"
    }

    measure_player() {
      local round=$1 player=$2 tag=$2$1-$latency
      shift 2
      recorder_start "$tag"
      helper run "$work/$tag.run" -- "$@"
      recorder_stop "$tag"
      helper merge "$results" "$round" "$player" "$work/$tag.run" "$work/$tag.first"
    }

    # section NAME SECONDS LATENCY ROUNDS FIGURES PLAYER...: ROUNDS alternating
    # rounds of the players on a SECONDS-long file, the monitor recorded at
    # LATENCY ms; then the medians of FIGURES.
    section() {
      local label=$1 length=$2 round player order
      latency=$3
      local count=$4 figures=$5
      shift 5
      [ "$count" -gt 0 ] || return 0
      wave=$work/$length.wav
      results=$work/$length-$latency.json
      sox -q -r 44100 -c 2 -n -t wavpcm -b 16 "$wave" synth "$length" sine 300-3000 vol 0.5
      echo "== $label, $name"
      for round in $(seq "$count"); do
        order=("$@")
        # Every other round the other way round, so that a drift of the
        # machine's load falls on each player alike.
        [ $((round % 2)) -eq 0 ] && for ((i = 0; i < $#; i++)); do order[i]=${*:$# - i:1}; done
        for player in "${order[@]}"; do
          case $player in
            program) measure_program "$round" ;;
            aplay) measure_player "$round" aplay aplay -q "$wave" ;;
            paplay) measure_player "$round" paplay "${paplay[@]}" "$wave" ;;
          esac
        done
      done
      helper report "$results" "$name, $label, monitor at $latency ms" "$figures"
    }
    section "one transmission of a $seconds s 16-bit stereo 44100 Hz file" "$seconds" 50 \
      "$rounds" cpu,switches,latency program aplay paplay
    section "the first sample of a 1 s file" 1 "$fine_latency" "$start_rounds" latency \
      program aplay
  )
done
