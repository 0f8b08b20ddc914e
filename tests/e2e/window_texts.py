# SPDX-License-Identifier: GPL-3.0-or-later
# Reads the window's texts as a screen reader does, over the accessibility
# bus, ten times a second, until SIGTERM. Each read is one line of OUTPUT:
#   <realtime µs> <ms the read took> <tab> <state label> <tab> <countdown label>
#   <tab> <texts of the open message boxes, joined by " | ">
# or "<realtime µs> <ms> <tab> ERROR <tab> <what failed>" when the program did
# not answer. The reader keeps no cache of the program's objects, so every
# text is asked of the program, and a line with texts proves that the
# program's window thread ran at that moment.
# Run with /usr/bin/python3: the python3 first on PATH may be another build.
import signal
import sys
import time

import pyatspi

APP_NAME, OUTPUT = sys.argv[1:3]
PERIOD = 0.1
STATES = ("IDLE", "TRANSMITTING")
COUNTDOWN_END = "seconds left"

stopping = False


def stop(*_):
    global stopping
    stopping = True


signal.signal(signal.SIGTERM, stop)
# A read that the program does not answer within this fails and is logged.
pyatspi.setTimeout(800, 15000)


def text_of(accessible):
    accessible.clear_cache()
    return accessible.name


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def is_main_window(frame):
    return any(c.getRoleName() == "push button" and c.name == "Stop" for c in children(frame))


def find_labels():
    """The program's main window with its state and countdown labels."""
    for app in children(pyatspi.Registry.getDesktop(0)):
        if app is None or app.name != APP_NAME:
            continue
        app.set_cache_mask(pyatspi.Atspi.Cache.NONE)
        for frame in children(app):
            if not is_main_window(frame):
                continue
            state = countdown = None
            for control in children(frame):
                if control.getRoleName() != "label":
                    continue
                text = text_of(control)
                if text in STATES:
                    state = control
                elif text.endswith(COUNTDOWN_END):
                    countdown = control
            if state is not None and countdown is not None:
                return app, frame, state, countdown
    return None


def box_texts(app, main):
    """The texts of every other top-level window: the message boxes."""
    texts = []
    for frame in children(app):
        if frame is None or frame == main:
            continue
        for control in children(frame):
            if control.getRoleName() == "label":
                text = text_of(control)
                if text:
                    texts.append(text_of(frame) + ": " + text)
    return texts


with open(OUTPUT, "w", buffering=1) as out:
    found = None
    while not stopping:
        began = time.time()
        try:
            if found is None:
                found = find_labels()
            if found is None:
                line = "ERROR\tno window yet"
            else:
                app, main, state, countdown = found
                line = "\t".join((text_of(state), text_of(countdown),
                                  " | ".join(box_texts(app, main))))
        except Exception as error:  # the bus reports a program that does not answer
            line = "ERROR\t" + " ".join(str(error).split())
        ended = time.time()
        out.write("%d %.1f\t%s\n" % (int(began * 1e6), (ended - began) * 1e3, line))
        time.sleep(max(0.0, PERIOD - (ended - began)))
