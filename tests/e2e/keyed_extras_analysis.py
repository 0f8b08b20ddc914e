# SPDX-License-Identifier: GPL-3.0-or-later
"""What a keyed span carried around the file, as the sink's clock played it:
the TX delay before the file, the Morse identification after it, the tail.

Input: the wave file sent (16-bit PCM; no zero sample, so that its edges
stand out of silence), timed_monitor's capture of the sink's monitor (raw
audio in the file's own format, bit-exact, and when the sink's clock played
each chunk) and proc_line_watch's log of DTR and RTS (keyed while both are
up). Each keyed span (blips of the port's open aside) must carry the file
once, bit for bit, as its first sound, its first sample --start-ms after the
key; on a sink without rewinds, after the moment the sink's clock reached
the program's stream when that was later (what the sink had rendered before
the stream came plays first). Every sound must lie inside a span, and
without --cw-id there must be nothing but the file and silence. With
--cw-id the file is followed, after a word gap of 7 dots of silence, by the
call in Morse: read back from the tone's envelope (rectified, smoothed over
whole cycles of the tone, cut at half its highest level, the runs' lengths
read as 1 or 3 dots on, 1, 3 or 7 off), its dot length and its tone (from
the zero crossings of each element's steady part) measured. The unkey must
come --tail-ms after the span's last sound ended: the file's last sample, or
the end of the identification's last element's fall. Durations inside the
identification are read from the bytes (the capture is continuous);
moments, from the sink's clock at each sound.

Used by tests/e2e/keyed_extras_e2e.sh; run it with --help.
"""
import argparse
import math
import os
import re
import sys
import time

# Run from the source tree: no bytecode left beside it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from unkey_analysis import Capture, spans_from_lines  # noqa: E402

# Silence inside a span lasts at least this long between two sounds (the
# shortest is a gap between two Morse elements, less their ramps); the tone
# file's own samples are never zero.
QUIET_MS = 10.0
# A sound belongs to the span keyed nearest before its start, or within this
# ahead of it (a sound that starts before its key is a fault to report).
AHEAD_US = 300000
# The sink's latency grows by more than this from one reading of the
# server's timing to the next: it rendered in between.
JUMP_US = 2000

MORSE = {
    ".-": "A", "-...": "B", "-.-.": "C", "-..": "D", ".": "E", "..-.": "F", "--.": "G",
    "....": "H", "..": "I", ".---": "J", "-.-": "K", ".-..": "L", "--": "M", "-.": "N",
    "---": "O", ".--.": "P", "--.-": "Q", ".-.": "R", "...": "S", "-": "T", "..-": "U",
    "...-": "V", ".--": "W", "-..-": "X", "-.--": "Y", "--..": "Z", ".----": "1",
    "..---": "2", "...--": "3", "....-": "4", ".....": "5", "-....": "6", "--...": "7",
    "---..": "8", "----.": "9", "-----": "0", "-..-.": "/", "..--..": "?", "-....-": "-",
    "-...-": "=", ".-.-.-": ".", "--..--": ",",
}


def sounds(data, frame_bytes, rate):
    """(start, end) byte ranges of the stretches that are not silent, split
    where at least QUIET_MS of silent frames lie between them."""
    size = len(data) - len(data) % frame_bytes
    least = int(QUIET_MS * rate / 1000) * frame_bytes
    runs, at = [], 0
    for m in re.finditer(b"\x00{%d,}" % least, data[:size]):
        # The frames wholly inside the run of zero bytes.
        first = -(-m.start() // frame_bytes) * frame_bytes
        last = m.end() // frame_bytes * frame_bytes
        if first > at:
            runs.append((at, first))
        at = last
    if at < size:
        runs.append((at, size))
    return runs


def mono(data, start, end, frame_bytes):
    """The first channel of frames start..end (bytes) as integers."""
    return [int.from_bytes(data[i:i + 2], "little", signed=True)
            for i in range(start, end, frame_bytes)]


def key_edges(samples, rate, tone_hz):
    """The envelope's half-height crossings in frames from samples[0]: key
    down, key up, key down... Rectified, smoothed over the whole cycles of
    the tone that last at least 2 ms, centred, cut at half the highest level."""
    window = round(math.ceil(0.002 * tone_hz) * rate / tone_hz)
    padded = [0] * window + [abs(v) for v in samples] + [0] * window
    sums = [0]
    for v in padded:
        sums.append(sums[-1] + v)
    envelope = [(sums[i + window] - sums[i]) / window for i in range(len(padded) - window + 1)]
    # envelope[i] covers padded frames i .. i + window - 1: samples' frame
    # i - window to i - 1, centred on i - window + (window - 1) / 2.
    centre = (window - 1) / 2 - window
    threshold = max(envelope) / 2
    edges = []
    for i in range(1, len(envelope)):
        was, now = envelope[i - 1] >= threshold, envelope[i] >= threshold
        if was != now:
            part = (threshold - envelope[i - 1]) / (envelope[i] - envelope[i - 1])
            edges.append(i - 1 + part + centre)
    return edges, threshold


def decode(edges, rate, dot_frames):
    """The text the keying spells, its runs as (ms, dots, on), and the dot
    in ms (least squares over every run). edges[0] is the silence from the
    file's last sample to the first key down, a word gap. Each run is read as
    the whole dots nearest its length in dots of dot_frames (the speed asked
    for), so that a keying at another speed still reads, with its own dot."""
    lengths = [(edges[0], False)] + [
        (edges[k + 1] - edges[k], k % 2 == 0) for k in range(len(edges) - 1)]
    runs = []
    for frames, on in lengths:
        units = frames / dot_frames
        choices = (1, 3) if on else (1, 3, 7)
        dots = min(choices, key=lambda c: abs(c - units))
        runs.append((frames * 1000 / rate, dots, on))
    dot_ms = sum(ms * dots for ms, dots, _on in runs) / sum(dots * dots for _ms, dots, _on in runs)
    text, sign = "", ""
    for ms, dots, on in runs[1:]:
        if on:
            sign += "." if dots == 1 else "-"
        elif dots > 1:
            text += MORSE.get(sign, "#")
            sign = ""
            if dots == 7:
                text += " "
    text += MORSE.get(sign, "#") if sign else ""
    return text, runs, dot_ms


def tone_of(samples, edges, rate, skip_frames):
    """The tone in Hz from the rising zero crossings inside each element,
    skip_frames in from its edges (past the ramps)."""
    cycles, seconds = 0, 0.0
    for k in range(0, len(edges) - 1, 2):
        first, last = int(edges[k] + skip_frames), int(edges[k + 1] - skip_frames)
        crossings = []
        for i in range(max(first, 1), min(last, len(samples))):
            a, b = samples[i - 1], samples[i]
            if a < 0 <= b:
                crossings.append(i - 1 + (-a) / (b - a))
        if len(crossings) >= 2:
            cycles += len(crossings) - 1
            seconds += (crossings[-1] - crossings[0]) / rate
    return cycles / seconds if seconds else None


# A null sink without rewinds that nothing asks for less renders 50 ms ahead.
SINK_BLOCK_MS = 50


def stream_reached(monitor_log):
    """(came, reached) µs for each stream that came to the sink: when it came,
    and when the sink's clock reached the first audio rendered after that
    (timed_monitor's log, PulseAudio). A sink without rewinds plays out what
    it had rendered first: on a null sink, up to its latency (50 ms on one
    that nothing asks for less). It renders when what it had rendered runs
    out: at a reading's moment plus the latency it reports, which jumps up
    at the next reading."""
    readings, came = [], []
    with open(monitor_log) as f:
        for line in f:
            fields = line.split()
            if fields[:1] == ["reading"] and len(fields) >= 6:
                readings.append((int(fields[1]), int(fields[3])))
            elif fields[:1] == ["stream"] and len(fields) > 6 and fields[5] == "from":
                came.append(int(fields[6]))
    renders = [a + ahead for (a, ahead), (b, later) in zip(readings, readings[1:])
               if later > ahead - (b - a) + JUMP_US]
    result = []
    for t in came:
        after = [r for r in renders if r >= t]
        if after:
            result.append((t, after[0]))
    return result


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wave", required=True, help="the file sent (44-byte header, 16-bit PCM)")
    parser.add_argument("--raw", required=True, help="timed_monitor's capture")
    parser.add_argument("--chunks", required=True, help="timed_monitor's chunk times")
    parser.add_argument("--lines", required=True, help="proc_line_watch's log (monotonic)")
    parser.add_argument("--label", default="transmissions")
    parser.add_argument("--expect", type=int, default=1, help="fewest transmissions")
    parser.add_argument("--start-ms", type=float, nargs=2, required=True, metavar=("LO", "HI"),
                        help="the file's first sample after the key")
    parser.add_argument("--monitor-log", help="timed_monitor's log (--without-rewinds)")
    parser.add_argument("--without-rewinds", action="store_true",
                        help="the sink does not rewind: what it had rendered when the"
                        " program's stream came plays first, and --start-ms counts from the"
                        " moment its clock reached the stream when that is after the key")
    parser.add_argument("--tail-ms", type=float, nargs=2, required=True, metavar=("LO", "HI"),
                        help="the unkey after the span's last sound ended")
    parser.add_argument("--cw-id", help="the call that must follow the file in Morse")
    parser.add_argument("--cw-wpm", type=float, default=20)
    parser.add_argument("--cw-tone", type=float, default=800)
    parser.add_argument("--dot-tolerance-ms", type=float, default=2.0)
    parser.add_argument("--tone-tolerance", type=float, default=0.01, help="a fraction")
    args = parser.parse_args(argv[1:])

    with open(args.wave, "rb") as f:
        wave = f.read()
    channels = int.from_bytes(wave[22:24], "little")
    rate = int.from_bytes(wave[24:28], "little")
    bits = int.from_bytes(wave[34:36], "little")
    if bits != 16:
        raise SystemExit("keyed_extras_analysis: 16-bit files only")
    samples = wave[44:]
    frame_bytes = channels * bits // 8
    capture = Capture(args.raw, args.chunks, rate, frame_bytes)
    byte_rate = rate * frame_bytes
    offset_us = time.time_ns() // 1000 - time.monotonic_ns() // 1000
    spans, still_keyed = spans_from_lines(args.lines, 3000, offset_us)
    with open(args.lines) as f:
        states = [line.split() for line in f if len(line.split()) == 3]
    if args.without_rewinds and not args.monitor_log:
        parser.error("--without-rewinds needs --monitor-log")
    reached = stream_reached(args.monitor_log) if args.without_rewinds else []

    # Every sound, at the moment the sink's clock played its first sample and
    # its last one's end, given to its span.
    owned = [[] for _ in spans]
    stray = []
    for s, e in sounds(capture.data, frame_bytes, rate):
        offset = capture.sound_offset(s, e)
        at, end = s * 1e6 / byte_rate + offset, e * 1e6 / byte_rate + offset
        k = max((i for i, (on, _off) in enumerate(spans) if on - AHEAD_US <= at), default=None)
        if k is None or at > spans[k][1] + AHEAD_US:
            stray.append((s, e, at))
        else:
            owned[k].append((s, e, at, end, offset))

    failures = 0

    def check(ok, what):
        nonlocal failures
        print(("ok: " if ok else "FAILED: ") + "%s: %s" % (args.label, what))
        failures += 0 if ok else 1

    records = []
    for n, ((on, off), mine) in enumerate(zip(spans, owned), 1):
        record = {"keyed_ms": (off - on) / 1000, "sounds": len(mine), "whole": False}
        records.append(record)
        print("  transmission %d: keyed %.1f ms, %d sound(s)" % (n, (off - on) / 1000, len(mine)))
        if not mine:
            continue
        first, first_end, at, _end, _offset = mine[0]
        record["whole"] = capture.data[first:first_end] == samples
        record["start_ms"] = (at - on) / 1000
        # The program's stream: the last to come before the file's first
        # sample played, after the last transmission. The sink's clock
        # reaches it once the sink has played what it had rendered before:
        # the silence sent counts from then, or from the key when that is later.
        streams = [r for t, r in reached if (spans[n - 2][1] if n > 1 else 0) < t <= at]
        record["reached_ms"] = max(0, streams[-1] - on) / 1000 if streams else 0.0
        record["net_start_ms"] = record["start_ms"] - record["reached_ms"]
        record["earliest_ms"] = min((m[2] - on) / 1000 for m in mine)
        record["latest_ms"] = min((off - m[3]) / 1000 for m in mine)
        record["tail_ms"] = (off - mine[-1][3]) / 1000
        print("    the file %s, its first sample %+.1f ms after the key%s; the span's last sound"
              " ended %.1f ms before the unkey" % (
                  "whole" if record["whole"] else "NOT whole (%d bytes where it starts, %d sent)"
                  % (first_end - first, len(samples)), record["start_ms"],
                  " (%+.1f after the sink's clock reached the program's stream, %.1f ms after"
                  " the key)" % (record["net_start_ms"], record["reached_ms"])
                  if args.without_rewinds else "",
                  record["tail_ms"]))
        steps = max(m[4] for m in mine) - min(m[4] for m in mine)
        if steps > 2000:
            print("    (the sink's clock, as the server's timing has it, steps by %.1f ms inside"
                  " this span: figures taken from different sounds disagree by as much)"
                  % (steps / 1000))
        if not args.cw_id:
            record["extra_sounds"] = len(mine) - 1
            continue
        # The identification: from the file's end to the span's last sound's end.
        tail_end = mine[-1][1]
        heard = mono(capture.data, first_end, tail_end, frame_bytes)
        edges, _threshold = key_edges(heard, rate, args.cw_tone)
        if len(edges) < 2 or len(edges) % 2:
            record["decoded"] = None
            print("    no identification after the file (%d envelope edges)" % len(edges))
            continue
        text, runs, dot_ms = decode(edges, rate, 1.2 / args.cw_wpm * rate)
        tone = tone_of(heard, edges, rate, int(0.005 * rate) + 1)
        nominal = 1200.0 / args.cw_wpm
        worst = max(abs(ms - dots * dot_ms) for ms, dots, _on in runs)
        # The last element's nominal edge, by the clock of the sound it is in.
        _last, last_end, _at, last_end_us, _offset = mine[-1]
        edge_us = last_end_us - (last_end - first_end - edges[-1] * frame_bytes) * 1e6 / byte_rate
        record.update(decoded=text, dot_ms=dot_ms, tone_hz=tone, word_gap_ms=runs[0][0],
                      worst_run_ms=worst, last_edge_to_unkey_ms=(off - edge_us) / 1000)
        print("    then %.1f ms of silence (%.2f dots), %r in Morse: dot %.2f ms (%.1f nominal),"
              " runs within %.2f ms of whole dots, tone %.1f Hz; the last element's nominal"
              " edge %.1f ms before the unkey" % (
                  runs[0][0], runs[0][0] / dot_ms, text, dot_ms, nominal, worst,
                  tone or float("nan"), record["last_edge_to_unkey_ms"]))

    print("%s: %d transmissions, %d whole" % (args.label, len(records),
                                               sum(r["whole"] for r in records)))
    # Not the program's: another program may leave a line asserted (an
    # inverted one stays so after its last close).
    if states and states[0][1:] != ["0", "0"]:
        print("  (before the start: DTR %s, RTS %s)" % tuple(states[0][1:]))
    check(len(records) >= args.expect, "%d transmissions (at least %d)" % (len(records),
                                                                            args.expect))
    check(not still_keyed and bool(states) and states[-1][1:] == ["0", "0"],
          "both lines down at the end (DTR %s, RTS %s)" % (
              tuple(states[-1][1:]) if states else ("?", "?")))

    def listed(key, form="%+.1f"):
        return ", ".join("n/a" if r.get(key) is None else form % r[key] for r in records)

    check(all(r["whole"] for r in records),
          "every transmission carries the file whole, bit for bit, as its first sound")
    found = capture.data.count(samples)
    check(found == len(records), "the file is in the capture once per transmission (%d times"
          " for %d)" % (found, len(records)))
    lo, hi = args.start_ms
    if args.without_rewinds:
        # The sink first plays out the block it had rendered when the stream
        # came, up to its idle latency (50 ms): the estimate of that moment
        # from the server's readings is printed, but the bound allows the
        # whole block, as the program's own rule does (first sample at most
        # 100 ms after the key, plus the delay).
        check(all(r.get("start_ms") is not None and lo <= r["start_ms"] <= hi + SINK_BLOCK_MS
                  for r in records),
              "every file's first sample %g to %g ms after the key (the sink's idle block of"
              " %d ms allowed) (%s; %s after the sink's clock reached the program's stream,"
              " reached %s ms after the key)" % (
                  lo, hi + SINK_BLOCK_MS, SINK_BLOCK_MS, listed("start_ms"),
                  listed("net_start_ms"), listed("reached_ms", "%.1f")))
    else:
        check(all(r.get("start_ms") is not None and lo <= r["start_ms"] <= hi for r in records),
              "every file's first sample %g to %g ms after the key (%s)" % (
                  lo, hi, listed("start_ms")))
    check(all(r.get("earliest_ms", -1) >= 0 and r.get("latest_ms", -1) >= 0 for r in records),
          "every sound inside its keyed span (the earliest starts %s ms after the key, the"
          " latest ends %s ms before the unkey)" % (listed("earliest_ms"), listed("latest_ms")))
    check(not stray, "no sound outside a keyed span (%d stretches)" % len(stray))
    if not args.cw_id:
        check(all(r.get("extra_sounds") == 0 for r in records),
              "nothing but silence around the file (%s other sounds)" % listed("extra_sounds",
                                                                             "%d"))
    else:
        wanted = " ".join(args.cw_id.upper().split())
        check(all(r.get("decoded") == wanted for r in records),
              "the identification reads %r (%s)" % (wanted, ", ".join(
                  repr(r.get("decoded")) for r in records)))
        nominal = 1200.0 / args.cw_wpm
        dot_tolerance = args.dot_tolerance_ms
        check(all(r.get("dot_ms") is not None and abs(r["dot_ms"] - nominal) <= dot_tolerance
                  for r in records),
              "its dot %.1f ms within %g ms (%s)" % (nominal, dot_tolerance,
                                                     listed("dot_ms", "%.2f")))
        check(all(r.get("worst_run_ms") is not None and r["worst_run_ms"] <= dot_tolerance
                  for r in records),
              "every element and gap within %g ms of its whole dots (at worst %s)" % (
                  dot_tolerance, listed("worst_run_ms", "%.2f")))
        check(all(r.get("word_gap_ms") is not None and
                  abs(r["word_gap_ms"] - 7 * nominal) <= dot_tolerance for r in records),
              "7 dots of silence (%.0f ms) between the file and the call (%s)" % (
                  7 * nominal, listed("word_gap_ms", "%.1f")))
        tolerance = args.tone_tolerance * args.cw_tone
        check(all(r.get("tone_hz") is not None and abs(r["tone_hz"] - args.cw_tone) <= tolerance
                  for r in records),
              "its tone %g Hz within %g %% (%s)" % (args.cw_tone, 100 * args.tone_tolerance,
                                                   listed("tone_hz", "%.1f")))
    lo, hi = args.tail_ms
    check(all(r.get("tail_ms") is not None and lo <= r["tail_ms"] <= hi for r in records),
          "every unkey %g to %g ms after the %s ended (%s)" % (
              lo, hi, "identification's last element" if args.cw_id else "file's last sample",
              listed("tail_ms")))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
