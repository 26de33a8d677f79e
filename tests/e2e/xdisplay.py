"""The X display of the whole-program tests: an Xvfb server, its screen's pixels as PNG, its shown
windows, and key presses and clicks through the XTest extension, all through Xlib by ctypes."""
import ctypes
import os
import struct
import subprocess
import time
import zlib


def start_xvfb(xvfb):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            raise SystemExit("Xvfb did not report its display")
        number += chunk
    os.close(read_end)
    return server, ":" + number.decode().strip()


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def screen_image(display, x, y, width, height):
    """The screen's pixels in that rectangle as (width, height, rows of RGB bytes), or None."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    handle = x11.XOpenDisplay(display.encode())
    if not handle:
        return None
    try:
        image_pointer = x11.XGetImage(handle, x11.XDefaultRootWindow(handle), x, y, width, height, 0xFFFFFFFF, 2)
        if not image_pointer:
            return None
        image = ctypes.cast(image_pointer, ctypes.POINTER(XImage)).contents
        raw = ctypes.string_at(image.data, image.bytes_per_line * image.height)
        rows = []
        for row in range(image.height):
            line = raw[row * image.bytes_per_line:row * image.bytes_per_line + image.width * 4]
            rgb = bytearray(image.width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(rgb))
        return image.width, image.height, rows
    finally:
        x11.XCloseDisplay(handle)


def pixel(display, x, y):
    """The colour of one screen pixel as bytes (red, green, blue), or None."""
    image = screen_image(display, x, y, 1, 1)
    return image[2][0] if image else None


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def shown_windows(display):
    """The viewable top-level windows that are not pop-ups, as (x, y, width, height), bottom first."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    handle = x11.XOpenDisplay(display.encode())
    if not handle:
        return []
    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x11.XQueryTree(handle, x11.XDefaultRootWindow(handle), ctypes.byref(root), ctypes.byref(parent),
                              ctypes.byref(children), ctypes.byref(count)):
            return []
        shown = []
        for index in range(count.value):
            attributes = XWindowAttributes()
            if x11.XGetWindowAttributes(handle, children[index], ctypes.byref(attributes)) and \
                    attributes.map_state == 2 and not attributes.override_redirect:
                shown.append((attributes.x, attributes.y, attributes.width, attributes.height))
        if children:
            x11.XFree(children)
        return shown
    finally:
        x11.XCloseDisplay(handle)


def screenshot(display, path):
    """Writes the screen as PNG through Xlib's XGetImage (no image tools needed)."""
    image = screen_image(display, 0, 0, 1280, 800)
    if image is None:
        return False
    width, height, rows = image

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in rows), 6)))
        out.write(chunk(b"IEND", b""))
    return True


class Keyboard:
    """Key presses and pointer clicks through the XTest extension, as a user at the machine."""

    CONTROL, SHIFT, ESCAPE, TAB, RETURN = 0xFFE3, 0xFFE1, 0xFF1B, 0xFF09, 0xFF0D

    def __init__(self, display):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
        self.x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.handle = self.x11.XOpenDisplay(display.encode())
        if not self.handle:
            raise SystemExit("cannot open the display for input")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.handle, 0, x, y, 0)
        self.x11.XFlush(self.handle)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.handle, 0, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.handle, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.handle, 1, 0, 0)
        self.x11.XFlush(self.handle)

    def press(self, keysym, control=False, shift=False):
        code = self.x11.XKeysymToKeycode(self.handle, keysym)
        modifiers = [self.x11.XKeysymToKeycode(self.handle, key)
                     for key, held in ((self.CONTROL, control), (self.SHIFT, shift)) if held]
        for modifier in modifiers:
            self.xtst.XTestFakeKeyEvent(self.handle, modifier, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.handle, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.handle, code, 0, 0)
        for modifier in reversed(modifiers):
            self.xtst.XTestFakeKeyEvent(self.handle, modifier, 0, 0)
        self.x11.XFlush(self.handle)

    def type(self, text):
        """Types printable ASCII text, with Shift where the keyboard map puts a character on it."""
        shift_code = self.x11.XKeysymToKeycode(self.handle, self.SHIFT)
        for character in text:
            keysym = ord(character)
            code = self.x11.XKeysymToKeycode(self.handle, keysym)
            if not code:
                raise SystemExit("no key types " + repr(character))
            shifted = self.x11.XkbKeycodeToKeysym(self.handle, code, 0, 0) != keysym
            if shifted:
                self.xtst.XTestFakeKeyEvent(self.handle, shift_code, 1, 0)
            self.xtst.XTestFakeKeyEvent(self.handle, code, 1, 0)
            self.xtst.XTestFakeKeyEvent(self.handle, code, 0, 0)
            if shifted:
                self.xtst.XTestFakeKeyEvent(self.handle, shift_code, 0, 0)
            self.x11.XFlush(self.handle)
            time.sleep(0.02)

    def close(self):
        self.x11.XCloseDisplay(self.handle)


def colour_run(display, x, top, bottom, colour):
    """The middle of the first run of `colour` in the column x from top to bottom, or None."""
    image = screen_image(display, x, top, 1, bottom - top)
    if image is None:
        return None
    rows = [index for index, row in enumerate(image[2]) if row[:3] == colour]
    if not rows:
        return None
    end = rows[0]
    while end + 1 in rows:
        end += 1
    return top + (rows[0] + end) // 2
