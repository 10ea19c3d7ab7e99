"""A private X display for window tests, and the hands and eyes of a person in front of it.

Nothing here knows the installer; vwindow.py builds the installer's window tests on it.

    with XSession() as x:                    Xvfb on a display it picks itself (-displayfd)
        x.display                            ":N", for DISPLAY
        w = x.wait_for_window("^Title$")     a mapped top-level window whose title matches
        x.title(w), x.geometry(w), x.icons(w)
        x.click(w, 100, 40); x.type(w, "1.20"); x.key(w, "Escape")
        x.close(w)                           the window system's close message
        x.screenshot(path)                   the whole screen as PNG

Waiting is event-driven: the X connection listens for windows appearing, changing title or
disappearing and for every drawing into a window (the DAMAGE extension), and each wait re-checks
its condition when such an event arrives, up to a deadline that only turns a hang into a failure.
There is no window manager: windows appear where they ask to, the newest on top, and nothing
moves the keyboard focus but the tests themselves.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re
import select
import struct
import subprocess
import tempfile
import time
import zlib
from pathlib import Path
from typing import Callable, TypeVar

__all__ = ["XSession", "XError", "Image", "png_bytes", "read_png", "xwd_image", "DEFAULT_TIMEOUT"]

# How long any wait may take before it counts as a hang. Sanitizer builds draw far slower than
# plain ones; a deadline is never the thing a test waits for.
DEFAULT_TIMEOUT = float(os.environ.get("VANDREL_WINDOW_TIMEOUT", "60"))

SCREEN = (1280, 1024)

# A person holds a button or a key for about this long. The release also waits until the window
# has drawn after the press, and the next action until it has drawn after the release (see
# XSession.hold_frames), so a slow build sees every press and release where they happened.
HOLD_SECONDS = 0.06

T = TypeVar("T")


class XError(RuntimeError):
    pass


# --------------------------------------------------------------------------------------------
# Images: xwd dumps in, PNG out (and our own PNGs back in, for comparisons)
# --------------------------------------------------------------------------------------------


class Image:
    """RGB pixels, row by row: `rows[y][3*x:3*x+3]`."""

    def __init__(self, width: int, height: int, rows: list[bytes]):
        self.width, self.height, self.rows = width, height, rows

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        row = self.rows[y]
        return row[3 * x], row[3 * x + 1], row[3 * x + 2]

    def crop(self, x: int, y: int, width: int, height: int) -> "Image":
        x0, y0 = max(x, 0), max(y, 0)
        x1, y1 = min(x + width, self.width), min(y + height, self.height)
        return Image(x1 - x0, y1 - y0, [row[3 * x0:3 * x1] for row in self.rows[y0:y1]])

    def colours(self) -> set[tuple[int, int, int]]:
        found: set[tuple[int, int, int]] = set()
        for row in self.rows:
            found.update(zip(row[0::3], row[1::3], row[2::3]))
        return found

    def png(self) -> bytes:
        return png_bytes(self.width, self.height, self.rows)


def png_bytes(width: int, height: int, rows: list[bytes], channels: int = 3) -> bytes:
    """An 8-bit RGB (channels=3) or RGBA (channels=4) PNG, every row unfiltered."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    colour_type = {3: 2, 4: 6}[channels]
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 6))
            + chunk(b"IEND", b""))


def read_png(data: bytes) -> tuple[int, int, list[bytes]]:
    """(width, height, RGBA rows) of an 8-bit, non-interlaced RGB or RGBA PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    position, idat, header = 8, bytearray(), None
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise ValueError("PNG without a header")
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace:
        raise ValueError(f"unsupported PNG form (depth {depth}, colour type {colour_type}, interlace {interlace})")
    channels = 4 if colour_type == 6 else 3
    stride = width * channels
    raw = zlib.decompress(bytes(idat))
    rows: list[bytes] = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                corner = previous[i - channels] if i >= channels else 0
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + predictor) & 0xFF
            elif kind != 0:
                raise ValueError(f"bad PNG filter {kind}")
        previous = line
        if channels == 3:
            rgba = bytearray(width * 4)
            for c in range(3):
                rgba[c::4] = line[c::3]
            rgba[3::4] = b"\xff" * width
            rows.append(bytes(rgba))
        else:
            rows.append(bytes(line))
    return width, height, rows


def xwd_image(data: bytes) -> Image:
    """The pixels of an `xwd` dump of a true-colour screen (depth 24 or 32)."""
    fields = struct.unpack(">25I", data[:100])
    header_size, _, pixmap_format, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks = fields[14:17]
    colours = fields[19]
    if pixmap_format != 2 or depth not in (24, 32):
        raise ValueError(f"unsupported xwd dump (format {pixmap_format}, depth {depth})")
    size = bits_per_pixel // 8  # xwd packs depth 24 into three bytes, rows padded to the server's stride
    shifts = [(mask & -mask).bit_length() - 1 for mask in masks]
    offset = header_size + colours * 12
    order = "little" if byte_order == 0 else "big"
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * size]
        rgb = bytearray(3 * width)
        if order == "little" and shifts == [16, 8, 0]:
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::size], line[1::size], line[0::size]
        else:
            for x in range(width):
                value = int.from_bytes(line[x * size:(x + 1) * size], order)
                rgb[3 * x:3 * x + 3] = bytes((value & m) >> s for m, s in zip(masks, shifts))
        rows.append(bytes(rgb))
    return Image(width, height, rows)


# --------------------------------------------------------------------------------------------
# The X connection (libX11 and libXdamage through ctypes: no packages beyond the X libraries)
# --------------------------------------------------------------------------------------------


def _library(name: str, fallback: str) -> ctypes.CDLL:
    return ctypes.CDLL(ctypes.util.find_library(name) or fallback)


_X = _library("X11", "libX11.so.6")
_XDAMAGE = _library("Xdamage", "libXdamage.so.1")

_Display = ctypes.c_void_p
_Window = ctypes.c_ulong
_Atom = ctypes.c_ulong


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", _Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", _Display), ("window", _Window), ("message_type", _Atom), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XAnyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", _Display), ("window", _Window)]


class _XDestroyWindowEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", _Display), ("event", _Window), ("window", _Window)]


class _XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("any", _XAnyEvent), ("client", _XClientMessageEvent),
                ("destroy", _XDestroyWindowEvent), ("pad", ctypes.c_long * 24)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, _Display, ctypes.c_void_p)


def _declare(function, result, *arguments) -> None:
    function.restype = result
    function.argtypes = list(arguments)


_declare(_X.XOpenDisplay, _Display, ctypes.c_char_p)
_declare(_X.XCloseDisplay, ctypes.c_int, _Display)
_declare(_X.XDefaultRootWindow, _Window, _Display)
_declare(_X.XInternAtom, _Atom, _Display, ctypes.c_char_p, ctypes.c_int)
_declare(_X.XGetAtomName, ctypes.c_void_p, _Display, _Atom)
_declare(_X.XQueryTree, ctypes.c_int, _Display, _Window, ctypes.POINTER(_Window), ctypes.POINTER(_Window),
         ctypes.POINTER(ctypes.POINTER(_Window)), ctypes.POINTER(ctypes.c_uint))
_declare(_X.XFree, ctypes.c_int, ctypes.c_void_p)
_declare(_X.XGetWindowProperty, ctypes.c_int, _Display, _Window, _Atom, ctypes.c_long, ctypes.c_long,
         ctypes.c_int, _Atom, ctypes.POINTER(_Atom), ctypes.POINTER(ctypes.c_int),
         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p))
_declare(_X.XGetWindowAttributes, ctypes.c_int, _Display, _Window, ctypes.POINTER(_XWindowAttributes))
_declare(_X.XTranslateCoordinates, ctypes.c_int, _Display, _Window, _Window, ctypes.c_int, ctypes.c_int,
         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(_Window))
_declare(_X.XSendEvent, ctypes.c_int, _Display, _Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent))
_declare(_X.XSelectInput, ctypes.c_int, _Display, _Window, ctypes.c_long)
_declare(_X.XPending, ctypes.c_int, _Display)
_declare(_X.XNextEvent, ctypes.c_int, _Display, ctypes.POINTER(_XEvent))
_declare(_X.XConnectionNumber, ctypes.c_int, _Display)
_declare(_X.XSync, ctypes.c_int, _Display, ctypes.c_int)
_declare(_X.XSetErrorHandler, ctypes.c_void_p, _ERROR_HANDLER)
_declare(_X.XDisplayKeycodes, ctypes.c_int, _Display, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))
_declare(_X.XGetKeyboardMapping, ctypes.POINTER(ctypes.c_ulong), _Display, ctypes.c_ubyte, ctypes.c_int,
         ctypes.POINTER(ctypes.c_int))
_declare(_X.XChangeKeyboardMapping, ctypes.c_int, _Display, ctypes.c_int, ctypes.c_int,
         ctypes.POINTER(ctypes.c_ulong), ctypes.c_int)
_declare(_X.XKeysymToKeycode, ctypes.c_ubyte, _Display, ctypes.c_ulong)
_declare(_XDAMAGE.XDamageQueryExtension, ctypes.c_int, _Display, ctypes.POINTER(ctypes.c_int),
         ctypes.POINTER(ctypes.c_int))
_declare(_XDAMAGE.XDamageCreate, ctypes.c_ulong, _Display, ctypes.c_ulong, ctypes.c_int)


# Windows vanish under us all the time (a dialog answered, the program ended): a request about
# one that is gone fails with BadWindow, which the default handler would turn into exit().
@_ERROR_HANDLER
def _ignore_x_error(display, event):  # noqa: ARG001
    return 0


_X.XSetErrorHandler(_ignore_x_error)

_DESTROY_NOTIFY = 17
_CLIENT_MESSAGE = 33
_NO_EVENT_MASK = 0
_STRUCTURE_NOTIFY = 1 << 17
_SUBSTRUCTURE_NOTIFY = 1 << 19
_PROPERTY_CHANGE = 1 << 22
_IS_VIEWABLE = 2
_DAMAGE_REPORT_RAW_RECTANGLES = 0
_ANY_PROPERTY_TYPE = 0


class _Connection:
    """One client connection that watches every top-level window and counts its drawings."""

    def __init__(self, display: str):
        self.handle = _X.XOpenDisplay(display.encode())
        if not self.handle:
            raise XError(f"cannot open X display {display}")
        self.root = _X.XDefaultRootWindow(self.handle)
        self.fd = _X.XConnectionNumber(self.handle)
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not _XDAMAGE.XDamageQueryExtension(self.handle, ctypes.byref(event_base), ctypes.byref(error_base)):
            raise XError("the X server has no DAMAGE extension")
        self.damage_event = event_base.value  # XDamageNotify is the extension's first event
        self.atoms: dict[str, int] = {}
        self.watched: set[int] = set()
        self.drawn: dict[int, int] = {}  # window -> number of drawings seen
        _X.XSelectInput(self.handle, self.root, _SUBSTRUCTURE_NOTIFY)
        self.watch_new_windows()

    def close(self) -> None:
        if self.handle:
            _X.XCloseDisplay(self.handle)
            self.handle = None

    def atom(self, name: str) -> int:
        if name not in self.atoms:
            self.atoms[name] = _X.XInternAtom(self.handle, name.encode(), 0)
        return self.atoms[name]

    def children(self, window: int) -> list[int]:
        root, parent = _Window(), _Window()
        children, count = ctypes.POINTER(_Window)(), ctypes.c_uint()
        if not _X.XQueryTree(self.handle, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                             ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            _X.XFree(children)
        return found

    def top_windows(self) -> list[int]:
        """The children of the root, bottom to top (there is no window manager to reparent them)."""
        return self.children(self.root)

    def watch_new_windows(self) -> None:
        for window in self.top_windows():
            if window not in self.watched:
                self.watched.add(window)
                _X.XSelectInput(self.handle, window, _PROPERTY_CHANGE | _STRUCTURE_NOTIFY)
                # The damage object lives as long as the window and goes with it.
                _XDAMAGE.XDamageCreate(self.handle, window, _DAMAGE_REPORT_RAW_RECTANGLES)
        _X.XSync(self.handle, 0)

    def pump(self, timeout: float) -> None:
        """Handle the events that arrive within `timeout` seconds (at least one, if any comes)."""
        if not _X.XPending(self.handle):
            readable, _, _ = select.select([self.fd], [], [], max(timeout, 0))
            if not readable:
                return
        event = _XEvent()
        while _X.XPending(self.handle):
            _X.XNextEvent(self.handle, ctypes.byref(event))
            if event.type == self.damage_event:
                window = event.any.window  # the damaged drawable sits where XAnyEvent keeps its window
                self.drawn[window] = self.drawn.get(window, 0) + 1
            elif event.type == _DESTROY_NOTIFY:
                # The server hands the id out again (the next program's window often gets it).
                self.watched.discard(event.destroy.window)
                self.drawn.pop(event.destroy.window, None)
        self.watch_new_windows()

    def property(self, window: int, name: str) -> tuple[int, int, bytes] | None:
        """(type atom, format, raw data) of a window property; 32-bit items as 4-byte words."""
        actual_type, actual_format = _Atom(), ctypes.c_int()
        items, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = _X.XGetWindowProperty(self.handle, window, self.atom(name), 0, 1 << 26, 0, _ANY_PROPERTY_TYPE,
                                       ctypes.byref(actual_type), ctypes.byref(actual_format), ctypes.byref(items),
                                       ctypes.byref(after), ctypes.byref(data))
        if status != 0 or not actual_type.value:
            if data:
                _X.XFree(data)
            return None
        count, form = items.value, actual_format.value
        # Xlib hands 32-bit items over as C longs.
        unit = {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(ctypes.c_long)}[form]
        raw = ctypes.string_at(data, count * unit)
        _X.XFree(data)
        if form == 32:
            longs = struct.unpack(f"={count}L" if unit == 4 else f"={count}Q", raw)
            raw = struct.pack(f"<{count}I", *(value & 0xFFFFFFFF for value in longs))
        return actual_type.value, form, raw

    def attributes(self, window: int) -> _XWindowAttributes | None:
        attributes = _XWindowAttributes()
        if not _X.XGetWindowAttributes(self.handle, window, ctypes.byref(attributes)):
            return None
        return attributes

    def position(self, window: int) -> tuple[int, int]:
        x, y, child = ctypes.c_int(), ctypes.c_int(), _Window()
        _X.XTranslateCoordinates(self.handle, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                 ctypes.byref(child))
        return x.value, y.value

    def sync(self) -> None:
        """Wait until the server has handled every request so far; the events it sent on the
        way are queued for pump()."""
        _X.XSync(self.handle, 0)

    def bind_keys(self, text: str) -> None:
        """Give each character of `text` that no key types a key of its own that types it, shifted
        or not, for the rest of the session. (xdotool would otherwise bind a spare key for each such
        character as it types it, and a program that reads the keyboard map late takes the key for
        the next character's.)"""
        first, last = ctypes.c_int(), ctypes.c_int()
        _X.XDisplayKeycodes(self.handle, ctypes.byref(first), ctypes.byref(last))
        count = last.value - first.value + 1
        per_key = ctypes.c_int()
        mapping = _X.XGetKeyboardMapping(self.handle, first.value, count, ctypes.byref(per_key))
        try:
            spare = [first.value + key for key in range(count)
                     if not any(mapping[key * per_key.value + level] for level in range(per_key.value))]
        finally:
            _X.XFree(mapping)
        for character in dict.fromkeys(text):
            # Latin-1 characters are their own keysyms; every other has the Unicode form.
            code = ord(character)
            keysym = code if 0x20 <= code <= 0x7E or 0xA0 <= code <= 0xFF else 0x1000000 | code
            if _X.XKeysymToKeycode(self.handle, keysym):
                continue
            if not spare:
                raise XError("no spare key left to bind " + repr(character))
            symbols = (ctypes.c_ulong * per_key.value)(*([keysym] * min(2, per_key.value)))
            _X.XChangeKeyboardMapping(self.handle, spare.pop(0), per_key.value, symbols, 1)
        _X.XSync(self.handle, 0)

    def send_close(self, window: int) -> None:
        event = _XEvent()
        event.client.type = _CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = self.atom("WM_PROTOCOLS")
        event.client.format = 32
        event.client.data[0] = self.atom("WM_DELETE_WINDOW")
        event.client.data[1] = 0  # CurrentTime
        _X.XSendEvent(self.handle, window, 0, _NO_EVENT_MASK, ctypes.byref(event))
        _X.XSync(self.handle, 0)


# --------------------------------------------------------------------------------------------
# The session
# --------------------------------------------------------------------------------------------


class XSession:
    """Xvfb on a free display, an X connection watching it, and xdotool for the person's hands."""

    def __init__(self, artifacts: str | os.PathLike[str] | None = None):
        self.artifacts = Path(artifacts) if artifacts else None
        self.server: subprocess.Popen | None = None
        self.server_log = None
        self.server_messages = ""  # what the server wrote, once it has stopped
        self.display = ""
        self.connection: _Connection | None = None
        self.timeouts = 0  # screenshots of the screen as a wait gave up
        # Drawings to wait for after a press before its release, and after the release, by window
        # (else one). A toolkit that reads which keys are down when it starts a frame needs two:
        # the first drawing may be a frame that was already under way when the key went down.
        self.hold_frames: dict[int, int] = {}

    # ---- lifecycle ------------------------------------------------------------------------------

    def start(self) -> "XSession":
        # The server's own messages (keymap compiler warnings among them) go to a file: a pipe
        # nobody reads would fill up and stall it.
        self.server_log = tempfile.TemporaryFile()
        read_end, write_end = os.pipe()
        try:
            # -displayfd: the server takes the first free display and writes its number when it
            # accepts connections, which is the moment it is ready.
            self.server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.server_log)
        except FileNotFoundError as missing:
            os.close(read_end)
            raise XError("Xvfb is not installed (scripts/install-deps installs it)") from missing
        finally:
            os.close(write_end)
        number = b""
        try:
            deadline = time.monotonic() + DEFAULT_TIMEOUT
            while not number.endswith(b"\n"):
                readable, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
                chunk = os.read(read_end, 16) if readable else b""
                if not chunk:
                    break
                number += chunk
        finally:
            os.close(read_end)
        if not number.strip().isdigit():
            self.stop()
            raise XError("Xvfb did not start: " + (self.server_messages or "no message"))
        self.display = ":" + number.decode().strip()
        self.connection = _Connection(self.display)
        return self

    def stop(self) -> None:
        """Close our connection and end the server we started, by its process id."""
        if self.connection:
            self.connection.close()
            self.connection = None
        if self.server:
            if self.server.poll() is None:
                self.server.terminate()
                try:
                    self.server.wait(timeout=DEFAULT_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.server.kill()
                    self.server.wait()
            self.server = None
        if self.server_log:
            self.server_log.seek(0)
            self.server_messages = self.server_log.read().decode(errors="replace").strip()
            self.server_log.close()
            self.server_log = None

    def __enter__(self) -> "XSession":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    @property
    def x(self) -> _Connection:
        if not self.connection:
            raise XError("the X session is not running")
        return self.connection

    def env(self) -> dict[str, str]:
        """What a program needs to show its windows here."""
        return {"DISPLAY": self.display}

    # ---- waiting --------------------------------------------------------------------------------

    def wait_until(self, condition: Callable[[], T], what: str, timeout: float = DEFAULT_TIMEOUT) -> T:
        """The first true value of `condition`, checked again at every X event."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                if self.artifacts:
                    self.timeouts += 1
                    self.screenshot(f"timeout-{self.timeouts}.png")
                raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}; windows: {self.describe()}")
            self.x.pump(remaining)

    def pump(self) -> None:
        """Take in the events that have already arrived."""
        self.x.pump(0)

    # ---- looking --------------------------------------------------------------------------------

    def windows(self, title: str | None = None, role: str | None = None, visible: bool = True) -> list[int]:
        """Top-level windows, bottom to top. `title` is a regular expression searched in the
        title; `role` the toolkit's window role (GTK's file chooser is "GtkFileChooserDialog")."""
        pattern = re.compile(title) if title is not None else None
        found = []
        for window in self.x.top_windows():
            if visible and not self.is_visible(window):
                continue
            if pattern is not None and not pattern.search(self.title(window) or ""):
                continue
            if role is not None and self.text_property(window, "WM_WINDOW_ROLE") != role:
                continue
            found.append(window)
        return found

    def wait_for_window(self, title: str | None = None, role: str | None = None,
                        timeout: float = DEFAULT_TIMEOUT) -> int:
        """The topmost mapped window with that title or role, once there is one."""
        what = " and ".join(part for part in (title and f"titled /{title}/", role and f"of role {role}") if part)
        return self.wait_until(lambda: (self.windows(title, role) or [0])[-1], "a window " + what, timeout)

    def wait_gone(self, window: int, timeout: float = DEFAULT_TIMEOUT) -> None:
        self.wait_until(lambda: not self.is_visible(window), f"window {window:#x} to go away", timeout)

    def is_visible(self, window: int) -> bool:
        attributes = self.x.attributes(window)
        return attributes is not None and attributes.map_state == _IS_VIEWABLE

    def text_property(self, window: int, name: str) -> str | None:
        found = self.x.property(window, name)
        return None if found is None else found[2].decode("utf-8", errors="replace")

    def title(self, window: int) -> str | None:
        for name in ("_NET_WM_NAME", "WM_NAME"):
            found = self.text_property(window, name)
            if found is not None:
                return found
        return None

    def pid(self, window: int) -> int | None:
        """The process that says it owns the window (_NET_WM_PID)."""
        found = self.x.property(window, "_NET_WM_PID")
        return struct.unpack("<I", found[2][:4])[0] if found and len(found[2]) >= 4 else None

    def command_line(self, window: int) -> list[str]:
        """The argument vector of the window's process, as it was started."""
        pid = self.pid(window)
        if pid is None:
            raise XError(f"window {window:#x} names no process")
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
        return [part.decode("utf-8", errors="surrogateescape") for part in raw.split(b"\0")[:-1]]

    def geometry(self, window: int) -> tuple[int, int, int, int]:
        """(x, y, width, height) of the window's inside, on the screen."""
        attributes = self.x.attributes(window)
        if attributes is None:
            raise XError(f"window {window:#x} is gone")
        x, y = self.x.position(window)
        return x, y, attributes.width, attributes.height

    def size(self, window: int) -> tuple[int, int]:
        return self.geometry(window)[2:]

    def icons(self, window: int) -> list[tuple[int, int, list[int]]]:
        """The window's icons as (width, height, ARGB pixels), from _NET_WM_ICON."""
        found = self.x.property(window, "_NET_WM_ICON")
        if found is None:
            return []
        words = struct.unpack(f"<{len(found[2]) // 4}I", found[2])
        icons, position = [], 0
        while position + 2 <= len(words):
            width, height = words[position], words[position + 1]
            pixels = list(words[position + 2:position + 2 + width * height])
            icons.append((width, height, pixels))
            position += 2 + width * height
        return icons

    def describe(self) -> str:
        names = [f"{w:#x} {self.title(w)!r} {self.size(w)}" for w in self.windows()]
        return "; ".join(names) or "none"

    def frames_drawn(self, window: int) -> int:
        """How many drawings into the window the server had reported when it answered now: a
        later count only holds drawings the server did after this call."""
        self.x.sync()
        self.pump()
        return self.x.drawn.get(window, 0)

    def wait_drawn(self, window: int, after: int, timeout: float = DEFAULT_TIMEOUT, count: int = 1) -> None:
        """Wait until the window has been drawn into `count` times since the count `after`, or has
        gone away (a dialog that closes on a key draws nothing more)."""
        self.wait_until(lambda: self.x.drawn.get(window, 0) >= after + count or not self.is_visible(window),
                        f"window {window:#x} to draw", timeout)

    def screenshot(self, path: str | os.PathLike[str] | None = None, window: int | None = None) -> Image:
        """The whole screen (or one window's area, with whatever lies on top) as an Image; also
        written as PNG to `path`, relative to the artifact folder when there is one."""
        # With windows of several visuals on the screen (an OpenGL window among them) xwd reads
        # window by window, and one that goes away meanwhile fails the read: read again.
        for _ in range(10):
            run = subprocess.run(["xwd", "-root", "-silent", "-display", self.display], capture_output=True,
                                 timeout=DEFAULT_TIMEOUT)
            if run.returncode == 0 or not re.search(rb"Bad(Drawable|Window|Match)", run.stderr):
                break
        if run.returncode != 0:
            raise XError("xwd failed: " + run.stderr.decode(errors="replace").strip())
        image = xwd_image(run.stdout)
        if window is not None:
            image = image.crop(*self.geometry(window))
        if path is not None:
            self.save(image, path)
        return image

    def settled_screenshot(self, window: int, quiet: tuple[int, int], path: str | os.PathLike[str] | None = None,
                           timeout: float = DEFAULT_TIMEOUT) -> Image:
        """The window's area once its picture has stopped changing: two pictures, each taken
        after a frame drawn since the one before, are the same. The frames are asked for by
        moving the pointer between two neighbouring pixels of `quiet`, a spot of the window where
        pointing changes nothing."""
        deadline = time.monotonic() + timeout
        previous: Image | None = None
        step = 0
        while True:
            before = self.frames_drawn(window)
            self.move(window, quiet[0] + step % 2, quiet[1])
            step += 1
            self.wait_drawn(window, before, max(deadline - time.monotonic(), 0))
            shot = self.screenshot(window=window)
            if previous is not None and shot.rows == previous.rows:
                if path is not None:
                    self.save(shot, path)
                return shot
            previous = shot

    def save(self, image: Image, path: str | os.PathLike[str]) -> Path:
        """Write the image as PNG; a relative path is taken in the artifact folder."""
        target = Path(path)
        if self.artifacts and not target.is_absolute():
            target = self.artifacts / target
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(image.png())
        return target

    # ---- acting ---------------------------------------------------------------------------------

    def xdotool(self, *arguments: str) -> str:
        result = subprocess.run(["xdotool", *arguments], capture_output=True, text=True, timeout=DEFAULT_TIMEOUT,
                                env={**os.environ, "DISPLAY": self.display})
        if result.returncode != 0:
            raise XError(f"xdotool {' '.join(arguments)} failed: {result.stderr.strip()}")
        return result.stdout

    def focus(self, window: int) -> None:
        """Give the window the keyboard, as a window manager would on a click."""
        self.xdotool("windowfocus", "--sync", str(window))

    def move(self, window: int, x: int, y: int) -> None:
        """Move the pointer to (x, y) inside the window."""
        left, top, _, _ = self.geometry(window)
        self.xdotool("mousemove", "--sync", str(left + x), str(top + y))

    def click(self, window: int, x: int, y: int, button: int = 1) -> None:
        """Point at (x, y) inside the window, press, hold, release, and move on a little."""
        self.focus(window)
        self.move(window, x, y)
        self._press_and_release(window, "mousedown", "mouseup", str(button))
        self.move(window, x + 1, y + 1)

    def key(self, window: int, *keys: str) -> None:
        """Press and release each key (xdotool names: "Escape", "Return", "ctrl+l", "alt+y")."""
        self.focus(window)
        for key in keys:
            self._press_and_release(window, "keydown", "keyup", key)

    def type(self, window: int, text: str) -> None:
        """Type the text one key at a time, as a person does (on a keyboard that has a key for each
        of its characters)."""
        self.x.bind_keys(text)
        self.focus(window)
        before = self.frames_drawn(window)
        self.xdotool("type", "--delay", str(int(HOLD_SECONDS * 2000)), "--", text)
        self.wait_drawn(window, before)

    def _press_and_release(self, window: int, press: str, release: str, what: str) -> None:
        # Some toolkits only read whether a key is down when they draw a frame, so a press
        # released before the next frame is never seen. Hold it as long as a person's press lasts
        # (the sleep is that press, not a wait for anything), and then until the window has drawn.
        frames = self.hold_frames.get(window, 1)
        before = self.frames_drawn(window)
        self.xdotool(press, what)
        time.sleep(HOLD_SECONDS)
        self.wait_drawn(window, before, count=frames)
        # The release, too, is only seen by a frame, which reads where the pointer is then: the
        # pointer stays on the spot until the window has drawn, or the click lands elsewhere.
        before = self.frames_drawn(window)
        self.xdotool(release, what)
        self.wait_drawn(window, before, count=frames)

    def close(self, window: int) -> None:
        """Ask the window to close, as a window manager's close button does: the WM_PROTOCOLS
        client message with WM_DELETE_WINDOW. (`xdotool windowclose` destroys the window under
        its program instead.)"""
        self.x.send_close(window)
