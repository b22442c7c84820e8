#!/usr/bin/python3
# What the X server holds, for the real-desktop scenarios, where no command-line tool says it
# exactly. One command per run, its answer as JSON on standard output:
#   stack          the root window's mapped children, bottom-most first (XQueryTree's order)
#   ancestor ID    the child of the root that holds window ID (its window manager's frame)
#   keys           the keycodes that the server holds down (XQueryKeymap)
#   group N        locks keyboard group N (0 = the first layout), as a layout switch does
#   held           each slave keyboard's keys that are down, by the keyboard's name
#   device-key NAME KEYSYM down|up
#                  presses or releases a key on the slave keyboard called NAME, as its own key
#                  would be (an "Xvfb keyboard" key held by a hand), not through XTEST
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
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]


class DeviceInfo(ctypes.Structure):
    _fields_ = [('id', ctypes.c_ulong), ('type', ctypes.c_ulong), ('name', ctypes.c_char_p),
                ('num_classes', ctypes.c_int), ('use', ctypes.c_int),
                ('inputclassinfo', ctypes.c_void_p)]


class DeviceState(ctypes.Structure):
    _fields_ = [('device_id', ctypes.c_ulong), ('num_classes', ctypes.c_int),
                ('data', ctypes.c_void_p)]


class KeyState(ctypes.Structure):
    _fields_ = [('class_', ctypes.c_ubyte), ('length', ctypes.c_ubyte),
                ('num_keys', ctypes.c_short), ('keys', ctypes.c_ubyte * 32)]


xi = ctypes.CDLL('libXi.so.6')
xi.XListInputDevices.restype = ctypes.POINTER(DeviceInfo)
xi.XListInputDevices.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
xi.XFreeDeviceList.argtypes = [ctypes.POINTER(DeviceInfo)]
xi.XOpenDevice.restype = ctypes.c_void_p
xi.XOpenDevice.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xi.XCloseDevice.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
xi.XQueryDeviceState.restype = ctypes.POINTER(DeviceState)
xi.XQueryDeviceState.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
xi.XFreeDeviceState.argtypes = [ctypes.POINTER(DeviceState)]
xtst = ctypes.CDLL('libXtst.so.6')
xtst.XTestFakeDeviceKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint,
                                         ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                         ctypes.c_ulong]
IS_X_EXTENSION_KEYBOARD = 3  # a slave keyboard attached to a master
KEY_CLASS = 0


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


def slave_keyboards():
    count = ctypes.c_int()
    devices = xi.XListInputDevices(display, ctypes.byref(count))
    found = {devices[i].name.decode(): devices[i].id for i in range(count.value)
             if devices[i].use == IS_X_EXTENSION_KEYBOARD}
    xi.XFreeDeviceList(devices)
    return found


def keys_down(device):
    state = xi.XQueryDeviceState(display, device)
    down = []
    at = state.contents.data
    for _ in range(state.contents.num_classes):
        item = KeyState.from_address(at)
        if item.class_ == KEY_CLASS:
            down = [code for code in range(256) if item.keys[code // 8] & (1 << (code % 8))]
        at += item.length
    xi.XFreeDeviceState(state)
    return down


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
elif command == 'held':
    answer = {}
    for name, device_id in slave_keyboards().items():
        device = xi.XOpenDevice(display, device_id)
        answer[name] = keys_down(device)
        xi.XCloseDevice(display, device)
elif command == 'device-key':
    name, keysym, direction = args
    device = xi.XOpenDevice(display, slave_keyboards()[name])
    code = x.XKeysymToKeycode(display, x.XStringToKeysym(keysym.encode()))
    xtst.XTestFakeDeviceKeyEvent(display, device, code, direction == 'down', None, 0, 0)
    xi.XCloseDevice(display, device)
    x.XSync(display, 0)
    answer = None
else:
    raise SystemExit(f'xstate: unknown command {command}')
print(json.dumps(answer))
