# SPDX-License-Identifier: GPL-3.0-or-later
"""Where exactly a capture of the monitor departs from the file sent: for a
file from session.sh's session_make_wave (byte i is (7 i + 3) mod 251 + 1),
every byte tells its place in the file modulo 251, so a capture can be
walked byte by byte. Prints, for each sound (stretch between silences), its
start and end place, and every break inside it: the place jumps (audio
left out, or repeated) by SKIP bytes modulo 251 (the whole loss is SKIP +
251 k bytes, an even number for 16-bit frames), with the moment and the
byte's distance from the end of the recorder's chunk that carried it.
Silences inside a transmission show as sounds close together.

usage: sound_segments.py --wave FILE --raw RAW --chunks CHUNKS [--t0 US]
"""
import argparse
import bisect
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from unkey_analysis import Capture  # noqa: E402

PERIOD = 251
INVERSE_7 = 36  # 7 * 36 = 252 = 1 modulo 251


def places(data):
    return [((v - 4) * INVERSE_7) % PERIOD if v else -1 for v in data]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wave", required=True)
    parser.add_argument("--raw", required=True)
    parser.add_argument("--chunks", required=True)
    parser.add_argument("--t0", type=int, help="realtime µs that times count from")
    args = parser.parse_args(argv[1:])
    with open(args.wave, "rb") as f:
        wave = f.read()
    channels, rate = int.from_bytes(wave[22:24], "little"), int.from_bytes(wave[24:28], "little")
    bits = int.from_bytes(wave[34:36], "little")
    size = len(wave) - 44
    capture = Capture(args.raw, args.chunks, rate, channels * bits // 8)
    t0 = args.t0 if args.t0 is not None else capture.arrivals[0]
    data = capture.data
    for s, e in capture.sounds():
        p = places(data[s:e])
        t = capture.time_of(s)
        breaks = []
        for j in range(1, len(p)):
            expected = (p[j - 1] + 1) % PERIOD
            if p[j] != expected and p[j] >= 0 and p[j - 1] >= 0:
                skip = (p[j] - expected) % PERIOD
                k = bisect.bisect_left(capture.ends, s + j)
                to_end = capture.ends[k] - (s + j) if k < len(capture.ends) else -1
                breaks.append((j, skip, capture.time_of(s + j), to_end))
        print("sound at %.4f s: %d bytes (file %d), place %d..%d (file ends at %d)%s" % (
            (t - t0) / 1e6, e - s, size, p[0], p[-1], (size - 1) % PERIOD,
            "" if breaks else ", no break"))
        for j, skip, bt, to_end in breaks[:20]:
            print("  break at byte %d (%.1f ms in, %.4f s): skip %d mod 251, %d bytes before"
                  " its chunk's end" % (j, j * 1000.0 / capture.byte_rate, (bt - t0) / 1e6,
                                        skip, to_end))
        if len(breaks) > 20:
            print("  ... %d breaks" % len(breaks))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
