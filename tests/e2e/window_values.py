# Prints what a screen reader reads in the program's window, one control a
# line, in the window's order: "<role> <tab> <name> <tab> <text>" (the text
# of a text box; empty for other controls). Exit 1 when no window is found.
#   window_values.py APP
# Run with /usr/bin/python3: the python3 first on PATH may be another build.
import sys
import time

import pyatspi

pyatspi.setTimeout(800, 15000)


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def find_window(app_name, seconds=10.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        for app in children(pyatspi.Registry.getDesktop(0)):
            if app is None or app.name != app_name:
                continue
            app.set_cache_mask(pyatspi.Atspi.Cache.NONE)
            for frame in children(app):
                if any(c.getRoleName() == "push button" and c.name == "Stop"
                       for c in children(frame)):
                    return frame
        time.sleep(0.1)
    return None


window = find_window(sys.argv[1])
if window is None:
    sys.exit(1)
for control in children(window):
    role = control.getRoleName()
    text = ""
    if role == "text":
        t = control.queryText()
        text = t.getText(0, t.characterCount)
    print("%s\t%s\t%s" % (role, control.name, text))
