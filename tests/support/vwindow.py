"""Window tests: the installer started without arguments on a private X display, against the
fake services, driven as a person would drive it (xsession.py holds the X side).

    class Install(WindowTestCase):
        def test_something(self):
            self.serve()
            app = self.start_window()             the binary, no arguments; stderr watched
            window = self.main_window()           waits until it shows the form
                                                  (open_window does these and waits for the
                                                  version list; install_and_dismiss installs)
            self.click(window, "Install")         a spot of FORM; self.x has click, type, key
            app.wait_record("Displaying dialog: Installation Failed: ...")
            self.answer_info("Installation Failed")
            self.close_and_wait(app, window)      WM_DELETE_WINDOW; status 0; gives what was
                                                  written after the close

Dialogs are zenity's, answered with keystrokes: an info box with Return, a question with its
mnemonics (alt+y, alt+n), the folder picker with ctrl+L, the path and Return, or Escape. With no
window manager a dialog opens on top of the installer window; answer it before the next click.

Every process the test starts (Xvfb, the installer) is stopped by its own id at clean-up.
"""

from __future__ import annotations

import contextlib
import os
import re
import select
import stat
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Mapping, Sequence, TypeVar

from vtest import BINARY, VERSION, InstallerTestCase, LogRecord, log_records
from xsession import DEFAULT_TIMEOUT, XSession

__all__ = ["RunningInstaller", "CallRecorder", "WindowTestCase", "window_env", "artifact_folder",
           "WINDOW_TITLE", "PICKER_ROLE", "FORM", "LOCATION_FIELD", "POPUP_ROW", "LOADER_TYPE_ROW", "VSL_PAGE",
           "SUCCESS_TEXT", "version_popup_rows"]

WINDOW_TITLE = f"Vandrel Installer {VERSION}"
PICKER_ROLE = "GtkFileChooserDialog"
VSL_PAGE = "https://modrinth.com/mod/vsl"  # the built-in mod page (CMakeLists.txt default)
SUCCESS_TEXT = ("Vandrel has been successfully installed.\n"
                "Most mods require that you also download the Vandrel Standard Libraries mod and place it in your "
                "mods folder.\nWould you like to open VSL's modrinth page now?")

# Where things are on the form at its initial size (630 by 490, zoom 1.5), in window pixels,
# measured on screenshots. Widgets have no accessibility tree: a layout change is an edit here.
FORM = {
    "Client": (25, 100),                 # the three target radio buttons
    "MultiMC": (270, 100),
    "Server": (506, 100),
    "version": (140, 174),               # the version field
    "Snapshots": (292, 174),
    "Historical Versions": (421, 174),
    "loader type": (85, 248),            # the loader type combo box
    "location": (200, 322),              # the folder field
    "Pick Location": (491, 322),
    "Install": (314, 431),
    "Install face": (250, 440),          # inside the Install button, clear of its text
    "quiet": (600, 470),                 # empty panel: pointing here changes nothing
}

# The folder field, border included, as (x, y, width, height).
LOCATION_FIELD = (12, 309, 409, 27)


def POPUP_ROW(index: int) -> tuple[int, int]:
    """Row `index` (from 0) of the version pop-up."""
    return 60, 208 + 22 * index


LOADER_TYPE_ROW = {"Fabric Loader": (60, 282), "Quilt Loader": (60, 305)}

# The version pop-up opens under the field; this spot lies inside it whatever its length, and on
# the bare panel while it is closed. Text of its rows lies in the columns given.
_POPUP_PROBE = (200, 200)
_POPUP_TEXT_COLUMNS = range(16, 130)
_POPUP_TOP = 188


def version_popup_rows(shot) -> int | None:
    """How many rows the version pop-up lists in a picture of the window; None when it is closed."""
    if shot.pixel(*_POPUP_PROBE) == shot.pixel(*FORM["quiet"]):
        return None
    ground = shot.pixel(*_POPUP_PROBE)
    rows, in_text, y = 0, False, _POPUP_TOP
    while y < shot.height and shot.pixel(_POPUP_PROBE[0], y) == ground:
        text = any(sum(shot.pixel(x, y)) < 3 * 160 for x in _POPUP_TEXT_COLUMNS)
        rows += text and not in_text
        in_text = text
        y += 1
    return rows

T = TypeVar("T")


def artifact_folder() -> Path:
    """Where screenshots go: $VANDREL_TEST_ARTIFACTS (ctest sets it), else build/test-artifacts."""
    configured = os.environ.get("VANDREL_TEST_ARTIFACTS")
    return Path(configured) if configured else Path(__file__).resolve().parents[2] / "build" / "test-artifacts"


def window_env(base: Mapping[str, str], session: XSession, bin_first: str | os.PathLike[str] | None = None
               ) -> dict[str, str]:
    """The installer's environment for a window run: `base` (see vtest.installer_env) plus the
    display, Mesa's software renderer, and `bin_first` ahead of PATH for stand-in programs."""
    env = dict(base)
    env.update(session.env())
    env["LIBGL_ALWAYS_SOFTWARE"] = "1"
    # The dialogs are GTK programs; there is no session bus under Xvfb, so keep them from
    # looking for one (settings store, accessibility bridge) and warning about it on our stderr.
    env["GSETTINGS_BACKEND"] = "memory"
    env["NO_AT_BRIDGE"] = "1"
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    # In a ThreadSanitizer build: leave out the reports about the renderer's own threads.
    suppressions = f"suppressions={Path(__file__).with_name('tsan-mesa.supp')}"
    env["TSAN_OPTIONS"] = " ".join(filter(None, [env.get("TSAN_OPTIONS"), suppressions]))
    if bin_first is not None:
        env["PATH"] = f"{os.fspath(bin_first)}:{env.get('PATH', '')}"
    return env


# --------------------------------------------------------------------------------------------
# The running installer
# --------------------------------------------------------------------------------------------


class RunningInstaller:
    """The binary started in the background; its standard output and error are collected as
    they arrive, so a test can wait for a log record as for any other event."""

    def __init__(self, args: Sequence[str], env: Mapping[str, str], cwd: str | os.PathLike[str] | None = None):
        if not os.access(BINARY, os.X_OK):
            raise FileNotFoundError(f"installer binary not found at {BINARY} (set VANDREL_BINARY)")
        self.process = subprocess.Popen([BINARY, *args], env=dict(env), cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._changed = threading.Condition()
        self._output = {self.process.stdout.fileno(): bytearray(), self.process.stderr.fileno(): bytearray()}
        self._wake_read, self._wake_write = os.pipe()
        self._finished = False
        for fd in self._output:
            os.set_blocking(fd, False)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @property
    def pid(self) -> int:
        return self.process.pid

    def _read(self) -> None:
        # A descendant of the installer may still hold these pipes when it has exited, so the end
        # of the output is "the installer has exited and its pipes are drained", not EOF.
        open_fds = set(self._output)
        draining = False
        while open_fds:
            readable, _, _ = select.select([*open_fds, self._wake_read], [], [], None if not draining else 0)
            if self._wake_read in readable:
                draining = True
            if draining and not set(readable) & open_fds:
                break
            for fd in set(readable) & open_fds:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                with self._changed:
                    if chunk:
                        self._output[fd] += chunk
                    else:
                        open_fds.discard(fd)
                    self._changed.notify_all()
        with self._changed:
            self._finished = True
            self._changed.notify_all()

    @property
    def stderr(self) -> str:
        with self._changed:
            return self._output[self.process.stderr.fileno()].decode("utf-8", errors="surrogateescape")

    @property
    def stdout(self) -> str:
        with self._changed:
            return self._output[self.process.stdout.fileno()].decode("utf-8", errors="surrogateescape")

    def records(self) -> list[LogRecord]:
        return log_records(self.stderr)

    def wait_for(self, condition: Callable[[], T], what: str, timeout: float = DEFAULT_TIMEOUT) -> T:
        """The first value of `condition` other than None and False, checked whenever output
        arrives or the reading ends."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = condition()
                if value is not None and value is not False:
                    return value
                remaining = deadline - time.monotonic()
                if self._finished or remaining <= 0:
                    state = "the installer's output ended" if self._finished else f"timed out after {timeout:.0f} s"
                    raise AssertionError(f"{state} waiting for {what}; standard error so far:\n{self.stderr}")
                self._changed.wait(remaining)

    def find_record(self, message: str | re.Pattern[str], level: str | None = None, start: int = 0) -> int | None:
        """The index in records() of the first record at `start` or later whose message is
        `message` (a text: exactly; a pattern: searched), or None."""
        for index, record in enumerate(self.records()[start:], start):
            if level is not None and record.level != level:
                continue
            if record.message == message if isinstance(message, str) else message.search(record.message):
                return index
        return None

    def wait_record(self, message: str | re.Pattern[str], level: str | None = None, start: int = 0,
                    timeout: float = DEFAULT_TIMEOUT) -> int:
        """Wait for the record find_record() looks for; gives its index."""
        described = message if isinstance(message, str) else message.pattern
        return self.wait_for(lambda: self.find_record(message, level, start), f"the record {described!r}", timeout)

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Wait until the installer has exited and everything it wrote has been read."""
        status = self.process.wait(timeout=timeout)
        os.write(self._wake_write, b"x")
        self._reader.join(timeout)
        return status

    def stop(self) -> None:
        """End the installer if it is still running (by its own id), and release the pipes."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self._reader.is_alive():
            os.write(self._wake_write, b"x")
            self._reader.join(DEFAULT_TIMEOUT)
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()
        os.close(self._wake_read)
        os.close(self._wake_write)


# --------------------------------------------------------------------------------------------
# Stand-in programs
# --------------------------------------------------------------------------------------------


class CallRecorder:
    """A stand-in for a program the installer starts (`xdg-open`, say), placed in `folder`.

    Each call sends its arguments through a named pipe that the test reads, so a test waits for
    the call itself; the stand-in then exits with `status` (which the test may change)."""

    def __init__(self, folder: str | os.PathLike[str], name: str, status: int = 0):
        self.name = name
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.fifo = self.folder / f".{name}.calls"
        os.mkfifo(self.fifo)
        # Opened for reading first, without waiting, so a call never blocks on a missing reader.
        self._fd = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        self._keep_open = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        self._pending = b""
        self._status_file = self.folder / f".{name}.status"
        self.set_status(status)
        script = self.folder / name
        script.write_text("#!/bin/sh\n"
                          "# Test stand-in: report the arguments, one call per record, then exit.\n"
                          f"{{ printf '%s\\037' \"$@\"; printf '\\036'; }} > '{self.fifo}'\n"
                          f"exit \"$(cat '{self._status_file}')\"\n")
        script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def set_status(self, value: int) -> None:
        """The exit status of the calls from now on."""
        self._status_file.write_text(f"{value}\n")

    def wait_call(self, timeout: float = DEFAULT_TIMEOUT) -> list[str]:
        """The arguments of the next call, once it has been made."""
        deadline = time.monotonic() + timeout
        while b"\x1e" not in self._pending:
            remaining = deadline - time.monotonic()
            readable, _, _ = select.select([self._fd], [], [], max(remaining, 0))
            if not readable:
                raise AssertionError(f"timed out after {timeout:.0f} s waiting for a call of {self.name}")
            try:
                self._pending += os.read(self._fd, 65536)
            except BlockingIOError:
                continue
        record, _, self._pending = self._pending.partition(b"\x1e")
        return [part.decode("utf-8", errors="surrogateescape") for part in record.split(b"\x1f")[:-1]]

    def calls_so_far(self) -> list[list[str]]:
        """Every call already made and not yet taken by wait_call."""
        try:
            self._pending += os.read(self._fd, 65536)
        except BlockingIOError:
            pass
        calls = []
        while b"\x1e" in self._pending:
            calls.append(self.wait_call(0))
        return calls

    def close(self) -> None:
        os.close(self._fd)
        os.close(self._keep_open)


# --------------------------------------------------------------------------------------------
# The test case
# --------------------------------------------------------------------------------------------


class WindowTestCase(InstallerTestCase):
    """InstallerTestCase with a private X display (self.x), stand-in programs in self.bin
    (first on the installer's PATH) and the window environment in self.env."""

    maxDiff = None  # a sanitizer's report on standard error is shown whole

    def setUp(self) -> None:
        super().setUp()
        name = re.sub(r"[^A-Za-z0-9_.-]", "_", self.id().split(".", 1)[-1])
        self.artifacts = artifact_folder() / name
        self.x = XSession(artifacts=self.artifacts).start()
        self.addCleanup(self.x.stop)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.env = window_env(self.env, self.x, self.bin)

    @contextlib.contextmanager
    def step(self, name: str):
        """One step of a sequence run in one window: a failure names the step and ends the test,
        since the steps after it start from the state it left."""
        try:
            yield
        except BaseException as failure:
            failure.add_note(f"in step: {name}")
            raise

    def start_window(self, env: Mapping[str, str] | None = None, cwd: str | os.PathLike[str] | None = None
                     ) -> RunningInstaller:
        """The installer without arguments; stopped at clean-up if the test leaves it running."""
        app = RunningInstaller([], env if env is not None else self.env, cwd=cwd if cwd is not None else self.tmp)
        self.addCleanup(app.stop)
        # The screen as the test left it (the first clean-up to run), for a failure's account.
        self.addCleanup(lambda: self.x.connection and self.x.screenshot("end.png"))
        return app

    def stand_in(self, name: str, status: int = 0) -> CallRecorder:
        recorder = CallRecorder(self.bin, name, status)
        self.addCleanup(recorder.close)
        return recorder

    def open_window(self, shown: int, total: int, cwd: str | os.PathLike[str] | None = None,
                    version: str | None = None) -> tuple[RunningInstaller, int]:
        """Serve the world, start the installer (in `cwd`, else the test's folder) and wait for the
        form and its first filter record ("Filtered SHOWN ... out of TOTAL total"); with
        `version`, type it into the version field and close the pop-up."""
        self.serve()
        app = self.start_window(cwd=cwd)
        window = self.main_window()
        app.wait_record(f"Filtered {shown} valid minecraft versions to display out of {total} total")
        if version is not None:
            self.type_version(window, version)
            self.x.key(window, "Escape")
        return app, window

    def install_and_dismiss(self, app: RunningInstaller, window: int) -> None:
        """Click "Install", wait for the success dialog and answer No."""
        start = len(app.records())
        self.click(window, "Install")
        self.wait_dialog_record(app, window, "Installation Successful", SUCCESS_TEXT, start)
        self.answer_question("Installation Successful", yes=False)

    def main_window(self) -> int:
        """The installer's window, once it shows the form (a person waits for that too)."""
        window = self.x.wait_for_window(f"^{re.escape(WINDOW_TITLE)}$")
        # The toolkit reads which keys are down at the start of each frame.
        self.x.hold_frames[window] = 2
        self.look(window)
        return window

    def click(self, window: int, spot: str) -> None:
        self.x.click(window, *FORM[spot])

    def type_version(self, window: int, text: str) -> None:
        """Click into the version field and type over whatever it holds."""
        self.click(window, "version")
        self.x.key(window, "ctrl+a")
        self.x.type(window, text)

    def look(self, window: int, name: str | None = None):
        """The window as it settles after the last input (see XSession.settled_screenshot), kept
        as `name`.png among the test's artifacts."""
        return self.x.settled_screenshot(window, FORM["quiet"], f"{name}.png" if name else None)

    def nudge_until(self, app: RunningInstaller, window: int, condition: Callable[[], T], what: str,
                    timeout: float = DEFAULT_TIMEOUT) -> T:
        """Move the pointer over the empty panel, one drawn frame at a time, until `condition`
        gives a value other than None and False. The window reports a finished installation on the next frame it draws, and only
        input makes it draw, so a person waiting for the result moves the mouse."""
        deadline = time.monotonic() + timeout
        step = 0
        while (value := condition()) is None or value is False:
            if time.monotonic() > deadline or app.process.poll() is not None:
                raise AssertionError(f"no {what} after {timeout:.0f} s of moving the pointer; standard error:\n"
                                     f"{app.stderr}")
            before = self.x.frames_drawn(window)
            self.x.move(window, FORM["quiet"][0] + step % 2, FORM["quiet"][1])
            step += 1
            self.x.wait_drawn(window, before)
        return value

    def wait_dialog_record(self, app: RunningInstaller, window: int, title: str, text: str, start: int = 0) -> int:
        """Nudge the window until it logs the dialog; gives the record's index."""
        message = f"Displaying dialog: {title}: {text}"
        return self.nudge_until(app, window, lambda: app.find_record(message, start=start),
                                f"dialog record {message!r}")

    # ---- dialogs ----------------------------------------------------------------------------------

    def dialog(self, title: str) -> int:
        return self.x.wait_for_window(f"^{re.escape(title)}$")

    def answer_info(self, title: str) -> None:
        """Wait for the message box and press Return on its OK button."""
        box = self.dialog(title)
        self.x.key(box, "Return")
        self.x.wait_gone(box)

    def answer_question(self, title: str, yes: bool) -> None:
        box = self.dialog(title)
        self.x.key(box, "alt+y" if yes else "alt+n")
        self.x.wait_gone(box)

    def picker(self) -> int:
        return self.x.wait_for_window(role=PICKER_ROLE)

    def pick_folder(self, path: str | os.PathLike[str] | None) -> int:
        """Answer the folder picker: type the path into its location field and press Return, or
        press Escape when `path` is None. Gives the picker's window id (gone by then)."""
        picker = self.picker()
        if path is None:
            self.x.key(picker, "Escape")
        else:
            # ctrl+L opens the location field itself; typing straight into the dialog would have
            # GTK open it on the first key and forward that key, which it sometimes drops.
            self.x.key(picker, "ctrl+l")
            self.x.type(picker, os.fspath(path))
            self.x.key(picker, "Return")
        self.x.wait_gone(picker)
        return picker

    # ---- closing ----------------------------------------------------------------------------------

    def close_and_wait(self, app: RunningInstaller, window: int) -> str:
        """Close the window as a person does and wait for the process to end; asserts status 0
        and gives whatever the process wrote to standard error after the close."""
        before = len(app.stderr)
        self.x.close(window)
        status = app.wait_exit()
        after = app.stderr[before:]
        self.assertEqual(status, 0, app.stderr)
        return after
