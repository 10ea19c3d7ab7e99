"""Installation into the official launcher's folder (`client`), through the real binary and the fake services."""
import fcntl
import json
import os
import re
import subprocess
import threading
import unittest
from pathlib import Path

from vtest import (BINARY, NOBODY, RELEASE_REPOSITORY, InstallerTestCase, fragment_url, launch_json_url,
                   libraries_url, loader_json_url, log_records, needs_root, owned_otherwise)

CLIENT_TARGET = "vandrel_installer_rs::actions::client"
CLI_TARGET = "vandrel_installer_rs::ui::cli"
FAILURE = "Failed to load Vandrel Installer CLI: "
CLOSING = [
    "Installation complete!",
    "Vandrel has been successfully installed.",
    "Most mods require that you also download the Vandrel Standard Libraries mod and place it in your mods folder.",
    "You can find it at https://modrinth.com/mod/vsl",
]
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z")

FABRIC_ID = "fabric-loader-0.16.14-1.8.9"
QUILT_ID = "quilt-loader-0.29.0-1.8.9-client"


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def snapshot(folder: Path) -> dict:
    """Every entry below the folder: file bytes, link targets and folders."""
    entries = {}
    for path in sorted(folder.rglob("*")):
        relative = str(path.relative_to(folder))
        if path.is_symlink():
            entries[relative] = ("link", os.readlink(path))
        elif path.is_dir():
            entries[relative] = ("folder",)
        else:
            entries[relative] = ("file", path.read_bytes(), path.stat().st_mode & 0o7777)
    return entries


# The game's launch JSON and its two fragments for 1.8.9, built so that every merge rule shows.
VANILLA_LAUNCH = {
    "id": "1.8.9",
    "mainClass": "net.minecraft.client.main.Main",
    "downloads": {"client": {"url": "https://files.example/own-client.jar"}},
    "text": "caf\u00e9 \"q\" \\ \n\u0001",
    "numbers": [4294967296, -1, 1.5],
}
GAME_FRAGMENT = {
    "id": "not-this",
    "mainClass": "not.this.Main",
    "downloads": {"client": {"sha1": "c1", "url": "https://files.example/fragment-client.jar"},
                  "server": {"url": "https://files.example/server.jar"}},
    "arguments": {"game": ["--first"]},
    "libraries": [{"name": "org.ow2.asm:asm-all:4.1", "url": "https://libraries.example/"},
                  {"name": "org.ow2.asm:asm-all:5.0.3"},
                  "org.ow2.asm:asm-all:4.1",
                  {"name": "com.google.code.gson:gson:2.2.4", "rules": []}],
}
LIBRARIES_FRAGMENT = {
    "libraries": [{"name": "later:fragment:1"}],
    "arguments": {"game": ["--second"], "jvm": ["-Xss1M"]},
    "minimumLauncherVersion": 14,
}
EXPECTED_VANILLA = {
    "id": "1.8.9-vanilla",
    "mainClass": "net.minecraft.client.main.Main",
    "downloads": {"client": {"url": "https://files.example/own-client.jar", "sha1": "c1"},
                  "server": {"url": "https://files.example/server.jar"}},
    "text": "caf\u00e9 \"q\" \\ \n\u0001",
    "numbers": [4294967296, -1, 1.5],
    "arguments": {"game": ["--first"], "jvm": ["-Xss1M"]},
    "libraries": [{"name": "org.ow2.asm:asm-all:5.0.3"},
                  "org.ow2.asm:asm-all:4.1",
                  {"name": "com.google.code.gson:gson:2.2.4", "rules": []}],
    "minimumLauncherVersion": 14,
}

# The Fabric launch JSON of 0.16.14 on 1.8.9 (client side, game id 1.8.9-client).
FABRIC_LAUNCH = {
    "id": FABRIC_ID,
    "inheritsFrom": "1.8.9",
    "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
    "libraries": [
        {"name": "net.fabricmc:intermediary:1.8.9", "url": "https://maven.fabricmc.example/", "rules": []},
        {"name": "net.fabricmc:intermediary-extra:1"},
        {"name": "org.quiltmc:hashed:1.8.9", "sha1": "h"},
        {"name": "x.y:net.fabricmc:intermediary:1", "url": "u"},
        {"name": "net.fabricmc:fabric-loader:0.16.14", "url": "https://maven.fabricmc.example/"},
        {"name": 5},
        "net.fabricmc:intermediary:1.8.9",
    ],
    "arguments": {"game": []},
}
EXTRA_LIBRARIES = [{"name": "net.vandrelmc:vandrel-compat:1.0.0", "url": RELEASE_REPOSITORY},
                   {"name": "net.fabricmc:fabric-loader:0.16.14", "url": "https://maven.fabricmc.example/"}]
EXPECTED_FABRIC = {
    "id": FABRIC_ID,
    "inheritsFrom": "1.8.9",
    "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
    "libraries": [
        {"name": "net.vandrelmc:harlune-intermediary:1.8.9", "url": RELEASE_REPOSITORY, "rules": []},
        {"name": "net.vandrelmc:harlune-intermediary-extra:1", "url": RELEASE_REPOSITORY},
        {"name": "net.vandrelmc:harlune-intermediary:1.8.9", "sha1": "h", "url": RELEASE_REPOSITORY},
        {"name": "x.y:net.fabricmc:intermediary:1", "url": "u"},
        {"name": "net.fabricmc:fabric-loader:0.16.14", "url": "https://maven.fabricmc.example/"},
        {"name": 5},
        "net.fabricmc:intermediary:1.8.9",
        *EXTRA_LIBRARIES,
    ],
    "arguments": {"game": []},
}


class ClientInstall(InstallerTestCase):
    def setUp(self):
        super().setUp()
        self.build_documents()

    def build_documents(self):
        """The world's documents with the hand-made 1.8.9 launch data in place."""
        self.documents = self.world.documents()
        self.documents[launch_json_url("1.8.9")] = VANILLA_LAUNCH
        self.documents[fragment_url("1.8.9", "game")] = GAME_FRAGMENT
        self.documents[fragment_url("1.8.9", "libraries")] = LIBRARIES_FRAGMENT
        self.documents[loader_json_url("fabric", "1.8.9-client", "0.16.14", "client")] = FABRIC_LAUNCH
        self.documents[libraries_url("1.8.9-client")] = EXTRA_LIBRARIES

    def serve_documents(self, **changes):
        documents = dict(self.documents)
        documents.update(changes)
        self.serve(documents=documents)

    def install(self, folder, *args, **options):
        return self.run_installer("client", "-m", "1.8.9", "-d", str(folder), *args, **options)

    def assert_success(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(FAILURE, result.stderr)

    def assert_failure(self, result, message):
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.endswith("\n" + FAILURE + message + "\n"), result.stderr)
        self.assertEqual(result.stderr.count(FAILURE), 1)
        self.assertFalse([r for r in log_records(result.stderr) if r.target == CLI_TARGET])

    def expected_quilt(self) -> dict:
        version = self.world.version("1.8.9")
        document = self.world.loader_json("quilt", version, "1.8.9-client", "0.29.0", "client")
        for entry in document["libraries"]:
            if entry["name"].startswith("org.quiltmc:hashed"):
                entry["name"] = entry["name"].replace("org.quiltmc:hashed", "net.vandrelmc:harlune-intermediary")
                entry["url"] = RELEASE_REPOSITORY
        document["libraries"] += EXTRA_LIBRARIES
        return document

    def test_new_folder_through_link_then_profiles_for_both_loaders(self):
        self.serve_documents()
        (self.tmp / "a" / "b").mkdir(parents=True)
        (self.tmp / "link").symlink_to("a/b")
        # ".." after the link leads out of the linked folder, not back to where the link is.
        given = self.tmp / "link" / ".." / "c" / ".minecraft"
        root = Path(os.path.realpath(self.tmp)) / "a" / "c" / ".minecraft"
        vanilla_file = root / "versions" / "1.8.9-vanilla" / "1.8.9-vanilla.json"
        fabric_file = root / "versions" / FABRIC_ID / (FABRIC_ID + ".json")

        # Without the profile flag no profiles file is needed.
        result = self.install(given, "-p", "false")
        self.assert_success(result)
        self.assertEqual(vanilla_file.read_bytes(), compact(EXPECTED_VANILLA))
        self.assertEqual(fabric_file.read_bytes(), compact(EXPECTED_FABRIC))
        self.assertEqual(sorted(snapshot(root)), ["versions", "versions/1.8.9-vanilla",
                                                  "versions/1.8.9-vanilla/1.8.9-vanilla.json",
                                                  f"versions/{FABRIC_ID}", f"versions/{FABRIC_ID}/{FABRIC_ID}.json"])
        self.assertFalse((self.tmp / "c").exists())
        records = log_records(result.stderr)
        self.assertEqual([(r.level, r.message) for r in records if r.target == CLIENT_TARGET], [
            ("INFO", f"Installing Minecraft client at {root}"),
            ("INFO", "Fetching launch jsons.."),
            ("INFO", "Setting up destination.."),
            ("INFO", "Creating files.."),
        ])
        self.assertEqual([(r.level, r.target, r.message) for r in records[-4:]],
                         [("INFO", CLI_TARGET, text) for text in CLOSING])

        # An indented profiles file; leftovers inside the version folders go with the old install.
        profiles_file = root / "launcher_profiles.json"
        profiles_file.write_text(json.dumps({
            "profiles": {"(Default)": {"name": "", "type": "latest-release", "icon": "Grass"}},
            "settings": {"locale": "en-us", "note": "caf\u00e9 / \"x\""},
            "version": 3,
        }, indent=2, ensure_ascii=True) + "\n")
        os.chmod(profiles_file, 0o640)
        (vanilla_file.parent / "stray.txt").write_text("left over")
        (fabric_file.parent / "natives").mkdir()
        result = self.install(given)
        self.assert_success(result)
        self.assertEqual(sorted(p.name for p in vanilla_file.parent.iterdir()), ["1.8.9-vanilla.json"])
        self.assertEqual(sorted(p.name for p in fabric_file.parent.iterdir()), [FABRIC_ID + ".json"])
        self.assertEqual(fabric_file.read_bytes(), compact(EXPECTED_FABRIC))
        raw = profiles_file.read_bytes()
        first = json.loads(raw)
        self.assertEqual(raw, compact(first), "rewritten compactly, in the writer's form")
        self.assertEqual(profiles_file.stat().st_mode & 0o7777, 0o640)
        self.assertEqual(list(first), ["profiles", "settings", "version"])
        self.assertEqual(first["settings"], {"locale": "en-us", "note": "caf\u00e9 / \"x\""})
        self.assertEqual(list(first["profiles"]), ["(Default)", "Vandrel (Fabric) 1.8.9"])
        entry = first["profiles"]["Vandrel (Fabric) 1.8.9"]
        self.assertEqual(list(entry), ["name", "type", "created", "lastUsed", "icon", "lastVersionId"])
        self.assertEqual((entry["name"], entry["type"], entry["lastVersionId"]),
                         ("Vandrel (Fabric) 1.8.9", "custom", FABRIC_ID))
        self.assertRegex(entry["created"], TIMESTAMP)
        self.assertRegex(entry["lastUsed"], TIMESTAMP)
        self.assertTrue(entry["icon"].startswith("data:image/png;base64,iVBORw0KGgo"))
        self.assertNotIn("=", entry["icon"])

        # The other loader: its own version file and a second entry; the vanilla file is the same.
        result = self.install(given, "--loader-type", "quilt")
        self.assert_success(result)
        quilt_file = root / "versions" / QUILT_ID / (QUILT_ID + ".json")
        self.assertEqual(quilt_file.read_bytes(), compact(self.expected_quilt()))
        self.assertEqual(vanilla_file.read_bytes(), compact(EXPECTED_VANILLA))
        self.assertEqual(fabric_file.read_bytes(), compact(EXPECTED_FABRIC))
        second = json.loads(profiles_file.read_bytes())
        self.assertEqual(list(second["profiles"]), ["(Default)", "Vandrel (Fabric) 1.8.9", "Vandrel (Quilt) 1.8.9"])
        self.assertEqual(second["profiles"]["Vandrel (Fabric) 1.8.9"], entry)
        self.assertEqual(second["profiles"]["Vandrel (Quilt) 1.8.9"]["lastVersionId"], QUILT_ID)

        # Another Fabric version only repoints the existing entry; nothing else in the file changes.
        result = self.install(given, "--loader-version", "0.16.13")
        self.assert_success(result)
        third = json.loads(profiles_file.read_bytes())
        second["profiles"]["Vandrel (Fabric) 1.8.9"]["lastVersionId"] = "fabric-loader-0.16.13-1.8.9-client"
        self.assertEqual(compact(third), compact(second))
        self.assertTrue(fabric_file.exists(), "another version's folder is not touched")
        self.assertEqual([p.name for p in root.iterdir() if p.name.startswith("launcher_profiles.json.")],
                         ["launcher_profiles.json.lock"], "no temporary file is left, only the lock file")

    def test_profile_flag_without_profiles_file_fails_after_writing(self):
        self.serve_documents()
        folder = self.tmp / "launcher"
        result = self.install(folder, "-p", "true")
        self.assert_failure(result, "Could not find a launcher_profiles json!")
        self.assertEqual((folder / "versions" / "1.8.9-vanilla" / "1.8.9-vanilla.json").read_bytes(),
                         compact(EXPECTED_VANILLA))
        self.assertEqual((folder / "versions" / FABRIC_ID / (FABRIC_ID + ".json")).read_bytes(),
                         compact(EXPECTED_FABRIC))
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["versions"])

    def test_store_profiles_file_is_preferred(self):
        self.serve_documents()
        folder = self.tmp / "launcher"
        folder.mkdir()
        plain = '{\n  "profiles": {}\n}\n'
        (folder / "launcher_profiles.json").write_text(plain)
        (folder / "launcher_profiles_microsoft_store.json").write_text('{"profiles": {}}')
        self.assert_success(self.install(folder))
        self.assertEqual((folder / "launcher_profiles.json").read_text(), plain)
        store = json.loads((folder / "launcher_profiles_microsoft_store.json").read_text())
        self.assertEqual(store["profiles"]["Vandrel (Fabric) 1.8.9"]["lastVersionId"], FABRIC_ID)

    def test_profiles_file_problems_leave_it_unchanged(self):
        self.serve_documents()
        folder = self.tmp / "launcher"
        folder.mkdir()
        cases = [
            ("{ not json", "Failed to parse launcher_profiles.json json"),
            ('{"profiles": [1]}', '"profiles" field must be an object'),
            ('{"profiles": {"Vandrel (Fabric) 1.8.9": "x"}}',
             "Cannot update profile of name Vandrel (Fabric) 1.8.9 because it is not an object!"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                (folder / "launcher_profiles.json").write_text(text)
                self.assert_failure(self.install(folder), message)
                self.assertEqual((folder / "launcher_profiles.json").read_text(), text)

    def prepared_folder(self) -> Path:
        """A launcher folder with an earlier installation and a profiles file."""
        folder = self.tmp / "launcher"
        for name in ("1.8.9-vanilla", FABRIC_ID, "keep"):
            (folder / "versions" / name).mkdir(parents=True)
            (folder / "versions" / name / (name + ".json")).write_text('{"old": true}')
        (folder / "launcher_profiles.json").write_text('{"profiles": {}}')
        return folder

    def test_failed_fetch_leaves_the_folder_untouched(self):
        folder = self.prepared_folder()
        before = snapshot(folder)
        fabric_json = loader_json_url("fabric", "1.8.9-client", "0.16.14", "client")
        cases = [
            ({launch_json_url("1.8.9"): [VANILLA_LAUNCH]}, "Error while fetching launch json from manifest"),
            ({launch_json_url("1.8.9"): {**VANILLA_LAUNCH, "libraries": None}}, "Libraries should be an array"),
            ({fabric_json: {**FABRIC_LAUNCH, "id": 7}}, "Launch Json does not contain 'id' key!"),
            ({fabric_json: [FABRIC_LAUNCH]}, "Launch Json does not contain 'id' key!"),
            ({fabric_json: b"<html>oops</html>"}, None),
        ]
        for changes, message in cases:
            with self.subTest(changes=list(changes)):
                self.fake.clear_fixtures()
                self.serve_documents(**changes)
                self.fake.clear_log()
                result = self.install(folder)
                if message is None:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(result.stderr.count(FAILURE), 1, result.stderr)
                else:
                    self.assert_failure(result, message)
                self.assertEqual(snapshot(folder), before)
                messages = [r.message for r in log_records(result.stderr) if r.target == CLIENT_TARGET]
                self.assertEqual(messages[1:], ["Fetching launch jsons.."])
                if changes.keys() == {fabric_json} and message:
                    # The launch JSON is judged before the second details request and the library list.
                    paths = [r.path for r in self.fake.requests()]
                    self.assertEqual(paths[-2:], ["/mc-versions/version/1.8.9.json",
                                                  "/v3/versions/fabric-loader/1.8.9-client/0.16.14/profile/json"])

    def test_a_version_file_that_cannot_be_written_whole_is_not_left_half_written(self):
        self.serve_documents()
        folder = self.tmp / "mc"
        self.assert_success(self.install(folder, "-p", "false"))
        vanilla = folder / "versions" / "1.8.9-vanilla" / "1.8.9-vanilla.json"
        size = vanilla.stat().st_size
        result = self.install(folder, "-p", "false", file_size_limit=size // 2)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("kind: FileTooLarge", result.stderr)
        self.assertEqual(list(vanilla.parent.iterdir()), [])

    def test_installations_at_the_same_moment_keep_every_profile(self):
        ids = [f"1.30.{n}" for n in range(8)]
        for version_id in ids:
            self.world.add_version(version_id)
        self.serve()
        folder = self.tmp / "mc"
        folder.mkdir()
        (folder / "launcher_profiles.json").write_text('{"profiles": {"mine": {"name": "mine"}}, "settings": {}}')
        runs = [subprocess.Popen([BINARY, "client", "-m", version_id, "-d", str(folder)], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for version_id in ids]
        for run in runs:
            _, stderr = run.communicate(timeout=120)
            self.assertEqual(run.returncode, 0, stderr)
        document = json.loads((folder / "launcher_profiles.json").read_text())
        self.assertEqual(sorted(document["profiles"]), sorted(["mine"] + [f"Vandrel (Fabric) {i}" for i in ids]))
        self.assertEqual(list(document), ["profiles", "settings"])

    def test_a_profiles_link_gets_no_lock_beside_its_target(self):
        self.serve_documents()
        folder = self.tmp / "launcher"
        folder.mkdir()
        # A file of the system's kind that tools lock under its name with ".lock" appended.
        outside = self.tmp / "etc"
        outside.mkdir()
        passwd = outside / "passwd"
        passwd.write_text("root:x:0:0:root:/root:/bin/sh\n")
        (folder / "launcher_profiles.json").symlink_to(passwd)
        self.assert_failure(self.install(folder), "Failed to parse launcher_profiles.json json")
        self.assertEqual([p.name for p in outside.iterdir()], ["passwd"])
        self.assertEqual(passwd.read_text(), "root:x:0:0:root:/root:/bin/sh\n")
        lock = Path(os.path.realpath(folder)) / "launcher_profiles.json.lock"
        self.assertTrue(lock.is_file() and not lock.is_symlink())

        # A shared profiles file is still replaced through the link, with the lock in the folder.
        passwd.write_text('{"profiles": {}}')
        self.assert_success(self.install(folder))
        self.assertTrue((folder / "launcher_profiles.json").is_symlink())
        self.assertEqual(json.loads(passwd.read_text())["profiles"]["Vandrel (Fabric) 1.8.9"]["lastVersionId"], FABRIC_ID)
        self.assertEqual([p.name for p in outside.iterdir()], ["passwd"])

        # A link in the lock file's place is refused, and the file it names is not made.
        lock.unlink()
        lock.symlink_to(outside / "made-by-link")
        self.assert_failure(self.install(folder),
                            f'Refusing to use the lock file "{lock}": it is a symbolic link, which is not followed')
        self.assertEqual([p.name for p in outside.iterdir()], ["passwd"])

    def test_a_profiles_file_that_is_not_a_regular_file_is_refused_without_blocking(self):
        self.serve_documents()
        # A FIFO that nobody writes would hold the run (and the lock) for ever; a device may never end.
        cases = [("fifo", os.mkfifo, None), ("device", lambda path: path.symlink_to("/dev/null"), "/dev/null")]
        for name, make, target in cases:
            with self.subTest(name):
                folder = self.tmp / name
                folder.mkdir()
                make(folder / "launcher_profiles.json")
                shown = target or os.path.realpath(folder / "launcher_profiles.json")
                self.assert_failure(self.install(folder),
                                    f'Failed to read launcher_profiles.json: "{shown}" is not a regular file')

    def test_a_held_lock_is_announced_then_waited_for(self):
        self.serve_documents()
        # A control character in the folder's name stays out of the record's structure.
        folder = self.tmp / "mc\x1b[2J"
        folder.mkdir()
        (folder / "launcher_profiles.json").write_text('{"profiles": {}}')
        lock = Path(os.path.realpath(folder)) / "launcher_profiles.json.lock"
        announced = []
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            run = subprocess.Popen([BINARY, "client", "-m", "1.8.9", "-d", str(folder)], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   encoding="utf-8", errors="surrogateescape")
            # Ends a run that waits without saying so, which would otherwise wait for ever.
            guard = threading.Timer(120, run.kill)
            guard.start()
            self.addCleanup(guard.cancel)
            for line in run.stderr:
                announced.append(line)
                if "Waiting for" in line:
                    break
            self.assertIsNone(run.poll(), "the run waits while the lock is held")
        _, rest = run.communicate(timeout=120)
        stderr = "".join(announced) + rest
        self.assertEqual(run.returncode, 0, stderr)
        shown = str(lock).replace("\x1b", "\\u{1b}")
        messages = [r.message for r in log_records(stderr) if r.target == CLIENT_TARGET]
        self.assertEqual(messages[-2:], ["Creating files..",
                                         f'Waiting for another installation to release the lock file "{shown}"'])
        self.assertNotIn("\x1b", stderr)
        self.assertIn("Vandrel (Fabric) 1.8.9", json.loads((folder / "launcher_profiles.json").read_text())["profiles"])

    @needs_root
    def test_a_run_as_root_leaves_a_users_folder_to_the_user(self):
        self.serve_documents()
        home = self.folder_of_another_user()
        launcher = home / ".minecraft"
        launcher.mkdir()
        profiles = launcher / "launcher_profiles.json"
        profiles.write_text('{"profiles": {}}')
        os.chmod(profiles, 0o600)
        for path in (launcher, profiles):
            os.chown(path, NOBODY, NOBODY)
        self.assert_success(self.install(launcher))
        self.assertEqual(profiles.stat().st_mode & 0o7777, 0o600)
        self.assertIn("Vandrel (Fabric) 1.8.9", json.loads(profiles.read_text())["profiles"])
        # A launcher folder that the run makes: the folder above it that is there decides.
        self.assert_success(self.install(home / "new" / ".minecraft", "-p", "false"))
        self.assertTrue((home / "new" / ".minecraft" / "versions" / FABRIC_ID).is_dir())
        self.assertEqual(owned_otherwise(home, NOBODY, NOBODY), [])

    def test_unsafe_ids_are_refused_before_anything_changes(self):
        self.world.add_version("evil/1", intermediaries=["evil/1"])
        self.build_documents()
        folder = self.prepared_folder()
        before = snapshot(folder)
        fabric_json = loader_json_url("fabric", "1.8.9-client", "0.16.14", "client")
        rule = ' as a file name: it must not be empty, "." or "..", nor hold "/", "\\" or a NUL character'
        cases = [("..", '".."'), (".", '"."'), ("", '""'), ("versions/../../x", None), ("a\\b", None),
                 ("nul\u0000x", None)]
        for profile_id, quoted in cases:
            with self.subTest(profile_id=profile_id):
                self.fake.clear_fixtures()
                self.serve_documents(**{fabric_json: {**FABRIC_LAUNCH, "id": profile_id}})
                result = self.install(folder)
                if quoted:
                    self.assert_failure(result, "Refusing to use loader profile id " + quoted + rule)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    line = result.stderr.rstrip("\n").split("\n")[-1]
                    self.assertTrue(line.startswith(FAILURE + "Refusing to use loader profile id "), line)
                    self.assertTrue(line.endswith(rule), line)
                self.assertEqual(snapshot(folder), before)
        with self.subTest(version="evil/1"):
            self.fake.clear_fixtures()
            self.serve_documents()
            self.fake.clear_log()
            result = self.run_installer("client", "-m", "evil/1", "-d", str(folder))
            self.assert_failure(result, 'Refusing to use vanilla version id "evil/1-vanilla"' + rule)
            self.assertEqual(snapshot(folder), before)
            self.assertFalse(any("/profile/" in r.path for r in self.fake.requests()),
                             "refused before the loader launch JSON is asked for")

    def test_request_order_and_paths(self):
        self.serve_documents()
        folder = self.tmp / "launcher"
        self.fake.clear_log()
        self.assert_success(self.install(folder, "-p", "false"))
        paths = [r.path for r in self.fake.requests()]
        start = paths.index("/mc-versions/version/manifest/1.8.9.json")
        self.assertEqual(paths[start:], [
            "/mc-versions/version/manifest/1.8.9.json",
            "/mc-versions/version/1.8.9.json",
            "/mc-versions/version/manifest/1.8.9/game.json",
            "/mc-versions/version/manifest/1.8.9/libraries.json",
            "/mc-versions/version/1.8.9.json",
            "/v3/versions/fabric-loader/1.8.9-client/0.16.14/profile/json",
            "/mc-versions/version/1.8.9.json",
            "/v3/versions/libraries/1.8.9-client",
        ])
        # Shared mappings: the plain id, for the client and for the server side.
        self.fake.clear_log()
        self.assert_success(self.run_installer("client", "-m", "1.20.1", "--loader-type", "quilt",
                                               "-d", str(folder), "-p", "false"))
        paths = [r.path for r in self.fake.requests()]
        self.assertIn("/v3/versions/quilt-loader/1.20.1/0.29.0/profile/json", paths)
        self.assertEqual(paths[-1], "/v3/versions/libraries/1.20.1")
        self.fake.clear_log()
        self.run_installer("server", "-m", "1.8.9", "--loader-type", "quilt", "-d", str(self.tmp / "server"))
        paths = [r.path for r in self.fake.requests()]
        self.assertIn("/v3/versions/quilt-loader/1.8.9-server/0.29.0/server/json", paths)
        self.assertIn("/v3/versions/libraries/1.8.9-server", paths)


if __name__ == "__main__":
    unittest.main()
