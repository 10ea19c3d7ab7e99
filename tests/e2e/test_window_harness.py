"""The window-test harness on its own: private displays, zenity answered with keystrokes, the
close message, screenshots and stand-in programs. The window suites rely on each of these."""

import os
import subprocess
import unittest
from pathlib import Path

from vwindow import WindowTestCase
from xsession import XSession, png_bytes, read_png

ROOT = Path(__file__).resolve().parents[2]


class DisplayTest(unittest.TestCase):
    def test_sessions_side_by_side_get_their_own_display_and_stop_by_id(self):
        with XSession() as first, XSession() as second:
            self.assertNotEqual(first.display, second.display)
            servers = [first.server, second.server]
            for session in (first, second):
                probe = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                       env={**os.environ, **session.env()}, timeout=60)
                self.assertEqual(probe.stdout.split(), ["1280", "1024"], probe.stderr)
        self.assertTrue(all(server.returncode is not None for server in servers))


class ZenityTest(WindowTestCase):
    def zenity(self, *args):
        process = subprocess.Popen(["zenity", *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def finish(self, process):
        stdout, stderr = process.communicate(timeout=60)
        return process.returncode, stdout, stderr

    def test_message_boxes_answered_with_keys(self):
        cases = [
            ("--info", lambda title: self.answer_info(title), 0),
            ("--question", lambda title: self.answer_question(title, yes=True), 0),
            ("--question", lambda title: self.answer_question(title, yes=False), 1),
        ]
        for kind, answer, status in cases:
            with self.subTest(kind=kind, status=status):
                title = f"Harness {kind} {status}"
                process = self.zenity(kind, "--no-markup", "--title", title, "--text", "Line one\n<b>two</b> & three")
                box = self.dialog(title)
                self.assertEqual(self.x.title(box), title)
                self.assertEqual(self.x.command_line(box)[1:], [kind, "--no-markup", "--title", title, "--text",
                                                                "Line one\n<b>two</b> & three"])
                answer(title)
                self.assertEqual(self.finish(process), (status, "", ""))

    def test_folder_picker_typed_path_and_cancel(self):
        start = self.tmp / "start"
        chosen = self.tmp / "pick here" / "chösen folder"
        for folder in (start, chosen, self.tmp / "pick here" / "other"):
            folder.mkdir(parents=True)
        cases = [(chosen, (0, f"{chosen}\n", "")), (None, (1, "", ""))]
        for path, expected in cases:
            with self.subTest(path=path):
                process = self.zenity("--file-selection", "--directory", f"--filename={start}/")
                self.pick_folder(path)
                self.assertEqual(self.finish(process), expected)

    def test_typed_text_beyond_the_keyboard_map_arrives_as_typed(self):
        # Latin-1 and other characters that no key of the keyboard map types, and the same again.
        text = "sërver שלום Բարեւ 中文 \ufffd ë中"
        process = self.zenity("--entry", "--title", "Harness entry")
        box = self.dialog("Harness entry")
        self.x.type(box, text)
        self.x.key(box, "Return")
        self.assertEqual(self.finish(process), (0, text + "\n", ""))

    def test_close_message_cancels_and_screenshot_shows_the_box(self):
        process = self.zenity("--info", "--title", "Harness close", "--text", "Close me")
        box = self.dialog("Harness close")
        x, y, width, height = self.x.geometry(box)
        self.x.wait_drawn(box, 0)
        shot = self.x.screenshot("close-box.png")
        self.assertEqual((shot.width, shot.height), (1280, 1024))
        self.assertEqual(shot.pixel(1, 1), (0, 0, 0))  # the bare root window
        self.assertGreater(len(shot.crop(x, y, width, height).colours()), 16)  # drawn text and button
        self.assertEqual(read_png((self.artifacts / "close-box.png").read_bytes())[:2], (1280, 1024))
        self.x.close(box)
        # GTK answers WM_DELETE_WINDOW as a cancel, quietly; a window destroyed under it (xdotool
        # windowclose) makes it complain on stderr instead.
        self.assertEqual(self.finish(process), (1, "", ""))


class ImagesTest(unittest.TestCase):
    def test_png_round_trip_and_a_filtered_file(self):
        rgba = [b"".join(bytes([x * 40, y * 60, 200, 128 + x]) for x in range(5)) for y in range(3)]
        self.assertEqual(read_png(png_bytes(5, 3, rgba, channels=4)), (5, 3, rgba))
        rgb = [b"".join(bytes([x, y, 7]) for x in range(5)) for y in range(3)]
        self.assertEqual(read_png(png_bytes(5, 3, rgb))[2],
                         [b"".join(bytes([x, y, 7, 255]) for x in range(5)) for y in range(3)])
        # The program's icon, written by an encoder that uses every row filter: a rounded square
        # on a transparent ground. A filter decoded wrongly smears into every row below it.
        width, height, icon = read_png((ROOT / "resources" / "icon.png").read_bytes())
        self.assertEqual((width, height, len(icon), len(icon[0])), (512, 512, 512, 2048))
        alpha = {(x, y): icon[y][4 * x + 3] for x, y in ((0, 0), (511, 0), (0, 511), (511, 511), (4, 256),
                                                          (507, 256), (256, 256), (40, 256), (256, 470))}
        self.assertEqual(alpha, {**{spot: 0 for spot in list(alpha)[:6]}, **{spot: 255 for spot in list(alpha)[6:]}})


class StandInTest(WindowTestCase):
    def test_calls_are_reported_with_their_arguments_and_the_status(self):
        for status, arguments in ((0, ["https://modrinth.com/mod/vsl"]), (3, ["two words", "", "ü"])):
            with self.subTest(status=status):
                recorder = self.stand_in(f"opener{status}", status)
                result = subprocess.run([str(self.bin / f"opener{status}"), *arguments], timeout=60)
                self.assertEqual(result.returncode, status)
                self.assertEqual(recorder.wait_call(), arguments)
                self.assertEqual(recorder.calls_so_far(), [])


if __name__ == "__main__":
    unittest.main()
