# SPDX-License-Identifier: GPL-3.0-or-later
"""When did the transmitter unkey, against when the file's last sample left
the sound server?

Input: a capture of the sink's monitor from monitor_recorder.py (the raw
audio and the arrival time of every chunk), the wave file that was sent (no
zero sample, so that it stands out of the silence the monitor records between
transmissions), and the keyed spans: DTR and RTS from line_sampler's log, or
"<start> <end>" lines in CLOCK_REALTIME microseconds (a player's start and
exit, for aplay).

A chunk reaches the recorder up to the recorder's latency after the sink
rendered it, and the stream is continuous, so sample i left the server at
i / rate + the smallest (arrival_j - end_j / rate) over the chunks j: the
least-delayed chunk fixes the clock offset. For a transmission's own audio
the smallest is taken over the chunks that carry it, and only those: the
sink renders a block of its latency at a time, the block's last sample
leaves a block ahead of the sink's clock, and a PulseAudio null sink's
latency drops to the program's 10 ms while it plays and goes back to the
monitor's after, so chunks from either side of a transmission would put its
samples up to 40 ms early. Elsewhere (a sound no span owns) the smallest is
taken over the sample's own chunk and those that arrived within WINDOW
seconds after it, so that a capture that lost audio on a loaded machine is
still right after the loss.

Each keyed span owns the audio that starts while it is keyed (or before the
next span). A transmission is whole when its span owns exactly one stretch
of sound and it is the file, bit for bit. Its unkey delay is the span's end
minus the moment the file's last sample left the server (or would have, from
where its first sample is, when the end was cut off): negative is an unkey
before the end of the audio; it is the one checked. A null sink takes audio
from the server a block (PulseAudio's configured latency) or a quantum
(PipeWire) before its clock plays it; given that latency (--sink-latency,
--profiler), the delay after the sink's clock played the last sample is
reported too. A card is different: PulseAudio's ALSA sink acknowledges a
drain only once the card has played what it held, while a null sink does
when it takes the last block.

A capture from timed_monitor has each chunk at the moment the sink's clock
played its last byte: its offset is the sink's clock itself, and the
delays are after the sink played the samples. --max-start-ms and
--min-start-ms check each file's first sample against its key; --streams
(when each stream came to the sink and left it) checks that the stream
stayed until its last sample had left: a sink with rewinds on takes back
what a stream that leaves had not played. --lines-clock monotonic reads
proc_line_watch's log. tests/e2e/sinks_e2e.sh uses it so.

Used by tests/e2e/unkey_e2e.sh and bench/unkey_delay.sh; run it with --help.
"""
import argparse
import bisect
import json
import re
import statistics
import sys
import time

# A sound belongs to the span keyed nearest its start, within this.
MATCH_US = 300000


class Capture:
    def __init__(self, raw_path, chunks_path, rate, frame_bytes, window_s=2.0):
        with open(raw_path, "rb") as f:
            self.data = f.read()
        self.rate = rate
        self.frame_bytes = frame_bytes
        self.byte_rate = rate * frame_bytes
        self.arrivals, self.ends = [], []
        with open(chunks_path) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    self.arrivals.append(int(fields[0]))
                    self.ends.append(int(fields[1]))
        if not self.arrivals:
            raise ValueError("the capture has no chunk")
        self.offsets = [a - e * 1e6 / self.byte_rate for a, e in zip(self.arrivals, self.ends)]
        self.window_us = window_s * 1e6

    def offset_near(self, byte_index):
        """The clock offset (µs) from the chunk holding byte_index and those
        that came after it within the window. Audio lost after that chunk
        makes later offsets larger, which the smallest ignores; audio lost
        before it is left out of the window."""
        j = min(bisect.bisect_left(self.ends, byte_index), len(self.ends) - 1)
        hi = bisect.bisect_right(self.arrivals, self.arrivals[j] + self.window_us)
        return min(self.offsets[j:max(hi, j + 1)])

    def sound_offset(self, start, end):
        """The clock offset (µs) from the chunks that carry bytes start..end."""
        first = min(bisect.bisect_right(self.ends, start), len(self.ends) - 1)
        last = min(bisect.bisect_left(self.ends, end), len(self.ends) - 1)
        return min(self.offsets[first:last + 1])

    def time_of(self, byte_index):
        """CLOCK_REALTIME µs at which the audio up to byte_index had left the server."""
        return byte_index * 1e6 / self.byte_rate + self.offset_near(byte_index)

    def offset_spread_ms(self):
        """How far the local offsets stray from the global one (lost audio, stalls)."""
        best = min(self.offsets)
        return (max(self.offset_near(e) for e in self.ends) - best) / 1000

    def sounds(self):
        """(start, end) byte ranges of the stretches of frames that are not silent."""
        fb = self.frame_bytes
        size = len(self.data) - len(self.data) % fb
        # A silent frame lies inside a run of zero bytes: the frames wholly
        # inside each such run are the silence.
        quiet = []
        for m in re.finditer(b"\x00+", self.data[:size]):
            first, last = -(-m.start() // fb) * fb, m.end() // fb * fb
            if last - first >= fb:
                quiet.append((first, last))
        runs, at = [], 0
        for first, last in quiet:
            if first > at:
                runs.append((at, first))
            at = last
        if at < size:
            runs.append((at, size))
        return runs


def spans_from_lines(path, shortest_us, offset_us=0):
    """Keyed spans (DTR and RTS both up) from line_sampler's log, or
    proc_line_watch's (its times plus offset_us, the realtime clock's lead on
    the monotonic one)."""
    spans, on = [], None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 3:
                continue
            t, dtr, rts = (int(v) for v in fields)
            t += offset_us
            if dtr and rts and on is None:
                on = t
            elif not (dtr and rts) and on is not None:
                if t - on >= shortest_us:
                    spans.append((on, t))
                on = None
    return spans, on is not None


def spans_from_file(path):
    with open(path) as f:
        return [tuple(int(v) for v in line.split()[:2]) for line in f if line.strip()]


def analyse(capture, samples, spans, ahead=lambda _t: 0.0, streams=()):
    """One record per span, and the sounds that no span owns. ahead(t) is the
    sink's render-ahead in µs at realtime t (see sink_ahead); streams, the
    (came, left) µs of the streams that played to the sink (left None: still
    there)."""
    owned = [[] for _ in spans]
    stray = []
    offsets = {}
    for s, e in capture.sounds():
        offsets[s] = capture.sound_offset(s, e)
        t = s * 1e6 / capture.byte_rate + offsets[s]
        # The span that was keyed nearest to the sound's start: the audio may
        # start a little before the lines go up (the device is opened first,
        # and the sink renders ahead of its clock).
        k = min(range(len(spans)), key=lambda i: abs(spans[i][0] - t), default=None)
        if k is None or abs(spans[k][0] - t) > MATCH_US:
            stray.append((t, s, e))
        else:
            owned[k].append((s, e))
    head = samples[:min(len(samples), 64)]
    records = []
    for (on, off), mine in zip(spans, owned):
        whole = len(mine) == 1 and capture.data[mine[0][0]:mine[0][1]] == samples
        end_us = chunk_end_us = start_us = None
        for s, _e in mine:
            if capture.data[s:s + len(head)] == head:
                start_us = s * 1e6 / capture.byte_rate + offsets[s]
                last = s + len(samples)
                end_us = last * 1e6 / capture.byte_rate + offsets[s]
                # The sink takes a block at once, so the last sample may have
                # left with the block's end; at the latest, it left before
                # the recorder got the chunk that carries it.
                j = bisect.bisect_left(capture.ends, last)
                chunk_end_us = capture.arrivals[j] if j < len(capture.ends) else end_us
                break
        record = {
            "keyed_us": on,
            "unkeyed_us": off,
            "sounds": len(mine),
            "bytes": sum(e - s for s, e in mine),
            "whole": whole,
            "delay_ms": None,
            "chunk_delay_ms": None,
            "sink_delay_ms": None,
            # When the file's first sample left the server, after the key.
            "start_ms": None if start_us is None else (start_us - on) / 1000,
            # When the stream that played it left the sink, after its last sample.
            "left_ms": None,
        }
        for came, left in streams:
            if start_us is not None and came <= start_us and (left is None or start_us <= left):
                record["left_ms"] = None if left is None else (left - end_us) / 1000
        if end_us is not None:
            record["delay_ms"] = (off - end_us) / 1000
            record["chunk_delay_ms"] = (off - chunk_end_us) / 1000
            record["sink_delay_ms"] = (off - end_us - ahead(end_us)) / 1000
        records.append(record)
    return records, stray


def sink_ahead(latency_log=None, profiler_log=None):
    """How far ahead of its clock the sink renders, in µs at a realtime.

    A null sink takes its audio from the server a whole block (PulseAudio's
    configured latency) or quantum (PipeWire's graph period) before its clock
    plays it, as a card's buffer does, and the monitor carries the block when
    it is taken: the capture's clock is the server's, the sink's clock runs
    that much later. latency_log: "<µs> <configured µs>" lines sampled from
    the server; profiler_log: pw-profiler's log (4th column: the period)."""
    if latency_log:
        times, values = [], []
        with open(latency_log) as f:
            for line in f:
                fields = line.split()
                if len(fields) == 2:
                    times.append(int(fields[0]))
                    values.append(float(fields[1]))
        if times:
            return lambda t: values[max(0, bisect.bisect_right(times, t) - 1)]
    if profiler_log:
        periods = []
        with open(profiler_log) as f:
            for line in f:
                fields = line.split()
                if len(fields) > 4:
                    periods.append(float(fields[3]))
        if periods:
            period = statistics.median(periods)
            return lambda _t: period
    return None


def summary(records, key="delay_ms"):
    delays = [r[key] for r in records if r[key] is not None]
    result = {
        "transmissions": len(records),
        "whole": sum(r["whole"] for r in records),
        "missing": sum(r[key] is None for r in records),
        "early": sum(d < 0 for d in delays),
    }
    if delays:
        result.update(median_ms=statistics.median(delays), least_ms=min(delays),
                      most_ms=max(delays))
    return result


def describe(label, s, sink=None):
    text = "%s: %d transmissions, %d whole, %d without their start" % (
        label, s["transmissions"], s["whole"], s["missing"])
    if "median_ms" in s:
        text += ("; unkey after the last sample left the server: median %+.1f ms, %+.1f to"
                 " %+.1f ms, %d early") % (s["median_ms"], s["least_ms"], s["most_ms"], s["early"])
    if sink and "median_ms" in sink:
        text += ("; after the sink's clock played it: median %+.1f ms, %+.1f to %+.1f ms,"
                 " %d early") % (sink["median_ms"], sink["least_ms"], sink["most_ms"],
                                 sink["early"])
    return text


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wave", required=True, help="the file sent (44-byte header, PCM)")
    parser.add_argument("--raw", required=True, help="the monitor capture")
    parser.add_argument("--chunks", required=True, help="the capture's chunk arrival times")
    parser.add_argument("--lines", help="line_sampler's log: keyed while DTR and RTS are up")
    parser.add_argument("--lines-clock", choices=("realtime", "monotonic"), default="realtime",
                        help="the clock of --lines' times (proc_line_watch's: monotonic)")
    parser.add_argument("--spans", help="'<start> <end>' µs lines instead of --lines")
    parser.add_argument("--sink-latency", help="'<µs> <configured latency µs>' lines (pulse)")
    parser.add_argument("--profiler", help="pw-profiler's log (PipeWire's graph period)")
    parser.add_argument("--label", default="transmissions")
    parser.add_argument("--window", type=float, default=2.0, help="seconds (clock offset)")
    parser.add_argument("--shortest-ms", type=float, default=3.0,
                        help="keyed spans shorter than this are the port's open, not a send")
    parser.add_argument("--each", action="store_true", help="print every transmission")
    parser.add_argument("--json", help="write the records and summaries here")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 unless every transmission is whole and its delay in range")
    parser.add_argument("--expect", type=int, default=1, help="fewest transmissions (--check)")
    parser.add_argument("--min-delay-ms", type=float, default=0.0)
    parser.add_argument("--max-delay-ms", type=float, default=30.0)
    parser.add_argument("--max-start-ms", type=float,
                        help="check that each file's first sample left the server at most this"
                        " long after the key")
    parser.add_argument("--min-start-ms", type=float,
                        help="and at least this long after it (0: nothing before the key)")
    parser.add_argument("--streams",
                        help="'<came µs> <left µs>' lines (-1: still there) of the streams that"
                        " played to the sink: check that each left after its last sample (a sink"
                        " that rewinds takes back what a stream that leaves has not played)")
    parser.add_argument("--against", choices=("server", "clock"), default="server",
                        help="check the delays after the last sample left the server, or after"
                        " the sink's clock played it (needs --sink-latency or --profiler)")
    args = parser.parse_args(argv[1:])

    with open(args.wave, "rb") as f:
        wave = f.read()
    channels, rate = int.from_bytes(wave[22:24], "little"), int.from_bytes(wave[24:28], "little")
    bits = int.from_bytes(wave[34:36], "little")
    samples = wave[44:]
    capture = Capture(args.raw, args.chunks, rate, channels * bits // 8, args.window)
    still_keyed = False
    if args.lines:
        offset_us = 0
        if args.lines_clock == "monotonic":
            offset_us = time.time_ns() // 1000 - time.monotonic_ns() // 1000
        spans, still_keyed = spans_from_lines(args.lines, args.shortest_ms * 1000, offset_us)
    else:
        spans = spans_from_file(args.spans)
    ahead = sink_ahead(args.sink_latency, args.profiler)
    streams = []
    if args.streams:
        with open(args.streams) as f:
            for line in f:
                fields = [int(v) for v in line.split()[:2]]
                if len(fields) == 2:
                    streams.append((fields[0], None if fields[1] < 0 else fields[1]))
    records, stray = analyse(capture, samples, spans, ahead or (lambda _t: 0.0), streams)
    s = summary(records)
    s["found"] = capture.data.count(samples)
    s["stray"] = len(stray)
    s["offset_spread_ms"] = capture.offset_spread_ms()
    sink = summary(records, "sink_delay_ms") if ahead else None
    if args.each:
        for r in records:
            text = "  keyed %.3f s: %d sound(s), %d bytes, %s" % (
                (r["unkeyed_us"] - r["keyed_us"]) / 1e6, r["sounds"], r["bytes"],
                "whole" if r["whole"] else "NOT whole")
            if r["delay_ms"] is None:
                text += ", the file's start is not in the capture"
            else:
                text += ", unkey %+.1f ms after the server (%+.1f after the recorder got its chunk)" % (
                    r["delay_ms"], r["chunk_delay_ms"])
                if ahead:
                    text += ", %+.1f ms after the sink's clock" % r["sink_delay_ms"]
                text += ", first sample %+.1f ms after the key" % r["start_ms"]
                if r["left_ms"] is not None:
                    text += ", its stream left %+.1f ms after the last sample" % r["left_ms"]
            print(text)
        for t, first, end in stray:
            before = [on for on, _off in spans if on <= t]
            print("  sound of %d bytes%s outside a transmission, %s" % (
                end - first, " (the file, whole)" if capture.data[first:end] == samples else "",
                "%+.1f ms after the last key before it" % ((t - before[-1]) / 1000) if before
                else "before the first key"))
    print(describe(args.label, s, sink))
    if s["offset_spread_ms"] > 5:
        print("  (the capture's clock stepped by up to %.1f ms: the recorder lost audio or the"
              " sink skipped; figures after a step use the chunks after it)"
              % s["offset_spread_ms"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"summary": s, "sink": sink, "records": records,
                       "stray": [{"at_us": t, "bytes": end - first,
                                  "whole": capture.data[first:end] == samples}
                                 for t, first, end in stray]}, f, indent=1)
    if not args.check:
        return 0
    failures = 0

    def check(ok, what):
        nonlocal failures
        print(("ok: " if ok else "FAILED: ") + "%s: %s" % (args.label, what))
        failures += 0 if ok else 1

    check(len(records) >= args.expect, "%d transmissions (at least %d)" % (len(records),
                                                                            args.expect))
    check(not still_keyed, "the lines are down at the end")
    check(s["whole"] == len(records), "every transmission reached the sink whole (%d of %d)" % (
        s["whole"], len(records)))
    check(s["found"] == len(records), "the file's samples are in the capture once per"
          " transmission (%d times for %d)" % (s["found"], len(records)))
    check(not stray, "no sound outside a transmission (%d stretches)" % len(stray))
    # A card plays a sample when the sink's clock reaches it, a block after
    # the sink took it from the server: against the clock, when asked.
    by_clock = args.against == "clock"
    if by_clock and not ahead:
        check(False, "--against clock needs the sink's latency (--sink-latency or --profiler)")
    key = "sink_delay_ms" if by_clock else "delay_ms"
    moment = "the sink's clock played the last sample" if by_clock else \
        "the last sample left the server"
    delays = [r[key] if r["delay_ms"] is not None else None for r in records]
    listed = ", ".join("n/a" if d is None else "%+.1f" % d for d in delays)
    # Never early.
    check(all(d is not None and d >= args.min_delay_ms for d in delays),
          "every unkey %+g ms or more after %s (%s)" % (args.min_delay_ms, moment, listed))
    # Not late.
    check(all(d is not None and d <= args.max_delay_ms for d in delays),
          "every unkey at most %+g ms after %s (%s)" % (args.max_delay_ms, moment, listed))
    # The carrier does not stand silent long after the key, nor does the
    # file start before it.
    starts = [r["start_ms"] for r in records]
    listed = ", ".join("n/a" if d is None else "%+.1f" % d for d in starts)
    if args.max_start_ms is not None:
        check(all(d is not None and d <= args.max_start_ms for d in starts),
              "every first sample at most %+g ms after the key (%s)" % (args.max_start_ms, listed))
    if args.min_start_ms is not None:
        check(all(d is not None and d >= args.min_start_ms for d in starts),
              "every first sample %+g ms or more after the key (%s)" % (args.min_start_ms, listed))
    if args.streams:
        lefts = [r["left_ms"] for r in records]
        check(all(d is not None and d >= 0 for d in lefts),
              "every transmission's stream left the sink after its last sample (%s)" % ", ".join(
                  "n/a" if d is None else "%+.1f" % d for d in lefts))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
