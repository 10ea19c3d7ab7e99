"""Window tests: the installer started without arguments on a private X display, against the
fake services, driven as a person would drive it (xsession.py holds the X side).

    class Install(WindowTestCase):
        def test_something(self):
            self.serve()
            app = self.start_window()             the binary, no arguments; stderr watched
            window = self.main_window()           waits until it is mapped
            self.x.click(window, *SPOT)           see XSession for click, type, key, close
            app.wait_record("Displaying dialog: Installation Failed: ...")
            self.answer_info("Installation Failed")
            self.close_and_wait(app, window)      WM_DELETE_WINDOW; status 0, nothing more written

Dialogs are zenity's, answered with keystrokes: an info box with Return, a question with its
mnemonics (alt+y, alt+n), the folder picker with ctrl+L, the path and Return, or Escape. With no
window manager a dialog opens on top of the installer window; answer it before the next click.

Every process the test starts (Xvfb, the installer) is stopped by its own id at clean-up.
"""

from __future__ import annotations

import os
import re
import select
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Mapping, Sequence, TypeVar

from vtest import BINARY, VERSION, InstallerTestCase, LogRecord, log_records
from xsession import DEFAULT_TIMEOUT, XSession

__all__ = ["RunningInstaller", "CallRecorder", "WindowTestCase", "window_env", "artifact_folder",
           "WINDOW_TITLE", "PICKER_ROLE"]

WINDOW_TITLE = f"Vandrel Installer {VERSION}"
PICKER_ROLE = "GtkFileChooserDialog"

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
        # Children of the installer (its dialogs) inherit these pipes and may outlive it, so the
        # end of the output is "the installer has exited and its pipes are drained", not EOF.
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
        """The first true value of `condition`, checked whenever output arrives or the reading ends."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                value = condition()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if self._finished or remaining <= 0:
                    state = "the installer's output ended" if self._finished else f"timed out after {timeout:.0f} s"
                    raise AssertionError(f"{state} waiting for {what}; standard error so far:\n{self.stderr}")
                self._changed.wait(remaining)

    def wait_record(self, message: str | re.Pattern[str], level: str | None = None, start: int = 0,
                    timeout: float = DEFAULT_TIMEOUT) -> int:
        """Wait for a log record whose message is `message` (a text: exactly; a pattern: searched),
        at index `start` or later; gives its index in records()."""
        def matches(record: LogRecord) -> bool:
            if level is not None and record.level != level:
                return False
            if isinstance(message, str):
                return record.message == message
            return message.search(record.message) is not None

        def find() -> int | None:
            for index, record in enumerate(self.records()[start:], start):
                if matches(record):
                    return index + 1  # truthy even for the first record
            return None

        described = message if isinstance(message, str) else message.pattern
        return self.wait_for(find, f"the record {described!r}", timeout) - 1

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
    the call itself; the stand-in then exits with `status`."""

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
        script = self.folder / name
        script.write_text("#!/bin/sh\n"
                          "# Test stand-in: report the arguments, one call per record, then exit.\n"
                          f"{{ printf '%s\\037' \"$@\"; printf '\\036'; }} > '{self.fifo}'\n"
                          f"exit {status}\n")
        script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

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

    def setUp(self) -> None:
        super().setUp()
        name = re.sub(r"[^A-Za-z0-9_.-]", "_", self.id().split(".", 1)[-1])
        self.artifacts = artifact_folder() / name
        self.x = XSession(artifacts=self.artifacts).start()
        self.addCleanup(self.x.stop)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.env = window_env(self.env, self.x, self.bin)

    def start_window(self, env: Mapping[str, str] | None = None, cwd: str | os.PathLike[str] | None = None
                     ) -> RunningInstaller:
        """The installer without arguments; stopped at clean-up if the test leaves it running."""
        app = RunningInstaller([], env if env is not None else self.env, cwd=cwd if cwd is not None else self.tmp)
        self.addCleanup(app.stop)
        return app

    def stand_in(self, name: str, status: int = 0) -> CallRecorder:
        recorder = CallRecorder(self.bin, name, status)
        self.addCleanup(recorder.close)
        return recorder

    def main_window(self) -> int:
        return self.x.wait_for_window(f"^{re.escape(WINDOW_TITLE)}$")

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
