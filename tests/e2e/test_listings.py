"""The two listings and the value lookups, through the real binary and the fake services."""

import re
import subprocess
import unittest

from vtest import (BINARY, INTERMEDIARY_URL, MANIFEST_URL, USER_AGENT, GameVersion, InstallerTestCase, World,
                   details_url, loader_list_url, log_records, run_installer)

FAILED = "Failed to load Vandrel Installer CLI: "


def failure_line(result):
    lines = [line for line in result.stderr.splitlines() if line.startswith(FAILED)]
    return lines[0][len(FAILED):] if len(lines) == 1 else None


class GameVersionListing(InstallerTestCase):
    def setUp(self):
        super().setUp()
        # A pending version and one the intermediary list does not know join the default world.
        self.world.add_version("1.21-pending", type="pending")
        self.world.add_version("9.9.9", index=2)
        self.world.version("9.9.9").intermediaries = []

    def test_switches_choose_the_channels(self):
        self.serve()
        cases = [
            ([], "1.20.1 1.8.9 1.2.5 "),
            (["-s"], "23w31a 1.20.1 1.8.9 1.2.5 "),
            (["--show-historical"], "1.20.1 1.8.9 1.2.5 a1.2.6 "),
            (["--show-snapshots", "--show-historical"], "1.21-pending 23w31a 1.20.1 1.8.9 1.2.5 a1.2.6 "),
        ]
        for switches, listing in cases:
            with self.subTest(switches=switches):
                result = self.run_installer("game-versions", *switches)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "Available Minecraft versions:\n\n" + listing + "\n")
                # A listing logs nothing but the version line.
                self.assertEqual([r.message for r in log_records(result.stderr)], ["Vandrel Installer v0.1.12"])

    def test_requests_made_and_their_headers(self):
        self.serve()
        self.fake.clear_log()
        for form in ("game-versions", "--list-game-versions", "minecraft-versions", "--list-minecraft-versions"):
            result = self.run_installer(form)
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.fake.urls(), [MANIFEST_URL, INTERMEDIARY_URL] * 4)
        for request in self.fake.requests():
            self.assertEqual(request.header("user-agent"), USER_AGENT)
            self.assertEqual(request.header("accept"), "*/*")
            self.assertIsNone(request.header("accept-encoding"))
            self.assertIsNone(request.header("cookie"))
            self.assertEqual(request.http_version, "HTTP/1.1")

    def test_a_closed_pipe_fails_the_listing(self):
        self.serve()
        reader = subprocess.Popen(["true"], stdin=subprocess.PIPE)
        reader.wait()
        # The reading end is gone before the installer writes.
        result = subprocess.run([BINARY, "game-versions"], env=self.env, stdout=reader.stdin,
                                stderr=subprocess.PIPE, text=True, timeout=60)
        reader.stdin.close()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("kind: BrokenPipe", failure_line(result) or "", result.stderr)


class LoaderVersionListing(InstallerTestCase):
    def test_listing_forms(self):
        self.world.fabric = ["0.17.0-beta.1", "0.16.14", "0.16.13"]
        self.world.quilt = ["0.29.0-beta.7", "0.28.1-rc.1"]
        self.serve()
        cases = [
            ([], "Fabric", "0.17.0-beta.1", "0.16.14 0.16.13 "),
            (["-b"], "Fabric", "0.17.0-beta.1", "0.17.0-beta.1 0.16.14 0.16.13 "),
            (["--loader-type", "quilt"], "Quilt", "0.29.0-beta.7", ""),
            (["--loader-type", "QUILT", "--show-betas"], "Quilt", "0.29.0-beta.7", "0.29.0-beta.7 0.28.1-rc.1 "),
        ]
        for switches, name, latest, listing in cases:
            with self.subTest(switches=switches):
                self.fake.clear_log()
                result = self.run_installer("loader-versions", *switches)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, f"Latest {name} Loader version: {latest}\n"
                                                f"Available {name} Loader versions:\n{listing}\n")
                # Both loader lists, in this order, and no manifest.
                self.assertEqual(self.fake.urls(), [loader_list_url("fabric"), loader_list_url("quilt")])

    def test_empty_list(self):
        self.world.quilt = []
        self.serve()
        result = self.run_installer("--list-loader-versions", "--loader-type", "quilt")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "Latest Quilt Loader version: <not available>\n"
                                        "Available Quilt Loader versions:\n\n")

    def test_failing_fabric_list_makes_no_quilt_request(self):
        self.serve()
        self.fake.add_url(loader_list_url("fabric"), {"error": "maintenance"}, status=503)
        result = self.run_installer("loader-versions", "--loader-type", "quilt")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        text = failure_line(result)
        self.assertTrue(text.startswith('HttpError { kind: Decode, url: "https://meta.vandrelmc.net/v3/versions/fabric-loader", '
                                        'source: "invalid type: map, expected a sequence at line 1 column'), text)
        self.assertEqual(self.fake.urls(), [loader_list_url("fabric")])


class Lookups(InstallerTestCase):
    """client, server and mmc resolve their three values before anything is installed; the cases
    here all stop at a lookup."""

    def test_messages(self):
        self.world.add_version("1.3.1", index=3, shared_mappings=False, intermediaries=["1.3.1-server"])
        self.world.fabric = ["0.17.0-beta.1", "0.16.14"]
        self.serve()
        cases = [
            (["server", "-m", "1.2.5"], "Cannot install 1.2.5 for the server! This version is client-only!"),
            (["client", "-m", "1.3.1"], "Cannot install 1.3.1 for the client! This version is server-only!"),
            (["mmc", "-m", "1.3.1"], "Cannot install 1.3.1 for the client! This version is server-only!"),
            (["client", "-m", "1.20.1 "], "Could not find Minecraft version 1.20.1  among supported versions!"),
            (["server", "-m", "A1.2.6"], "Could not find Minecraft version A1.2.6 among supported versions!"),
            (["client", "-m", "1.20.1", "--loader-version", "LATEST"], "Could not find loader version: LATEST"),
            (["client", "-m", "9.9", "--loader-version", "nope"], "Could not find Minecraft version 9.9 among supported versions!"),
            (["server", "-m", "1.20.1", "--loader-version", "0.1.0"], "Could not find loader version: 0.1.0"),
            # What the user typed stays on the one failure line, escaped, and cut when it is long.
            (["client", "-m", "9.9\nFailed\x1b[2J"],
             "Could not find Minecraft version 9.9\\nFailed\\u{1b}[2J among supported versions!"),
            (["client", "-m", "1.20.1", "--loader-version", "9" * 1000],
             "Could not find loader version: " + "9" * 200 + "\u2026"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.fake.clear_log()
                result = self.run_installer(*args, "-d", str(self.tmp / "target"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(failure_line(result), message, result.stderr)
                self.assertEqual(self.fake.urls(), [MANIFEST_URL, INTERMEDIARY_URL, loader_list_url("fabric"),
                                                    loader_list_url("quilt")])
                self.assertFalse((self.tmp / "target").exists())
                self.assertNotIn("Installation complete!", result.stderr)

    def test_latest_takes_the_first_entry_even_a_beta(self):
        self.world.quilt = []
        self.serve()
        result = self.run_installer("client", "-m", "1.20.1", "--loader-type", "Quilt", "-d", str(self.tmp / "c"))
        self.assertEqual(failure_line(result), "Failed to find loader version in list")
        self.world.fabric = ["0.17.0-beta.1", "0.16.14"]
        self.fake.clear_fixtures()
        self.serve()
        self.fake.clear_log()
        result = self.run_installer("client", "-m", "1.20.1", "-p", "false", "-d", str(self.tmp / "c"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(any("/fabric-loader/1.20.1/0.17.0-beta.1/profile/json" in url for url in self.fake.urls()))


class Transport(InstallerTestCase):
    def test_redirects_up_to_ten_are_followed(self):
        self.serve()
        documents = self.world.documents()
        for hops, ok in ((10, True), (11, False)):
            with self.subTest(hops=hops):
                self.fake.clear_fixtures()
                self.serve()
                # The manifest moves through `hops` redirects before it is served.
                self.fake.add("vandrelmc.net", "/mc-versions/version_manifest.json", redirect_to="https://vandrelmc.net/hop/1")
                for i in range(1, hops):
                    self.fake.add("vandrelmc.net", f"/hop/{i}", redirect_to=f"https://vandrelmc.net/hop/{i + 1}")
                self.fake.add("vandrelmc.net", f"/hop/{hops}", documents[MANIFEST_URL])
                result = self.run_installer("game-versions")
                if ok:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(result.stdout.startswith("Available Minecraft versions:"))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertTrue(failure_line(result).startswith("HttpError { kind: Redirect, "), result.stderr)

    def test_error_page_is_decoded_like_any_body(self):
        self.serve()
        cases = [
            ("<html>404 Not Found</html>", "expected value at line 1 column 1"),
            ({"error": "Not Found"}, "missing field `latest` at line 1 column 22"),
        ]
        for body, cause in cases:
            with self.subTest(body=body):
                self.fake.add_url(MANIFEST_URL, body, status=404)
                result = self.run_installer("game-versions")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(failure_line(result),
                                 'HttpError { kind: Decode, url: "https://vandrelmc.net/mc-versions/version_manifest.json", '
                                 f'source: "{cause}" }}')

    def test_a_huge_value_where_a_number_belongs_gives_one_short_line(self):
        self.world.fabric = [{"version": "0.16.14", "stable": True, "maven": "net.fabricmc:fabric-loader:0.16.14",
                              "separator": ".", "build": "7" * 20_000_000}]
        self.serve()
        result = self.run_installer("loader-versions")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.count("\n"), 2, result.stderr[:1000])  # the version line and the failure
        self.assertRegex(failure_line(result),
                         re.escape('HttpError { kind: Decode, url: "https://meta.vandrelmc.net/v3/versions/fabric-loader", '
                                   'source: "invalid type: string \\"' + "7" * 200 + '\u2026\\", expected i32 at line 1 '
                                   'column ') + r'\d+" }$')

    def test_error_status_with_a_valid_body_is_accepted(self):
        self.serve()
        self.fake.add_url(INTERMEDIARY_URL, self.world.intermediary_list(), status=500)
        result = self.run_installer("game-versions")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_broken_connection_fails(self):
        self.serve()
        for fault in ({"reset": True}, {"cut": True}):
            with self.subTest(fault=fault):
                self.fake.add_url(MANIFEST_URL, self.world.manifest(), **fault)
                result = self.run_installer("game-versions")
                self.assertEqual(result.returncode, 1)
                self.assertTrue(failure_line(result).startswith("HttpError { kind: "), result.stderr)

    def test_request_method_turns_the_proxy_off(self):
        self.serve()
        env = dict(self.env, REQUEST_METHOD="GET")
        result = self.run_installer("game-versions", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(failure_line(result).startswith("HttpError { kind: Request, "), result.stderr)
        self.assertEqual(self.fake.requests(), [])
        self.assertEqual(self.fake.tunnels(), [])

    def test_all_proxy_serves_when_https_proxy_is_unset(self):
        self.serve()
        env = dict(self.env)
        env["all_proxy"] = env.pop("HTTPS_PROXY")
        result = self.run_installer("game-versions", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        env["NO_PROXY"] = "vandrelmc.net"
        result = self.run_installer("game-versions", env=env)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(MANIFEST_URL, self.fake.urls()[2:])

    def test_untrusted_certificate_is_refused(self):
        self.serve()
        self.fake.untrusted("vandrelmc.net")
        result = self.run_installer("game-versions")
        self.assertEqual(result.returncode, 1)
        self.assertIn("certificate", failure_line(result), result.stderr)


if __name__ == "__main__":
    unittest.main()
