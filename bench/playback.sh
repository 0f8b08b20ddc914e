#!/usr/bin/env bash
# Real-time playback figures through a PulseAudio null sink started here:
# the program's CPU time for a 60-second file beside aplay's for the same
# file, and underruns while every core is busy.
set -uo pipefail
player=${1:?usage: playback.sh PLAY_FILE}
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
export HOME=$work XDG_RUNTIME_DIR=$work PULSE_RUNTIME_PATH=$work/run
socket=$work/native
pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --use-pid-file=no \
  --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
  --load="module-null-sink sink_name=bench rate=44100 channels=2 format=s16le norewinds=1" \
  >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl --server="unix:$socket" info >/dev/null 2>&1 && break; sleep 0.05; done
printf 'pcm.!default {\n  type pulse\n  server "unix:%s"\n  device "bench"\n}\n' "$socket" >"$HOME/.asoundrc"

sox -q -r 44100 -c 2 -n -t wavpcm -b 16 "$work/sixty.wav" synth 60 sine 300-3000 vol 0.5
echo "60-second 16-bit stereo file, 44100 a second, PulseAudio null sink:"
echo -n "  quarn-sender's output: "
"$player" "$work/sixty.wav"
TIMEFORMAT='  aplay:                 played in %R s, CPU %U s user + %S s system'
time aplay -q "$work/sixty.wav"

sox -q -r 44100 -c 2 -n -t wavpcm -b 16 "$work/twenty.wav" synth 20 sine 300-3000 vol 0.5
busy=()
for _ in $(seq "$(nproc)"); do yes >/dev/null & busy+=($!); done
pids+=("${busy[@]}")
echo -n "  every core busy (20 s): "
"$player" "$work/twenty.wav"
for p in "${busy[@]}"; do kill "$p" 2>/dev/null; done
