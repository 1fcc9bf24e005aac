#!/usr/bin/python3
"""A web browser's window as the window system sees it, for window tests.

Run it with a copy of the interpreter named like a browser (say `firefox`): the window's
_NET_WM_PID then leads to a program of that name. It opens a window, announces it on the root
window as the active one (as a window manager would; the test display has none), takes the
input focus, prints "ready" and stays until it is killed.
"""
import ctypes
import os
import signal
import sys
import time

XA_CARDINAL = 6
XA_WINDOW = 33
PROP_MODE_REPLACE = 0
REVERT_TO_PARENT = 2
IS_VIEWABLE = 2

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [
    ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]


class WindowAttributes(ctypes.Structure):
    # Only map_state is read; the rest of XWindowAttributes is room for the server's answer.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("rest", ctypes.c_byte * 64)]


x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                     ctypes.POINTER(WindowAttributes)]


def set_property(display, window, name, kind, value):
    data = ctypes.c_ulong(value)
    x11.XChangeProperty(display, window, x11.XInternAtom(display, name, 0), kind, 32,
                        PROP_MODE_REPLACE, ctypes.byref(data), 1)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("fake_browser_window: no display")
    root = x11.XDefaultRootWindow(display)
    window = x11.XCreateSimpleWindow(display, root, 0, 0, 400, 300, 0, 0, 0xFFFFFF)
    x11.XStoreName(display, window, b"A web page - Browser")
    set_property(display, window, b"_NET_WM_PID", XA_CARDINAL, os.getpid())
    x11.XMapRaised(display, window)
    attributes = WindowAttributes()
    for _ in range(200):
        x11.XSync(display, 0)
        x11.XGetWindowAttributes(display, window, ctypes.byref(attributes))
        if attributes.map_state == IS_VIEWABLE:
            break
        time.sleep(0.02)
    x11.XSetInputFocus(display, window, REVERT_TO_PARENT, 0)
    set_property(display, root, b"_NET_ACTIVE_WINDOW", XA_WINDOW, window)
    x11.XSync(display, 0)
    print("ready", flush=True)
    while True:
        time.sleep(60)


if __name__ == "__main__":
    main()
