# SPDX-License-Identifier: GPL-3.0-or-later
# The window as a screen reader meets it, over the accessibility bus.
#   screen_reader_check.py controls APP
#     checks what a screen reader says for each control: a name for every
#     one that takes the focus, the text boxes named after their captions,
#     "..." named and described after what it does, each value label
#     labelled by its caption. Prints "ok: ..." / "FAILED: ..." lines; exit 1
#     when one failed.
#   screen_reader_check.py listen APP LOG
#     writes each change the program announces, one a line, until SIGTERM:
#       <event> <tab> <role> <tab> <name> <tab> <detail1> <tab> <description>
#     and "ready" once it listens.
#   screen_reader_check.py centre APP NAME
#     prints the screen position of the centre of the control called NAME.
#   screen_reader_check.py values APP
#     prints what a screen reader reads in the window, one control a line,
#     in the window's order: "<role> <tab> <name> <tab> <text>" (the text of
#     a text box; empty for other controls), read fresh from the program.
# Run with /usr/bin/python3: the python3 first on PATH may be another build.
import signal
import sys
import time

import pyatspi

pyatspi.setTimeout(800, 15000)

TEXT_BOX_NAMES = {"Wav file", "Enter time in seconds", "Comport"}
BROWSE = "Choose wav-file"
# Each value label's caption, top to bottom.
VALUE_CAPTIONS = ["Stereo/mono", "Samples per sec.", "Bits per sample:", "Number of samples:"]
ANNOUNCED = (
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:state-changed:enabled",
    "object:state-changed:sensitive",
)


def children(accessible):
    return [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]


def find_window(app_name, seconds=10.0, fresh=False):
    """The program's main window: the frame that holds a "Stop" button.
    Fresh: nothing of the program is read from the bus's cache."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        for app in children(pyatspi.Registry.getDesktop(0)):
            if app is None or app.name != app_name:
                continue
            if fresh:
                app.set_cache_mask(pyatspi.Atspi.Cache.NONE)
            for frame in children(app):
                if any(c.getRoleName() == "push button" and c.name == "Stop"
                       for c in children(frame)):
                    return frame
        time.sleep(0.1)
    return None


def targets(accessible, relation):
    found = []
    for r in accessible.getRelationSet():
        if r.getRelationType() == relation:
            found += [r.getTarget(i) for i in range(r.getNTargets())]
    return found


def left(accessible):
    return accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).x


def beside(caption, value):
    """VALUE sits to the right of CAPTION, on its row."""
    c = caption.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    v = value.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return v.x >= c.x + c.width and abs(v.y - c.y) < c.height


def check_controls(frame):
    failures = []

    def check(what, passed):
        print(("ok: " if passed else "FAILED: ") + what)
        if not passed:
            failures.append(what)

    controls = children(frame)
    focusable = [c for c in controls if c.getState().contains(pyatspi.STATE_FOCUSABLE)]
    check("the window has its 8 focusable controls (found %d)" % len(focusable),
          len(focusable) == 8)
    for c in focusable:
        check('the focusable %s "%s" has a name' % (c.getRoleName(), c.name), c.name.strip() != "")

    boxes = [c for c in controls if c.getRoleName() == "text"]
    check("the text boxes are called %s (found %s)" % (sorted(TEXT_BOX_NAMES),
                                                       sorted(b.name for b in boxes)),
          sorted(b.name for b in boxes) == sorted(TEXT_BOX_NAMES))
    path = [b for b in boxes if b.name == "Wav file"]
    check('the path box is labelled by the label "Wav file:"',
          len(path) == 1 and [t.name for t in targets(path[0], pyatspi.RELATION_LABELLED_BY)]
          == ["Wav file:"])

    buttons = [c for c in controls if c.getRoleName() == "push button"]
    names = [b.name for b in buttons]
    check('no button is called "..." (buttons: %s)' % names, "..." not in names)
    browse = [b for b in buttons if b.name == BROWSE]
    check('one button is called "%s" and described so (found %s)'
          % (BROWSE, [(b.name, b.description) for b in browse]),
          len(browse) == 1 and browse[0].description == BROWSE)

    labels = [c for c in controls if c.getRoleName() == "label"]
    for caption in VALUE_CAPTIONS:
        # An empty value label is called after its caption too: the caption
        # is the one on the left.
        named = sorted((c for c in labels if c.name == caption), key=left)
        label = named[0] if named else None
        values = targets(label, pyatspi.RELATION_LABEL_FOR) if label is not None else []
        back = [t.name for v in values for t in targets(v, pyatspi.RELATION_LABELLED_BY)]
        check('the value label beside "%s" is labelled by it, and it labels that value label'
              % caption,
              len(values) == 1 and values[0].getRoleName() == "label"
              and beside(label, values[0]) and back == [caption])
    return failures


def listen(app_name, log):
    out = open(log, "w", buffering=1)

    def record(event):
        try:
            if event.host_application.name != app_name:
                return
            source = event.source
            out.write("\t".join((event.type, source.getRoleName(), source.name,
                                 str(event.detail1), source.description)) + "\n")
        except Exception as error:  # a control gone while its event was on the way
            out.write("ERROR\t%s\n" % " ".join(str(error).split()))

    for kind in ANNOUNCED:
        pyatspi.Registry.registerEventListener(record, kind)
    signal.signal(signal.SIGTERM, lambda *_: pyatspi.Registry.stop())
    out.write("ready\n")
    pyatspi.Registry.start()


def main():
    mode, app_name = sys.argv[1:3]
    if mode == "listen":
        listen(app_name, sys.argv[3])
        return 0
    frame = find_window(app_name, fresh=mode == "values")
    if frame is None:
        print("FAILED: no window of %s on the accessibility bus" % app_name)
        return 1
    if mode == "centre":
        for c in children(frame):
            if c.name == sys.argv[3]:
                e = c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                print(e.x + e.width // 2, e.y + e.height // 2)
                return 0
        return 1
    if mode == "values":
        for control in children(frame):
            role = control.getRoleName()
            text = ""
            if role == "text":
                t = control.queryText()
                text = t.getText(0, t.characterCount)
            print("%s\t%s\t%s" % (role, control.name, text))
        return 0
    return 1 if check_controls(frame) else 0


if __name__ == "__main__":
    sys.exit(main())
