# SPDX-License-Identifier: GPL-3.0-or-later
"""Times a program's start-up to its window's texts on the screen, for
startup_beside_qt.sh:

  window_drawn.py OUT TITLE SETTLE_S -- COMMAND...

starts COMMAND and, on $DISPLAY, polls for a mapped top-level window named
TITLE, then reads that window's pixels (XGetImage) again and again until
SETTLE_S seconds after the exec; then it reads the program's resident memory
(VmRSS), ends it with SIGTERM and writes to OUT one line of JSON:

  mapped_ms  exec to the first poll that saw the window mapped (viewable)
  drawn_ms   exec to the answer of the first poll from which on the
             window's pixels no longer changed: every text of the window is
             then on the screen as it stays. They changed after
             drawn_after_ms, when the poll before was sent: the moment is
             late by at most a poll (a millisecond or two).
  polls, poll_ms  polls of the pixels and their median spacing
  changes    polls that saw other pixels than the poll before (the first
             one included): how many times the window was seen redrawn
  rss_kb     VmRSS SETTLE_S after the exec
  ink        pixels of the settled window darker than a quarter of white in
             every channel: its texts (and frames); a window with none drew
             nothing
  size       the window's width x height
  status     COMMAND's exit code (negative: the signal that ended it)

The display is opened and the name looked up before the exec, so that the
poller's own start is not counted. With no window manager (Xvfb as the
session starts it) a top-level window is a child of the root.
"""
import ctypes
import ctypes.util
import json
import os
import signal
import statistics
import sys
import time

IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int),
        ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
        ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
        ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


class XImage(ctypes.Structure):
    pass


DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(XImage))
XImage._fields_ = [
    ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
    ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
    ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
    ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
    ("create_image", ctypes.c_void_p), ("destroy_image", DESTROY),
    ("get_pixel", ctypes.c_void_p), ("put_pixel", ctypes.c_void_p),
    ("sub_image", ctypes.c_void_p), ("add_pixel", ctypes.c_void_p),
]

ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def open_x11():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                         ctypes.POINTER(XWindowAttributes)]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return x11


def find_window(x11, display, root, title):
    """The first child of the root named TITLE, or None."""
    root_back, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x11.XQueryTree(display, root, ctypes.byref(root_back), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count)):
        return None
    found = None
    try:
        for i in range(count.value):
            name = ctypes.c_char_p()
            if x11.XFetchName(display, children[i], ctypes.byref(name)) and name.value:
                matches = name.value.decode(errors="replace") == title
                x11.XFree(name)
                if matches:
                    found = children[i]
                    break
    finally:
        if children:
            x11.XFree(children)
    return found


def grab(x11, display, window):
    """(width, height, pixels) of the window when it is viewable, else None."""
    attributes = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
        return None
    if attributes.map_state != IS_VIEWABLE:
        return None
    image = x11.XGetImage(display, window, 0, 0, attributes.width, attributes.height,
                          ALL_PLANES, Z_PIXMAP)
    if not image:
        return None
    try:
        pixels = ctypes.string_at(image.contents.data,
                                  image.contents.bytes_per_line * image.contents.height)
        return attributes.width, attributes.height, pixels, image.contents.bits_per_pixel
    finally:
        image.contents.destroy_image(image)


def ink(pixels, bits_per_pixel):
    if bits_per_pixel != 32:
        return None
    dark = 0
    view = memoryview(pixels).cast("I")
    for value in view:
        if (value & 0xFF) < 0x40 and ((value >> 8) & 0xFF) < 0x40 and ((value >> 16) & 0xFF) < 0x40:
            dark += 1
    return dark


def resident_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return None


def measure(out, title, settle_s, command):
    x11 = open_x11()
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("window_drawn: no display")
    # A window that goes away between two requests is no reason to stop.
    handler = ERROR_HANDLER(lambda _display, _event: 0)
    x11.XSetErrorHandler(handler)
    root = x11.XDefaultRootWindow(display)
    find_window(x11, display, root, title)  # the first round trip before the clock starts
    started = time.monotonic_ns()
    pid = os.posix_spawnp(command[0], command, os.environ)
    deadline = started + int(settle_s * 1e9)
    # Each poll: (sent, answered, whether the pixels differ from the poll before).
    window, mapped, polls, last = None, None, [], None
    while time.monotonic_ns() < deadline:
        if window is None:
            window = find_window(x11, display, root, title)
        if window is not None:
            sent = time.monotonic_ns()
            seen = grab(x11, display, window)
            answered = time.monotonic_ns()
            if seen is not None:
                if mapped is None:
                    mapped = answered
                polls.append((sent, answered, last is None or seen[:3] != last[:3]))
                last = seen
        time.sleep(0.0005)
    rss = resident_kb(pid)
    os.kill(pid, signal.SIGTERM)
    _, status = os.waitpid(pid, 0)
    record = {"mapped_ms": None, "drawn_ms": None, "polls": len(polls), "poll_ms": None,
              "rss_kb": rss, "ink": None, "size": None,
              "status": os.waitstatus_to_exitcode(status)}
    if mapped is not None:
        record["mapped_ms"] = (mapped - started) / 1e6
    record["changes"] = sum(1 for poll in polls if poll[2])
    if polls:
        # The poll that first saw the pixels as they stayed: they changed
        # after the poll before it was sent and before this one answered.
        at = max(i for i, poll in enumerate(polls) if poll[2])
        record["drawn_ms"] = (polls[at][1] - started) / 1e6
        if at > 0:
            record["drawn_after_ms"] = (polls[at - 1][0] - started) / 1e6
        if len(polls) > 1:
            record["poll_ms"] = statistics.median(
                (b[1] - a[1]) / 1e6 for a, b in zip(polls, polls[1:]))
        width, height, pixels, bits = last
        record["ink"] = ink(pixels, bits)
        record["size"] = "%dx%d" % (width, height)
        # Drawn only by the last poll: the window had not settled.
        if at == len(polls) - 1:
            record["drawn_ms"] = None
    with open(out, "w") as f:
        json.dump(record, f)
    return 0


def main(argv):
    if len(argv) < 6 or argv[4] != "--":
        sys.stderr.write(__doc__)
        return 2
    return measure(argv[1], argv[2], float(argv[3]), argv[5:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
