""""Pick Location": the folder picker opens on the current target's folder, attached to the window;
the form is greyed and deaf until it is answered; the answer goes to that target's folder only."""

from vwindow import FORM, SUCCESS_TEXT, WindowTestCase


class WindowPicker(WindowTestCase):
    def setUp(self):
        super().setUp()
        self.work = self.tmp / "work"  # the window's current folder, so the server's default is work/server
        self.work.mkdir()
        (self.home / ".minecraft").mkdir()
        (self.home / ".minecraft" / "launcher_profiles.json").write_text('{"profiles": {}}')

    def open_window(self):
        self.serve()
        app = self.start_window(cwd=self.work)
        window = self.main_window()
        app.wait_record("Filtered 3 valid minecraft versions to display out of 5 total")
        self.type_version(window, "1.20.1")
        self.x.key(window, "Escape")
        return app, window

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

    def install(self, app, window):
        start = len(app.records())
        self.click(window, "Install")
        self.wait_dialog_record(app, window, "Installation Successful", SUCCESS_TEXT, start)
        self.answer_question("Installation Successful", yes=False)

    def wait_enabled(self, app, window, idle):
        """Until the form is drawn enabled again: the picker's window goes away a little before its
        program has ended and its answer has reached the form."""
        self.nudge_until(app, window, lambda: self.look(window).pixel(*FORM["Install face"]) == idle,
                         "form enabled again after the picker")

    def filter_records(self, app):
        return [r for r in app.records() if r.message.startswith("Filtered ")]

    def test_picked_folder_is_the_current_targets_only_and_the_form_waits_for_it(self):
        app, window = self.open_window()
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

        self.install(app, window)
        self.assertTrue((chosen / "fabric-server-launch.jar").is_file())
        self.assertFalse((self.work / "server").exists())
        # The other targets kept their folders.
        self.click(window, "Client")
        self.install(app, window)
        self.assertTrue((self.home / ".minecraft" / "versions" / "fabric-loader-0.16.14-1.20.1").is_dir())
        self.assertFalse((chosen / "versions").exists())
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_cancelled_picker_changes_nothing_and_gives_the_form_back(self):
        app, window = self.open_window()
        idle = self.look(window).pixel(*FORM["Install face"])
        self.open_picker(window, self.home / ".minecraft")
        self.pick_folder(None)
        self.wait_enabled(app, window, idle)
        self.look(window, "after-cancel")
        self.install(app, window)
        self.assertTrue((self.home / ".minecraft" / "versions" / "fabric-loader-0.16.14-1.20.1").is_dir())
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_closing_the_window_while_the_picker_is_open_ends_quietly(self):
        app, window = self.open_window()
        self.open_picker(window, self.home / ".minecraft")
        self.assertEqual(self.close_and_wait(app, window), "")


if __name__ == "__main__":
    import unittest
    unittest.main()
