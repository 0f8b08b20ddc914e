# SPDX-License-Identifier: GPL-3.0-or-later
# Reads a window's controls as a screen reader does, over the accessibility
# bus, and presses one of its buttons the way a screen reader's "activate"
# does, with no keyboard or pointer (a compositor without a seat has neither).
# Usage: window_controls.py APP_NAME TITLE [BUTTON]
# Waits up to 10 s for the top-level window TITLE of the program APP_NAME,
# then prints one line per control, depth first:
#   <role> <tab> <text> <tab> enabled|disabled
# With BUTTON, presses that push button; it must be there and enabled.
# Exit code 0, or 1 with the reason on stderr.
# Run with /usr/bin/python3: the python3 first on PATH may be another build.
import sys
import time

import pyatspi

APP_NAME, TITLE = sys.argv[1:3]
BUTTON = sys.argv[3] if len(sys.argv) > 3 else None
pyatspi.setTimeout(2000, 15000)


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def find_window():
    for app in children(pyatspi.Registry.getDesktop(0)):
        if app is None or app.name != APP_NAME:
            continue
        for frame in children(app):
            if frame is not None and frame.name == TITLE:
                return frame
    return None


window = None
last_error = "no such window on the bus"
for _ in range(100):
    try:
        window = find_window()
    except Exception as error:  # the program is not on the bus yet
        last_error = " ".join(str(error).split())
    if window is not None:
        break
    time.sleep(0.1)
if window is None:
    sys.exit("window_controls: no window %r of %s: %s" % (TITLE, APP_NAME, last_error))

def controls(accessible):
    """Every control inside ACCESSIBLE, depth first: a box's buttons sit in a panel."""
    for child in children(accessible):
        yield child
        yield from controls(child)


target = None
for control in controls(window):
    enabled = control.getState().contains(pyatspi.STATE_SENSITIVE)
    print("%s\t%s\t%s" % (control.getRoleName(), control.name,
                          "enabled" if enabled else "disabled"))
    if control.getRoleName() == "push button" and control.name == BUTTON:
        target = (control, enabled)
sys.stdout.flush()

if BUTTON is None:
    sys.exit(0)
if target is None:
    sys.exit("window_controls: the window has no button %r" % BUTTON)
button, enabled = target
if not enabled:
    sys.exit("window_controls: %r is disabled" % BUTTON)
action = button.queryAction()
names = [action.getName(i) for i in range(action.nActions)]
if "Press" not in names:
    sys.exit("window_controls: %r offers no Press action (only %s)" % (BUTTON, names))
try:
    action.doAction(names.index("Press"))
except Exception as error:
    # A button that ends the program may take its answer with it.
    print("window_controls: no answer to the press: %s" % " ".join(str(error).split()),
          file=sys.stderr)
