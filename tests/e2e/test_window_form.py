"""The form, driven with the mouse and the keyboard: the version field and its pop-up, the filter
behind the target row and the version check boxes, the loader row, "Install" without a version,
and folder names in any script."""

from vtest import launch_json_url, loader_json_url
from vwindow import LOADER_TYPE_ROW, LOCATION_FIELD, POPUP_ROW, WindowTestCase, version_popup_rows

MISSING_VERSION = "Displaying dialog: Installation Failed: No supported Minecraft version is selected"


class WindowForm(WindowTestCase):
    def setUp(self):
        super().setUp()
        # In manifest order: 1.21-pending, 1.20.2-pre1, 23w31a, 1.20.1, 1.12.2, 1.8.9, 1.2.5, a1.2.6;
        # shown for the client side with both boxes off: 1.20.1, 1.12.2, 1.8.9, 1.2.5.
        self.world.add_version("1.12.2", index=2, release_time="2017-09-18T08:39:46+00:00")
        self.world.add_version("1.20.2-pre1", index=0, type="snapshot", release_time="2023-08-22T12:00:00+00:00")
        self.world.add_version("1.21-pending", index=0, type="pending", release_time="2024-06-01T12:00:00+00:00")
        # A client (the launcher's folder) to install into.
        (self.home / ".minecraft").mkdir()
        (self.home / ".minecraft" / "launcher_profiles.json").write_text('{"profiles": {}}')

    def test_typed_text_filters_the_popup_and_a_row_picks_its_version(self):
        app, window = self.open_window(4, 8)
        self.click(window, "version")
        self.assertEqual(version_popup_rows(self.look(window, "popup-all")), 4)

        # Snapshots on, so that the pre-release is listed too.
        self.click(window, "Snapshots")
        cases = [("1.2", "popup-1.2", 3, 2, "1.2.5"),  # 1.20.2-pre1, 1.20.1 and 1.2.5, not 1.12.2
                 ("PRE", "popup-PRE", 1, 0, "1.20.2-pre1")]
        for typed, picture, rows, row, picked in cases:
            with self.step(f"typed {typed!r}"):
                self.type_version(window, typed)
                self.assertEqual(version_popup_rows(self.look(window, picture)), rows)
                self.x.click(window, *POPUP_ROW(row))
                self.assertIsNone(version_popup_rows(self.look(window)), "the pop-up stays open after a pick")
                # Clicking into the field again opens the pop-up on the picked id.
                self.click(window, "version")
                self.assertEqual(version_popup_rows(self.look(window)), 1)
                self.x.key(window, "Escape")

                self.fake.clear_log()
                self.install_and_dismiss(app, window)
                self.assertIn(launch_json_url(picked), self.fake.urls())
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_escape_closes_the_popup_and_keeps_the_typed_text(self):
        app, window = self.open_window(4, 8)
        self.type_version(window, "1.20.1")
        self.assertEqual(version_popup_rows(self.look(window)), 1)
        self.x.key(window, "Escape")
        self.assertIsNone(version_popup_rows(self.look(window, "after-escape")))
        self.fake.clear_log()
        self.install_and_dismiss(app, window)
        self.assertIn(launch_json_url("1.20.1"), self.fake.urls())
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_install_without_a_whole_version_id_says_so_and_starts_nothing(self):
        app, window = self.open_window(4, 8)
        requests = self.fake.urls()
        for typed in ("", "1.2"):
            with self.step(f"typed {typed!r}"):
                start = len(app.records())
                if typed:
                    self.type_version(window, typed)
                self.click(window, "Install")
                index = app.wait_record(MISSING_VERSION, level="INFO", start=start)
                self.answer_info("Installation Failed")
                self.assertEqual([r.message for r in app.records()[start:]], [MISSING_VERSION])
                self.assertEqual(index, start)
        self.assertEqual(self.fake.urls(), requests)
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_every_click_on_the_target_row_or_a_version_box_filters_once(self):
        app, window = self.open_window(4, 8)
        # Shown, by side and boxes: 23w31a and 1.20.2-pre1 are snapshots, 1.21-pending pending,
        # a1.2.6 an old alpha; 1.2.5 and a1.2.6 have client mappings only.
        clicks = [("Client", 4),                # already chosen: the filter runs all the same
                  ("Server", 3),                # 1.20.1, 1.12.2, 1.8.9
                  ("Snapshots", 5),             # + 1.20.2-pre1, 23w31a
                  ("Historical Versions", 6),   # both boxes: every type, pending included
                  ("MultiMC", 8),               # client side again: + 1.2.5, a1.2.6
                  ("Snapshots", 5)]             # releases and the old alpha
        requests = self.fake.urls()
        for spot, shown in clicks:
            with self.step(f"click on {spot}"):
                start = len(app.records())
                self.click(window, spot)
                message = f"Filtered {shown} valid minecraft versions to display out of 8 total"
                app.wait_record(message, start=start)
                self.look(window)
                self.assertEqual([r.message for r in app.records()[start:]], [message])
        self.assertEqual(self.fake.urls(), requests, "the form fetched again")
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_loader_row_starts_on_the_first_release_served_and_follows_the_type(self):
        self.world.fabric = ["0.17.0-beta.2", "0.16.14"]
        self.world.quilt = ["0.30.0-beta.1", "0.29.0", "0.28.1"]
        app, window = self.open_window(4, 8)
        self.type_version(window, "1.20.1")
        self.x.key(window, "Escape")
        cases = [
            (None, loader_json_url("fabric", "1.20.1", "0.17.0-beta.2", "client")),  # a beta, as served
            ("Quilt Loader", loader_json_url("quilt", "1.20.1", "0.29.0", "client")),  # its first stable
        ]
        for choice, launch_json in cases:
            with self.step(f"loader {choice}"):
                if choice:
                    self.click(window, "loader type")
                    self.look(window, "loader-type")
                    self.x.click(window, *LOADER_TYPE_ROW[choice])
                self.fake.clear_log()
                self.install_and_dismiss(app, window)
                self.assertIn(launch_json, self.fake.urls())
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_folder_names_in_any_script_are_drawn_as_typed(self):
        app, window = self.open_window(4, 8, version="1.20.1")
        field_pictures = {}

        def field(text):
            """The folder field after typing `text` over what it held."""
            if text not in field_pictures:
                self.click(window, "location")
                self.x.key(window, "ctrl+a")
                self.x.type(window, text)
                picture = f"field-{'-'.join(f'{ord(c):x}' for c in text)}"
                field_pictures[text] = self.look(window, picture).crop(*LOCATION_FIELD).rows
            return field_pictures[text]

        # Each folder is one of the window's current folder, where the launcher's files wait.
        for script, name in [("Hebrew", "שלום"), ("Armenian", "Բարեւ"),
                             ("CJK, from a font other than the main one", "中文字")]:
            with self.step(script):
                (self.tmp / name).mkdir()
                (self.tmp / name / "launcher_profiles.json").write_text('{"profiles": {}}')
                question_marks, fallbacks = field("?" * len(name)), field("\ufffd" * len(name))
                # (Pictures compared as truth values: a failure would print every pixel.)
                self.assertTrue(field(name) != question_marks, "drawn as question marks")
                self.assertTrue(field(name) != fallbacks, "drawn as the fallback")
                # The field holds the letters themselves.
                self.install_and_dismiss(app, window)
                self.assertTrue((self.tmp / name / "versions").is_dir())
        # An unassigned character is in no font: the toolkit draws its fallback.
        self.assertTrue(field("\u2fe0\u2fe1") == field("\ufffd\ufffd"), "not drawn as the fallback")
        self.assertEqual(self.close_and_wait(app, window), "")


if __name__ == "__main__":
    import unittest
    unittest.main()
