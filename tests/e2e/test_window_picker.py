""""Pick Location": the folder picker opens on the current target's folder, attached to the window;
the form is greyed and deaf until it is answered; the answer goes to that target's folder only,
and an answer that names no folder is none."""

import shutil

from vwindow import FORM, WindowTestCase

NO_FOLDER_TEXT = ('The folder picker answered "(null)", which is not the path of an existing folder, so the '
                  "location stays as it was.\nThe folder's name may not be valid UTF-8, which the picker cannot "
                  "pass on; its path can be typed into the location field instead.")


class WindowPicker(WindowTestCase):
    def setUp(self):
        super().setUp()
        self.work = self.tmp / "work"  # the window's current folder, so the server's default is work/server
        self.work.mkdir()
        (self.home / ".minecraft").mkdir()
        (self.home / ".minecraft" / "launcher_profiles.json").write_text('{"profiles": {}}')

    def open_picker(self, window, start_folder):
        """Click "Pick Location"; gives the picker once it is up, after checking where it starts
        and that it belongs to the installer's window."""
        self.click(window, "Pick Location")
        picker = self.picker()
        arguments = self.x.command_line(picker)
        self.assertIn(f"--attach={window}", arguments)
        starts = [a.split("=", 1)[1].rstrip("/") for a in arguments if a.startswith("--filename=")]
        self.assertEqual(starts, [str(start_folder)])
        return picker

    def wait_enabled(self, app, window, idle):
        """Until the form is drawn enabled again: the picker's window goes away a little before its
        program has ended and its answer has reached the form."""
        self.nudge_until(app, window, lambda: self.look(window).pixel(*FORM["Install face"]) == idle,
                         "form enabled again after the picker")

    def filter_records(self, app):
        return [r for r in app.records() if r.message.startswith("Filtered ")]

    def test_picked_folder_is_the_current_targets_only_and_the_form_waits_for_it(self):
        app, window = self.open_window(3, 5, cwd=self.work, version="1.20.1")
        self.click(window, "Server")
        idle = self.look(window).pixel(*FORM["Install face"])
        picker = self.open_picker(window, self.work / "server")

        # With no window manager the picker covers the form; a person would move it aside.
        self.x.xdotool("windowmove", str(picker), "640", "0")
        self.assertNotEqual(self.look(window, "picking").pixel(*FORM["Install face"]), idle, "the form is not greyed")
        filtered = len(self.filter_records(app))
        self.click(window, "Snapshots")  # ignored: it would filter

        chosen = self.tmp / "picked" / "sërver folder"
        chosen.mkdir(parents=True)
        self.pick_folder(chosen)
        self.wait_enabled(app, window, idle)
        start = len(app.records())
        self.click(window, "Snapshots")
        app.wait_record("Filtered 3 valid minecraft versions to display out of 5 total", start=start)
        self.assertEqual(len(self.filter_records(app)), filtered + 1, "a click on the greyed form was taken")
        self.click(window, "Snapshots")

        self.install_and_dismiss(app, window)
        self.assertTrue((chosen / "fabric-server-launch.jar").is_file())
        self.assertFalse((self.work / "server").exists())
        # The other targets kept their folders.
        self.click(window, "Client")
        self.install_and_dismiss(app, window)
        self.assertTrue((self.home / ".minecraft" / "versions" / "fabric-loader-0.16.14-1.20.1").is_dir())
        self.assertFalse((chosen / "versions").exists())
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_cancelled_picker_changes_nothing_and_gives_the_form_back(self):
        app, window = self.open_window(3, 5, cwd=self.work, version="1.20.1")
        idle = self.look(window).pixel(*FORM["Install face"])
        self.open_picker(window, self.home / ".minecraft")
        self.pick_folder(None)
        self.wait_enabled(app, window, idle)
        self.look(window, "after-cancel")
        self.install_and_dismiss(app, window)
        self.assertTrue((self.home / ".minecraft" / "versions" / "fabric-loader-0.16.14-1.20.1").is_dir())
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_answer_that_names_no_folder_keeps_the_folder_and_says_why(self):
        # zenity answers "(null)", as a choice, for a folder whose name is not UTF-8; its message
        # boxes are the real ones.
        zenity = shutil.which("zenity", path=self.env["PATH"])
        stand_in = self.bin / "zenity"
        stand_in.write_text("#!/bin/sh\n"
                            "# Test stand-in: the folder picker answers as for a name that is not UTF-8.\n"
                            'for argument in "$@"; do\n'
                            '  [ "$argument" = --file-selection ] && { echo "(null)"; exit 0; }\n'
                            "done\n"
                            f'exec "{zenity}" "$@"\n')
        stand_in.chmod(0o755)
        app, window = self.open_window(3, 5, cwd=self.work, version="1.20.1")
        idle = self.look(window).pixel(*FORM["Install face"])
        self.click(window, "Pick Location")
        self.wait_dialog_record(app, window, "Unusable Folder", NO_FOLDER_TEXT)
        self.x.wait_drawn(self.dialog("Unusable Folder"), 0)
        self.x.screenshot("told.png")
        self.answer_info("Unusable Folder")
        self.wait_enabled(app, window, idle)
        self.install_and_dismiss(app, window)
        self.assertTrue((self.home / ".minecraft" / "versions" / "fabric-loader-0.16.14-1.20.1").is_dir())
        self.assertEqual(sorted(p.name for p in self.work.iterdir()), [], "installed somewhere else")
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_closing_the_window_while_the_picker_is_open_ends_quietly(self):
        app, window = self.open_window(3, 5, cwd=self.work, version="1.20.1")
        self.open_picker(window, self.home / ".minecraft")
        self.assertEqual(self.close_and_wait(app, window), "")


if __name__ == "__main__":
    import unittest
    unittest.main()
