# SPDX-License-Identifier: GPL-3.0-or-later
"""How many whole copies of a wave file are in each capture of a sink's
monitor, and what the others lack: for two or more recorders of the same
monitor, a gap found in all of them is audio that missed the sink, a gap in
one only is that recorder's loss.

Each capture is LABEL=RAW:CHUNKS (monitor_recorder.py's files). Every sound
(a stretch of frames that are not silent) is placed in time from the chunk
arrivals (unkey_analysis.Capture) and, given --spans ("<start µs> <end µs>
..." lines, one a transmission), attributed to the transmission keyed
nearest its start. A sound that is not the file bit for bit is described:
its length, where it first differs from the file, and how many bytes it
lacks or has too many. Steps of the capture's clock (the least offset
between arrival and audio time, in windows of a second, changing by more
than --step-ms) are listed with their moment: a recorder that lost audio
shows a step up at that moment.

usage: capture_copies.py --wave FILE [--spans SPANS] [--each] LABEL=RAW:CHUNKS...
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from unkey_analysis import Capture, MATCH_US  # noqa: E402


def common_prefix(a, b):
    n = min(len(a), len(b))
    i = 0
    while i < n and a[i:i + 4096] == b[i:i + 4096]:
        i += 4096
    i = min(i, n)
    while i < n and a[i] == b[i]:
        i += 1
    return i


def describe_sound(data, samples, byte_rate):
    """What a sound is against the file: "whole", or how it departs."""
    if data == samples:
        return "whole", 0
    head = common_prefix(data, samples)
    tail = common_prefix(data[::-1], samples[::-1])
    lack = len(samples) - len(data)
    if head + tail >= len(data) and lack > 0:
        # The file with one stretch cut out, somewhere at or before `head`.
        return "lacks %d bytes at ~%d (%.1f ms in)" % (lack, head, head * 1000.0 / byte_rate), lack
    if head + tail >= len(samples) and lack < 0:
        return "has %d bytes too many at ~%d" % (-lack, head), lack
    return "differs at %d of %d (%d bytes, %+d against the file; tail %d)" % (
        head, len(samples), len(data), -lack, tail), lack


def clock_steps(capture, step_ms):
    """(realtime µs, step ms) where the least offset of a 1 s window moves."""
    steps, window, start = [], [], None
    mins = []
    for a, o in zip(capture.arrivals, capture.offsets):
        if start is None or a - start >= 1e6:
            if window:
                mins.append((start, min(window)))
            start, window = a, []
        window.append(o)
    if window:
        mins.append((start, min(window)))
    for (t0, m0), (t1, m1) in zip(mins, mins[1:]):
        if abs(m1 - m0) > step_ms * 1000:
            steps.append((t1, (m1 - m0) / 1000))
    return steps


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wave", required=True)
    parser.add_argument("--spans")
    parser.add_argument("--each", action="store_true", help="every sound, whole or not")
    parser.add_argument("--step-ms", type=float, default=3.0)
    parser.add_argument("captures", nargs="+", help="LABEL=RAW:CHUNKS")
    args = parser.parse_args(argv[1:])
    with open(args.wave, "rb") as f:
        wave = f.read()
    channels, rate = int.from_bytes(wave[22:24], "little"), int.from_bytes(wave[24:28], "little")
    bits = int.from_bytes(wave[34:36], "little")
    samples = wave[44:]
    spans = []
    if args.spans:
        with open(args.spans) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 2:
                    spans.append((int(fields[0]), int(fields[1]), " ".join(fields[2:])))
    t0 = spans[0][0] if spans else None
    for capture_arg in args.captures:
        label, paths = capture_arg.split("=", 1)
        raw, chunks = paths.split(":", 1)
        try:
            capture = Capture(raw, chunks, rate, channels * bits // 8)
        except ValueError as e:
            print("%s: %s" % (label, e))
            continue
        if t0 is None:
            t0 = capture.arrivals[0]
        sounds = capture.sounds()
        owned = {}
        stray = []
        for s, e in sounds:
            t = capture.time_of(s)
            k = min(range(len(spans)), key=lambda i: abs(spans[i][0] - t), default=None)
            if k is None or abs(spans[k][0] - t) > MATCH_US:
                stray.append((t, s, e))
            else:
                owned.setdefault(k, []).append((t, s, e))
        whole = capture.data.count(samples)
        print("%s: %d bytes, %d sounds, %d whole copies of the file%s" % (
            label, len(capture.data), len(sounds), whole,
            (", %d transmissions" % len(spans)) if spans else ""))
        if spans:
            bad = []
            for k, (on, off, result) in enumerate(spans):
                mine = owned.get(k, [])
                ok = len(mine) == 1 and capture.data[mine[0][1]:mine[0][2]] == samples
                if not ok or args.each:
                    parts = [describe_sound(capture.data[s:e], samples, capture.byte_rate)[0]
                             for _t, s, e in mine]
                    bad.append("  #%d at %.3f s (%s): %s" % (
                        k + 1, (on - t0) / 1e6, result or "-",
                        "; ".join(parts) if parts else "no sound"))
            for line in bad:
                print(line)
            results = sorted({r.split("-")[0] for _on, _off, r in spans})
            if len(results) > 1:
                for name in results:
                    mine = [k for k, span in enumerate(spans) if span[2].split("-")[0] == name]
                    good = sum(1 for k in mine if len(owned.get(k, [])) == 1 and capture.data[
                        owned[k][0][1]:owned[k][0][2]] == samples)
                    print("  %s: %d whole of %d" % (name, good, len(mine)))
        else:
            for t, s, e in [(capture.time_of(s), s, e) for s, e in sounds]:
                text, _ = describe_sound(capture.data[s:e], samples, capture.byte_rate)
                if text != "whole" or args.each:
                    print("  sound at %.3f s: %s" % ((t - t0) / 1e6, text))
        for t, s, e in stray[:5]:
            print("  stray sound at %.3f s, %d bytes: %s" % (
                (t - t0) / 1e6, e - s,
                describe_sound(capture.data[s:e], samples, capture.byte_rate)[0]))
        if len(stray) > 5:
            print("  ... %d stray sounds in all, %d bytes" % (
                len(stray), sum(e - s for _t, s, e in stray)))
        for t, step in clock_steps(capture, args.step_ms):
            print("  clock step %+.1f ms at %.3f s" % (step, (t - t0) / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
