# SPDX-License-Identifier: GPL-3.0-or-later
# Reads the key of hamlib's rig control daemon (rigctld) with its "t"
# command every 50 ms over one connection of its own, and writes every
# answer as "<realtime microseconds> <state> <asked>" to OUTPUT, until
# SIGTERM: when the answer came, and when its question was asked (the
# daemon told the key as it was between the two). <state> is "1" or "0" as
# the daemon tells the key, "unreachable" while nothing listens on the port,
# "no-answer" once a question has waited 300 ms (a stopped daemon), or
# "said:<text>" for any other answer.
# Usage: rig_ptt_watch.py HOST PORT OUTPUT
# One connection, kept while the daemon lives, and one question at a time:
# rigctld 4.5 closes a finished client's descriptor twice, so connections
# that come and go beside the program's could take the program's with them.
# A stopped daemon's answer is waited for, not asked again on a new
# connection that would queue up in its backlog.
# Run with /usr/bin/python3: the python3 first on PATH may be another build.
import select
import signal
import socket
import sys
import time

HOST, PORT, OUTPUT = sys.argv[1], int(sys.argv[2]), sys.argv[3]
PERIOD = 0.05
LATE = 0.3

stopping = False


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
out = open(OUTPUT, "w")
last = None


def note(state, asked):
    global last
    # A question that waits, or a port nobody listens on, is noted once.
    if state != last or state not in ("no-answer", "unreachable"):
        out.write("%d %s %d\n" % (time.time_ns() // 1000, state, asked))
        out.flush()
    last = state


connection = None
pending = b""
while not stopping:
    if connection is None:
        try:
            connection = socket.create_connection((HOST, PORT), timeout=0.2)
        except OSError:
            note("unreachable", time.time_ns() // 1000)
            time.sleep(PERIOD)
            continue
        pending = b""
    asked = time.monotonic()
    asked_at = time.time_ns() // 1000
    try:
        connection.sendall(b"t\n")
        while b"\n" not in pending and not stopping:
            ready, _, _ = select.select([connection], [], [], PERIOD)
            if ready:
                chunk = connection.recv(256)
                if not chunk:
                    raise ConnectionError("the daemon closed the connection")
                pending += chunk
            elif time.monotonic() - asked > LATE:
                note("no-answer", asked_at)
    except OSError:
        connection.close()
        connection = None
        note("unreachable", asked_at)
        continue
    if stopping:
        break
    line, _, pending = pending.partition(b"\n")
    text = line.decode(errors="replace").strip()
    note(text if text in ("0", "1") else "said:" + text.replace(" ", "_"), asked_at)
    time.sleep(max(0.0, PERIOD - (time.monotonic() - asked)))
out.close()
