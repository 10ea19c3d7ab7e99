"""The fake services themselves, driven with curl through the proxy as the installer would be."""

import os
import socket
import ssl
import subprocess
import unittest

from vtest import FakeServices


class FakeServicesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeServices().start()
        cls.addClassCleanup(cls.fake.close)

    def setUp(self):
        self.fake.clear_log()

    def curl(self, *args, fake=None):
        fake = fake or self.fake
        # -q: no curlrc; the environment carries no proxy variables of the runner.
        command = ["curl", "-q", "-sS", "--proxy", fake.proxy_url, "--cacert", fake.ca_file, *args]
        return subprocess.run(command, capture_output=True, env={"PATH": os.environ["PATH"]}, timeout=60)

    def test_serves_fixture_with_status_body_and_headers(self):
        self.fake.add("vandrelmc.net", "/mc-versions/version_manifest.json", {"versions": []}, status=503,
                      headers={"X-Fixture": "manifest"})
        result = self.curl("-i", "https://vandrelmc.net/mc-versions/version_manifest.json")
        self.assertEqual(result.returncode, 0, result.stderr)
        head, _, body = result.stdout.partition(b"\r\n\r\n")[2].partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), head)
        self.assertIn(b"\r\nX-Fixture: manifest", head)
        self.assertIn(b"\r\nContent-Type: application/json", head)
        self.assertEqual(body, b'{"versions": []}')

    def test_unknown_path_is_a_plain_404(self):
        result = self.curl("-w", "\n%{http_code}", "https://meta.vandrelmc.net/v3/versions/nothing")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"not found\n404")

    def test_log_records_requests_and_one_tunnel_serves_both(self):
        self.fake.add("meta.vandrelmc.net", "/v3/versions/fabric-loader", [])
        self.fake.add("meta.vandrelmc.net", "/v3/versions/intermediary?x=1", [{"version": "1.20.1"}])
        result = self.curl("-A", "vandrel-probe/1", "https://meta.vandrelmc.net/v3/versions/fabric-loader",
                           "https://meta.vandrelmc.net/v3/versions/intermediary?x=1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b'[][{"version": "1.20.1"}]')

        requests = self.fake.requests()
        self.assertEqual([(r.host, r.method, r.path) for r in requests],
                         [("meta.vandrelmc.net", "GET", "/v3/versions/fabric-loader"),
                          ("meta.vandrelmc.net", "GET", "/v3/versions/intermediary?x=1")])
        first = requests[0]
        self.assertEqual(first.header_names()[:2], ["Host", "User-Agent"])  # as curl sends them
        self.assertEqual(first.header("user-agent"), "vandrel-probe/1")
        self.assertEqual(first.header("HOST"), "meta.vandrelmc.net")
        self.assertIsNone(first.header("accept-encoding"))
        self.assertTrue(all(r.via_connect for r in requests))
        self.assertEqual(requests[0].connection_id, requests[1].connection_id)
        self.assertEqual(self.fake.tunnel_count("meta.vandrelmc.net"), 1)
        self.assertEqual(self.fake.tunnels()[0].port, 443)

    def test_plain_proxy_request(self):
        self.fake.add("vandrelmc.net", "/plain", "plain body")
        result = self.curl("http://vandrelmc.net/plain")
        self.assertEqual(result.stdout, b"plain body")
        [request] = self.fake.requests()
        self.assertEqual((request.host, request.path, request.via_connect), ("vandrelmc.net", "/plain", False))
        self.assertEqual(self.fake.tunnels(), [])

    def test_redirect_is_followed(self):
        self.fake.add("vandrelmc.net", "/old", redirect_to="https://files.vandrelmc.net/new")
        self.fake.add("files.vandrelmc.net", "/new", b"moved here")
        result = self.curl("-L", "-w", "\n%{http_code} %{num_redirects}", "https://vandrelmc.net/old")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"moved here\n200 1")
        self.assertEqual(self.fake.urls(), ["https://vandrelmc.net/old", "https://files.vandrelmc.net/new"])

    def test_faults_fail_the_transfer(self):
        # (URL, set-up, curl's exit status: 56 receive failure, 18 partial file, 60 bad certificate)
        cases = [
            ("https://faults.example/reset", lambda: self.fake.add("faults.example", "/reset", b"never", reset=True), 56),
            ("https://faults.example/cut", lambda: self.fake.add("faults.example", "/cut", b"x" * 1000, cut=True), 18),
            ("https://faults.example/cut3", lambda: self.fake.add("faults.example", "/cut3", b"y" * 10, cut=3), 18),
            ("https://refused.example/x", lambda: self.fake.refuse("refused.example"), 56),
            ("https://untrusted.example/x", lambda: self.fake.untrusted("untrusted.example"), 60),
        ]
        for url, set_up, status in cases:
            with self.subTest(url):
                set_up()
                result = self.curl(url)
                self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(self.curl("-o", "/dev/null", "https://faults.example/cut").stderr,
                         b"curl: (18) transfer closed with 500 bytes remaining to read\n")

    def test_answers_framed_as_given_and_endless_ones(self):
        self.fake.add("faults.example", "/lengths", b"x" * 100, lengths=["99999999999999999999999", "7"])
        self.fake.tunnel_headers("framed.example", {"Proxy-Agent": "fake", "Content-Encoding": "gzip"})
        self.fake.add("framed.example", "/x", b"plain")
        self.fake.add("faults.example", "/endless", b"e", endless=True)
        # Each length as given, then the connection closes after the body.
        result = self.curl("-i", "https://faults.example/lengths")
        self.assertEqual(result.returncode, 0, result.stderr)
        head, _, body = result.stdout.partition(b"\r\n\r\n")[2].partition(b"\r\n\r\n")
        self.assertIn(b"\r\nContent-Length: 99999999999999999999999\r\nContent-Length: 7", head)
        self.assertEqual(body, b"x" * 7)  # curl takes the last length
        result = self.curl("-i", "https://framed.example/x")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n"
                                                 b"Content-Encoding: gzip\r\n\r\nHTTP/1.1 200 OK\r\n"), result.stdout)
        self.assertTrue(result.stdout.endswith(b"\r\n\r\nplain"), result.stdout)
        # An endless body goes on for as long as the client reads it.
        command = ["curl", "-q", "-sS", "--proxy", self.fake.proxy_url, "--cacert", self.fake.ca_file,
                   "https://faults.example/endless"]
        with subprocess.Popen(command, stdout=subprocess.PIPE, env={"PATH": os.environ["PATH"]}) as curl:
            data = curl.stdout.read(1 << 20)
            curl.kill()
        self.assertEqual(data, b"e" * (1 << 20))
        [sent] = self.fake.streamed()
        self.assertGreaterEqual(sent, 1 << 20)

    def test_many_simultaneous_tunnels(self):
        count = 60
        for i in range(count):
            self.fake.add("meta.vandrelmc.net", f"/parallel/{i}", f"body {i}")
        context = ssl.create_default_context(cafile=self.fake.ca_file)
        tunnels = []
        try:
            # Every tunnel is open and through its handshake before any request is sent.
            for _ in range(count):
                raw = socket.create_connection(("127.0.0.1", self.fake.port), timeout=30)
                raw.sendall(b"CONNECT meta.vandrelmc.net:443 HTTP/1.1\r\nHost: meta.vandrelmc.net:443\r\n\r\n")
                self.assertEqual(raw.recv(1024), b"HTTP/1.1 200 Connection established\r\n\r\n")
                tunnels.append(context.wrap_socket(raw, server_hostname="meta.vandrelmc.net"))
            for i, tls in enumerate(tunnels):
                tls.sendall(f"GET /parallel/{i} HTTP/1.1\r\nHost: meta.vandrelmc.net\r\nConnection: close\r\n\r\n"
                            .encode())
            for i, tls in enumerate(tunnels):
                answer = b""
                while chunk := tls.recv(65536):
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                self.assertTrue(answer.endswith(f"\r\n\r\nbody {i}".encode()), answer)
        finally:
            for tls in tunnels:
                tls.close()
        self.assertEqual(len({r.connection_id for r in self.fake.requests()}), count)
        self.assertEqual(self.fake.tunnel_count("meta.vandrelmc.net"), count)

    def test_close_drops_a_waiting_client(self):
        fake = FakeServices(delay=3600).start()
        try:
            fake.add("vandrelmc.net", "/slow", b"late")
            client = subprocess.Popen(["curl", "-q", "-sS", "--proxy", fake.proxy_url, "--cacert", fake.ca_file,
                                       "https://vandrelmc.net/slow"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env={"PATH": os.environ["PATH"]})
            self.assertTrue(fake.wait_for_requests(1, timeout=30))
        finally:
            fake.close()
        out, _ = client.communicate(timeout=30)
        self.assertNotEqual(client.returncode, 0)
        self.assertEqual(out, b"")


if __name__ == "__main__":
    unittest.main()
