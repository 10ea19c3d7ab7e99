"""Helpers for the end-to-end tests: the real installer binary against the local fake services.

Import with `from vtest import *` or by name; ctest puts tests/support on PYTHONPATH.

The fake (fake_services.py)
    FakeServices(delay=0.0)                  context manager; start() / close() by hand also work
      .port, .proxy_url ("http://127.0.0.1:PORT"), .ca_file (PEM of the test CA)
      .delay                                 seconds added before every answer
      .add(host, path, body=b"", *, status=None, headers=None, delay=None,
           redirect_to=None, reset=False, cut=False, content_type=None, hold=None)
                                             body: bytes, str (UTF-8) or a JSON value;
                                             status defaults to 200 (302 with redirect_to);
                                             reset: TCP RST instead of an answer;
                                             cut: True (half the body) or a byte count, sent
                                             under a larger Content-Length, then closed;
                                             stall: "head" (never answered) or "body" (head and
                                             half the body, then silence);
                                             gather: held until fake.gather()'s count of such
                                             requests wait together;
                                             hold: a threading.Event; the answer waits for it;
                                             lengths: Content-Length values sent as given in
                                             place of the body's own, then the connection closes;
                                             endless: the body repeated as chunks until the
                                             client stops reading
      .add_url(url, body, **same options)    the same with "https://host/path?query"
      .remove(host, path), .clear_fixtures(), .add_tree(folder)
      .refuse(host)                          CONNECT to host answered 502 (unreachable host)
      .untrusted(host)                       host served with a certificate the CA did not sign
      .stall_tunnel(host, "connect"|"tls")   tunnels to host go silent at CONNECT or at TLS
      .tunnel_headers(host, headers)         header lines added to the CONNECT answers for host
      .streamed(count=1, timeout=60)         body bytes each endless answer sent, once `count` ended
      .gather(count, timeout=60), .gathered_peak()   see gather= above
      .in_flight_peak()                      most requests waiting for their answer at once
      .requests(host=None, path=None)        -> [Request] in arrival order
      .urls()                                -> ["https://host/path", ...] in arrival order
      .tunnels(host=None), .tunnel_count(host)   the CONNECT requests
      .errors()                              failed TLS handshakes and malformed requests
      .wait_for_requests(count, timeout=60)  block until the log holds `count` requests
      .clear_log()
    Request(host, method, path, headers, connection_id, via_connect, http_version)
      .header(name, default=None)            case-insensitive, first value
      .header_values(name), .header_names(), .url
      headers: ((name, value), ...) as received, names in their received letter case

Running the binary
    BINARY                                   $VANDREL_BINARY, else build/vandrel-installer in
                                             this checkout
    installer_env(fake, home, extra=None)    -> a fresh environment dict (see the function)
    run_installer(args, env, cwd=None, input=None, timeout=120, text=True, file_size_limit=None,
                  address_space_limit=None)
                                             -> subprocess.CompletedProcess (stdout, stderr);
                                             file_size_limit: bytes a file may grow to, as on a
                                             full disk (a write past it fails with EFBIG);
                                             address_space_limit: bytes of memory the process may
                                             map (RLIMIT_AS), so that a big allocation fails
    sanitizer_build()                        "address" or "thread" when BINARY was built with that
                                             sanitizer, else None
    NOBODY, needs_root                       a user and group id that no one uses, and the skip of a
                                             test that needs root (to make files for another user)
    owned_otherwise(folder, uid, gid)        -> the folder and entries below it owned otherwise
    log_records(stderr)                      -> [LogRecord(time, level, target, message)]
    InstallerTestCase                        unittest base: self.fake (started), self.tmp,
                                             self.home, self.env, self.world (not yet served),
                                             self.serve(world=None), self.run_installer(*args),
                                             self.folder_of_another_user(name="user")

The fixture world
    World(versions=None, fabric=None, quilt=None)   defaults: default_versions(),
                                             DEFAULT_FABRIC_VERSIONS, DEFAULT_QUILT_VERSIONS
      .versions  [GameVersion] in manifest order (newest first)
      .fabric, .quilt  loader versions, newest first: a version text, or a dict used as the
                       record as it stands
      .fabric_libraries, .quilt_libraries  [(coordinates, repository)] of the loader JSONs,
                       before the intermediary and loader entries
      .version(id), .add_version(id, index=0, **GameVersion fields) -> GameVersion
      .documents()  -> {url: JSON value or bytes}: every document and file of the world; change
                       entries and pass the dict to install() to serve a variant
      .install(fake, documents=None) -> the documents served
      .write_tree(folder)   the same documents as folder/<host>/<path> (for --serve)
      .expected_server_libraries(loader, version_id, loader_version) -> {"libraries/...": bytes}
      document builders: .manifest(), .details(v), .launch_json(v), .fragments(v),
        .intermediary_list(), .loader_list(loader), .profile_libraries(v),
        .loader_json(loader, v, game_id, loader_version, side)
    GameVersion(id, type="release", release_time=..., shared_mappings=True, intermediaries=None,
                lwjgl="3.3.1", main_class=..., minecraft_arguments=None, libraries=None,
                extra_libraries=None, has_client=True, has_server=True, normalized=None)
    URL helpers: MANIFEST_URL, details_url(id), launch_json_url(id), fragment_url(id, kind),
        INTERMEDIARY_URL, loader_list_url(loader), libraries_url(game_id),
        loader_json_url(loader, game_id, loader_version, side), library_url(repository, coords)
    maven_path(coords), make_jar(files=None, main_class=None, attributes=None), sha1_hex(data)

Example:

    class ServerInstall(InstallerTestCase):
        def test_fabric_server(self):
            self.serve()
            folder = self.tmp / "server"
            result = self.run_installer("server", "-m", "1.20.1", "-d", str(folder))
            self.assertEqual(result.returncode, 0, result.stderr)
            for relative, data in self.world.expected_server_libraries("fabric", "1.20.1", "0.16.14").items():
                self.assertEqual((folder / relative).read_bytes(), data)
            agents = {r.header("user-agent") for r in self.fake.requests()}
            self.assertEqual(agents, {USER_AGENT})

Standalone: `python3 vtest.py write-world DIR [--libraries N]` writes the default world (with N
extra libraries in every loader JSON) as a fixture tree for `fake_services.py --serve DIR`.
"""

from __future__ import annotations

import argparse
import copy
import hashlib
import io
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Mapping, Sequence

from fake_services import BODY_FILE, FakeServices, Request, Tunnel, split_url

__all__ = [
    "FakeServices", "Request", "Tunnel", "BINARY", "USER_AGENT", "VERSION",
    "MANIFEST_BASE", "META_BASE", "RELEASE_REPOSITORY", "FABRIC_MAVEN", "QUILT_MAVEN",
    "FILES_BASE", "LIBRARIES_BASE", "MANIFEST_URL", "INTERMEDIARY_URL",
    "FABRIC_SERVER_LAUNCHER", "QUILT_SERVER_LAUNCHER",
    "details_url", "launch_json_url", "fragment_url", "loader_list_url", "libraries_url",
    "loader_json_url", "library_url", "maven_path", "make_jar", "sha1_hex",
    "installer_env", "run_installer", "sanitizer_build", "log_records", "LogRecord", "InstallerTestCase",
    "NOBODY", "needs_root", "owned_otherwise",
    "GameVersion", "World", "default_versions", "DEFAULT_FABRIC_VERSIONS", "DEFAULT_QUILT_VERSIONS",
]

ROOT = Path(__file__).resolve().parents[2]
# The build's own binary (the test registration passes it), else the one in this checkout's build/.
BINARY = os.environ.get("VANDREL_BINARY", str(ROOT / "build" / "vandrel-installer"))


def _project_version() -> str:
    match = re.search(r"project\([^)]*VERSION\s+([0-9][0-9.]*)", (ROOT / "CMakeLists.txt").read_text())
    return match.group(1) if match else "0.0.0"


VERSION = _project_version()
USER_AGENT = f"vandrel-installer-rs/{VERSION}"

# The built-in service locations (CMakeLists.txt defaults) and the repositories of the world.
MANIFEST_BASE = "https://vandrelmc.net"
META_BASE = "https://meta.vandrelmc.net"
RELEASE_REPOSITORY = "https://maven.vandrelmc.net/releases/"
FABRIC_MAVEN = "https://maven.fabricmc.example/"
QUILT_MAVEN = "https://maven.quiltmc.example/repository/release/"
FILES_BASE = "https://files.vandrelmc.net"
LIBRARIES_BASE = "https://libraries.vandrelmc.net/"

MANIFEST_URL = MANIFEST_BASE + "/mc-versions/version_manifest.json"
INTERMEDIARY_URL = META_BASE + "/v3/versions/intermediary"

# Main classes named by the loaders' own jars (the server launch jar takes these over).
FABRIC_SERVER_LAUNCHER = "net.fabricmc.loader.impl.launch.server.FabricServerLauncher"
QUILT_SERVER_LAUNCHER = "org.quiltmc.loader.impl.launch.server.QuiltServerLauncher"

_LOADER_TIME = "2025-05-19T12:00:00+0000"
_LOADERS = ("fabric", "quilt")
_SIDES = ("client", "server")


def details_url(version_id: str) -> str:
    return f"{MANIFEST_BASE}/mc-versions/version/{version_id}.json"


def launch_json_url(version_id: str) -> str:
    return f"{MANIFEST_BASE}/mc-versions/version/manifest/{version_id}.json"


def fragment_url(version_id: str, kind: str) -> str:
    return f"{MANIFEST_BASE}/mc-versions/version/manifest/{version_id}/{kind}.json"


def loader_list_url(loader: str) -> str:
    return f"{META_BASE}/v3/versions/{loader}-loader"


def libraries_url(game_id: str) -> str:
    return f"{META_BASE}/v3/versions/libraries/{game_id}"


def loader_json_url(loader: str, game_id: str, loader_version: str, side: str) -> str:
    kind = "profile" if side == "client" else "server"
    return f"{META_BASE}/v3/versions/{loader}-loader/{game_id}/{loader_version}/{kind}/json"


def maven_path(coordinates: str) -> str:
    """group/with/slashes/artifact/version/artifact-version.jar of group:artifact:version."""
    group, artifact, version = coordinates.split(":", 2)
    return f"{group.replace('.', '/')}/{artifact}/{version}/{artifact}-{version}.jar"


def library_url(repository: str, coordinates: str) -> str:
    return repository + maven_path(coordinates)


def sha1_hex(data: bytes) -> str:
    return hashlib.sha1(data).hexdigest()


def make_jar(files: Mapping[str, bytes | str] | None = None, main_class: str | None = None,
             attributes: Mapping[str, str] | None = None) -> bytes:
    """A small, byte-for-byte reproducible JAR (ZIP) with a META-INF/MANIFEST.MF."""
    manifest = "Manifest-Version: 1.0\r\n"
    if main_class is not None:
        manifest += f"Main-Class: {main_class}\r\n"
    for name, value in (attributes or {}).items():
        manifest += f"{name}: {value}\r\n"
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        entries = {"META-INF/MANIFEST.MF": manifest + "\r\n", **(files or {})}
        for name, data in entries.items():
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data.encode() if isinstance(data, str) else data)
    return out.getvalue()


# --------------------------------------------------------------------------------------------
# Running the binary
# --------------------------------------------------------------------------------------------

_PROXY_VARIABLES = ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "FTP_PROXY", "SOCKS_PROXY")


def installer_env(fake: FakeServices, home: str | os.PathLike[str],
                  extra: Mapping[str, str | None] | None = None) -> dict[str, str]:
    """A fresh environment for the binary, not inherited from the test runner.

    PATH (the runner's), HOME=home, HTTPS_PROXY=fake.proxy_url, SSL_CERT_FILE=fake.ca_file,
    LANG=C.UTF-8, VANDREL_LOG_STYLE=never, and TZ and the sanitizer options (TSAN_OPTIONS,
    ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) when the runner has them. No other proxy
    variable, no REQUEST_METHOD, no SSL_CERT_DIR, no VANDREL_LOG. `extra` adds or replaces
    variables; a value of None removes one.
    """
    env = {
        "PATH": os.environ.get("PATH", "/usr/local/bin:/usr/bin:/bin"),
        "HOME": str(home),
        "HTTPS_PROXY": fake.proxy_url,
        "SSL_CERT_FILE": fake.ca_file,
        "LANG": "C.UTF-8",
        "VANDREL_LOG_STYLE": "never",
    }
    # TZ, and the sanitizer options of a sanitizer build, so that a report fails the test.
    for name in ("TZ", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_installer(args: Sequence[str | os.PathLike[str]], env: Mapping[str, str],
                  cwd: str | os.PathLike[str] | None = None, input: str | bytes | None = None,
                  timeout: float = 120, text: bool = True,
                  file_size_limit: int | None = None,
                  address_space_limit: int | None = None) -> subprocess.CompletedProcess:
    """Run the installer binary with `args`; stdout and stderr are captured.

    Standard input is /dev/null unless `input` is given. With text=True the outputs are str
    (UTF-8; bytes that are not UTF-8 survive as surrogate escapes), else bytes. With
    `file_size_limit` no file the binary writes may grow past that many bytes: the write that
    would fails with EFBIG (File too large), the way a full disk fails one. With
    `address_space_limit` the process may map no more than that many bytes, so an allocation
    past it fails as it does when memory runs out (not usable under a sanitizer, whose shadow
    memory alone is larger: see sanitizer_build()).
    """
    if not os.access(BINARY, os.X_OK):
        raise FileNotFoundError(f"installer binary not found at {BINARY} (set VANDREL_BINARY)")
    options: dict[str, Any] = {"encoding": "utf-8", "errors": "surrogateescape"} if text else {}
    if input is None:
        options["stdin"] = subprocess.DEVNULL
    else:
        options["input"] = input
    if file_size_limit is not None:
        def limit_file_size() -> None:
            # An ignored SIGXFSZ stays ignored across exec, so the write fails instead of killing.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
        options["preexec_fn"] = limit_file_size
    if address_space_limit is not None:
        limit_before = options.get("preexec_fn")

        def limit_address_space() -> None:
            if limit_before is not None:
                limit_before()
            resource.setrlimit(resource.RLIMIT_AS, (address_space_limit, address_space_limit))
        options["preexec_fn"] = limit_address_space
    return subprocess.run([BINARY, *map(os.fspath, args)], env=dict(env), cwd=cwd, capture_output=True,
                          timeout=timeout, **options)


_SANITIZER_MARKS = ((b"__asan_init", "address"), (b"__tsan_init", "thread"))
_sanitizer_of: dict[str, str | None] = {}


def sanitizer_build() -> str | None:
    """"address" or "thread" when BINARY was built with that sanitizer (its start-up routine is
    linked in), else None. Such a build reserves terabytes of address space at start, so a test
    that limits the address space cannot run it."""
    if BINARY not in _sanitizer_of:
        data = Path(BINARY).read_bytes()
        _sanitizer_of[BINARY] = next((name for mark, name in _SANITIZER_MARKS if mark in data), None)
    return _sanitizer_of[BINARY]


@dataclass(frozen=True)
class LogRecord:
    time: str
    level: str
    target: str
    message: str


_RECORD = re.compile(r"^\[(\S+) (ERROR|WARN|INFO|DEBUG|TRACE)\s* (\S+)\] (.*)$")


# An unused user and group id, for a folder that is not root's.
NOBODY = 65534
# Only root can make files for another user.
needs_root = unittest.skipUnless(os.geteuid() == 0, "needs root: only root can make files for another user")


def owned_otherwise(folder: Path, uid: int, gid: int) -> list[str]:
    """The folder and the entries below it whose owner or group is not uid and gid."""
    return [str(path) for path in [folder, *sorted(folder.rglob("*"))]
            if (path.lstat().st_uid, path.lstat().st_gid) != (uid, gid)]


def log_records(stderr: str) -> list[LogRecord]:
    """The log records in a plain-text standard error; other lines are skipped.

    A message's continuation lines (indented by four spaces) are joined with line feeds.
    """
    records: list[LogRecord] = []
    for line in stderr.split("\n"):
        match = _RECORD.match(line)
        if match:
            records.append(LogRecord(*match.groups()))
        elif line.startswith("    ") and records:
            last = records[-1]
            records[-1] = LogRecord(last.time, last.level, last.target, last.message + "\n" + line[4:])
    return records


class InstallerTestCase(unittest.TestCase):
    """A started fake, a temporary folder with an empty home, the binary's environment and a
    default World (served only when the test calls self.serve())."""

    def setUp(self) -> None:
        super().setUp()
        folder = tempfile.TemporaryDirectory(prefix="vandrel-e2e-")
        self.addCleanup(folder.cleanup)
        self.tmp = Path(folder.name)
        self.home = self.tmp / "home"
        self.home.mkdir()
        self.fake = FakeServices().start()
        self.addCleanup(self.fake.close)
        self.env = installer_env(self.fake, self.home)
        self.world = World()

    def serve(self, world: "World | None" = None, documents: dict[str, Any] | None = None) -> dict[str, Any]:
        """Serve the world (self.world by default); gives the documents served."""
        return (world or self.world).install(self.fake, documents)

    def folder_of_another_user(self, name: str = "user") -> Path:
        """A new folder in self.tmp that belongs to NOBODY, as a user's folder does under sudo."""
        folder = self.tmp / name
        folder.mkdir()
        os.chown(folder, NOBODY, NOBODY)
        return folder

    def run_installer(self, *args: str | os.PathLike[str], **options: Any) -> subprocess.CompletedProcess:
        env = options.pop("env", self.env)
        return run_installer(args, env, **options)


# --------------------------------------------------------------------------------------------
# The fixture world
# --------------------------------------------------------------------------------------------

DEFAULT_FABRIC_VERSIONS = ["0.16.14", "0.16.13", "0.15.11"]
DEFAULT_QUILT_VERSIONS = ["0.29.0", "0.29.0-beta.7", "0.28.1"]

_MODERN_GAME_ARGUMENTS = [
    "--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
    "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}", "--uuid", "${auth_uuid}",
    "--accessToken", "${auth_access_token}",
    {"rules": [{"action": "allow", "features": {"is_demo_user": True}}], "value": "--demo"},
]
_MODERN_JVM_ARGUMENTS = [
    {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
    "-Djava.library.path=${natives_directory}", "-cp", "${classpath}",
]
_LEGACY_ARGUMENTS = ("--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} "
                     "--assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} "
                     "--accessToken ${auth_access_token} --userProperties ${user_properties} --userType ${user_type}")
_LAUNCHWRAPPER_ARGUMENTS = ("${auth_player_name} ${auth_session} --gameDir ${game_directory} --assetsDir "
                            "${game_assets} --tweakClass net.minecraft.launchwrapper.AlphaVanillaTweaker")


@dataclass
class GameVersion:
    """One game version of the world. Unset fields are derived (see the methods)."""

    id: str
    type: str = "release"
    release_time: str = "2023-06-12T13:25:51+00:00"
    shared_mappings: bool = True
    intermediaries: list[str] | None = None  # ids at the intermediary service; see intermediary_ids()
    lwjgl: str = "3.3.1"
    main_class: str = "net.minecraft.client.main.Main"
    minecraft_arguments: str | None = None  # legacy argument text; None: derived from lwjgl
    libraries: list[str] | None = None  # vanilla library coordinates; None: derived from lwjgl
    extra_libraries: list[tuple[str, str]] | None = None  # (coordinates, repository) of libraries/<id>
    has_client: bool = True  # False: "client" download null
    has_server: bool = True  # False: "server" download null
    normalized: str | None = None

    def intermediary_ids(self) -> list[str]:
        """[id] with shared mappings, else [id-client, id-server], unless given."""
        if self.intermediaries is not None:
            return list(self.intermediaries)
        return [self.id] if self.shared_mappings else [f"{self.id}-client", f"{self.id}-server"]

    def game_id(self, side: str) -> str:
        """The id under which the loader metadata service knows this version for a side."""
        return self.id if self.shared_mappings else f"{self.id}-{side}"

    def lwjgl_group(self) -> str:
        return "org.lwjgl" if self.lwjgl.startswith("3") else "org.lwjgl.lwjgl"

    def vanilla_libraries(self) -> list[str]:
        if self.libraries is not None:
            return list(self.libraries)
        group, v = self.lwjgl_group(), self.lwjgl
        if self.lwjgl.startswith("3"):
            return ["com.mojang:logging:1.1.1", "com.google.code.gson:gson:2.10", f"{group}:lwjgl:{v}",
                    f"{group}:lwjgl:{v}:natives-linux", f"{group}:lwjgl-glfw:{v}"]
        return ["com.google.code.gson:gson:2.2.4", "org.ow2.asm:asm-all:4.1", "net.minecraft:launchwrapper:1.12",
                f"{group}:lwjgl:{v}", f"{group}:lwjgl_util:{v}"]

    def extra_library_list(self) -> list[tuple[str, str]]:
        if self.extra_libraries is not None:
            return list(self.extra_libraries)
        return [("net.vandrelmc:vandrel-compat:1.0.0", RELEASE_REPOSITORY)]


def default_versions() -> list[GameVersion]:
    """A snapshot, a modern release with shared mappings, a release with split mappings, a
    release with client-side mappings only and a client-only old alpha, newest first."""
    return [
        GameVersion("23w31a", type="snapshot", release_time="2023-08-01T11:03:36+00:00", lwjgl="3.3.2",
                    normalized="1.20.2-alpha.23.31.a"),
        GameVersion("1.20.1", release_time="2023-06-12T13:25:51+00:00", lwjgl="3.3.1"),
        GameVersion("1.8.9", release_time="2015-12-03T09:24:39+00:00", shared_mappings=False,
                    lwjgl="2.9.4-nightly-20150209"),
        GameVersion("1.2.5", release_time="2012-03-29T22:00:00+00:00", shared_mappings=False,
                    intermediaries=["1.2.5-client"], lwjgl="2.9.0", main_class="net.minecraft.launchwrapper.Launch"),
        GameVersion("a1.2.6", type="old_alpha", release_time="2010-12-03T22:00:00+00:00", shared_mappings=False,
                    intermediaries=["a1.2.6-client"], lwjgl="2.9.0", main_class="net.minecraft.launchwrapper.Launch",
                    has_server=False),
    ]


_LATEST_DEFAULTS = {"old_alpha": "a1.2.6", "classic_server": "c1.2", "alpha_server": "0.2.8",
                    "old_beta": "b1.8.1", "snapshot": "23w31a", "release": "1.20.1", "pending": "1.21-pending"}


def _artifact_path(name: str) -> str:
    """Repository path of a vanilla library, whose optional fourth part is a classifier."""
    group, artifact, version, *classifier = name.split(":")
    suffix = "".join("-" + c for c in classifier)
    return f"{group.replace('.', '/')}/{artifact}/{version}/{artifact}-{version}{suffix}.jar"


def _download(data: bytes, url: str) -> dict[str, Any]:
    return {"sha1": sha1_hex(data), "size": len(data), "url": url}


class World:
    """A consistent set of documents for both services and the files they point at."""

    def __init__(self, versions: Iterable[GameVersion] | None = None, fabric: Iterable[str | dict] | None = None,
                 quilt: Iterable[str | dict] | None = None):
        self.versions: list[GameVersion] = list(versions) if versions is not None else default_versions()
        self.fabric: list[str | dict] = list(fabric) if fabric is not None else list(DEFAULT_FABRIC_VERSIONS)
        self.quilt: list[str | dict] = list(quilt) if quilt is not None else list(DEFAULT_QUILT_VERSIONS)
        self.fabric_libraries: list[tuple[str, str]] = [
            ("net.fabricmc:tiny-mappings-parser:0.3.0+build.17", FABRIC_MAVEN),
            ("net.fabricmc:sponge-mixin:0.15.4+mixin.0.8.7", FABRIC_MAVEN),
            ("org.ow2.asm:asm:9.8", FABRIC_MAVEN),
        ]
        self.quilt_libraries: list[tuple[str, str]] = [
            ("org.ow2.asm:asm:9.8", FABRIC_MAVEN),
            ("net.fabricmc:sponge-mixin:0.15.4+mixin.0.8.7", FABRIC_MAVEN),
            ("org.quiltmc:quilt-json5:1.0.4+final", QUILT_MAVEN),
        ]
        self._jars: dict[str, bytes] = {}

    # ---- lookups ----------------------------------------------------------------------------

    def version(self, version_id: str) -> GameVersion:
        for version in self.versions:
            if version.id == version_id:
                return version
        raise KeyError(version_id)

    def add_version(self, version_id: str, index: int = 0, **fields: Any) -> GameVersion:
        """Add a version at `index` of the manifest (0: the newest)."""
        version = GameVersion(version_id, **fields)
        self.versions.insert(index, version)
        return version

    def loader_versions(self, loader: str) -> list[str]:
        entries = self.fabric if loader == "fabric" else self.quilt
        return [e["version"] if isinstance(e, dict) else e for e in entries]

    # ---- files ------------------------------------------------------------------------------

    def server_jar(self, version: GameVersion) -> bytes:
        return make_jar({"net/minecraft/bundler/Main.class": f"server {version.id}\n",
                         "version.json": json.dumps({"id": version.id})}, main_class="net.minecraft.bundler.Main")

    def client_jar(self, version: GameVersion) -> bytes:
        return make_jar({"net/minecraft/client/main/Main.class": f"client {version.id}\n"})

    def library_jar(self, coordinates: str) -> bytes:
        """The jar served for a library: its coordinates inside, a Main-Class for loader jars."""
        jar = self._jars.get(coordinates)
        if jar is None:
            jar = self._jars[coordinates] = self._make_library_jar(coordinates)
        return jar

    def _make_library_jar(self, coordinates: str) -> bytes:
        artifact = coordinates.split(":")[1]
        files: dict[str, bytes | str] = {"vandrel-fixture.txt": coordinates + "\n"}
        if artifact == "fabric-loader":
            return make_jar(files, main_class=FABRIC_SERVER_LAUNCHER)
        if artifact == "quilt-loader":
            return make_jar(files, main_class=QUILT_SERVER_LAUNCHER)
        if artifact in ("intermediary", "hashed", "harlune-intermediary"):
            files["mappings/mappings.tiny"] = f"tiny\t2\t0\tofficial\tintermediary\n# {coordinates}\n"
        return make_jar(files)

    # ---- manifest site ----------------------------------------------------------------------

    def manifest(self) -> dict[str, Any]:
        latest = dict(_LATEST_DEFAULTS)
        for key in latest:
            for version in self.versions:
                if version.type == key:
                    latest[key] = version.id
                    break
        return {
            "latest": latest,
            "versions": [{"id": v.id, "type": v.type, "url": launch_json_url(v.id), "time": v.release_time,
                          "releaseTime": v.release_time, "details": details_url(v.id)} for v in self.versions],
        }

    def details(self, version: GameVersion) -> dict[str, Any]:
        client = _download(self.client_jar(version), f"{FILES_BASE}/objects/{version.id}/client.jar")
        server = _download(self.server_jar(version), f"{FILES_BASE}/objects/{version.id}/server.jar")
        return {
            "manifests": [{"type": kind, "url": url} for kind, url, _ in self.fragments(version)],
            "sharedMappings": version.shared_mappings,
            "normalizedVersion": version.normalized or version.id,
            "downloads": {"client": client if version.has_client else None,
                          "server": server if version.has_server else None},
        }

    def launch_json(self, version: GameVersion) -> dict[str, Any]:
        return {"id": version.id, "type": version.type, "time": version.release_time,
                "releaseTime": version.release_time, "mainClass": version.main_class,
                "minimumLauncherVersion": 21 if version.lwjgl.startswith("3") else 14}

    def fragments(self, version: GameVersion) -> list[tuple[str, str, dict[str, Any]]]:
        """(type, url, document) of the launch JSON fragments, in the details' order."""
        assets = version.id.rsplit(".", 1)[0] if version.lwjgl.startswith("3") else "legacy"
        game: dict[str, Any] = {
            "assetIndex": {"id": assets, "sha1": sha1_hex(assets.encode()), "size": 4096, "totalSize": 65536,
                           "url": f"{FILES_BASE}/assets/indexes/{assets}.json"},
            "assets": assets,
            "downloads": {},
        }
        if version.has_client:
            game["downloads"]["client"] = _download(self.client_jar(version),
                                                    f"{FILES_BASE}/objects/{version.id}/client.jar")
        if version.has_server:
            game["downloads"]["server"] = _download(self.server_jar(version),
                                                    f"{FILES_BASE}/objects/{version.id}/server.jar")
        if version.minecraft_arguments is not None:
            game["minecraftArguments"] = version.minecraft_arguments
        elif version.lwjgl.startswith("3"):
            game["arguments"] = {"game": copy.deepcopy(_MODERN_GAME_ARGUMENTS), "jvm": copy.deepcopy(_MODERN_JVM_ARGUMENTS)}
        elif "launchwrapper" in version.main_class:
            game["minecraftArguments"] = _LAUNCHWRAPPER_ARGUMENTS
        else:
            game["minecraftArguments"] = _LEGACY_ARGUMENTS
        game["javaVersion"] = {"component": "java-runtime-gamma" if version.lwjgl.startswith("3") else "jre-legacy",
                               "majorVersion": 17 if version.lwjgl.startswith("3") else 8}
        libraries = []
        for name in version.vanilla_libraries():
            path = _artifact_path(name)
            entry: dict[str, Any] = {"downloads": {"artifact": {"path": path, "sha1": sha1_hex(name.encode()),
                                                                "size": 1024 + len(name), "url": LIBRARIES_BASE + path}},
                                     "name": name}
            if name.endswith(":natives-linux"):
                entry["rules"] = [{"action": "allow", "os": {"name": "linux"}}]
            libraries.append(entry)
        return [("game", fragment_url(version.id, "game"), game),
                ("libraries", fragment_url(version.id, "libraries"), {"libraries": libraries})]

    # ---- loader metadata service ------------------------------------------------------------

    def intermediary_list(self) -> list[dict[str, Any]]:
        return [{"maven": f"net.fabricmc:intermediary:{gid}", "version": gid, "stable": True}
                for version in self.versions for gid in version.intermediary_ids()]

    def loader_list(self, loader: str) -> list[dict[str, Any]]:
        entries = self.fabric if loader == "fabric" else self.quilt
        group = "net.fabricmc" if loader == "fabric" else "org.quiltmc"
        result = []
        for entry in entries:
            if isinstance(entry, dict):
                result.append(copy.deepcopy(entry))
                continue
            numbers = re.findall(r"\d+", entry)
            result.append({"separator": ".", "build": int(numbers[-1]) if numbers else 0,
                           "maven": f"{group}:{loader}-loader:{entry}", "version": entry, "stable": "-" not in entry})
        return result

    def profile_libraries(self, version: GameVersion) -> list[dict[str, str]]:
        return [{"name": name, "url": url} for name, url in version.extra_library_list()]

    def _library_entry(self, coordinates: str, repository: str) -> dict[str, Any]:
        jar = self.library_jar(coordinates)
        return {"name": coordinates, "url": repository, "sha1": sha1_hex(jar), "size": len(jar)}

    def loader_json(self, loader: str, version: GameVersion, game_id: str, loader_version: str,
                    side: str) -> dict[str, Any]:
        """The launch JSON that the service builds for a loader version on a game id."""
        if loader == "fabric":
            libraries = [self._library_entry(c, r) for c, r in self.fabric_libraries]
            libraries.append({"name": f"net.fabricmc:intermediary:{game_id}", "url": FABRIC_MAVEN})
            libraries.append(self._library_entry(f"net.fabricmc:fabric-loader:{loader_version}", FABRIC_MAVEN))
            document: dict[str, Any] = {"id": f"fabric-loader-{loader_version}-{game_id}", "inheritsFrom": game_id,
                                        "releaseTime": _LOADER_TIME, "time": _LOADER_TIME, "type": "release"}
            if side == "client":
                document["mainClass"] = "net.fabricmc.loader.impl.launch.knot.KnotClient"
                document["arguments"] = {"game": [], "jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "]}
            else:
                document["mainClass"] = "net.fabricmc.loader.impl.launch.knot.KnotServer"
            document["libraries"] = libraries
            return document
        libraries = [self._library_entry(c, r) for c, r in self.quilt_libraries]
        libraries.append({"name": f"org.quiltmc:hashed:{game_id}", "url": QUILT_MAVEN})
        libraries.append(self._library_entry(f"org.quiltmc:quilt-loader:{loader_version}", QUILT_MAVEN))
        document = {"id": f"quilt-loader-{loader_version}-{game_id}", "inheritsFrom": game_id, "type": "release"}
        if side == "client":
            document["mainClass"] = "org.quiltmc.loader.impl.launch.knot.KnotClient"
            document["arguments"] = {"game": [], "jvm": []}
        else:
            document["launcherMainClass"] = QUILT_SERVER_LAUNCHER
            document["mainClass"] = "org.quiltmc.loader.impl.launch.knot.KnotServer"
        document["libraries"] = libraries
        document["releaseTime"] = _LOADER_TIME
        document["time"] = _LOADER_TIME
        return document

    def _served_game_ids(self, version: GameVersion) -> list[tuple[str, str]]:
        """(side, game id) pairs for which the service has launch JSONs: sides whose id it knows."""
        known = set(version.intermediary_ids())
        return [(side, version.game_id(side)) for side in _SIDES if version.game_id(side) in known]

    # ---- everything ---------------------------------------------------------------------------

    def documents(self) -> dict[str, Any]:
        """{url: JSON value or bytes} of every document and file of the world, in a stable order."""
        docs: dict[str, Any] = {MANIFEST_URL: self.manifest()}
        jars: dict[str, bytes] = {}
        for version in self.versions:
            docs[details_url(version.id)] = self.details(version)
            docs[launch_json_url(version.id)] = self.launch_json(version)
            for _, url, fragment in self.fragments(version):
                docs[url] = fragment
            jars[f"{FILES_BASE}/objects/{version.id}/client.jar"] = self.client_jar(version)
            jars[f"{FILES_BASE}/objects/{version.id}/server.jar"] = self.server_jar(version)
        docs[INTERMEDIARY_URL] = self.intermediary_list()
        for loader in _LOADERS:
            docs[loader_list_url(loader)] = self.loader_list(loader)
        for version in self.versions:
            extra = self.profile_libraries(version)
            for game_id in dict.fromkeys([version.id, *version.intermediary_ids()]):
                docs[libraries_url(game_id)] = extra
            for name, url in version.extra_library_list():
                jars[library_url(url, name)] = self.library_jar(name)
            for side, game_id in self._served_game_ids(version):
                jars[library_url(RELEASE_REPOSITORY, f"net.vandrelmc:harlune-intermediary:{game_id}")] = \
                    self.library_jar(f"net.vandrelmc:harlune-intermediary:{game_id}")
                for loader in _LOADERS:
                    for loader_version in self.loader_versions(loader):
                        document = self.loader_json(loader, version, game_id, loader_version, side)
                        docs[loader_json_url(loader, game_id, loader_version, side)] = document
                        for entry in document["libraries"]:
                            if entry["name"].split(":")[1] not in ("intermediary", "hashed"):
                                jars[library_url(entry["url"], entry["name"])] = self.library_jar(entry["name"])
        docs.update(jars)
        return docs

    def install(self, fake: FakeServices, documents: Mapping[str, Any] | None = None) -> dict[str, Any]:
        """Serve the documents (the world's own by default) on the fake; gives them."""
        docs = dict(self.documents() if documents is None else documents)
        for url, body in docs.items():
            fake.add_url(url, body)
        return docs

    def write_tree(self, folder: str | os.PathLike[str], documents: Mapping[str, Any] | None = None) -> Path:
        """Write the documents as folder/<host>/<path> (queries dropped); gives the folder.

        A path that also has longer paths below it is written as <path>/.body, the name under
        which FakeServices.add_tree() looks for it."""
        root = Path(folder)
        files: dict[tuple[str, str], Any] = {}
        for url, body in (self.documents() if documents is None else documents).items():
            host, path = split_url(url)
            files[(host, path.split("?", 1)[0])] = body
        parents = {(host, path.rsplit("/", i)[0]) for host, path in files for i in range(1, path.count("/"))}
        for (host, path), body in files.items():
            target = root / host / path.lstrip("/")
            if (host, path) in parents:
                target = target / BODY_FILE
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(body if isinstance(body, bytes) else json.dumps(body, ensure_ascii=False).encode())
        return root

    def expected_server_libraries(self, loader: str, version_id: str, loader_version: str) -> dict[str, bytes]:
        """{"libraries/<maven path>": jar bytes} that a server installation downloads: the
        server JSON's libraries with the intermediary entry pointed at the release repository's
        harlune-intermediary, plus the extra libraries of the server game id."""
        version = self.version(version_id)
        game_id = version.game_id("server")
        document = self.loader_json(loader, version, game_id, loader_version, "server")
        names = []
        for entry in document["libraries"]:
            name = entry["name"]
            for prefix in ("net.fabricmc:intermediary", "org.quiltmc:hashed"):
                if name.startswith(prefix):
                    name = name.replace(prefix, "net.vandrelmc:harlune-intermediary")
                    break
            names.append(name)
        names += [name for name, _ in version.extra_library_list()]
        return {"libraries/" + maven_path(name): self.library_jar(name) for name in names}


# --------------------------------------------------------------------------------------------
# Standalone
# --------------------------------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Fixture tools for the end-to-end tests and benchmarks.")
    commands = parser.add_subparsers(dest="command", required=True)
    write = commands.add_parser("write-world", help="write the default world as a fixture tree")
    write.add_argument("folder")
    write.add_argument("--libraries", type=int, default=0, help="extra libraries in every loader JSON")
    options = parser.parse_args(argv)
    world = World()
    extra = [(f"org.vandrel.bench:library-{i:03d}:1.0.{i}", FABRIC_MAVEN) for i in range(options.libraries)]
    world.fabric_libraries += extra
    world.quilt_libraries += extra
    world.write_tree(options.folder)
    print(options.folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
