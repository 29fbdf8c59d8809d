#!/usr/bin/env python3
"""Holds one global key on the X display of $DISPLAY, as another desktop program would, until
it is stopped: grab_key.py KEY MODMASK READYFILE (KEY an X key name such as "d", MODMASK the
modifier mask, 8 for Alt). Writes READYFILE once the server has the grab."""
import ctypes
import ctypes.util
import os
import signal
import sys

key, mask, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

display = x.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display " + os.environ.get("DISPLAY", ""))
code = x.XKeysymToKeycode(display, x.XStringToKeysym(key.encode()))
GRAB_MODE_ASYNC = 1
x.XGrabKey(display, code, mask, x.XDefaultRootWindow(display), 1, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC)
x.XSync(display, 0)
with open(ready + ".tmp", "w") as f:
    f.write("grabbed\n")
os.rename(ready + ".tmp", ready)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    signal.pause()
