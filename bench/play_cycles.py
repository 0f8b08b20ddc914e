# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs a player COUNT times, GAP seconds apart, and writes one line a run to
SPANS: "<start> <end>", CLOCK_REALTIME microseconds just before the player
is started and just after it has exited, the spans unkey_analysis.py takes
for a player that has no serial lines (aplay: it exits once it has drained).

usage: play_cycles.py SPANS COUNT GAP -- COMMAND...
"""
import subprocess
import sys
import time


def main(argv):
    if len(argv) < 6 or argv[4] != "--":
        sys.stderr.write(__doc__)
        return 2
    spans, count, gap, command = argv[1], int(argv[2]), float(argv[3]), argv[5:]
    failed = 0
    with open(spans, "w") as out:
        for _ in range(count):
            start = time.time_ns() // 1000
            status = subprocess.call(command)
            end = time.time_ns() // 1000
            failed += status != 0
            out.write("%d %d\n" % (start, end))
            out.flush()
            time.sleep(gap)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
