"""The command table through the real binary: streams, statuses and the computed folder default."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from vtest import BINARY, InstallerTestCase, sanitizer_build


def run(*args, home="/home/player", cwd=None, log_filter=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VANDREL_LOG") and not k.lower().endswith("_proxy")}
    env["HOME"] = home
    if log_filter is not None:
        env["VANDREL_LOG"] = log_filter
    # A command that gets past the parser fails fast at its first request: nothing listens there.
    env["HTTPS_PROXY"] = "http://127.0.0.1:1"
    return subprocess.run([BINARY, *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)


class HelpAndVersion(unittest.TestCase):
    def test_help_and_version_go_to_standard_output(self):
        for args in (["--help"], ["-h"], ["help"]):
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith(b"Usage: vandrel-installer [COMMAND]\n\nCommands:\n"))
                self.assertIn(b"\n  -V, --version  Print version\n", done.stdout)
        for flag in ("-V", "--version"):
            with self.subTest(flag=flag):
                done = run(flag)
                self.assertEqual((done.returncode, done.stdout), (0, b"Vandrel Installer 0.1.12\n"))

    def test_client_help_shows_the_computed_folder(self):
        with tempfile.TemporaryDirectory() as home:
            done = run("client", "--help", home=home)
        self.assertEqual(done.returncode, 0)
        self.assertIn(f"  -d, --dir <DIR>                    Installation directory "
                      f"[default: {home}/.minecraft]\n".encode(), done.stdout)

    def test_server_help_shows_the_working_folder(self):
        with tempfile.TemporaryDirectory() as folder:
            done = run("server", "--help", cwd=folder)
        self.assertEqual(done.returncode, 0)
        self.assertIn(f"[default: {os.path.realpath(folder)}/server]".encode(), done.stdout)


class UsageErrors(unittest.TestCase):
    def test_usage_error_on_standard_error_with_status_2(self):
        done = run("client", "--generate-profile", "yes", "-m", "1.20.1")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")
        expected = (b"error: invalid value 'yes' for '--generate-profile <VALUE>'\n"
                    b"  [possible values: true, false]\n\n"
                    b"For more information, try '--help'.\n")
        # Start-up log records may come first; the message is the whole rest of standard error.
        self.assertTrue(done.stderr == expected or done.stderr.endswith(b"\n" + expected), done.stderr)

    def test_missing_version_and_misplaced_option(self):
        done = run("client")
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"error: the following required arguments were not provided:\n"
                      b"  --minecraft-version <VERSION>\n", done.stderr)
        done = run("server", "run", "-m", "1.20.1")
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"error: unexpected argument '-m' found\n", done.stderr)

    def test_no_argument_without_a_display_gives_root_help_on_standard_error(self):
        done = run()
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")
        root_help = run("--help").stdout
        self.assertTrue(root_help.startswith(b"Usage: vandrel-installer [COMMAND]\n\nCommands:\n"))
        self.assertTrue(done.stderr.endswith(root_help), done.stderr)

    def test_a_log_filter_without_a_usable_directive_keeps_error_records(self):
        for log_filter in ("", "foo=bar"):
            with self.subTest(log_filter=log_filter):
                records = run(log_filter=log_filter).stderr.decode().splitlines()
                self.assertTrue(any(" ERROR vandrel_installer_rs::ui::gui] " in line for line in records), records)
                self.assertFalse(any(" INFO " in line for line in records), records)


class ParserDecisions(unittest.TestCase):
    """Status 1 means the parser accepted the line and the command failed at its first request;
    status 2 is a usage error."""

    def test_accepted_and_refused_lines(self):
        cases = [
            (["client", "-m", "1.20.1"], 1),
            (["--client", "-m", "1.20.1"], 1),
            (["mmc", "-m", "1.20.1"], 1),
            (["--mmc", "-m", "1.20.1"], 1),
            (["prism", "-m", "1.20.1"], 1),
            (["--prism", "-m", "1.20.1"], 1),
            (["minecraft-versions"], 1),
            (["--list-minecraft-versions"], 1),
            (["server", "-m", "1.20.1", "run", "--java", "/usr/bin/java"], 1),
            (["server", "-m", "1.20.1", "run", "--args=-Xmx2G"], 1),
            (["server", "-m", "1.20.1", "run", "--args", "-Xmx2G"], 2),
            (["server", "-m", "1.20.1", "run", "--args", "-1 -Xmx2G"], 2),
            (["server", "-m", "1.20.1", "run", "--java", "-9"], 2),
            (["client", "-p=false", "-m=1.20.1"], 1),
            (["frob", "--help"], 2),
            (["client", "--bogus", "--help"], 2),
            (["client", "-p", "yes", "--help"], 2),
            (["client", "-m", "1.20.1", "--loader-type", "QUILT"], 1),
            (["client", "-m", "1.20.1", "--loader-type", "forge"], 2),
            (["client", "-m", "1.20.1", "-p", "false"], 1),
            (["client", "-m", "1.20.1", "-p"], 2),
            (["client", "-m", "1.20.1", "-d", ""], 2),
            (["client", "-m", "1.20.1", "-d", b"/tmp/\xff".decode("utf-8", "surrogateescape")], 1),
            (["client", "-m", "1.20.1", "-m", "1.19"], 2),
            (["client", "-V"], 2),
            (["client", "-m", "1.20.1", "--", "--help"], 2),
            (["client", "-m", "1.20.1", "--"], 1),
            (["bogus"], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                if status == 2:
                    self.assertIn(b"error: ", done.stderr)
                    self.assertTrue(done.stderr.endswith(b"For more information, try '--help'.\n"), done.stderr)
                else:
                    self.assertIn(b"Failed to load Vandrel Installer CLI: ", done.stderr)

    def test_hidden_forms_stay_out_of_the_help(self):
        root_help = run("--help").stdout
        self.assertIn(b"game-versions, --list-game-versions", root_help)
        self.assertNotIn(b"minecraft-versions", root_help)
        self.assertIn(b"[aliases: prism, --prism]", root_help)


FAILURE = "Failed to load Vandrel Installer CLI: "


def failure_lines(stderr: str) -> list[str]:
    return [line[len(FAILURE):] for line in stderr.split("\n") if line.startswith(FAILURE)]


def shown(path) -> str:
    """A path as the help shows it: every byte that is not UTF-8 replaced by U+FFFD."""
    return os.fsencode(path).decode("utf-8", "replace")


class FolderDefaultsThatAreNotUtf8(InstallerTestCase):
    """A default folder whose name is not UTF-8 is that folder: the installation lands in it.

    The help is checked before each installation, so a build whose default is another folder
    (such as "/") fails there and writes nothing."""

    def folder_default(self, command: str, **options) -> str:
        done = self.run_installer(command, "--help", **options)
        self.assertEqual(done.returncode, 0, done.stderr)
        found = re.search(r"\n  -d, --dir <DIR> +\S.*? \[default: (.*)\]\n", done.stdout)
        self.assertIsNotNone(found, done.stdout)
        return found.group(1)

    def test_installations_land_in_the_folder_the_system_named(self):
        self.serve()
        cwd = self.tmp / os.fsdecode(b"work \xff\xfe")
        cwd.mkdir()
        home = self.tmp / os.fsdecode(b"home \xc3")
        launcher = home / ".minecraft"
        launcher.mkdir(parents=True)
        (launcher / "launcher_profiles.json").write_text('{"profiles": {}}')
        real_cwd = Path(os.path.realpath(cwd))
        cases = [
            ("mmc", {}, real_cwd, ["Vandrel-1.20.1.zip"]),
            ("server", {}, real_cwd / "server", ["fabric-server-launch.jar"]),
            ("client", {"HOME": str(home)}, launcher, ["launcher_profiles.json", "versions"]),
        ]
        for command, env, folder, written in cases:
            with self.subTest(command=command):
                options = {"cwd": cwd, "env": dict(self.env, **env)}
                self.assertEqual(self.folder_default(command, **options), shown(folder))
                done = self.run_installer(command, "-m", "1.20.1", **options)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(sorted(p.name for p in folder.iterdir()
                                        if p.name != "libraries" and not p.name.endswith(".lock")),
                                 written)
        profiles = json.loads((launcher / "launcher_profiles.json").read_text())["profiles"]
        self.assertEqual(len(profiles), 1, profiles)
        self.assertTrue((real_cwd / "server" / "libraries").is_dir())


class MemoryRunningShort(InstallerTestCase):
    def test_a_failed_allocation_is_the_failure_line(self):
        sanitizer = sanitizer_build()
        if sanitizer is not None:
            reason = f"the binary is built with the {sanitizer} sanitizer, whose reserved memory exceeds the limit"
            print(f"skipped: {reason}", file=sys.stderr)
            self.skipTest(reason)
        self.serve()
        launcher = self.home / ".minecraft"
        launcher.mkdir()
        # 4 GiB of profiles that take no disk: reading them needs more memory than there is.
        with open(launcher / "launcher_profiles.json", "wb") as profiles:
            profiles.truncate(4 << 30)
        done = self.run_installer("client", "-m", "1.20.1", address_space_limit=2 << 30)
        self.assertNotIn("terminate", done.stderr)
        self.assertEqual(done.returncode, 1, done.stderr[-3000:])
        self.assertEqual(failure_lines(done.stderr), ["out of memory"])


if __name__ == "__main__":
    unittest.main()
