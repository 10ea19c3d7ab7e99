"""The `mmc` command: a MultiMC/Prism Launcher instance as a ZIP archive or a folder."""

from __future__ import annotations

import datetime
import json
import os
import shutil
import stat
import subprocess
import threading
import unittest
import zipfile
from pathlib import Path

from vtest import (BINARY, INTERMEDIARY_URL, NOBODY, RELEASE_REPOSITORY, InstallerTestCase, details_url,
                   fragment_url, launch_json_url, libraries_url, loader_list_url, log_records, needs_root,
                   owned_otherwise)

TARGET = "vandrel_installer_rs::actions::mmc_pack"
ICON = (Path(__file__).resolve().parents[2] / "resources" / "icon.png").read_bytes()
COMPAT = ("net.vandrelmc:vandrel-compat:1.0.0", RELEASE_REPOSITORY)

FIXED_ENTRIES = ["instance.cfg", "vandrel.png", "patches/", "patches/net.fabricmc.intermediary.json",
                 "patches/net.minecraft.json"]


def instance_cfg(version_id: str) -> bytes:
    return ("InstanceType=OneSix\nMCLaunchMethod=LauncherPart\niconKey=vandrel\n"
            f"name=VandrelMC {version_id}\nOverrideCommands=true\n"
            "WrapperCommand=env __GL_THREADED_OPTIMIZATIONS=0").encode()


def intermediary_patch(version_id: str, intermediary: str) -> bytes:
    return ("{\n"
            '    "formatVersion": 1,\n'
            '    "libraries": [\n'
            "        {\n"
            f'            "name": "net.fabricmc:intermediary:{intermediary}",\n'
            f'            "url": "{RELEASE_REPOSITORY}"\n'
            "        }\n"
            "    ],\n"
            '    "name": "Intermediary Mappings",\n'
            '    "requires": [\n'
            "        {\n"
            f'            "equals": "{version_id}",\n'
            '            "uid": "net.minecraft"\n'
            "        }\n"
            "    ],\n"
            '    "type": "release",\n'
            '    "uid": "net.fabricmc.intermediary",\n'
            f'    "version": "{intermediary}"\n'
            "}\n").encode()


def mmc_pack(version_id: str, intermediary: str, loader: str, loader_version: str, lwjgl: str,
             libraries: list[tuple[str, str, str]]) -> bytes:
    """The pack document as the launcher expects it; libraries as (uid, artifact, version)."""
    lwjgl_uid = "org.lwjgl3" if lwjgl.startswith("3") else "org.lwjgl"
    loader_name, loader_uid = {"fabric": ("Fabric Loader", "net.fabricmc.fabric-loader"),
                               "quilt": ("Quilt Loader", "org.quiltmc.quilt-loader")}[loader]
    components = [
        {"cachedName": f"LWJGL {lwjgl[0]}", "cachedVersion": lwjgl, "cachedVolatile": True,
         "dependencyOnly": True, "uid": lwjgl_uid, "version": lwjgl},
        {"cachedName": "Minecraft", "cachedRequires": [{"suggests": lwjgl, "uid": lwjgl_uid}],
         "cachedVersion": version_id, "important": True, "uid": "net.minecraft", "version": version_id},
        {"cachedName": "Intermediary Mappings", "cachedRequires": [{"equals": version_id, "uid": "net.minecraft"}],
         "cachedVersion": intermediary, "dependencyOnly": True, "uid": "net.fabricmc.intermediary",
         "version": version_id},
        {"cachedName": loader_name, "cachedRequires": [{"uid": "net.fabricmc.intermediary"}],
         "cachedVersion": loader_version, "uid": loader_uid, "version": loader_version},
    ]
    components += [{"cachedName": artifact, "cachedVersion": version, "uid": uid}
                   for uid, artifact, version in libraries]
    return json.dumps({"components": components, "formatVersion": 1}, indent=2, ensure_ascii=False).encode()


COMPAT_PATCH = (b'{"formatVersion": 1, "libraries": [{"name": "net.vandrelmc:vandrel-compat:1.0.0","url": '
                b'"https://maven.vandrelmc.net/releases/"}], "name": "vandrel-compat", "type": "release", '
                b'"uid": "net.vandrelmc.vandrel-compat", "version": "1.0.0"}')
COMPAT_COMPONENT = ("net.vandrelmc.vandrel-compat", "vandrel-compat", "1.0.0")

GAME_PATCH_KEYS = ["assetIndex", "compatibleJavaMajors", "formatVersion", "libraries", "mainClass", "mainJar",
                   "minecraftArguments", "name", "releaseTime", "requires", "type", "uid", "version"]


def as_sent(url: str) -> str:
    """The URL as the installer sends it: the bytes that a URL cannot hold percent-encoded."""
    kept = set(range(0x21, 0x7F)) - set(b'"<>\\^`{|}')
    return "".join(chr(b) if b in kept else f"%{b:02X}" for b in url.encode())


def messages(stderr: str) -> list[str]:
    return [r.message for r in log_records(stderr) if r.target == TARGET]


def progress(generating: str, count: int) -> list[str]:
    return ["Fetching version information...", "Transforming templates...", "Fetching library information...",
            f"Found {count} library upgrade patches", generating, "Done!"]


class MmcInstall(InstallerTestCase):

    def fabric_game(self, version_id: str) -> dict:
        """The "game" fragment of a version as served."""
        return self.world.fragments(self.world.version(version_id))[0][2]

    def assert_failed_with(self, result: subprocess.CompletedProcess, message: str) -> None:
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertIn(message, result.stderr)

    def test_zip_instance(self):
        self.serve()
        out = self.tmp / "instances"
        before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
        result = self.run_installer("mmc", "-m", "1.20.1", "-d", str(out))
        after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(messages(result.stderr), progress("Generating instance zip...", 1))
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["Vandrel-1.20.1.zip"])

        with zipfile.ZipFile(out / "Vandrel-1.20.1.zip") as archive:
            infos = archive.infolist()
            self.assertEqual([i.filename for i in infos],
                             FIXED_ENTRIES + ["patches/net.vandrelmc.vandrel-compat.json", "mmc-pack.json"])
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.comment, b"")
            earliest = before - datetime.timedelta(seconds=before.second % 2)
            for info in infos:
                with self.subTest(entry=info.filename):
                    directory = info.filename.endswith("/")
                    self.assertEqual(info.create_system, 3)  # Unix, so the modes below count
                    self.assertEqual(info.external_attr >> 16,
                                     (stat.S_IFDIR | 0o755) if directory else (stat.S_IFREG | 0o644))
                    self.assertEqual(info.compress_type, zipfile.ZIP_STORED if directory else zipfile.ZIP_DEFLATED)
                    self.assertEqual(info.flag_bits & 0x1, 0)  # not encrypted
                    stamp = datetime.datetime(*info.date_time)  # UTC, whatever TZ says
                    self.assertTrue(earliest <= stamp <= after, (stamp, earliest, after))
            self.assertEqual(archive.read("instance.cfg"), instance_cfg("1.20.1"))
            self.assertEqual(archive.read("vandrel.png"), ICON)
            self.assertEqual(archive.read("patches/"), b"")
            self.assertEqual(archive.read("patches/net.fabricmc.intermediary.json"), intermediary_patch("1.20.1", "1.20.1"))
            self.assertEqual(archive.read("patches/net.vandrelmc.vandrel-compat.json"), COMPAT_PATCH)
            self.assertEqual(archive.read("mmc-pack.json"),
                             mmc_pack("1.20.1", "1.20.1", "fabric", "0.16.14", "3.3.1", [COMPAT_COMPONENT]))
            game_bytes = archive.read("patches/net.minecraft.json")

        game = json.loads(game_bytes)
        self.assertEqual(game_bytes, json.dumps(game, indent=2, ensure_ascii=False).encode())
        self.assertEqual(list(game), GAME_PATCH_KEYS + ["+traits", "+jvmArgs"])
        fragment = self.fabric_game("1.20.1")
        self.assertEqual(game["assetIndex"], fragment["assetIndex"])
        self.assertEqual(game["mainJar"], {"downloads": {"artifact": fragment["downloads"]["client"]},
                                           "name": "com.mojang:minecraft:1.20.1:client"})
        self.assertEqual([lib["name"] for lib in game["libraries"]],
                         ["com.mojang:logging:1.1.1", "com.google.code.gson:gson:2.10"])
        game_arguments = [a for a in fragment["arguments"]["game"] if isinstance(a, str)]
        self.assertEqual(game["minecraftArguments"], " ".join(game_arguments))
        self.assertEqual(game["+traits"], ["FirstThreadOnMacOs"])
        self.assertEqual(game["+jvmArgs"], fragment["arguments"]["jvm"])
        self.assertEqual(game["requires"], [{"suggests": "3.3.1", "uid": "org.lwjgl3"}])
        self.assertEqual((game["version"], game["uid"], game["name"], game["type"]),
                         ("1.20.1", "net.minecraft", "Minecraft", "release"))

        # After the command's own look-ups, the instance's fetches come one after another in this order.
        urls = self.fake.urls()
        tail = urls[len(urls) - 1 - urls[::-1].index(loader_list_url("quilt")) + 1:]
        fragments = [fragment_url("1.20.1", "game"), fragment_url("1.20.1", "libraries")]
        self.assertEqual(tail, [details_url("1.20.1"), INTERMEDIARY_URL, details_url("1.20.1"), *fragments,
                                launch_json_url("1.20.1"), details_url("1.20.1"), *fragments,
                                libraries_url("1.20.1")])

    def test_folder_instance_for_split_mappings_with_quilt(self):
        self.serve()
        out = self.tmp / "new" / "nested"  # missing, parents too
        result = self.run_installer("mmc", "-m", "1.8.9", "--loader-type", "quilt", "-z", "false", "-d", str(out))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(messages(result.stderr), progress("Generating output files...", 1))
        instance = out / "Vandrel-1.8.9"
        files = sorted(str(p.relative_to(instance)) for p in instance.rglob("*"))
        self.assertEqual(files, ["instance.cfg", "mmc-pack.json", "patches", "patches/net.fabricmc.intermediary.json",
                                 "patches/net.minecraft.json", "patches/net.vandrelmc.vandrel-compat.json",
                                 "vandrel.png"])
        self.assertEqual((instance / "instance.cfg").read_bytes(), instance_cfg("1.8.9"))
        self.assertEqual((instance / "vandrel.png").read_bytes(), ICON)
        self.assertEqual((instance / "patches/net.fabricmc.intermediary.json").read_bytes(),
                         intermediary_patch("1.8.9", "1.8.9-client"))
        self.assertEqual((instance / "patches/net.vandrelmc.vandrel-compat.json").read_bytes(), COMPAT_PATCH)
        self.assertEqual((instance / "mmc-pack.json").read_bytes(),
                         mmc_pack("1.8.9", "1.8.9-client", "quilt", "0.29.0", "2.9.4-nightly-20150209",
                                  [COMPAT_COMPONENT]))
        game = json.loads((instance / "patches/net.minecraft.json").read_bytes())
        self.assertEqual(list(game), GAME_PATCH_KEYS)  # neither traits nor JVM arguments
        self.assertEqual(game["minecraftArguments"], self.fabric_game("1.8.9")["minecraftArguments"])
        self.assertEqual([lib["name"] for lib in game["libraries"]],
                         ["com.google.code.gson:gson:2.2.4", "net.minecraft:launchwrapper:1.12"])
        self.assertEqual(game["requires"], [{"suggests": "2.9.4-nightly-20150209", "uid": "org.lwjgl"}])
        self.assertEqual(game["version"], "1.8.9")
        self.assertIn(libraries_url("1.8.9"), self.fake.urls())  # the plain id, not the client id

    def test_launchwrapper_version_has_texturepacks_trait(self):
        self.serve()
        result = self.run_installer("mmc", "-m", "1.2.5", "-z", "false", "-d", str(self.tmp))
        self.assertEqual(result.returncode, 0, result.stderr)
        game = json.loads((self.tmp / "Vandrel-1.2.5/patches/net.minecraft.json").read_bytes())
        self.assertEqual(game["+traits"], ["texturepacks"])
        self.assertEqual(game["mainClass"], "net.minecraft.launchwrapper.Launch")

    def test_existing_instance_folder_is_refused_after_every_fetch(self):
        self.serve()
        instance = self.tmp / "Vandrel-1.20.1"
        instance.mkdir()
        (instance / "instance.cfg").write_text("mine")
        result = self.run_installer("mmc", "-m", "1.20.1", "-z", "false", "-d", str(self.tmp))
        self.assert_failed_with(result, "Instance already exists")
        self.assertEqual(messages(result.stderr), ["Fetching version information...", "Transforming templates..."])
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["Vandrel-1.20.1", "home"])
        self.assertEqual([p.name for p in instance.iterdir()], ["instance.cfg"])
        self.assertEqual((instance / "instance.cfg").read_text(), "mine")
        urls = self.fake.urls()
        self.assertIn(launch_json_url("1.20.1"), urls)
        self.assertNotIn(libraries_url("1.20.1"), urls)

    @needs_root
    def test_a_run_as_root_leaves_a_users_folder_to_the_user(self):
        self.serve()
        home = self.folder_of_another_user()
        # Output folders that the run makes: the folder above them that is there decides.
        for args in (("-z", "false", "-d", home / "instances"), ("-d", home / "zips")):
            result = self.run_installer("mmc", "-m", "1.20.1", *args)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((home / "instances" / "Vandrel-1.20.1" / "patches" / "net.minecraft.json").is_file())
        self.assertTrue((home / "zips" / "Vandrel-1.20.1.zip").is_file())
        self.assertEqual(owned_otherwise(home, NOBODY, NOBODY), [])

    def test_existing_zip_is_replaced(self):
        self.serve()
        target = self.tmp / "Vandrel-1.20.1.zip"
        target.write_bytes(b"not an archive")
        result = self.run_installer("mmc", "-m", "1.20.1", "-d", str(self.tmp))
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(target) as archive:
            self.assertEqual(archive.read("instance.cfg"), instance_cfg("1.20.1"))

    def test_empty_library_list(self):
        self.world.version("1.20.1").extra_libraries = []
        self.serve()
        result = self.run_installer("mmc", "-m", "1.20.1", "-d", str(self.tmp))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(messages(result.stderr), progress("Generating instance zip...", 0))
        with zipfile.ZipFile(self.tmp / "Vandrel-1.20.1.zip") as archive:
            self.assertEqual(archive.namelist(), FIXED_ENTRIES + ["mmc-pack.json"])
            pack = archive.read("mmc-pack.json")
        self.assertEqual(pack, mmc_pack("1.20.1", "1.20.1", "fabric", "0.16.14", "3.3.1", []))
        self.assertEqual(pack.count(b"\n"), 49)

    def test_two_libraries_with_one_uid(self):
        self.world.version("1.20.1").extra_libraries = [("org.example:twin:1.0", RELEASE_REPOSITORY),
                                                        ("org.example:twin:2.0", "https://other.example/")]
        self.serve()
        with self.subTest("folder: the second file wins, both components stay"):
            result = self.run_installer("mmc", "-m", "1.20.1", "-z", "false", "-d", str(self.tmp))
            self.assertEqual(result.returncode, 0, result.stderr)
            instance = self.tmp / "Vandrel-1.20.1"
            self.assertEqual((instance / "patches/org.example.twin.json").read_bytes(),
                             b'{"formatVersion": 1, "libraries": [{"name": "org.example:twin:2.0","url": '
                             b'"https://other.example/"}], "name": "twin", "type": "release", '
                             b'"uid": "org.example.twin", "version": "2.0"}')
            twin = ("org.example.twin", "twin")
            self.assertEqual((instance / "mmc-pack.json").read_bytes(),
                             mmc_pack("1.20.1", "1.20.1", "fabric", "0.16.14", "3.3.1",
                                      [(*twin, "1.0"), (*twin, "2.0")]))
        with self.subTest("zip: the second entry of that name fails, and no archive is left"):
            result = self.run_installer("mmc", "-m", "1.20.1", "-d", str(self.tmp))
            self.assert_failed_with(
                result, 'ZipError { kind: InvalidArchive, message: "duplicate file name: patches/org.example.twin.json" }')
            self.assertNotIn("Done!", messages(result.stderr))
            self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), ["Vandrel-1.20.1", "home"])

    def test_bad_library_names_leave_no_archive(self):
        cases = [
            ("org.example:lonely", 'Library name "org.example:lonely" is not maven coordinates of the form '
                                   "group:artifact:version"),
            ("org/evil:x:1", 'Refusing to use library uid "org/evil.x" as a file name'),
            (".::1", 'Refusing to use library uid ".." as a file name'),
        ]
        for index, (name, message) in enumerate(cases):
            with self.subTest(name=name):
                documents = self.world.documents()
                documents[libraries_url("1.20.1")] = [{"name": COMPAT[0], "url": COMPAT[1]},
                                                      {"name": name, "url": RELEASE_REPOSITORY}]
                self.fake.clear_fixtures()
                self.serve(documents=documents)
                out = self.tmp / f"case-{index}"
                result = self.run_installer("mmc", "-m", "1.20.1", "-d", str(out))
                self.assert_failed_with(result, message)
                self.assertEqual(list(out.iterdir()), [])

    def test_service_values_stay_inside_their_json_strings(self):
        # A url that would close its string and add a "+jvmArgs" member the launcher would run, a
        # backslash in a library's version, and intermediary coordinates holding both.
        injected = 'https://a.example/", "+jvmArgs": ["-javaagent:evil.jar"], "z": "'
        self.world.version("1.20.1").extra_libraries = [("org.example:plain:1.0", injected),
                                                        ("org.example:lib:1.0\\x", RELEASE_REPOSITORY)]
        maven = 'net.fab\\ricmc:inter"mediary:1.20.1'
        documents = self.world.documents()
        for entry in documents[INTERMEDIARY_URL]:
            if entry["version"] == "1.20.1":
                entry["maven"] = maven
        self.serve(documents=documents)
        result = self.run_installer("mmc", "-m", "1.20.1", "-z", "false", "-d", str(self.tmp))
        self.assertEqual(result.returncode, 0, result.stderr)

        patches = self.tmp / "Vandrel-1.20.1" / "patches"
        plain = (patches / "org.example.plain.json").read_bytes()
        self.assertEqual(plain, b'{"formatVersion": 1, "libraries": [{"name": "org.example:plain:1.0","url": '
                                b'"https://a.example/\\", \\"+jvmArgs\\": [\\"-javaagent:evil.jar\\"], \\"z\\": \\""}], '
                                b'"name": "plain", "type": "release", "uid": "org.example.plain", "version": "1.0"}')
        patch = json.loads(plain)
        self.assertEqual(list(patch), ["formatVersion", "libraries", "name", "type", "uid", "version"])
        self.assertEqual(patch["libraries"], [{"name": "org.example:plain:1.0", "url": injected}])
        self.assertEqual(json.loads((patches / "org.example.lib.json").read_bytes())["version"], "1.0\\x")
        intermediary = json.loads((patches / "net.fabricmc.intermediary.json").read_bytes())
        self.assertEqual(intermediary["libraries"], [{"name": maven, "url": RELEASE_REPOSITORY}])

    def test_version_id_that_would_break_instance_cfg_is_refused(self):
        version_id = "1.21\nname=forged"
        self.world.add_version(version_id)
        self.serve(documents={as_sent(url): body for url, body in self.world.documents().items()})
        out = self.tmp / "out"
        for zipped in ("true", "false"):
            with self.subTest(zip=zipped):
                result = self.run_installer("mmc", "-m", version_id, "-z", zipped, "-d", str(out))
                self.assert_failed_with(result, 'Failed to load Vandrel Installer CLI: The version id '
                                                '"1.21\\nname=forged" cannot be written into instance.cfg: it holds '
                                                'a line break or a NUL character\n')
                self.assertEqual(messages(result.stderr), ["Fetching version information...",
                                                           "Transforming templates..."])
                self.assertEqual(list(out.iterdir()), [])

    def test_a_failed_run_leaves_no_instance_and_the_next_one_succeeds(self):
        # Each fault strikes after the instance was begun. A failed folder run removes the folder it
        # made, so the next run is not refused with "Instance already exists"; a failed archive run
        # leaves the archive of the run before as it was.
        self.serve()
        failure_kinds = [
            ("library list answering 503", {"status": 503}, None, "HttpError { kind: Decode"),
            ("a file that outgrows what the disk takes (the icon)", {}, 16 * 1024, "kind: FileTooLarge"),
        ]
        for zipped in (False, True):
            for label, answer, file_size_limit, message in failure_kinds:
                with self.subTest(label, zip=zipped):
                    out = self.tmp / f"{'zip' if zipped else 'folder'}-{file_size_limit}"
                    out.mkdir()
                    earlier = out / "Vandrel-1.20.1.zip"
                    if zipped:
                        earlier.write_bytes(b"the archive of the run before")
                    if answer:
                        self.fake.add_url(libraries_url("1.20.1"), "Service Unavailable", **answer)
                    result = self.run_installer("mmc", "-m", "1.20.1", "-z", str(zipped).lower(), "-d", str(out),
                                                file_size_limit=file_size_limit)
                    self.assert_failed_with(result, message)
                    if not zipped and file_size_limit:
                        # Named where the instance would have put it, not in the folder it was built in.
                        self.assertIn(f'path: "{out.resolve() / "Vandrel-1.20.1" / "vandrel.png"}"', result.stderr)
                        self.assertNotIn(".vandrel-", result.stderr)
                    self.assertEqual(sorted(p.name for p in out.iterdir()), ["Vandrel-1.20.1.zip"] if zipped else [])
                    if zipped:
                        self.assertEqual(earlier.read_bytes(), b"the archive of the run before")

                    self.serve()
                    result = self.run_installer("mmc", "-m", "1.20.1", "-z", str(zipped).lower(), "-d", str(out))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    instance = out / ("Vandrel-1.20.1.zip" if zipped else "Vandrel-1.20.1")
                    if zipped:
                        with zipfile.ZipFile(instance) as archive:
                            self.assertIsNone(archive.testzip())
                            self.assertIn("mmc-pack.json", archive.namelist())
                    else:
                        self.assertTrue((instance / "mmc-pack.json").is_file())

    def hold_the_library_list(self) -> tuple[int, threading.Event]:
        """Serves the world and makes the library list, the last request of a folder instance, wait
        until the event returned is set. Also gives how many requests a run makes."""
        self.serve()
        first = self.run_installer("mmc", "-m", "1.20.1", "-z", "false", "-d", str(self.tmp / "first"))
        self.assertEqual(first.returncode, 0, first.stderr)
        requests = self.fake.urls()
        self.assertEqual(requests[-1], libraries_url("1.20.1"))
        held = threading.Event()
        self.addCleanup(held.set)
        self.fake.add_url(libraries_url("1.20.1"), self.world.documents()[libraries_url("1.20.1")], hold=held)
        self.fake.clear_log()
        return len(requests), held

    def test_an_instance_that_appears_meanwhile_is_never_replaced(self):
        # Another run (the window beside the command line, say) makes the instance while this one
        # waits for its library list: this run fails before "Done!" and leaves no part of itself.
        count, held = self.hold_the_library_list()
        out = self.tmp / "out"
        out.mkdir()
        running = subprocess.Popen([BINARY, "mmc", "-m", "1.20.1", "-z", "false", "-d", str(out)], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True)
        try:
            self.assertTrue(self.fake.wait_for_requests(count))
            other = out / "Vandrel-1.20.1"
            other.mkdir()
            (other / "mmc-pack.json").write_text("the other run's")
        finally:
            held.set()
            _, stderr = running.communicate()
        self.assertEqual(running.returncode, 1, stderr)
        self.assertTrue(stderr.endswith("Failed to load Vandrel Installer CLI: Instance already exists\n"), stderr)
        self.assertNotIn("Done!", messages(stderr))
        self.assertEqual([p.name for p in out.iterdir()], ["Vandrel-1.20.1"])
        self.assertEqual((other / "mmc-pack.json").read_text(), "the other run's")

    def test_a_killed_folder_run_does_not_block_the_next_one(self):
        # Killed while it waits for the library list, its last request, as when the window is
        # closed in the middle of an installation. (A kill while the files are being written can
        # leave the run's temporary ".vandrel-" folder, which blocks nothing either.)
        count, held = self.hold_the_library_list()
        out = self.tmp / "out"
        args = ["mmc", "-m", "1.20.1", "-z", "false", "-d", str(out)]
        killed = subprocess.Popen([BINARY, *args], env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(self.fake.wait_for_requests(count))
        finally:
            killed.kill()
            killed.wait()
        held.set()
        result = self.run_installer(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([p.name for p in out.iterdir()], ["Vandrel-1.20.1"])
        self.assertTrue((out / "Vandrel-1.20.1" / "mmc-pack.json").is_file())

    def test_unsafe_version_id_is_refused_before_anything_is_made(self):
        self.world.add_version("..", intermediaries=[".."])
        self.serve()
        out = self.tmp / "out"
        result = self.run_installer("mmc", "-m", "..", "-d", str(out))
        self.assert_failed_with(result, 'Refusing to use version id ".." as a file name')
        self.assertFalse(out.exists())
        self.assertEqual(messages(result.stderr), [])
        self.assertNotIn(details_url(".."), self.fake.urls())

    def test_version_without_lwjgl_library(self):
        self.world.add_version("1.21", libraries=["com.mojang:logging:1.1.1"])
        self.serve()
        out = self.tmp / "out"
        result = self.run_installer("mmc", "-m", "1.21", "-z", "false", "-d", str(out))
        self.assert_failed_with(result, "Unable to find lwjgl version for Minecraft 1.21")
        self.assertEqual(messages(result.stderr), ["Fetching version information..."])
        self.assertEqual(list(out.iterdir()), [])  # the folder was made, nothing in it

    def test_intermediary_entry_problems(self):
        with self.subTest("no entry under the client id"):
            # Known to the service by its plain id only, while its details say the sides differ.
            self.world.add_version("1.19", shared_mappings=False, intermediaries=["1.19"])
            self.serve()
            out = self.tmp / "no-entry"
            result = self.run_installer("mmc", "-m", "1.19", "-d", str(out))
            self.assert_failed_with(result, "Could not find matching intermediary version")
            self.assertEqual(messages(result.stderr), ["Fetching version information..."])
            self.assertEqual(list(out.iterdir()), [])
        with self.subTest("coordinates that do not end in the version"):
            documents = self.world.documents()
            for entry in documents[INTERMEDIARY_URL]:
                if entry["version"] == "1.20.1":
                    entry["maven"] = "net.fabricmc:intermediary:1.20"
            self.fake.clear_fixtures()
            self.serve(documents=documents)
            out = self.tmp / "bad-maven"
            result = self.run_installer("mmc", "-m", "1.20.1", "-d", str(out))
            self.assert_failed_with(result, "Failed to retrieve intermediary maven coordinates")
            self.assertEqual(messages(result.stderr), ["Fetching version information..."])
            self.assertEqual(list(out.iterdir()), [])
        for last_is_good in (False, True):
            with self.subTest("a version listed twice: the last entry counts", last_is_good=last_is_good):
                documents = self.world.documents()
                entries = documents[INTERMEDIARY_URL]
                good = next(e for e in entries if e["version"] == "1.20.1")
                bad = dict(good, maven="net.fabricmc:intermediary:1.20")
                entries.remove(good)
                entries += [bad, good] if last_is_good else [good, bad]
                self.fake.clear_fixtures()
                self.serve(documents=documents)
                out = self.tmp / f"listed-twice-{last_is_good}"
                result = self.run_installer("mmc", "-m", "1.20.1", "-d", str(out))
                if last_is_good:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assert_failed_with(result, "Failed to retrieve intermediary maven coordinates")


def start_xvfb(test: unittest.TestCase) -> str:
    """A private X server; gives its display. The server picks a free number and tells us when ready."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"], pass_fds=[write_end],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)

    def stop() -> None:
        server.terminate()
        server.wait(timeout=30)

    test.addCleanup(stop)
    with os.fdopen(read_end) as reader:
        number = reader.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not start")
    return ":" + number


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xclip"), "needs Xvfb and xclip")
class MmcClipboard(InstallerTestCase):

    def clipboard(self, display: str) -> str:
        return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env={"DISPLAY": display, "PATH": os.environ["PATH"]},
                              capture_output=True, text=True, timeout=30, check=True).stdout

    def test_instance_path_is_left_on_the_clipboard(self):
        display = start_xvfb(self)
        self.serve()
        real = self.tmp / "real"
        real.mkdir()
        (self.tmp / "link").symlink_to(real)
        env = dict(self.env, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        with self.subTest("zip, through a symbolic link"):
            result = self.run_installer("mmc", "-m", "1.20.1", "-c", "true", "-d", str(self.tmp / "link"), env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.clipboard(display), str(real.resolve() / "Vandrel-1.20.1.zip"))
        with self.subTest("folder"):
            result = self.run_installer("mmc", "-m", "1.8.9", "-c", "true", "-z", "false", "-d", str(real), env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.clipboard(display), str(real.resolve() / "Vandrel-1.8.9"))

    def test_no_clipboard_program(self):
        self.serve()
        empty = self.tmp / "empty-bin"
        empty.mkdir()
        env = dict(self.env, PATH=str(empty), WAYLAND_DISPLAY="wayland-0")
        result = subprocess.run([os.path.abspath(BINARY), "mmc", "-m", "1.20.1", "-c", "true", "-d", str(self.tmp)],
                                env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertIn("Failed to copy profile path", result.stderr)
        self.assertNotIn("No clipboard program", result.stderr)
        self.assertEqual(messages(result.stderr), progress("Generating instance zip...", 1)[:-1])
        with zipfile.ZipFile(self.tmp / "Vandrel-1.20.1.zip") as archive:
            self.assertEqual(archive.namelist(),
                             FIXED_ENTRIES + ["patches/net.vandrelmc.vandrel-compat.json", "mmc-pack.json"])
            self.assertIsNone(archive.testzip())


if __name__ == "__main__":
    unittest.main()
