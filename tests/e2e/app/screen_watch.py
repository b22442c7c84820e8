#!/usr/bin/python3
# screen_watch.py X Y WIDTH HEIGHT: what the screen shows in one rectangle, as the user sees it,
# sampled as fast as the X server answers until standard input ends. On standard output it says
# {"watching": true} once it has begun, and at the end {"samples": [...]}: the samples in order,
# each [milliseconds since the start, what the rectangle showed], where what it showed is
#   "page"   the widget's page is drawn there: mostly its white, with at least a few hundred
#            pixels of anything else (its border, its mic button, its text),
#   "blank"  white and nothing else, as a web view shows before its page draws,
#   "other"  neither (the bare root window, another window).
import json
import os
import select
import sys
import time

import gi

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402

# The page always draws well over a thousand pixels that are not white (its border, its mic
# button, its text); a blank view draws none. No colour of the page has a red part of 255 but its
# white, so the red parts alone tell white from the rest.
PAGE_PIXELS = 300


def classify(reds):
    white = reds.count(255)
    if len(reds) - white < PAGE_PIXELS:
        return 'blank'
    return 'page' if white * 2 >= len(reds) else 'other'


def red_parts(pixbuf, width, height):
    channels = pixbuf.get_n_channels()
    stride = pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    if stride != width * channels:
        data = b''.join(data[row * stride:row * stride + width * channels] for row in range(height))
    return data[0::channels]


def main():
    x, y, width, height = (int(v) for v in sys.argv[1:5])
    Gdk.init([])
    root = Gdk.get_default_root_window()
    samples = []
    start = time.monotonic()
    print(json.dumps({'watching': True}), flush=True)
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], 0)
        if ready:
            break
        pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
        at = round((time.monotonic() - start) * 1000, 1)
        samples.append([at, classify(red_parts(pixbuf, width, height)) if pixbuf else 'other'])
    print(json.dumps({'samples': samples}), flush=True)
    os._exit(0)


main()
