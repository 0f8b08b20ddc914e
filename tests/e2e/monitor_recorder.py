# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs a capture command (parec or pw-record writing raw audio to its
standard output) and keeps what it reads in RAW, and in CHUNKS one line for
every chunk as it arrived: "<CLOCK_REALTIME microseconds> <bytes read so
far>". The arrival times let unkey_analysis.py tell when each sample left the
sound server. Runs until SIGTERM or SIGINT, then stops the capture command and
keeps what it had sent.

usage: monitor_recorder.py RAW CHUNKS -- COMMAND...
"""
import os
import signal
import subprocess
import sys
import time


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        sys.stderr.write(__doc__)
        return 2
    raw_path, chunks_path, command = argv[1], argv[2], argv[4:]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, bufsize=0)
    stopping = []

    def stop(signum, _frame):
        stopping.append(signum)
        child.terminate()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    total = 0
    fd = child.stdout.fileno()
    with open(raw_path, "wb", buffering=0) as raw, open(chunks_path, "w") as chunks:
        while True:
            try:
                data = os.read(fd, 1 << 16)
            except InterruptedError:
                continue
            # The clock is read before anything else is done with the chunk.
            arrival = time.time_ns() // 1000
            if not data:
                break
            raw.write(data)
            total += len(data)
            chunks.write("%d %d\n" % (arrival, total))
            chunks.flush()
    child.wait()
    return 0 if stopping or child.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
