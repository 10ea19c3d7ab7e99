""""Install" from the window: each target writes what the command line writes for the same choices,
the result dialog follows, and its answer opens the mod page or not."""

import io
import json
import shutil
import threading
import zipfile

from vtest import launch_json_url, log_records
from vwindow import SUCCESS_TEXT, VSL_PAGE, WindowTestCase

GUI = "vandrel_installer_rs::ui::gui"
ACTIONS = "vandrel_installer_rs::actions"
BROWSER_FAILURE = ("Failed to open modrinth page for Vandrel Standard Libraries.\nYou can find it at " + VSL_PAGE)
PROFILES = '{"profiles": {}}'


def manifest(data):
    """A JAR manifest's attributes, its class path as a set: the server's libraries are listed in
    the order their downloads finished."""
    lines = data.decode().replace("\r\n", "\n").replace("\n ", "").splitlines()
    attributes = dict(line.split(": ", 1) for line in lines if line)
    attributes["Class-Path"] = sorted(attributes.get("Class-Path", "").split())
    return attributes


def tree(folder):
    """What a folder holds, with what differs between two runs by nature left out: archives as
    their entries (not their time stamps), profiles files without their times of use."""
    entries = {}
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        if path.is_dir():
            entries[name] = "folder"
            continue
        data = path.read_bytes()
        if data.startswith(b"PK\x03\x04"):
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                entries[name] = [(item.filename, item.external_attr,
                                  manifest(archive.read(item)) if item.filename == "META-INF/MANIFEST.MF"
                                  else archive.read(item)) for item in archive.infolist()]
        elif path.name in ("launcher_profiles.json", "launcher_profiles_microsoft_store.json"):
            document = json.loads(data)
            for profile in document["profiles"].values():
                profile.pop("created", None)
                profile.pop("lastUsed", None)
            entries[name] = document
        else:
            entries[name] = data
    return entries


def action_messages(records, folder):
    """The installation's own records, with its folder written as <folder>."""
    return [r.message.replace(str(folder), "<folder>") for r in records if r.target.startswith(ACTIONS)]


class WindowInstall(WindowTestCase):
    def setUp(self):
        super().setUp()
        # The window's current folder: where MultiMC instances and the server folder go by default.
        self.work = self.tmp / "work"
        self.work.mkdir()
        (self.home / ".minecraft").mkdir()
        (self.home / ".minecraft" / "launcher_profiles.json").write_text(PROFILES)
        self.opener = self.stand_in("xdg-open")

    def command_line_install(self, folder, *args):
        """The same installation through the command line, into `folder`; gives its records."""
        self.fake.clear_log()
        result = self.run_installer(*args, "-d", str(folder))
        self.assertEqual(result.returncode, 0, result.stderr)
        return log_records(result.stderr)

    def test_each_target_installs_as_the_command_line_does_and_offers_the_mod_page(self):
        app, window = self.open_window(3, 5, cwd=self.work, version="1.20.1")
        # target, the window's folder for it, the same installation on the command line, the
        # answer to the success dialog and how the web-page opener ends
        rows = [
            ("Client", self.home / ".minecraft", ["client", "-m", "1.20.1"], "yes", 0),
            ("MultiMC", self.work, ["mmc", "-m", "1.20.1", "-z", "true", "-c", "false"], "yes", 1),
            ("Server", self.work / "server", ["server", "-m", "1.20.1", "--download-minecraft"], "no", None),
        ]
        for target, folder, command, answer, opener_status in rows:
            with self.step(target):
                # The command line's folder starts as the window's does.
                reference = self.tmp / "reference" / target
                if folder.exists():
                    shutil.copytree(folder, reference)
                start = len(app.records())
                self.click(window, target)
                self.click(window, "Install")
                index = self.wait_dialog_record(app, window, "Installation Successful", SUCCESS_TEXT, start)
                records = app.records()[start:index]
                self.assertFalse([r for r in records if r.level == "ERROR"], records)
                reference_records = self.command_line_install(reference, *command)
                self.assertEqual(action_messages(records, folder), action_messages(reference_records, reference))
                self.assertEqual(tree(folder), tree(reference))
                # A question, drawn with the information icon as every box is.
                box = self.dialog("Installation Successful")
                self.assertIn("--icon-name=dialog-information", self.x.command_line(box))
                self.x.wait_drawn(box, 0)
                self.x.screenshot(f"success-{target}.png")

                if answer == "no":
                    self.answer_question("Installation Successful", yes=False)
                    continue
                self.opener.set_status(opener_status)
                self.answer_question("Installation Successful", yes=True)
                self.assertEqual(self.opener.wait_call(), [VSL_PAGE])
                if opener_status != 0:
                    app.wait_record(f"Displaying dialog: Failed to open modrinth: {BROWSER_FAILURE}", start=index)
                    self.answer_info("Failed to open modrinth")
        self.assertEqual(self.close_and_wait(app, window), "")
        self.assertEqual(self.opener.calls_so_far(), [], "answering No opened the mod page")
        browser_failures = [r for r in app.records() if r.message.startswith("Displaying dialog: Failed to open")]
        self.assertEqual(len(browser_failures), 1, "a page that opened was reported as not opened")

    def test_failed_installation_shows_its_error_after_the_error_record(self):
        (self.home / ".minecraft" / "launcher_profiles.json").unlink()
        app, window = self.open_window(3, 5, cwd=self.work, version="1.20.1")
        self.click(window, "Install")
        error = "Could not find a launcher_profiles json!"
        index = self.wait_dialog_record(app, window, "Installation Failed", "Failed to install: " + error)
        failure = app.records()[index - 1]
        self.assertEqual((failure.level, failure.target, failure.message), ("ERROR", GUI, error))
        self.answer_info("Installation Failed")
        self.assertEqual(self.close_and_wait(app, window), "")

    def test_install_ignores_clicks_until_the_running_installation_is_reported(self):
        app, window = self.open_window(3, 5, cwd=self.work, version="1.20.1")
        # The installation's first request is answered only when the test says so.
        answer = threading.Event()
        first = launch_json_url("1.20.1")
        self.fake.add_url(first, self.world.launch_json(self.world.version("1.20.1")), hold=answer)
        self.click(window, "Install")
        self.assertTrue(self.fake.wait_for_requests(5))
        self.click(window, "Install")
        self.look(window)
        answer.set()
        start = self.wait_dialog_record(app, window, "Installation Successful", SUCCESS_TEXT)
        self.answer_question("Installation Successful", yes=False)
        self.assertEqual(self.fake.urls().count(first), 1, "the second click started an installation")

        # Once the result has been handed over, "Install" responds again.
        self.click(window, "Install")
        self.wait_dialog_record(app, window, "Installation Successful", SUCCESS_TEXT, start + 1)
        self.answer_question("Installation Successful", yes=False)
        self.assertEqual(self.fake.urls().count(first), 2)
        self.assertEqual(self.close_and_wait(app, window), "")


if __name__ == "__main__":
    import unittest
    unittest.main()
