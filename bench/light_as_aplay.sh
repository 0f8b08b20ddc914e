#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One transmission of a 30 s 16-bit stereo 44100 Hz file by the real program,
# its window driven from the keyboard under Xvfb (no port set: it plays all
# the same) and its sound on its default back end (the sound server's, as
# its log says), beside aplay and paplay playing the same file into the same
# null sink, in alternating rounds (ROUNDS, 5 unless given; about 110 s a
# round), on PulseAudio and on PipeWire (SERVERS, both unless given):
# - PulseAudio: its null sink as module-null-sink comes (2 s of latency while
#   nothing asks for less, rewinds on); all three reach the server, aplay
#   through ALSA's pulse plugin.
# - PipeWire: its null sink as the adapter comes (the graph's default
#   quantum while nothing asks for less); the program and paplay reach
#   pipewire-pulse, aplay goes through ALSA's default, pipewire-alsa's
#   plugin (cached in the program's folder).
# While the CPU is counted, no recorder asks the sink for a lower latency
# than the players do (one that asks for less lowers the sink's and makes it
# work more): on PipeWire the monitor is recorded at 2000 ms, to check that
# every transmission reached the sink whole; on PulseAudio it is not
# recorded, since a sink that rewinds for a new stream leaves its monitor's
# capture without the rewound part (aplay's and paplay's streams too: tried
# with the monitor at 200 and 2000 ms; without rewinds it holds them whole).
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
# A second section, not a CPU figure: Start pressed (the XTEST key event of
# Enter in the interval box) or the player's exec, to the arrival of the
# chunk of the null sink's monitor that carries a 1 s file's first
# non-silent sample (monitor_recorder.py), the monitor recorded at LATENCY
# ms (5 unless given; the sink then renders blocks that short, and a new
# stream joins at the next one), START_ROUNDS rounds (ROUNDS unless given).
# On PulseAudio that section's null sink has no rewinds (norewinds=1), so
# that the monitor times what the sink played.
# SERVERS: "pulse", "pipewire" or "pulse pipewire" (the default).
set -uo pipefail
program=${1:?usage: light_as_aplay.sh PROGRAM [ROUNDS] [SERVERS] [START_ROUNDS] [LATENCY]}
rounds=${2:-5}
servers=${3:-pulse pipewire}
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
    if [ "$server" = pipewire ]; then
      # Its PULSE_SERVER names a dead socket so that ALSA's default is
      # pipewire-alsa's; the program and paplay are given pipewire-pulse.
      session_start_pipewire bench "$format" "$build"
      name="PipeWire null sink (program and paplay through pipewire-pulse, aplay through pipewire-alsa)"
      # The monitor at 2000 ms while the CPU is counted.
      quiet_latency=2000
    else
      session_start_pulse bench "$format"
      name="PulseAudio null sink"
      # No recorder while the CPU is counted.
      quiet_latency=none
    fi
    pulse_server=$session_monitor_server
    paplay=(env "PULSE_SERVER=$pulse_server" paplay)
    session_start_xvfb

    # Makes the PulseAudio null sink "bench" anew with OPTIONS (none: as
    # module-null-sink comes; the server's default format is the file's) and
    # sets sink_text to what it is; on PipeWire the sink stays as it came.
    # ALSA's default names the sink, not the module.
    use_sink() {
      local how="as it comes" sink_format
      if [ "$server" = pulse ]; then
        pactl unload-module module-null-sink &&
          pactl load-module module-null-sink sink_name=bench "$@" >/dev/null || {
          echo "FAILED: no null sink with options: $*"
          exit 1
        }
        [ $# -gt 0 ] && how="$*"
      fi
      sink_format=$(pactl "--server=$pulse_server" list sinks |
        awk '$1 == "Name:" { n = $2 } $1 == "Sample" && $2 ~ /^S/ && n == "bench" { print $3, $4, $5 }')
      sink_text="$name $how ($sink_format)"
    }

    playing() {
      [ -n "$(pactl "--server=$session_monitor_server" list short sink-inputs 2>/dev/null)" ]
    }
    recorder_start() {
      [ "$latency" = none ] && return 0
      session_record_monitor bench "$format" "$latency" "$work/$1.raw" "$work/$1.chunks"
      sleep 0.5
    }
    # Stops the recorder and writes TAG.first: the first sample's moment.
    # The server hands the recorder a chunk of its latency at a time: the
    # last one may come that much later.
    recorder_stop() {
      if [ "$latency" = none ]; then
        echo '{"first_us": null, "whole": null}' >"$work/$1.first"
        return 0
      fi
      sleep "$(awk -v l="$latency" 'BEGIN { print l / 1000 + 0.3 }')"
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
        "PULSE_SERVER=$pulse_server" "$program" >"$work/$tag.log" 2>&1 &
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
      helper merge "${merge_options[@]}" "$results" "$round" program "$work/$tag.cpu" \
        "$work/$tag.start" "$work/$tag.first"
    }

    measure_player() {
      local round=$1 player=$2 tag=$2$1-$latency
      shift 2
      recorder_start "$tag"
      helper run "$work/$tag.run" -- "$@"
      recorder_stop "$tag"
      helper merge "${merge_options[@]}" "$results" "$round" "$player" "$work/$tag.run" \
        "$work/$tag.first"
    }

    # section NAME SECONDS LATENCY ROUNDS FIGURES PLAYER...: ROUNDS alternating
    # rounds of the players on a SECONDS-long file, the monitor recorded at
    # LATENCY ms (none: not recorded); then the medians of FIGURES.
    section() {
      local label=$1 length=$2 round player order
      latency=$3
      local count=$4 figures=$5
      shift 5
      [ "$count" -gt 0 ] || return 0
      merge_options=()
      [[ ,$figures, == *,latency,* ]] || merge_options=(--no-start)
      wave=$work/$length.wav
      results=$work/$length-$latency.json
      sox -q -r 44100 -c 2 -n -t wavpcm -b 16 "$wave" synth "$length" sine 300-3000 vol 0.5
      echo "== $label, $sink_text"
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
      local monitor="monitor at $latency ms"
      [ "$latency" = none ] && monitor="monitor not recorded"
      helper report "$results" "$sink_text, $label, $monitor" "$figures"
      # The back end the program's log names, for every round.
      # (Without the time that follows "quarn-sender: ".)
      cat "$work"/program*-"$latency".log 2>/dev/null |
        sed -E 's/^quarn-sender: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} /quarn-sender: /' |
        grep '^quarn-sender: sound:' | sort | uniq -c | sed 's/^ */  rounds whose program log says: /'
    }
    use_sink
    section "one transmission of a $seconds s 16-bit stereo 44100 Hz file" "$seconds" \
      "$quiet_latency" "$rounds" cpu,switches program aplay paplay
    use_sink norewinds=1
    section "the first sample of a 1 s file" 1 "$fine_latency" "$start_rounds" latency \
      program aplay
  )
done
