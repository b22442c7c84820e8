#!/usr/bin/python3
# What the X server holds, for the real-desktop scenarios, where no command-line tool says it
# exactly. One command per run, its answer as JSON on standard output:
#   stack          the root window's mapped children, bottom-most first (XQueryTree's order)
#   ancestor ID    the child of the root that holds window ID (its window manager's frame)
#   keys           the keycodes that the server holds down (XQueryKeymap)
#   group N        locks keyboard group N (0 = the first layout), as a layout switch does
import ctypes
import json
import sys

x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
x.XFree.argtypes = [ctypes.c_void_p]
x.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char * 32]
x.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


class Attributes(ctypes.Structure):
    # XWindowAttributes up to map_state; the rest is room for the fields after it.
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int),
                ('height', ctypes.c_int), ('border_width', ctypes.c_int), ('depth', ctypes.c_int),
                ('visual', ctypes.c_void_p), ('root', ctypes.c_ulong), ('class_', ctypes.c_int),
                ('bit_gravity', ctypes.c_int), ('win_gravity', ctypes.c_int),
                ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong),
                ('backing_pixel', ctypes.c_ulong), ('save_under', ctypes.c_int),
                ('colormap', ctypes.c_ulong), ('map_installed', ctypes.c_int),
                ('map_state', ctypes.c_int), ('rest', ctypes.c_char * 128)]


x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attributes)]
IS_VIEWABLE = 2
XKB_USE_CORE_KBD = 0x100

display = x.XOpenDisplay(None)
if not display:
    sys.exit('xstate: cannot open the display')


def query_tree(window):
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not x.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent),
                        ctypes.byref(children), ctypes.byref(count)):
        raise SystemExit(f'xstate: no window {window}')
    found = [children[i] for i in range(count.value)]
    if children:
        x.XFree(children)
    return root.value, parent.value, found


def viewable(window):
    attributes = Attributes()
    return x.XGetWindowAttributes(display, window, ctypes.byref(attributes)) and \
        attributes.map_state == IS_VIEWABLE


command, *args = sys.argv[1:]
if command == 'stack':
    _, _, children = query_tree(x.XDefaultRootWindow(display))
    answer = [w for w in children if viewable(w)]
elif command == 'ancestor':
    window = int(args[0], 0)
    root = x.XDefaultRootWindow(display)
    while True:
        _, parent, _ = query_tree(window)
        if parent in (root, 0):
            break
        window = parent
    answer = window
elif command == 'keys':
    keymap = (ctypes.c_char * 32)()
    x.XQueryKeymap(display, keymap)
    answer = [code for code in range(256) if keymap.raw[code // 8] & (1 << (code % 8))]
elif command == 'group':
    x.XkbLockGroup(display, XKB_USE_CORE_KBD, int(args[0]))
    x.XSync(display, 0)
    answer = None
else:
    raise SystemExit(f'xstate: unknown command {command}')
print(json.dumps(answer))
