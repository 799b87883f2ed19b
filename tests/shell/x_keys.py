#!/usr/bin/python3
"""Types keys on an X display through the XTEST extension, as a keyboard would.

Usage: x_keys.py KEY...   (DISPLAY names the display)
KEY is an X keysym name (Return, Escape, F10, Menu, Down, p), optionally after
modifiers joined by '+' (shift+F10, ctrl+f); "sleep:MS" waits MS milliseconds.
"waitfocus" waits until a window has the keyboard focus; "mark" notes the
focused window and "waitchange" waits until another one has the focus (a
window opened or closed by the keys in between); "waitgrab" waits until a
program holds the keyboard grab (a pop-up menu is open). For screenshots of the documentation, "click:X,Y" and "rclick:X,Y" press the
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

x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                              ctypes.POINTER(ctypes.c_int)]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int, ctypes.c_ulong]
x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
ALREADY_GRABBED = 1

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


def focus(display):
    window = ctypes.c_ulong(0)
    revert = ctypes.c_int(0)
    x11.XGetInputFocus(display, ctypes.byref(window), ctypes.byref(revert))
    # None (0), PointerRoot (1) and the root window are no window of a program.
    if window.value in (0, 1, x11.XDefaultRootWindow(display)):
        return None
    return window.value


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("x_keys: cannot open the display")
    marked = None
    for arg in sys.argv[1:]:
        if arg == "waitfocus":
            while focus(display) is None:
                time.sleep(0.05)
            continue
        if arg == "waitgrab":
            root = x11.XDefaultRootWindow(display)
            while True:
                # Async pointer and keyboard modes (1), the current time (0).
                result = x11.XGrabKeyboard(display, root, 0, 1, 1, 0)
                if result == ALREADY_GRABBED:
                    break
                if result == 0:
                    x11.XUngrabKeyboard(display, 0)
                x11.XSync(display, 0)
                time.sleep(0.05)
            continue
        if arg == "mark":
            marked = focus(display)
            continue
        if arg == "waitchange":
            while focus(display) in (None, marked):
                time.sleep(0.05)
            time.sleep(0.1)
            continue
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
