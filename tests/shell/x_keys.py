#!/usr/bin/python3
"""Types keys on an X display through the XTEST extension, as a keyboard would.

Usage: x_keys.py KEY...   (DISPLAY names the display)
KEY is an X keysym name (Return, Escape, F10, Menu, Down, p), optionally after
modifiers joined by '+' (shift+F10, ctrl+f); "sleep:MS" waits MS milliseconds.
For screenshots of the documentation, "click:X,Y" and "rclick:X,Y" press the
left or right mouse button at screen position X,Y.
"""
import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_ulong]

MODIFIERS = {"shift": "Shift_L", "ctrl": "Control_L", "alt": "Alt_L"}


def keycode(display, name):
    sym = x11.XStringToKeysym(name.encode())
    code = x11.XKeysymToKeycode(display, sym) if sym else 0
    if not code:
        sys.exit("x_keys: no key for " + name)
    return code


def press(display, code, down):
    xtst.XTestFakeKeyEvent(display, code, 1 if down else 0, 0)
    x11.XSync(display, 0)
    time.sleep(0.03)


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("x_keys: cannot open the display")
    for arg in sys.argv[1:]:
        if arg.startswith("sleep:"):
            time.sleep(int(arg[6:]) / 1000.0)
            continue
        if arg.startswith("click:") or arg.startswith("rclick:"):
            kind, where = arg.split(":")
            x, y = (int(v) for v in where.split(","))
            button = 1 if kind == "click" else 3
            xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
            x11.XSync(display, 0)
            time.sleep(0.1)
            for down in (1, 0):
                xtst.XTestFakeButtonEvent(display, button, down, 0)
                x11.XSync(display, 0)
                time.sleep(0.05)
            time.sleep(0.2)
            continue
        parts = arg.split("+")
        mods = [keycode(display, MODIFIERS[m.lower()]) for m in parts[:-1]]
        key = keycode(display, parts[-1])
        for m in mods:
            press(display, m, True)
        press(display, key, True)
        press(display, key, False)
        for m in reversed(mods):
            press(display, m, False)
        time.sleep(0.1)


main()
