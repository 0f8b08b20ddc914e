# SPDX-License-Identifier: GPL-3.0-or-later
"""Helpers of light_as_aplay.sh, one command each:

  press KEYSYM              presses and releases KEYSYM on $DISPLAY through
                            XTEST and prints the CLOCK_REALTIME µs read just
                            before the press was sent (the display is opened
                            and the key code looked up before that)
  run OUT -- COMMAND...     runs COMMAND and writes to OUT its exec moment
                            (µs, read just before the spawn) and, from wait4,
                            the whole process's user and system CPU and its
                            voluntary and involuntary context switches
  watch PID OUT             until SIGTERM, the CPU time of PID (every
                            thread, gone ones too) and its context switches
  first OUT WAVE RAW CHUNKS the moment the first non-silent sample arrived
                            from the monitor (monitor_recorder.py's capture)
                            and whether the capture holds the file's samples
                            exactly once
  merge [--no-start] ROUNDS_FILE ROUND PLAYER JSON...
                            appends to ROUNDS_FILE one line: the records
                            together, with the start (a "start_us" of one of
                            them) to first sample in ms; prints it for people
                            (--no-start: without that figure, which a monitor
                            recorded in long chunks cannot time)
  report ROUNDS_FILE LABEL FIGURES
                            medians of the rounds, and program/aplay, of the
                            FIGURES named (cpu,switches,latency)

Every OUT is one line of JSON, appended to the rounds file by the script.
"""
import bisect
import ctypes
import ctypes.util
import json
import os
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))


def now_us():
    return time.time_ns() // 1000


def press(keysym_name):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("press: no display")
    code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(keysym_name.encode()))
    if not code:
        sys.exit("press: no key code for " + keysym_name)
    x11.XSync(display, 0)
    pressed = now_us()
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    x11.XFlush(display)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XSync(display, 0)
    print(pressed)


def run(out, command):
    started = now_us()
    pid = os.posix_spawnp(command[0], command, os.environ)
    _, status, usage = os.wait4(pid, 0)
    record = {
        "start_us": started,
        "cpu_s": usage.ru_utime + usage.ru_stime,
        "user_s": usage.ru_utime,
        "system_s": usage.ru_stime,
        "switches": usage.ru_nvcsw + usage.ru_nivcsw,
        "voluntary": usage.ru_nvcsw,
        "status": os.waitstatus_to_exitcode(status),
    }
    with open(out, "w") as f:
        json.dump(record, f)
    return 0


def task_switches(pid):
    """{thread id: voluntary + involuntary context switches} of the live threads."""
    counts = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return counts
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                counts[tid] = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return counts


def watch(pid, out, period_s=0.002):
    """From now until SIGTERM: the CPU time of the whole process (its POSIX
    CPU clock: every thread, gone ones too, in ns, as wait4 counts it) and
    its context switches, from each thread's counters read every PERIOD_S
    (a thread that ends loses those since the last read)."""
    import signal

    pid = int(pid)
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    clock = ctypes.c_int()
    if libc.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0:
        sys.exit("watch: no CPU clock for process %d" % pid)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    first = task_switches(pid)
    cpu0 = time.clock_gettime(clock.value)
    last = dict(first)
    while not stopping:
        time.sleep(period_s)
        last.update(task_switches(pid))
    cpu1 = time.clock_gettime(clock.value)
    last.update(task_switches(pid))
    alive = task_switches(pid)
    record = {
        "cpu_s": cpu1 - cpu0,
        "switches": sum(last.values()) - sum(first.values()),
        "threads_started": len(set(last) - set(first)),
        "threads_ended": len(set(last) - set(alive)),
    }
    with open(out, "w") as f:
        json.dump(record, f)


def wave_samples(path):
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if tag == b"fmt ":
            channels, rate = struct.unpack("<HI", data[at + 10:at + 16])
            bits = struct.unpack("<H", data[at + 22:at + 24])[0]
        if tag == b"data":
            return data[at + 8:at + 8 + size], rate, channels * bits // 8
        at += 8 + size + (size & 1)
    sys.exit("first: no data chunk in " + path)


def first(out, wave, raw, chunks):
    from unkey_analysis import Capture

    samples, rate, frame_bytes = wave_samples(wave)
    capture = Capture(raw, chunks, rate, frame_bytes)
    sounds = capture.sounds()
    record = {"first_us": None, "whole": False}
    if sounds:
        s, e = sounds[0]
        # The chunk that carries it arrived then. A null sink renders a block
        # of its latency at a time and a stream that starts joins at the next
        # block, so this moment moves in steps of the monitor's latency.
        record["first_us"] = capture.arrivals[bisect.bisect_right(capture.ends, s)]
        at = capture.data.find(samples)
        record["whole"] = at >= 0 and capture.data.find(samples, at + 1) < 0
    with open(out, "w") as f:
        json.dump(record, f)


def merge(rounds_file, round_number, player, paths, with_start=True):
    record = {"round": int(round_number), "player": player}
    for path in paths:
        with open(path) as f:
            record.update(json.load(f))
    record["latency_ms"] = None
    if record.get("first_us") is not None and record.get("start_us") is not None:
        record["latency_ms"] = (record["first_us"] - record["start_us"]) / 1000.0
    with open(rounds_file, "a") as f:
        f.write(json.dumps(record) + "\n")
    line = "  round %d %-8s CPU %.3f s, %d context switches" % (
        record["round"], player, record["cpu_s"], record["switches"])
    if with_start:
        line += ", first sample " + (
            "%.1f ms after %s" % (record["latency_ms"], "Start" if player == "program" else "exec")
            if record["latency_ms"] is not None else "not found")
    if "threads_started" in record:
        line += " (threads: %d started, %d ended)" % (
            record["threads_started"], record["threads_ended"])
    if record.get("whole") is False:
        line += "; the capture does not hold the file exactly once"
    print(line)


def report(rounds_file, label, wanted):
    rows = [json.loads(line) for line in open(rounds_file) if line.strip()]
    players = ["program", "aplay", "paplay"]
    by = {p: [r for r in rows if r["player"] == p] for p in players}

    def median(player, key, scale=1.0):
        values = [r[key] * scale for r in by[player] if r.get(key) is not None]
        return statistics.median(values) if values else None

    def cell(value, form):
        return ("%" + form) % value if value is not None else "-"

    figures = [
        ("cpu", "CPU, user + system (s)", "cpu_s", 1.0, ".3f"),
        ("switches", "context switches", "switches", 1.0, ".0f"),
        ("latency", "Start or exec -> first sample (ms)", "latency_ms", 1.0, ".1f"),
    ]
    figures = [f[1:] for f in figures if f[0] in wanted.split(",")]
    rounds = min(len(v) for v in by.values() if v)
    print("%s: medians of %d alternating rounds" % (label, rounds))
    print("  %-36s %9s %9s %9s %15s" % ("", "program", "aplay", "paplay", "program/aplay"))
    for name, key, scale, form in figures:
        values = [median(p, key, scale) for p in players]
        ratio = values[0] / values[1] if values[0] is not None and values[1] else None
        print("  %-36s %9s %9s %9s %15s" % (
            name, cell(values[0], form), cell(values[1], form), cell(values[2], form),
            cell(ratio, ".2f")))
    checked = [r for r in rows if r.get("whole") is not None]
    broken = [r for r in checked if not r["whole"]]
    if checked:
        print("  transmissions whose capture held the file exactly once: %d of %d" % (
            len(checked) - len(broken), len(checked)))
    for r in broken:
        print("    not whole: round %d, %s" % (r["round"], r["player"]))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    command, args = argv[1], argv[2:]
    if command == "press":
        press(args[0])
    elif command == "run" and len(args) >= 3 and args[1] == "--":
        return run(args[0], args[2:])
    elif command == "watch":
        watch(args[0], args[1])
    elif command == "first":
        first(*args[:4])
    elif command == "merge" and args and args[0] == "--no-start":
        merge(args[1], args[2], args[3], args[4:], with_start=False)
    elif command == "merge":
        merge(args[0], args[1], args[2], args[3:])
    elif command == "report":
        report(args[0], args[1], args[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
