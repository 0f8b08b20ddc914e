#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What is HEARD, over a soak at the shortest interval: the real program,
# headless, sends a 0.5 s file (16-bit stereo noise with no silent frame and
# no repeating pattern, so that each byte tells its place) every interval,
# `--interval 1` corrected to the shortest the file allows, on a sound server
# started here with one null sink as it comes:
#   pulse     PulseAudio, module-null-sink with no options (2 s of latency
#             while nothing asks for less, rewinds on), 44100 Hz
#   pipewire  PipeWire with pipewire-pulse and wireplumber, 48000 Hz
#   alsa      PulseAudio as for pulse, the program on --sound alsa through
#             ALSA's pulse plugin (ALSA's default PCM is the null sink)
# The sink's monitor is recorded the whole time by a recorder that asks for
# a long latency (2 s on PulseAudio, the default quantum on PipeWire), so
# that it does not lower the sink's own; a silent stream is played first
# (PulseAudio's monitor loses the start of the first stream after a
# recorder connected). After CYCLES transmissions (500 unless given) the
# program gets SIGTERM.
#
# Prints the transmissions the log told and how many it said played whole;
# the sounds heard on the monitor: whole, lacking the start of the file (by
# how much), or otherwise not the file; the transmissions whose log line
# says whole while the monitor heard less; and the silence on the monitor
# before each start that was lost.
#
# usage: soak_heard.sh SERVER PROGRAM [CYCLES]
set -uo pipefail
usage="usage: soak_heard.sh pulse|pipewire|alsa PROGRAM [CYCLES]"
server=${1:?$usage}
program=${2:?$usage}
cycles=${3:-500}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/e2e/session.sh"
work=$session_work
sink=soak
unset DISPLAY WAYLAND_DISPLAY
case $server in
  pulse | alsa)
    rate=44100
    # As session_start_pulse does, but the null sink as it comes: no options
    # at all. SERVER_LOG=FILE: PulseAudio's debug log goes there.
    export HOME=$work XDG_RUNTIME_DIR=$work PULSE_RUNTIME_PATH=$work/run
    socket=$work/native
    debug=()
    [ -n "${SERVER_LOG:-}" ] && debug=(--log-level=4 "--log-target=file:$SERVER_LOG" --log-time)
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --disallow-exit --use-pid-file=no \
      "${debug[@]}" --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
      --load="module-null-sink sink_name=$sink" >/dev/null 2>&1 &
    session_pids+=($!)
    export PULSE_SERVER="unix:$socket"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    pactl info >/dev/null 2>&1 || { echo "FAILED: PulseAudio did not come up"; exit 1; }
    printf 'pcm.!default {\n  type pulse\n  server "unix:%s"\n  device "%s"\n}\n' \
      "$socket" "$sink" >"$HOME/.asoundrc"
    session_server=pulse
    session_monitor_server=$PULSE_SERVER
    latency=2000
    ;;
  pipewire)
    rate=48000
    session_start_pipewire "$sink" "rate=$rate channels=2 format=s16le" "$work"
    export PULSE_SERVER=$session_monitor_server
    latency=default
    ;;
  *)
    echo "$usage"
    exit 2
    ;;
esac
sound=pulse
[ "$server" = alsa ] && sound=alsa

wave=$work/soak.wav
/usr/bin/python3 - "$wave" "$rate" <<'PY'
import random, struct, sys
rate = int(sys.argv[2])
rng = random.Random(26)
data = bytes(rng.randrange(1, 256) for _ in range(4 * rate // 2))
header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
    "<IHHIIHH", 16, 1, 2, rate, 4 * rate, 4, 16) + b"data" + struct.pack("<I", len(data))
open(sys.argv[1], "wb").write(header + data)
PY
silent=$work/silent.wav
sox -q -n -r "$rate" -c 2 -b 16 "$silent" trim 0 0.3

session_record_monitor "$sink" "rate=$rate channels=2 format=s16le" "$latency" \
  "$work/monitor.raw" "$work/monitor.chunks"
sleep 1
paplay --server="$session_monitor_server" -d "$sink" "$silent"
sleep 1

"$program" --sound "$sound" --headless --file "$wave" --interval 1 --start 2>"$work/log" \
  >/dev/null &
app=$!
session_pids+=("$app")
told() { grep -c ' transmission ' "$work/log" 2>/dev/null; }
echo "== $cycles transmissions of a 0.5 s file at the shortest interval, $server" \
  "($(pactl --server="$session_monitor_server" info 2>/dev/null |
    sed -n 's/^Server Name: //p'), null sink as it comes, --sound $sound"
deadline=$((SECONDS + cycles * 5 + 60))
while [ "$(told)" -lt "$cycles" ] && [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$app" 2>/dev/null || break
  sleep 1
done
kill -TERM "$app" 2>/dev/null
session_wait_exit status "$app" 10
sleep 3
kill -TERM "$session_recorder_pid" 2>/dev/null
wait "$session_recorder_pid" 2>/dev/null

/usr/bin/python3 - "$wave" "$work/monitor.raw" "$work/log" "$cycles" <<'PY'
import collections, re, sys
wave, raw, log, cycles = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
file = open(wave, "rb").read()[44:]
data = open(raw, "rb").read()
byte_rate = 4 * int.from_bytes(open(wave, "rb").read()[24:28], "little")
ms = lambda n: n * 1000.0 / byte_rate
data = data[: len(data) // 4 * 4]
# Sounds: runs of frames that are not silent. PipeWire's monitor has a
# dither of +-1 around a stream: a frame whose samples are all within 1 of
# 0 is silence. (Computed on whole byte strings: a soak's capture is large.)
def table(quiet):
    return bytes(1 if b in quiet else 0 for b in range(256))
hi, lo = data[1::2], data[0::2]
low = lambda b, t: int.from_bytes(b.translate(t), "little")
quiet_sample = ((low(hi, table({0})) & low(lo, table({0, 1}))) |
                (low(hi, table({255})) & low(lo, table({255})))).to_bytes(len(hi), "little")
frames = len(data) // 4
quiet_frame = (int.from_bytes(quiet_sample[0::2], "little") &
               int.from_bytes(quiet_sample[1::2], "little")).to_bytes(frames, "little")
sounds = [(4 * m.start(), 4 * m.end()) for m in re.finditer(b"\x00+", quiet_frame)]
lines = [l for l in open(log, errors="replace") if " transmission " in l]
played = [int(m.group(1)) for m in (re.search(r", (\d+) bytes played", l) for l in lines) if m]
told_whole = sum(1 for p in played if p == len(file))
kinds, lacks, gaps, odd = collections.Counter(), [], [], []
heard_whole = []
previous_end = None
for s, e in sounds:
    part = data[s:e]
    gap = None if previous_end is None else ms(s - previous_end)
    previous_end = e
    if part == file:
        kinds["whole"] += 1
        heard_whole.append(True)
        continue
    heard_whole.append(False)
    at = file.find(part[:64])
    if at > 0 and file[at:] == part:
        kinds["lacking its start"] += 1
        lacks.append(ms(at))
        gaps.append(gap)
    elif file.startswith(part):
        kinds["lacking its end"] += 1
        odd.append("ends %.1f ms early" % ms(len(file) - len(part)))
    else:
        kinds["otherwise not the file"] += 1
        odd.append("%d bytes, found at %d in the file" % (len(part), at))
print("log: %d transmissions told, %d of them 'played whole' (%d bytes)" % (
    len(played), told_whole, len(file)))
print("monitor: %d sounds heard: %s" % (
    len(sounds), ", ".join("%d %s" % (n, k) for k, n in kinds.most_common()) or "none"))
if lacks:
    print("  starts lost: %d of %d; lost %.1f to %.1f ms (median %.1f)" % (
        len(lacks), len(sounds), min(lacks), max(lacks), sorted(lacks)[len(lacks) // 2]))
    known = [g for g in gaps if g is not None]
    if known:
        print("  silence before a lost start: %.0f to %.0f ms" % (min(known), max(known)))
for text in odd[:10]:
    print("  other: " + text)
if len(sounds) == len(played):
    wrong = sum(1 for w, p in zip(heard_whole, played) if not w and p == len(file))
    print("told 'played whole' but heard less: %d" % wrong)
else:
    print("(the monitor heard %d sounds for %d transmissions told)" % (len(sounds), len(played)))
# When each began and when its line was written: how long the sound device
# took, and the slots passed over while one still played.
import datetime
stamp = lambda text: datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f").timestamp()
spans = []
for l in lines:
    m = re.search(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) transmission "
                  r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}):", l)
    if m:
        spans.append((stamp(m.group(2)), stamp(m.group(1))))
if len(spans) > 1:
    lasted = sorted(e - b for b, e in spans)
    gaps = [b2 - b1 for (b1, _), (b2, _) in zip(spans, spans[1:])]
    shortest = min(gaps)
    print("start to its line: median %.3f s, max %.3f s; starts %.3f s apart at least, "
          "%d slots passed over" % (lasted[len(lasted) // 2], lasted[-1], shortest,
                                    sum(round(g / shortest) - 1 for g in gaps)))
other = collections.Counter(
    re.sub(r"^\S+ \S+ \S+ ", "", l.strip()) for l in open(log, errors="replace")
    if " transmission " not in l and "started:" not in l and "sound:" not in l)
for text, n in other.most_common(8):
    print("  log: %4d x %s" % (n, text[:150]))
PY
