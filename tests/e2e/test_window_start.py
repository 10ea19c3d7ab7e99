"""Started without arguments: the lists are fetched, then the window opens with its title, size and
icon; closing it ends the process. Without a display the command line takes over."""

import re
import struct
import threading
from pathlib import Path

from vtest import (INTERMEDIARY_URL, MANIFEST_URL, InstallerTestCase, installer_env, loader_list_url,
                   log_records)
from vwindow import WINDOW_TITLE, WindowTestCase
from xsession import read_png

ROOT = Path(__file__).resolve().parents[2]
GUI = "vandrel_installer_rs::ui::gui"
START_FETCHES = [MANIFEST_URL, INTERMEDIARY_URL, loader_list_url("fabric"), loader_list_url("quilt")]


def start_records(versions: int, intermediaries: int, loaders: int, shown: int) -> list[tuple[str, str, str]]:
    """(level, target, message) of the records a start writes before its window opens."""
    return [
        ("INFO", "vandrel_installer_rs", "Vandrel Installer v0.1.12"),
        ("INFO", GUI, "Starting GUI installer..."),
        ("INFO", GUI, "Loading versions..."),
        ("INFO", GUI, f"Loaded {versions} Minecraft versions"),
        ("INFO", GUI, f"Loaded {intermediaries} Intermediary versions"),
        ("INFO", GUI, f"Loaded versions for {loaders} loaders"),
        ("INFO", GUI, f"Filtered {shown} valid minecraft versions to display out of {versions} total"),
    ]


def fields(records):
    return [(r.level, r.target, r.message) for r in records]


class WindowStart(WindowTestCase):
    def test_window_opens_after_the_fetches_with_its_title_size_and_icon(self):
        self.serve()
        # The last of the start-up fetches is answered only once the test has looked for a window.
        answer = threading.Event()
        self.fake.add_url(loader_list_url("quilt"), self.world.loader_list("quilt"), hold=answer)
        app = self.start_window()
        self.fake.wait_for_requests(len(START_FETCHES))
        self.assertEqual(self.x.windows(visible=False), [], "a window exists before the lists are in")
        answer.set()

        window = self.main_window()
        self.assertEqual(self.fake.urls(), START_FETCHES)
        app.wait_record(start_records(5, 6, 2, 3)[-1][2])
        self.assertEqual(fields(app.records()), start_records(5, 6, 2, 3))

        self.assertEqual(self.x.title(window), WINDOW_TITLE)
        self.assertEqual(self.x.text_property(window, "WM_CLASS"), f"{WINDOW_TITLE}\0{WINDOW_TITLE}\0")
        self.assertEqual(self.x.size(window), (630, 490))
        width, height, rgba = read_png((ROOT / "resources" / "icon.png").read_bytes())
        expected = [a << 24 | r << 16 | g << 8 | b for row in rgba for r, g, b, a in struct.iter_unpack("4B", row)]
        [(icon_width, icon_height, argb)] = self.x.icons(window)
        self.assertEqual((icon_width, icon_height), (width, height))
        self.assertTrue(argb == expected, "the window icon is not the program's icon")

        # The picture of the form that the README shows.
        self.look(window, "form")
        after = self.close_and_wait(app, window)
        self.assertEqual(after, "")
        self.assertEqual(self.fake.urls(), START_FETCHES, "a request was made while the window was open")

    def test_failed_fetches_leave_their_lists_empty_and_the_window_still_opens(self):
        def no_network():
            for host in {re.match(r"https://([^/]+)", url).group(1) for url in START_FETCHES}:
                self.fake.refuse(host)

        def no_intermediaries():
            self.serve()
            self.fake.remove("meta.vandrelmc.net", "/v3/versions/intermediary")

        # Refused hosts stay refused for the rest of the test: that case comes last.
        cases = [("intermediary list missing", no_intermediaries, start_records(5, 0, 2, 0)),
                 ("no network", no_network, start_records(0, 0, 0, 0))]
        for name, prepare, expected in cases:
            with self.subTest(name):
                self.fake.clear_fixtures()
                self.fake.clear_log()
                prepare()
                app = self.start_window()
                window = self.main_window()
                app.wait_record(expected[-1][2])
                self.assertEqual(fields(app.records()), expected)
                self.assertEqual(self.close_and_wait(app, window), "")


class NoDisplay(InstallerTestCase):
    def test_start_up_fetches_then_the_error_the_dialog_and_the_help(self):
        self.serve()
        env = installer_env(self.fake, self.home, {"DISPLAY": None, "WAYLAND_DISPLAY": None})
        result = self.run_installer(env=env)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(self.fake.urls(), START_FETCHES)

        records = log_records(result.stderr)
        self.assertEqual(fields(records[:7]), start_records(5, 6, 2, 3))
        error, dialog = records[7:]
        self.assertEqual((error.level, error.target), ("ERROR", GUI))
        # The window system's own account of the failure.
        self.assertRegex(error.message, r'^WindowError \{ kind: \w+, source: ".*DISPLAY.*" \}$')
        self.assertEqual((dialog.level, dialog.target), ("INFO", GUI))
        self.assertEqual(dialog.message, "Displaying dialog: Vandrel Installer Error: " + error.message)

        help_text = self.run_installer("--help").stdout
        self.assertTrue(result.stderr.endswith("] " + dialog.message + "\n" + help_text), result.stderr)
        self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    import unittest
    unittest.main()
