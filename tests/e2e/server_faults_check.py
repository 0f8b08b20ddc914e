# SPDX-License-Identifier: GPL-3.0-or-later
# Judges one run of server_faults_e2e.sh from what the operator and the
# station would see: the lines of the port (line_sampler's log), the window's
# texts (window_texts.py's log), the audio that reached the sink (the monitor's
# captures, one a server) and the program's exit status. EVENTS holds what the
# script did, one "<name> <realtime µs>" a line, on the clock of both logs:
#   probe_stop/probe_cont  the program itself stopped and resumed (idle), to
#                          show that the reader notices a window that hangs
#   fault                  the sound server stopped or killed
#   stop                   Return pressed on Stop
#   back                   the server answering again
#   escape                 Escape pressed on the idle window
#   close                  the close box pressed (a message box open)
# Usage: server_faults_check.py NAME WAVE LINES TEXTS EVENTS STATUS [--box TEXT]
#        CAPTURE...
# Prints one "ok:"/"FAILED:" line a check and "figure:" lines; exit status 1
# when a check failed.
import sys

# The device reports its close within 2 s of a stall; the lines follow at once.
FAULT_UNKEY_S = 2.2
# Stop unkeys in its own handler: the time is xdotool's and the X server's.
STOP_UNKEY_S = 0.1
# A window that answers reads back ten times a second: no read waits longer.
READ_GAP_S = 1.0
# The countdown changes every second; around the interval's own tick one text
# stays for two, and for the device open's wait (250 ms) besides when the
# server does not answer.
COUNTDOWN_GAP_S = 3.0
# The file is 4 s; the keyed span holds the sink's latency besides, and a null
# sink that fell behind catches up faster than real time (50 ms of slack).
WHOLE_SPAN_S = (3.95, 4.6)

args = sys.argv[1:]
expected_box = None
if "--box" in args:
    at = args.index("--box")
    expected_box = args[at + 1]
    del args[at:at + 2]
name, wave, lines_log, texts_log, events_log, status = args[:6]
captures = args[6:]

failures = 0


def check(ok, what):
    global failures
    print(("ok: " if ok else "FAILED: ") + "%s: %s" % (name, what))
    failures += 0 if ok else 1


def figure(what):
    print("figure: %s: %s" % (name, what))


def seconds(us):
    return us / 1e6


events = [(l.split()[0], int(l.split()[1])) for l in open(events_log) if l.strip()]
changes = [tuple(int(v) for v in l.split()) for l in open(lines_log) if l.strip()]
keyed = [(t, bool(d and r)) for t, d, r in changes]
down = [(t, not d and not r) for t, d, r in changes]


def keyed_at(t):
    state = False
    for when, on in keyed:
        if when > t:
            break
        state = on
    return state


def first_down_after(t):
    return next((when for when, off in down if when >= t and off), None)


spans, start = [], None
for when, on in keyed:
    if on and start is None:
        start = when
    elif not on and start is not None:
        spans.append((start, when))
        start = None
# Opening the port ("Set comport") raises both lines until the program lowers
# them: a moment, not a transmission.
BLIP_S = 0.02
blips = [(a, b) for a, b in spans if seconds(b - a) < BLIP_S]
spans = [(a, b) for a, b in spans if seconds(b - a) >= BLIP_S]
if blips:
    figure("keyed for a moment as the port was opened: %s ms" % [
        round((b - a) / 1e3, 1) for a, b in blips])

reads = []
for line in open(texts_log):
    head, _, rest = line.rstrip("\n").partition("\t")
    fields = rest.split("\t")
    began, took = head.split()
    reads.append((int(began), float(took), fields))
answered = [(t, f) for t, _, f in reads if f[0] != "ERROR"]

check(bool(keyed) and not keyed[0][1], "DTR and RTS deasserted before the first Start")

# The reader itself: a program that does not answer shows as a long read.
probe = dict((n, t) for n, t in events if n.startswith("probe_"))
if probe:
    longest = max((took for t, took, _ in reads
                   if probe["probe_stop"] - 200000 <= t <= probe["probe_cont"]), default=0)
    check(longest >= 1000 * (seconds(probe["probe_cont"] - probe["probe_stop"]) - 0.3),
          "the reader notices a window that does not answer (longest read %.0f ms while the "
          "program was stopped for %.1f s)" % (
              longest, seconds(probe["probe_cont"] - probe["probe_stop"])))

stalls = []
for i, (event, t) in enumerate(events):
    if event == "fault":
        back = next((b for n, b in events[i:] if n == "back"), None)
        stalls.append((t, back))

for fault, back in stalls:
    when = "fault at %+.3f s" % seconds(fault - changes[0][0])
    check(keyed_at(fault), "%s: keyed when the server failed" % when)
    unkeyed = first_down_after(fault)
    delay = None if unkeyed is None else seconds(unkeyed - fault)
    figure("%s: lines down %s after the fault" % (
        when, "never" if delay is None else "%.3f s" % delay))
    check(delay is not None and delay <= FAULT_UNKEY_S,
          "%s: DTR and RTS deasserted within %.1f s (%s)" % (
              when, FAULT_UNKEY_S, "never" if delay is None else "%.3f s" % delay))
    if back is None:
        check(False, "%s: the server came back" % when)
        continue
    idle = next((t for t, f in answered if t >= fault and f[0] == "IDLE"), None)
    figure("%s: the window read \"IDLE\" %s after the fault" % (
        when, "never" if idle is None else "%.3f s" % seconds(idle - fault)))
    check(idle is not None and seconds(idle - fault) <= FAULT_UNKEY_S + 0.3,
          "%s: the state label reads \"IDLE\" as the lines go down" % when)
    # The window answers throughout: every read returns at once, none fails,
    # and the countdown keeps changing.
    inside = [(t, took, f) for t, took, f in reads if fault <= t <= back]
    errors = [f for _, _, f in inside if f[0] == "ERROR"]
    check(not errors, "%s: every read of the window during the stall answered (%d of %d "
          "failed%s)" % (when, len(errors), len(inside),
                         (": " + errors[0][1]) if errors else ""))
    marks = [fault] + [t for t, _, _ in inside] + [back]
    gap = max(b - a for a, b in zip(marks, marks[1:]))
    slowest = max((took for _, took, _ in inside), default=0)
    figure("%s: %d reads in %.1f s of stall, longest gap %.3f s, slowest read %.0f ms" % (
        when, len(inside), seconds(back - fault), seconds(gap), slowest))
    check(seconds(gap) <= READ_GAP_S,
          "%s: the window answered throughout the stall (longest gap between reads %.3f s)"
          % (when, seconds(gap)))
    # Stop ends the cycle and with it the countdown.
    stopped = next((t for n, t in events if n == "stop" and fault <= t <= back), back)
    ticks, last = [fault], None
    for t, _, f in (r for r in inside if r[0] <= stopped):
        if f[0] != "ERROR" and f[1] != last:
            if last is not None:
                ticks.append(t)
            last = f[1]
    ticks.append(stopped)
    tick_gap = max(b - a for a, b in zip(ticks, ticks[1:]))
    until = "the stall" if stopped == back else "the %.1f s of stall before Stop" % seconds(
        stopped - fault)
    figure("%s: countdown changed %d times during %s, longest unchanged %.3f s" % (
        when, len(ticks) - 2, until, seconds(tick_gap)))
    if seconds(stopped - fault) > COUNTDOWN_GAP_S:
        check(seconds(tick_gap) <= COUNTDOWN_GAP_S,
              "%s: the countdown kept changing during %s (longest unchanged %.3f s)" % (
                  when, until, seconds(tick_gap)))
    # The device cannot be opened while the server does not answer.
    started = [(a, b) for a, b in spans if fault < a <= back]
    check(not started, "%s: no transmission keyed while the server was away (%d%s)" % (
        when, len(started), "" if not started else ", keyed for %s s" % [
            round(seconds(b - a), 3) for a, b in started]))

for event, t in events:
    if event != "stop":
        continue
    when = "Stop at %+.3f s" % seconds(t - changes[0][0])
    check(keyed_at(t), "%s: keyed when Stop was pressed" % when)
    unkeyed = first_down_after(t)
    delay = None if unkeyed is None else seconds(unkeyed - t)
    figure("%s: lines down %s after Return" % (
        when, "never" if delay is None else "%.3f s" % delay))
    check(delay is not None and delay <= STOP_UNKEY_S,
          "%s: Stop deasserted DTR and RTS at once (%s)" % (
              when, "never" if delay is None else "%.3f s" % delay))

# A transmission clear of every stall and Stop is keyed for the whole file,
# and the first one after every return of the server is such a transmission.
def stopped_in(span):
    return any(span[0] <= t <= span[1] for n, t in events if n == "stop")


def in_stall(span):
    return any(span[0] <= (back or span[1]) and fault <= span[1] for fault, back in stalls)


clear = [s for s in spans if not stopped_in(s) and not in_stall(s)]
for a, b in clear:
    length = seconds(b - a)
    check(WHOLE_SPAN_S[0] <= length <= WHOLE_SPAN_S[1],
          "transmission at %+.3f s keyed for %.3f s around 4.000 s of audio" % (
              seconds(a - changes[0][0]), length))
for event, t in events:
    if event == "back":
        after = next(((a, b) for a, b in spans if a > t), None)
        check(after is not None and after in clear,
              "the next transmission after the server came back at %+.3f s ran to its end%s" % (
                  seconds(t - changes[0][0]),
                  "" if after is None else " (keyed at %+.3f s)" % seconds(after[0] - changes[0][0])))

# Every span keyed for the file's length carried the file whole; none shorter
# did. (A transmission that a short stall only delayed may be among the long.)
long_spans = [s for s in spans if not stopped_in(s) and seconds(s[1] - s[0]) >= WHOLE_SPAN_S[0]]
stalled_long = [s for s in long_spans if in_stall(s)]
if stalled_long:
    figure("keyed through a stall and for the whole file's length: %s s" % [
        round(seconds(b - a), 3) for a, b in stalled_long])
samples = open(wave, "rb").read()[44:]
found = [open(c, "rb").read().count(samples) for c in captures]
figure("whole copies of the file in the monitor (one capture a server): %s; "
       "transmissions keyed for the file's length: %d" % (found, len(long_spans)))
check(sum(found) == len(long_spans),
      "every transmission keyed for the file's length reached the sink whole and bit-exact, "
      "and no shorter one did (%d whole copies, %d transmissions)" % (sum(found), len(long_spans)))

if expected_box is not None:
    boxes = [f[2] for _, f in answered if len(f) > 2 and f[2]]
    seen = any(expected_box in b for b in boxes)
    most = max((len(b.split(" | ")) for b in boxes), default=0)
    figure("message boxes read: %s" % sorted(set(boxes)))
    check(seen, "the box \"%s\" was shown" % expected_box)
    check(most <= 1, "at most one box open at a time while the cycle retried (%d)" % most)

how = "the close box and the box's OK" if "close" in dict(events) else "Escape"
check(status == "0", "%s ended the program with exit code 0 (got %s)" % (how, status))
check(bool(changes) and changes[-1][1:] == (0, 0),
      "DTR and RTS deasserted after the program ended")
sys.exit(1 if failures else 0)
