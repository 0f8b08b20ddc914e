# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads pw-profiler's log (one line a graph cycle: the driver's period,
end date, delay and quantum in µs, then for each follower node its id, five
timings, its status (3: finished) and its count of xruns) and prints, for
each follower, in order of first appearance, the cycles it took part in and
those in which it had not finished or its xrun count grew: whether a node
missed a cycle, and which.

usage: profile_xruns.py PROF_LOG
"""
import sys


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    nodes = {}  # id -> [first cycle, cycles, xruns at start, last xruns, [events]]
    order = []
    quanta = {}
    with open(argv[1]) as f:
        for cycle, line in enumerate(f):
            fields = [v for v in line.rstrip("\n").split("\t")]
            if len(fields) < 4:
                continue
            try:
                quantum = int(fields[3])
            except ValueError:
                continue
            quanta[quantum] = quanta.get(quantum, 0) + 1
            for at in range(4, len(fields) - 7, 8):
                group = fields[at:at + 8]
                if not group[0].strip():
                    break
                try:
                    node, status, xruns = int(group[0]), int(group[6]), int(group[7])
                except ValueError:
                    break
                if node not in nodes:
                    nodes[node] = [cycle, 0, xruns, xruns, []]
                    order.append(node)
                n = nodes[node]
                n[1] += 1
                if status != 3 or xruns != n[3]:
                    n[4].append((cycle - n[0], status, xruns - n[3], quantum))
                n[3] = xruns
    print("quanta (µs: cycles): %s" % ", ".join("%d: %d" % kv for kv in sorted(quanta.items())))
    for node in order:
        first, cycles, x0, x1, events = nodes[node]
        text = "node %d: cycles %d..%d, xruns %d" % (node, first, first + cycles - 1, x1 - x0)
        if events:
            text += "; " + ", ".join("cycle +%d status %d xruns +%d (quantum %d µs)" % e
                                     for e in events[:8])
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
