"""The network under the installer: concurrency of the library wave, connection reuse, downloads
that are complete or absent, answers that cannot be whole, requests that stay on https, bodies
without end, and peers that fall silent."""

from __future__ import annotations

import gzip
import unittest
from pathlib import Path
from typing import Callable

from vtest import (FABRIC_MAVEN, FILES_BASE, MANIFEST_URL, FakeServices, InstallerTestCase, World, details_url,
                   installer_env, library_url, loader_list_url, maven_path, run_installer, split_url)

FAILURE = "Failed to load Vandrel Installer CLI: "
FABRIC_LATEST = "0.16.14"


def failure_line(stderr: str) -> str:
    lines = [line for line in stderr.split("\n") if line.startswith(FAILURE)]
    return lines[0][len(FAILURE):] if len(lines) == 1 else f"<{len(lines)} failure lines in {stderr!r}>"


def temporaries(folder: Path) -> list[str]:
    """Temporary files that a write can leave beside its destination (".vandrel-" and 8 characters)."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob(".vandrel-*"))


class LibraryWave(InstallerTestCase):
    def install(self, folder: Path, *extra: str):
        return self.run_installer("server", "-m", "1.20.1", "-d", str(folder), *extra)

    def test_every_library_is_in_flight_at_once(self):
        # More libraries than any pool of threads would run at once: each answer is held until all
        # of them wait together, so a wave with a bound below their number never ends.
        self.world.fabric_libraries += [(f"org.vandrel.wave:library-{i:03d}:1.0", FABRIC_MAVEN) for i in range(600)]
        documents = self.serve()
        for url, body in documents.items():
            if url.endswith(".jar") and not url.startswith(FILES_BASE):
                self.fake.add_url(url, body, gather=True)
        expected = self.world.expected_server_libraries("fabric", "1.20.1", FABRIC_LATEST)
        self.fake.gather(len(expected), timeout=60)
        folder = self.tmp / "server"
        result = self.install(folder)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(self.fake.gathered_peak(), len(expected))
        for relative, data in expected.items():
            self.assertEqual((folder / relative).read_bytes(), data, relative)

    def test_no_host_is_connected_twice(self):
        self.serve()
        result = self.install(self.tmp / "server", "--download-minecraft")
        self.assertEqual(result.returncode, 0, result.stderr)
        for host in {r.host for r in self.fake.requests()}:
            requests = self.fake.requests(host)
            connections = {r.connection_id for r in requests}
            with self.subTest(host=host):
                self.assertEqual(self.fake.tunnel_count(host), len(connections), "every tunnel carried requests")
                if host not in (split_url(FABRIC_MAVEN)[0], "maven.vandrelmc.net"):
                    # Requests one after another, before and after the library wave: one connection.
                    self.assertEqual(len(connections), 1, [(r.path, r.connection_id) for r in requests])

    def test_a_library_whose_file_name_nears_the_limit(self):
        # The jar's name is 246 bytes: room for no temporary suffix added to it.
        name = f"org.example:{'a' * 238}:1.0"
        self.world.fabric_libraries.append((name, FABRIC_MAVEN))
        self.serve()
        folder = self.tmp / "server"
        result = self.install(folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((folder / "libraries" / maven_path(name)).read_bytes(), self.world.library_jar(name))

    def test_a_library_cut_short_leaves_the_old_file(self):
        self.serve()
        folder = self.tmp / "server"
        self.assertEqual(self.install(folder).returncode, 0)
        name = "org.ow2.asm:asm:9.8"
        old = (folder / "libraries" / maven_path(name)).read_bytes()
        self.fake.add_url(library_url(FABRIC_MAVEN, name), b"x" * len(old) * 2, cut=True)
        result = self.install(folder)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(failure_line(result.stderr).startswith(
            f'Failed to download libraries: HttpError {{ kind: Body, url: "{library_url(FABRIC_MAVEN, name)}"'),
            result.stderr)
        self.assertEqual((folder / "libraries" / maven_path(name)).read_bytes(), old)
        self.assertEqual(temporaries(folder), [])

    def test_a_wrong_server_jar_does_not_replace_the_right_one(self):
        self.serve()
        folder = self.tmp / "server"
        self.assertEqual(self.install(folder, "--download-minecraft").returncode, 0)
        old = (folder / "server.jar").read_bytes()
        documents = self.world.documents()
        documents[details_url("1.20.1")]["downloads"]["server"]["sha1"] = "0" * 40
        self.fake.add_url(details_url("1.20.1"), documents[details_url("1.20.1")])
        self.fake.add_url(f"{FILES_BASE}/objects/1.20.1/server.jar", b"another jar")
        result = self.install(folder, "--download-minecraft")
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(failure_line(result.stderr).startswith("Downloaded server jar does not match its record: "),
                        result.stderr)
        self.assertEqual((folder / "server.jar").read_bytes(), old)
        self.assertEqual(temporaries(folder), [])


class WholeAnswers(InstallerTestCase):
    """A library is stored only from an answer that holds the whole file as it is."""

    NAME = "org.ow2.asm:asm:9.8"
    URL = library_url(FABRIC_MAVEN, NAME)

    def install(self, answer: Callable[[], object]):
        """A server installation on a fake of its own, whose answers `answer` sets up."""
        self.fake.close()
        self.fake = FakeServices().start()
        self.addCleanup(self.fake.close)
        self.serve()
        answer()
        folder = self.tmp / f"server-{len(list(self.tmp.iterdir()))}"
        result = run_installer(["server", "-m", "1.20.1", "-d", str(folder)], installer_env(self.fake, self.home))
        return result, folder, folder / "libraries" / maven_path(self.NAME)

    def test_an_answer_that_is_not_the_whole_file_is_not_stored(self):
        jar = self.world.library_jar(self.NAME)
        cases = {
            "206": ({"body": jar[:2], "status": 206, "headers": {"Content-Range": f"bytes 0-1/{len(jar)}"}},
                    "Status", "HTTP status 206 Partial Content, but no range was asked for"),
            "204": ({"status": 204}, "Status", "HTTP status 204 No Content, which carries no body"),
            "205": ({"status": 205}, "Status", "HTTP status 205 Reset Content, which carries no body"),
            "unreadable length": ({"body": jar[:100], "lengths": ["99999999999999999999999"]},
                                  "Body", "unreadable Content-Length: 99999999999999999999999"),
            "differing lengths": ({"body": jar, "lengths": [str(len(jar)), "50"]},
                                  "Body", f"differing Content-Length values: {len(jar)} and 50"),
            "encoded": ({"body": gzip.compress(jar), "headers": {"Content-Encoding": "gzip"}},
                        "Body", "Content-Encoding gzip, but no encoding was asked for"),
        }
        for case, (answer, kind, source) in cases.items():
            with self.subTest(case):
                result, folder, stored = self.install(lambda: self.fake.add_url(self.URL, **answer))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(failure_line(result.stderr),
                                 f'Failed to download libraries: HttpError {{ kind: {kind}, url: "{self.URL}", '
                                 f'source: "{source}" }}')
                self.assertFalse(stored.parent.exists())
                self.assertEqual(temporaries(folder), [])

    def test_a_whole_answer_is_stored(self):
        jar = self.world.library_jar(self.NAME)
        moved = self.URL.replace("/asm-9.8.jar", "/moved.jar")
        # On another host, so that the redirect's target is reached through a tunnel of its own.
        mirror = "https://mirror.fabricmc.example/asm-9.8.jar"
        cases = {
            "203": lambda: self.fake.add_url(self.URL, jar, status=203),
            "299": lambda: self.fake.add_url(self.URL, jar, status=299),
            # Only the final answer's head frames the body: not a redirect's, nor the proxy's
            # answer to CONNECT.
            "redirect": lambda: (self.fake.add_url(self.URL, redirect_to=moved, headers={"Content-Encoding": "gzip"}),
                                 self.fake.add_url(moved, jar)),
            "tunnel": lambda: (self.fake.add_url(self.URL, redirect_to=mirror),
                               self.fake.tunnel_headers(split_url(mirror)[0],
                                                        {"Content-Length": "0", "Content-Encoding": "gzip"}),
                               self.fake.add_url(mirror, jar)),
        }
        for case, answer in cases.items():
            with self.subTest(case):
                result, _, stored = self.install(answer)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stored.read_bytes(), jar)


class Requests(InstallerTestCase):
    def test_an_endless_metadata_body_ends_the_run_at_its_limit(self):
        self.serve()
        url = loader_list_url("fabric")
        self.fake.add_url(url, '{"version": "0.16.14", "stable": true}, ', endless=True)
        result = self.run_installer("loader-versions")
        self.assertEqual(result.returncode, 1, result.stderr[-2000:])
        self.assertEqual(failure_line(result.stderr),
                         f'HttpError {{ kind: Body, url: "{url}", source: "body exceeds 64 MiB" }}')
        # Reading stopped there: what went on the way past the limit is what the sockets held.
        [sent] = self.fake.streamed()
        self.assertLess(sent, 2 * 64 * 1024 * 1024)

    def test_a_repository_in_plain_http_is_never_contacted(self):
        plain = "http://maven.plain.example/"
        name = "org.example:plain:1.0"
        self.world.fabric_libraries.append((name, plain))
        self.serve()
        # Answered, were it asked: through the fake as the proxy of plain-text requests.
        self.fake.add_url(library_url(plain, name), self.world.library_jar(name))
        result = self.run_installer("server", "-m", "1.20.1", "-d", str(self.tmp / "server"),
                                    env={**self.env, "HTTP_PROXY": self.fake.proxy_url})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(failure_line(result.stderr),
                         f'Failed to download libraries: HttpError {{ kind: Builder, url: "{library_url(plain, name)}", '
                         'source: "URL scheme is not https; not sent" }')
        self.assertEqual([r.url for r in self.fake.requests() if not r.via_connect], [])
        self.assertEqual(self.fake.tunnels(split_url(plain)[0]), [])


class Transport(InstallerTestCase):
    def listing(self, **extra: str):
        return run_installer(["game-versions"], installer_env(self.fake, self.home, extra))

    def test_https_is_never_redirected_to_plain_http(self):
        self.serve()
        short = "http://vandrelmc.net/plain/version_manifest.json"
        # A peer's Location of any length is shown cut, so that the message stays readable.
        long = "http://vandrelmc.net/" + "a" * 60_000
        for plain, shown in [(short, short), (long, long[:200] + "\u2026")]:
            with self.subTest(length=len(plain)):
                self.fake.clear_log()
                self.fake.add_url(plain, World().manifest())
                self.fake.add_url(MANIFEST_URL, redirect_to=plain)
                result = self.listing(HTTP_PROXY=self.fake.proxy_url)
                self.assertEqual(result.returncode, 1, result.stderr[:2000])
                self.assertEqual(failure_line(result.stderr),
                                 f'HttpError {{ kind: Redirect, url: "{MANIFEST_URL}", source: "{MANIFEST_URL} '
                                 f'redirected to {shown}, which leaves https; not followed" }}')
                self.assertEqual([r.url for r in self.fake.requests()], [MANIFEST_URL])

    def test_a_silent_peer_is_given_up_at_every_stage(self):
        host, path = split_url(MANIFEST_URL)
        stages = {
            "connect": ("Request", lambda: self.fake.stall_tunnel(host, "connect")),
            "tls": ("Request", lambda: self.fake.stall_tunnel(host, "tls")),
            "head": ("Request", lambda: self.fake.add(host, path, World().manifest(), stall="head")),
            "body": ("Body", lambda: self.fake.add(host, path, World().manifest(), stall="body")),
        }
        for stage, (kind, make_silent) in stages.items():
            with self.subTest(stage=stage):
                # A fake of its own for each stage: a stalled tunnel leaves its host unusable.
                self.fake.close()
                self.fake = FakeServices().start()
                self.addCleanup(self.fake.close)
                self.serve()
                make_silent()
                # Long enough that the stages before the silent one (a connection and a TLS
                # handshake, slow under a sanitizer on a loaded machine) never use it up.
                result = self.listing(VANDREL_TEST_ONLY_SILENCE_LIMIT_MS="2500")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(failure_line(result.stderr),
                                 f'HttpError {{ kind: {kind}, url: "{MANIFEST_URL}", '
                                 'source: "no data received for 2500 ms" }')


if __name__ == "__main__":
    unittest.main()
