"""The dedicated server target: `server` fills a server folder, `server ... run` starts it with Java."""

from __future__ import annotations

import io
import json
import os
import stat
import sys
import zipfile
from pathlib import Path
from urllib.parse import unquote

from vtest import (DEFAULT_FABRIC_VERSIONS, FABRIC_MAVEN, FABRIC_SERVER_LAUNCHER, FILES_BASE, INTERMEDIARY_URL,
                   MANIFEST_URL, NOBODY, QUILT_SERVER_LAUNCHER, InstallerTestCase, details_url, library_url,
                   loader_list_url, loader_json_url, log_records, make_jar, maven_path, needs_root,
                   owned_otherwise, sha1_hex, split_url)

TARGET = "vandrel_installer_rs::actions::server"
FAILURE = "Failed to load Vandrel Installer CLI: "
FABRIC_LATEST = "0.16.14"
QUILT_LATEST = "0.29.0"

# Stands in for Java: records its arguments and working folder, exits with FAKE_JAVA_STATUS.
FAKE_JAVA = f"""#!{sys.executable}
import json, os, sys
with open(os.environ["FAKE_JAVA_RECORD"], "a") as record:
    record.write(json.dumps({{"argv": sys.argv[1:], "cwd": os.getcwd()}}) + "\\n")
sys.exit(int(os.environ.get("FAKE_JAVA_STATUS", "0")))
"""


def manifest_of(jar: Path) -> str:
    with zipfile.ZipFile(jar) as archive:
        return archive.read("META-INF/MANIFEST.MF").decode()


def manifest_attributes(text: str) -> dict[str, str]:
    """The logical lines of a manifest, continuation lines joined."""
    attributes: dict[str, str] = {}
    for line in text.replace("\r\n ", "").split("\r\n"):
        if ": " in line:
            name, value = line.split(": ", 1)
            attributes.setdefault(name, value)
        elif line.endswith(":"):
            attributes.setdefault(line[:-1], "")
    return attributes


def entry_names(jar: Path) -> list[str]:
    with zipfile.ZipFile(jar) as archive:
        return [info.filename for info in archive.infolist()]


def failure_line(stderr: str) -> str:
    lines = [line for line in stderr.split("\n") if line.startswith(FAILURE)]
    return lines[0][len(FAILURE):] if len(lines) == 1 else f"<{len(lines)} failure lines in {stderr!r}>"


def as_sent(url: str) -> str:
    """The URL as the installer sends it: the bytes that a URL cannot hold percent-encoded."""
    kept = set(range(0x21, 0x7F)) - set(b'"<>\\^`{|}')
    return "".join(chr(b) if b in kept else f"%{b:02X}" for b in url.encode())


def snapshot(folder: Path) -> dict[str, tuple[bytes, int] | None]:
    """Every file (content and modification time) and folder under `folder`."""
    result: dict[str, tuple[bytes, int] | None] = {}
    for path in sorted(folder.rglob("*")):
        relative = str(path.relative_to(folder))
        result[relative] = (path.read_bytes(), path.stat().st_mtime_ns) if path.is_file() else None
    return result


class ServerTestCase(InstallerTestCase):
    def server_json_url(self, loader: str = "fabric", version: str = "1.20.1") -> str:
        loader_version = FABRIC_LATEST if loader == "fabric" else QUILT_LATEST
        game_id = self.world.version(version).game_id("server")
        return loader_json_url(loader, game_id, loader_version, "server")

    def install(self, folder: Path, *extra: str, version: str = "1.20.1", **options):
        return self.run_installer("server", "-m", version, "-d", str(folder), *extra, **options)

    def server_records(self, stderr: str) -> list[str]:
        return [r.message for r in log_records(stderr) if r.target == TARGET]


class ServerInstall(ServerTestCase):
    def check_class_path(self, manifest: dict[str, str], expected: dict[str, bytes]) -> None:
        entries = manifest["Class-Path"].split(" ")
        self.assertEqual(sorted(entries), sorted(expected), "every library exactly once")

    def test_fabric_installation(self):
        self.serve()
        folder = self.tmp / "server"
        (folder / ".fabric" / "cache").mkdir(parents=True)
        (folder / ".quilt").mkdir()
        (folder / ".quilt" / "x.bin").write_bytes(b"x")
        (folder / "world.dat").write_bytes(b"kept")

        result = self.install(folder)
        self.assertEqual(result.returncode, 0, result.stderr)

        expected = self.world.expected_server_libraries("fabric", "1.20.1", FABRIC_LATEST)
        for relative, data in expected.items():
            self.assertEqual((folder / relative).read_bytes(), data, relative)
        self.assertFalse((folder / ".fabric").exists())
        self.assertFalse((folder / ".quilt").exists())
        self.assertEqual((folder / "world.dat").read_bytes(), b"kept")
        self.assertFalse((folder / "server.jar").exists())

        jar = folder / "fabric-server-launch.jar"
        self.assertEqual(entry_names(jar), ["META-INF/MANIFEST.MF", "META-INF/", "fabric-server-launch.properties"])
        with zipfile.ZipFile(jar) as archive:
            self.assertEqual(archive.read("fabric-server-launch.properties"),
                             b"launch.mainClass=net.fabricmc.loader.impl.launch.knot.KnotServer\n")
        text = manifest_of(jar)
        self.assertTrue(text.startswith("Manifest-Version: 1.0\r\n"), text)
        self.assertTrue(text.endswith("\r\n") and "\n" not in text.replace("\r\n", ""), repr(text))
        self.assertTrue(all(len(line) <= 72 for line in text.split("\r\n")), text)
        manifest = manifest_attributes(text)
        # The loader's own jar names the main class, not the built-in launcher name.
        self.assertEqual(manifest["Main-Class"], FABRIC_SERVER_LAUNCHER)
        self.assertEqual(manifest["Minecraft-Version"], "1.20.1")
        self.check_class_path(manifest, expected)

        canonical = str(folder.resolve())
        self.assertEqual(self.server_records(result.stderr), [
            f"Installing server for 1.20.1 using Fabric Loader {FABRIC_LATEST} to {canonical}",
            "Installing libraries",
            f"Downloaded {len(expected)} libraries!",
            f"Installed Vandrel Server for Minecraft 1.20.1 using Fabric Loader {FABRIC_LATEST} to {folder}",
        ])

    def test_quilt_installation(self):
        documents = self.world.documents()
        # A launcher class of the JSON's own: Quilt takes it from "launcherMainClass".
        documents[self.server_json_url("quilt")]["launcherMainClass"] = "org.example.QuiltLauncher"
        self.serve(documents=documents)
        folder = self.tmp / "quilt server"
        (folder / ".fabric").mkdir(parents=True)
        result = self.install(folder, "--loader-type", "quilt")
        self.assertEqual(result.returncode, 0, result.stderr)

        expected = self.world.expected_server_libraries("quilt", "1.20.1", QUILT_LATEST)
        for relative, data in expected.items():
            self.assertEqual((folder / relative).read_bytes(), data, relative)
        self.assertFalse((folder / ".fabric").exists())
        jar = folder / "quilt-server-launch.jar"
        self.assertEqual(entry_names(jar), ["META-INF/MANIFEST.MF", "META-INF/"])
        manifest = manifest_attributes(manifest_of(jar))
        self.assertEqual(manifest["Main-Class"], "org.example.QuiltLauncher")
        self.assertNotEqual(manifest["Main-Class"], QUILT_SERVER_LAUNCHER)
        self.assertEqual(manifest["Minecraft-Version"], "1.20.1")
        self.check_class_path(manifest, expected)
        self.assertIn(f"Installed Vandrel Server for Minecraft 1.20.1 using Quilt Loader {QUILT_LATEST} to {folder}",
                      self.server_records(result.stderr))

    def test_loader_caches_that_are_links_go_without_what_they_point_to(self):
        self.serve()
        folder = self.tmp / "server"
        folder.mkdir()
        elsewhere = self.tmp / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "keep.txt").write_bytes(b"mine")
        (folder / ".fabric").symlink_to(elsewhere)
        (folder / ".quilt").symlink_to(elsewhere / "keep.txt")
        result = self.install(folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.lexists(folder / ".fabric"))
        self.assertFalse(os.path.lexists(folder / ".quilt"))
        self.assertEqual((elsewhere / "keep.txt").read_bytes(), b"mine")

    def test_loader_cache_that_is_a_file_fails(self):
        self.serve()
        folder = self.tmp / "server"
        folder.mkdir()
        (folder / ".fabric").write_bytes(b"not a folder")
        result = self.install(folder)
        self.assertNotEqual(result.returncode, 0)
        error = failure_line(result.stderr)
        self.assertTrue(error.startswith("Os { code: 20, kind: NotADirectory"), error)
        self.assertIn(".fabric", error)
        self.assertEqual(self.fake.requests(path=split_url(self.server_json_url())[1]), [])

    def test_library_entry_without_url(self):
        documents = self.world.documents()
        del documents[self.server_json_url()]["libraries"][1]["url"]
        self.serve(documents=documents)
        result = self.install(self.tmp / "server")
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(failure_line(result.stderr), "Library had no url!")
        self.assertFalse((self.tmp / "server" / "fabric-server-launch.jar").exists())

    def test_library_answering_404(self):
        self.serve()
        missing = library_url(FABRIC_MAVEN, "org.ow2.asm:asm:9.8")
        self.fake.remove(*split_url(missing))
        result = self.install(self.tmp / "server")
        self.assertNotEqual(result.returncode, 0)
        error = failure_line(result.stderr)
        self.assertTrue(error.startswith("Failed to download libraries: "), error)
        self.assertIn(missing, error)
        self.assertIn("404", error)
        self.assertFalse((self.tmp / "server" / "fabric-server-launch.jar").exists())
        self.assertFalse((self.tmp / "server" / "libraries" / "org/ow2/asm/asm/9.8/asm-9.8.jar").exists())

    def test_two_failing_libraries_report_one(self):
        self.serve()
        missing = [library_url(FABRIC_MAVEN, "org.ow2.asm:asm:9.8"),
                   library_url(FABRIC_MAVEN, "net.fabricmc:sponge-mixin:0.15.4+mixin.0.8.7")]
        for url in missing:
            self.fake.remove(*split_url(url))
        result = self.install(self.tmp / "server")
        self.assertNotEqual(result.returncode, 0)
        error = failure_line(result.stderr)
        self.assertEqual(error.count("Failed to download libraries: "), 1, error)
        self.assertEqual(sum(url in error for url in missing), 1, error)

    def test_coordinates_leaving_the_libraries_folder_are_refused(self):
        for name, jar_name in (("a:..:b", "..-b.jar"), ("../x:y:z", "y-z.jar")):
            with self.subTest(name=name):
                self.fake.clear_fixtures()
                self.fake.clear_log()
                documents = self.world.documents()
                documents[self.server_json_url()]["libraries"].insert(0, {"name": name, "url": FABRIC_MAVEN})
                self.serve(documents=documents)
                folder = self.tmp / ("server-" + jar_name)
                result = self.install(folder)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(failure_line(result.stderr), "Failed to download libraries: Refusing to download "
                                 f"library {name} outside the libraries folder")
                self.assertEqual([r.url for r in self.fake.requests() if r.path.endswith(jar_name)], [])
                self.assertEqual(list(self.tmp.rglob(jar_name)), [])

    def test_download_minecraft(self):
        documents = self.world.documents()
        record = documents[details_url("1.20.1")]["downloads"]["server"]
        record["sha1"] = record["sha1"].upper()  # digests compare without regard to case
        self.serve(documents=documents)
        server_jar_url = f"{FILES_BASE}/objects/1.20.1/server.jar"

        plain = self.install(self.tmp / "plain")
        self.assertEqual(plain.returncode, 0, plain.stderr)
        plain_details = len(self.fake.requests(*split_url(details_url("1.20.1"))))
        self.assertNotIn(server_jar_url, self.fake.urls())
        self.assertFalse((self.tmp / "plain" / "server.jar").exists())
        self.assertNotIn("Downloading server jar", self.server_records(plain.stderr))

        self.fake.clear_log()
        folder = self.tmp / "with-jar"
        result = self.install(folder, "--download-minecraft")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((folder / "server.jar").read_bytes(), self.world.server_jar(self.world.version("1.20.1")))
        # The switch costs exactly one more details fetch and the jar itself.
        self.assertEqual(len(self.fake.requests(*split_url(details_url("1.20.1")))), plain_details + 1)
        self.assertEqual(self.fake.urls().count(server_jar_url), 1)
        records = self.server_records(result.stderr)
        self.assertEqual(records[-2:], ["Downloading server jar",
                                        f"Installed Vandrel Server for Minecraft 1.20.1 using Fabric Loader "
                                        f"{FABRIC_LATEST} to {folder}"])

    def test_loader_jar_whose_manifest_inflates_past_the_limit(self):
        # Small on the wire, 17 MiB once inflated: the manifest is read no further than 16 MiB.
        manifest = "Manifest-Version: 1.0\r\nMain-Class: a.B\r\nX-Filler: " + "x" * (17 << 20) + "\r\n"
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("META-INF/MANIFEST.MF", manifest)
        jar = out.getvalue()
        self.assertLess(len(jar), 100_000)
        coordinates = f"net.fabricmc:fabric-loader:{FABRIC_LATEST}"
        documents = self.world.documents()
        documents[library_url(FABRIC_MAVEN, coordinates)] = jar
        self.serve(documents=documents)
        folder = self.tmp / "server"
        result = self.install(folder)
        self.assertEqual(result.returncode, 1, result.stderr)
        path = folder.resolve() / "libraries" / maven_path(coordinates)
        self.assertEqual(failure_line(result.stderr), f'The manifest of jar "{path}" is larger than 16 MiB')
        self.assertFalse((folder / "fabric-server-launch.jar").exists())

    def test_server_jar_not_matching_its_record(self):
        data = self.world.server_jar(self.world.version("1.20.1"))
        actual = sha1_hex(data)
        for field, value, message in (
                ("sha1", "0" * 40, f"SHA-1 {actual} instead of {'0' * 40}"),
                ("size", len(data) + 1, f"size {len(data)} instead of {len(data) + 1}")):
            with self.subTest(field=field):
                self.fake.clear_fixtures()
                documents = self.world.documents()
                documents[details_url("1.20.1")]["downloads"]["server"][field] = value
                self.serve(documents=documents)
                folder = self.tmp / f"bad-{field}"
                result = self.install(folder, "--download-minecraft")
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(failure_line(result.stderr),
                                 "Downloaded server jar does not match its record: " + message)
                self.assertFalse((folder / "server.jar").exists())
                self.assertTrue((folder / "fabric-server-launch.jar").exists())

    def test_a_failed_installation_leaves_no_empty_folder_of_its_own(self):
        self.serve()
        folder = self.tmp / "server"
        self.assertEqual(self.install(folder).returncode, 0)
        complete = self.world.expected_server_libraries("fabric", "1.20.1", FABRIC_LATEST)
        libraries = folder / "libraries"
        (libraries / "mine").mkdir()  # there before the run: it stays, empty as it is

        # Many more libraries, each in folders of its own: their bodies begin and stall, until one
        # whose body is cut short fails the installation and the rest are cancelled.
        stalled = [f"org.vandrel.stall{i}:lib:1.0" for i in range(30)]
        failing = "org.vandrel.cut:lib:1.0"
        self.world.fabric_libraries += [(name, FABRIC_MAVEN) for name in [*stalled, failing]]
        self.fake.clear_fixtures()
        self.serve()
        self.fake.gather(len(stalled) + 1)
        for name in stalled:
            self.fake.add_url(library_url(FABRIC_MAVEN, name), self.world.library_jar(name), stall="body", gather=True)
        self.fake.add_url(library_url(FABRIC_MAVEN, failing), self.world.library_jar(failing), cut=True, gather=True)
        result = self.install(folder)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(library_url(FABRIC_MAVEN, failing), failure_line(result.stderr))

        empty = [str(path.relative_to(libraries)) for path in sorted(libraries.rglob("*"))
                 if path.is_dir() and not any(path.iterdir())]
        self.assertEqual(empty, ["mine"])
        self.assertFalse((libraries / "org" / "vandrel").exists())
        for relative, data in complete.items():
            self.assertEqual((folder / relative).read_bytes(), data, relative)

    @needs_root
    def test_a_run_as_root_leaves_a_users_folder_to_the_user(self):
        self.serve()
        home = self.folder_of_another_user()
        # A server folder that the run makes: the folder above it that is there decides.
        folder = home / "servers" / "survival"
        result = self.install(folder, "--download-minecraft")
        self.assertEqual(result.returncode, 0, result.stderr)
        for relative in ["server.jar", "fabric-server-launch.jar",
                         *self.world.expected_server_libraries("fabric", "1.20.1", FABRIC_LATEST)]:
            self.assertTrue((folder / relative).is_file(), relative)
        self.assertEqual(owned_otherwise(home, NOBODY, NOBODY), [])


class ServerOutsideValues(ServerTestCase):
    """Service text and the user's folder name change neither the launch jar's manifest nor the
    log records on standard error."""

    def test_a_loader_version_cannot_forge_log_lines(self):
        forged = f"0.16.14\x1b[1A\x1b[2K\r\n{FAILURE}forged"
        shown = f"0.16.14\\u{{1b}}[1A\\u{{1b}}[2K\\r\\n{FAILURE}forged"
        self.world.fabric = [forged, *DEFAULT_FABRIC_VERSIONS]
        documents = {url: body for url, body in self.world.documents().items() if forged not in url}
        # The service answers the forged version with the launch JSON of a plain one.
        documents[as_sent(loader_json_url("fabric", "1.20.1", forged, "server"))] = \
            documents[self.server_json_url()]
        self.serve(documents=documents)
        # A folder of the user's: a control character in its name, and longer than a value that
        # would be cut.
        folder = self.tmp / ("d" * 200) / "srv\x1b[31mred"
        result = self.install(folder)  # "latest" is the forged version
        self.assertEqual(result.returncode, 0, result.stderr)

        self.assertEqual([c for c in result.stderr if ord(c) < 0x20 and c != "\n" or ord(c) == 0x7F], [])
        self.assertTrue(all(line.startswith("[") for line in result.stderr.splitlines()), result.stderr)
        records = self.server_records(result.stderr)
        escape = "\\u{1b}"
        canonical = str(folder.resolve()).replace("\x1b", escape)
        self.assertGreater(len(canonical), 220)
        self.assertEqual(records[0], f"Installing server for 1.20.1 using Fabric Loader {shown} to {canonical}")
        self.assertEqual(records[-1], f"Installed Vandrel Server for Minecraft 1.20.1 using Fabric Loader {shown} "
                                      f"to {str(folder).replace(chr(0x1B), escape)}")

    def test_library_names_stay_single_class_path_entries(self):
        documents = self.world.documents()
        spaced = "org.example:with space:1.0"
        broken = "org.example:lib:1.0\r\nMain-Class: evil.Main"
        for name in (spaced, broken):
            documents[self.server_json_url()]["libraries"].append({"name": name, "url": FABRIC_MAVEN})
            documents[as_sent(library_url(FABRIC_MAVEN, name))] = make_jar({"x.txt": name})
        self.serve(documents=documents)
        folder = self.tmp / "server"
        result = self.install(folder)
        self.assertEqual(result.returncode, 0, result.stderr)

        text = manifest_of(folder / "fabric-server-launch.jar")
        self.assertEqual(text.count("\r\nMain-Class: "), 1, text)
        manifest = manifest_attributes(text)
        self.assertEqual(manifest["Main-Class"], FABRIC_SERVER_LAUNCHER)
        self.assertEqual(manifest["Minecraft-Version"], "1.20.1")
        entries = manifest["Class-Path"].split(" ")
        self.assertIn("libraries/org/example/with%20space/1.0/with%20space-1.0.jar", entries)
        self.assertIn("libraries/org/example/lib/1.0%0D%0AMain-Class:%20evil.Main/lib-1.0%0D%0AMain-Class:%20evil.Main.jar",
                      entries)
        # Each entry, read as the relative URL it is, names one of the downloaded libraries.
        expected = [*self.world.expected_server_libraries("fabric", "1.20.1", FABRIC_LATEST),
                    "libraries/org/example/with space/1.0/with space-1.0.jar",
                    "libraries/org/example/lib/1.0\r\nMain-Class: evil.Main/lib-1.0\r\nMain-Class: evil.Main.jar"]
        self.assertEqual(sorted(unquote(entry) for entry in entries), sorted(expected))
        for relative in expected:
            self.assertTrue((folder / relative).is_file(), relative)

    def test_values_that_would_break_the_manifest_are_refused(self):
        refusal = " cannot be written into {}: it holds a line break or a NUL character"
        manifest = refusal.format("the launch jar's manifest")
        game_id = "1.21\r\nMain-Class: evil.Main"
        self.world.add_version(game_id)
        cases = [
            ("fabric", "1.20.1", "mainClass", "net.example.Main\nlaunch.mainClass=evil.Main",
             'The launch main class "net.example.Main\\nlaunch.mainClass=evil.Main"'
             + refusal.format("fabric-server-launch.properties")),
            ("quilt", "1.20.1", "launcherMainClass", "org.example.Launcher\r\nClass-Path: evil.jar",
             'The main class "org.example.Launcher\\r\\nClass-Path: evil.jar"' + manifest),
            ("fabric", game_id, None, None, 'The game version id "1.21\\r\\nMain-Class: evil.Main"' + manifest),
        ]
        for loader, version, key, value, message in cases:
            with self.subTest(loader=loader, key=key):
                documents = {as_sent(url): body for url, body in self.world.documents().items()}
                if key:
                    documents[self.server_json_url(loader)][key] = value
                self.fake.clear_fixtures()
                self.serve(documents=documents)
                folder = self.tmp / f"{loader}-{key}"
                result = self.install(folder, "--loader-type", loader, version=version)
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertEqual(failure_line(result.stderr), message)
                self.assertFalse((folder / f"{loader}-server-launch.jar").exists())


class ServerRun(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.java = self.tmp / "fake-java"
        self.java.write_text(FAKE_JAVA)
        self.java.chmod(self.java.stat().st_mode | stat.S_IXUSR)
        self.record = self.tmp / "java-calls.jsonl"
        self.env = dict(self.env, FAKE_JAVA_RECORD=str(self.record))
        self.serve()

    def java_calls(self) -> list[dict]:
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def run_server(self, relative: str, *run_args: str, version: str = "1.20.1", env=None):
        return self.run_installer("server", "-m", version, "-d", relative, "run", "--java", str(self.java),
                                  *run_args, cwd=self.tmp, env=env or self.env)

    def test_run_installs_then_starts_java(self):
        # A value that begins with "-" has to be joined to its option.
        result = self.run_server("srv/one", "--args=-Xmx2G -Xms1G")
        self.assertEqual(result.returncode, 0, result.stderr)
        folder = (self.tmp / "srv" / "one").resolve()
        self.assertEqual(self.java_calls(), [{
            "argv": ["-Xmx2G", "-Xms1G", "-jar", str(folder / "fabric-server-launch.jar"), "nogui"],
            "cwd": str(folder),
        }])
        self.assertEqual((folder / "server.jar").read_bytes(), self.world.server_jar(self.world.version("1.20.1")))
        records = self.server_records(result.stderr)
        self.assertIn("Downloading server jar", records)
        self.assertFalse(any(r.startswith("Installed Vandrel Server") for r in records), records)

        # The same game version again: only the command's own metadata fetches, nothing changed.
        before = snapshot(folder)
        self.fake.clear_log()
        again = self.run_server("srv/one")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(self.fake.urls(), [MANIFEST_URL, INTERMEDIARY_URL, loader_list_url("fabric"),
                                            loader_list_url("quilt")])
        self.assertEqual(snapshot(folder), before)
        self.assertEqual(self.server_records(again.stderr), [])
        self.assertEqual(self.java_calls()[1]["argv"], ["-jar", str(folder / "fabric-server-launch.jar"), "nogui"])

        # Another game version is installed over it first.
        self.fake.clear_log()
        other = self.run_server("srv/one", version="1.8.9")
        self.assertEqual(other.returncode, 0, other.stderr)
        self.assertIn(self.server_json_url(version="1.8.9"), self.fake.urls())
        self.assertEqual(manifest_attributes(manifest_of(folder / "fabric-server-launch.jar"))["Minecraft-Version"],
                         "1.8.9")
        self.assertEqual((folder / "server.jar").read_bytes(), self.world.server_jar(self.world.version("1.8.9")))
        self.assertEqual(len(self.java_calls()), 3)

    def test_damaged_launch_jar_is_rewritten(self):
        folder = self.tmp / "srv"
        folder.mkdir()
        (folder / "fabric-server-launch.jar").write_bytes(b"not a zip")
        result = self.run_server("srv")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(self.server_json_url(), self.fake.urls())
        self.assertEqual(manifest_attributes(manifest_of(folder / "fabric-server-launch.jar"))["Minecraft-Version"],
                         "1.20.1")

    def test_java_whose_path_is_not_utf8_is_the_one_run(self):
        folder = self.tmp / os.fsdecode(b"jdk \xff\xfe") / "bin"
        folder.mkdir(parents=True)
        java = folder / "java"
        java.write_bytes(self.java.read_bytes())
        java.chmod(0o755)
        result = self.run_installer("server", "-m", "1.20.1", "-d", "srv", "run", "--java", java, cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        server = (self.tmp / "srv").resolve()
        self.assertEqual(self.java_calls(), [{"argv": ["-jar", str(server / "fabric-server-launch.jar"), "nogui"],
                                              "cwd": str(server)}])

    def test_missing_java_fails_after_the_installation(self):
        missing = self.tmp / "no-such-java"
        result = self.run_installer("server", "-m", "1.20.1", "-d", "srv", "run", "--java", str(missing),
                                    cwd=self.tmp)
        self.assertNotEqual(result.returncode, 0)
        error = failure_line(result.stderr)
        self.assertTrue(error.startswith("Os { code: 2, kind: NotFound"), error)
        self.assertTrue((self.tmp / "srv" / "fabric-server-launch.jar").exists())
        self.assertTrue((self.tmp / "srv" / "server.jar").exists())

    def test_server_exit_status_is_not_a_failure(self):
        result = self.run_server("srv", env=dict(self.env, FAKE_JAVA_STATUS="3"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.java_calls()), 1)
        self.assertNotIn(FAILURE, result.stderr)


if __name__ == "__main__":
    import unittest
    unittest.main()
