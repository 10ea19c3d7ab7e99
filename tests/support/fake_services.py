"""Local stand-in for the network services the installer talks to.

The installer's built-in URLs name hosts that do not exist on a test machine. This module runs an
HTTP proxy on 127.0.0.1 that answers every `CONNECT host:443` itself: it establishes the tunnel,
speaks TLS on it with a certificate for that host (signed by a throw-away test CA made with the
`openssl` command at start-up) and serves fixtures registered by (host, path). It never opens an
outbound connection.

Used two ways:

* as a module (see vtest.py for the test helpers built on it):

      with FakeServices() as fake:
          fake.add("vandrelmc.net", "/mc-versions/version_manifest.json", {"latest": {}, ...})
          ... run a client with HTTPS_PROXY=fake.proxy_url and SSL_CERT_FILE=fake.ca_file ...
          fake.requests()

* standalone, for the benchmarks:

      python3 fake_services.py --serve DIR [--delay-ms N] [--ca-out FILE] [--log FILE]

  serves every file DIR/<host>/<path> at https://<host>/<path> (DIR/<host>/<path>/.body for a
  path that is also a folder), prints the proxy port on the
  first line of standard output and the CA certificate path on the second, and runs until
  SIGTERM or SIGINT. With --log the request log is written there as JSON when it stops.
"""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import selectors
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from http import HTTPStatus
from pathlib import Path
from typing import Any, Iterable, Mapping, Sequence
from urllib.parse import urlsplit

__all__ = ["BODY_FILE", "FakeServices", "Fixture", "Request", "Tunnel", "split_url"]

LISTEN_ADDRESS = "127.0.0.1"
MAX_HEAD_BYTES = 256 * 1024
NOT_FOUND_BODY = b"not found"
# An endless body ends here all the same, unfinished, so that no client keeps the fake busy for ever.
ENDLESS_BYTES = 1 << 30
# In a fixture tree, DIR/<host>/<path>/.body serves <path> itself: a path that is also the
# folder of longer paths (".../fabric-loader" beside ".../fabric-loader/1.20.1/...").
BODY_FILE = ".body"

Headers = list[tuple[str, str]]


# --------------------------------------------------------------------------------------------
# Records
# --------------------------------------------------------------------------------------------


def _lookup(headers: Sequence[tuple[str, str]], name: str) -> list[str]:
    wanted = name.lower()
    return [value for key, value in headers if key.lower() == wanted]


@dataclass(frozen=True)
class Request:
    """One request as it arrived. `path` is the request target's path with its query."""

    host: str
    method: str
    path: str
    headers: tuple[tuple[str, str], ...]  # (name, value) in arrival order, names as sent
    connection_id: int  # one id per TCP connection (so per CONNECT tunnel)
    via_connect: bool  # True when it came through a CONNECT tunnel (TLS)
    http_version: str = "HTTP/1.1"
    # Monotonic clock readings: "arrived" (the head was read) and "answered" (the answer was sent).
    timing: dict[str, float] = field(default_factory=dict, compare=False, repr=False)

    def header(self, name: str, default: str | None = None) -> str | None:
        """The first value of the header `name` (any letter case), or `default`."""
        values = _lookup(self.headers, name)
        return values[0] if values else default

    def header_values(self, name: str) -> list[str]:
        """Every value of the header `name` (any letter case), in arrival order."""
        return _lookup(self.headers, name)

    def header_names(self) -> list[str]:
        return [key for key, _ in self.headers]

    @property
    def url(self) -> str:
        return f"{'https' if self.via_connect else 'http'}://{self.host}{self.path}"


@dataclass(frozen=True)
class Tunnel:
    """One CONNECT request."""

    host: str
    port: int
    headers: tuple[tuple[str, str], ...]
    connection_id: int
    arrived: float = 0.0  # monotonic clock reading when the CONNECT request was read

    def header(self, name: str, default: str | None = None) -> str | None:
        values = _lookup(self.headers, name)
        return values[0] if values else default


@dataclass
class Fixture:
    body: bytes = b""
    status: int = 200
    headers: Headers = field(default_factory=list)
    delay: float | None = None  # seconds before answering, on top of the global delay
    redirect_to: str | None = None  # answer with a redirect (status 302 unless given) to this
    reset: bool = False  # abort the connection with a TCP RST instead of answering
    cut: bool | int = False  # True: send half the body, an int: send that many bytes, then close
    stall: str | None = None  # "head": never answer; "body": send the head and half the body, then nothing
    gather: bool = False  # answer only once gather_count gathering requests wait together (see gather())
    hold: threading.Event | None = None  # answer only once this is set (closing the fake sets it)
    lengths: list[str] | None = None  # Content-Length values sent in place of the body's own, then close
    endless: bool = False  # the body repeated as chunks until the client stops (or ENDLESS_BYTES)


def _as_body(value: Any) -> tuple[bytes, str]:
    """Body bytes and their default content type for a fixture value."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value), "application/octet-stream"
    if isinstance(value, str):
        return value.encode("utf-8"), "text/plain; charset=utf-8"
    return json.dumps(value, ensure_ascii=False).encode("utf-8"), "application/json"


def split_url(url: str) -> tuple[str, str]:
    """("host", "/path?query") of an absolute URL; the port, if any, is dropped."""
    parts = urlsplit(url)
    if not parts.hostname:
        raise ValueError(f"not an absolute URL: {url!r}")
    path = parts.path or "/"
    if parts.query:
        path += "?" + parts.query
    return parts.hostname.lower(), path


# --------------------------------------------------------------------------------------------
# Certificates
# --------------------------------------------------------------------------------------------

_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
"""


class _CertificateAuthority:
    """A test CA in a temporary folder, and per-host server certificates made on first use."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.config = folder / "openssl.cnf"
        self.config.write_text(_OPENSSL_CONFIG)
        self.ca_key = folder / "ca.key"
        self.ca_file = folder / "ca.pem"
        self._openssl(
            "-keyout", self.ca_key, "-out", self.ca_file, "-subj", "/O=Vandrel Tests/CN=Vandrel Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        )
        self._lock = threading.Lock()
        self._contexts: dict[tuple[str, bool], ssl.SSLContext] = {}
        self._count = 0

    def _openssl(self, *args: Any) -> None:
        command = ["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-days", "30", "-config", str(self.config)]
        command += [str(arg) for arg in args]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"openssl failed ({result.returncode}): {result.stderr.strip()}")

    def context(self, host: str, trusted: bool = True) -> ssl.SSLContext:
        """A server context whose certificate names `host`; an untrusted one is self-signed."""
        with self._lock:
            key = (host, trusted)
            context = self._contexts.get(key)
            if context is not None:
                return context
            self._count += 1
            stem = self.folder / f"leaf{self._count}"
            try:
                ipaddress.ip_address(host)
                san = f"subjectAltName=IP:{host}"
            except ValueError:
                san = f"subjectAltName=DNS:{host}"
            signer = ["-CA", self.ca_file, "-CAkey", self.ca_key] if trusted else []
            self._openssl(
                "-keyout", f"{stem}.key", "-out", f"{stem}.pem", "-subj", f"/CN={host}", *signer,
                "-addext", san,
                "-addext", "basicConstraints=critical,CA:FALSE",
                "-addext", "keyUsage=critical,digitalSignature",
                "-addext", "extendedKeyUsage=serverAuth",
            )
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(f"{stem}.pem", f"{stem}.key")
            # Only HTTP/1.1 is spoken on the tunnel.
            context.set_alpn_protocols(["http/1.1"])
            self._contexts[key] = context
            return context


# --------------------------------------------------------------------------------------------
# HTTP plumbing
# --------------------------------------------------------------------------------------------


class _Closed(Exception):
    """The peer went away (or the fake is stopping)."""


class _Reader:
    """Buffered reading of HTTP heads and bodies from a (TLS) socket."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = b""

    def _fill(self) -> bool:
        try:
            chunk = self.sock.recv(65536)
        except (OSError, ValueError):
            return False
        if not chunk:
            return False
        self.buffer += chunk
        return True

    def read_head(self) -> bytes | None:
        """The next request head without its final blank line; None at a clean end of stream."""
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0:
                head, self.buffer = self.buffer[:end], self.buffer[end + 4:]
                return head
            if len(self.buffer) > MAX_HEAD_BYTES:
                raise _Closed("request head too large")
            if not self._fill():
                if self.buffer.strip():
                    raise _Closed("connection closed inside a request head")
                return None

    def read_exact(self, count: int) -> bytes:
        while len(self.buffer) < count:
            if not self._fill():
                raise _Closed("connection closed inside a request body")
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data


def _parse_head(head: bytes) -> tuple[str, str, str, Headers]:
    lines = head.decode("iso-8859-1").split("\r\n")
    # Tolerate blank lines before the request line, as HTTP/1.1 asks servers to.
    while lines and not lines[0]:
        lines.pop(0)
    if not lines:
        raise _Closed("empty request")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        raise _Closed(f"bad request line {lines[0]!r}")
    method, target, version = parts
    headers: Headers = []
    for line in lines[1:]:
        if line[:1] in (" ", "\t") and headers:  # obsolete line folding
            name, value = headers[-1]
            headers[-1] = (name, value + " " + line.strip())
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise _Closed(f"bad header line {line!r}")
        headers.append((name, value.strip(" \t")))
    return method, target, version, headers


def _reason(status: int) -> str:
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def _response_head(status: int, headers: Iterable[tuple[str, str]]) -> bytes:
    lines = [f"HTTP/1.1 {status} {_reason(status)}"]
    lines += [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("iso-8859-1")


def _host_of(headers: Headers) -> str:
    """The host named by the Host header, without its port."""
    value = (_lookup(headers, "host") or [""])[0].strip().lower()
    if value.startswith("["):
        return value[1:].partition("]")[0]
    return value.partition(":")[0]


def _abort(sock: socket.socket) -> None:
    """Close with a TCP RST (linger on with a zero timeout), without a TLS close_notify."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def _close_gracefully(sock: socket.socket) -> None:
    """Close after a TLS close_notify (when on TLS), so the peer sees an orderly end of stream."""
    if isinstance(sock, ssl.SSLSocket):
        try:
            sock.settimeout(2.0)
            sock.unwrap()
        except (OSError, ValueError, ssl.SSLError):
            pass
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


# --------------------------------------------------------------------------------------------
# The fake
# --------------------------------------------------------------------------------------------


class FakeServices:
    """HTTPS-intercepting proxy on 127.0.0.1 serving registered fixtures. See the module text.

    Attributes after start(): `port`, `proxy_url` ("http://127.0.0.1:PORT"), `ca_file` (PEM path
    of the test CA). `delay` (seconds, float) is added before every answer. `setup_delay` (seconds)
    is added twice when a tunnel is opened, before the CONNECT answer and before the TLS handshake:
    the round trips a new connection costs on a real network, which a reused one does not pay.
    """

    def __init__(self, delay: float = 0.0, setup_delay: float = 0.0):
        self.delay = delay
        self.setup_delay = setup_delay
        self.port: int | None = None
        self.proxy_url: str | None = None
        self.ca_file: str | None = None
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._fixtures: dict[tuple[str, str], Fixture] = {}
        self._requests: list[Request] = []
        self._tunnels: list[Tunnel] = []
        self._errors: list[str] = []
        self._refused: set[str] = set()
        self._untrusted: set[str] = set()
        self._stalled_tunnels: dict[str, str] = {}
        self._tunnel_headers: dict[str, Headers] = {}
        self._streamed: list[int] = []  # body bytes sent by each endless answer that has ended
        self._gather_count = 0
        self._gather_timeout = 60.0
        self._gathered = 0  # gathering requests waiting now
        self._gather_peak = 0
        self._gather_open = False
        self._in_flight = 0  # requests received and not yet answered
        self._in_flight_peak = 0
        self._next_connection = 0
        self._stopping = threading.Event()
        self._connections: dict[int, socket.socket] = {}
        self._threads: set[threading.Thread] = set()
        self._folder: Path | None = None
        self._ca: _CertificateAuthority | None = None
        self._listener: socket.socket | None = None
        self._wake_r: socket.socket | None = None
        self._wake_w: socket.socket | None = None
        self._accept_thread: threading.Thread | None = None

    # ---- life cycle ---------------------------------------------------------------------

    def start(self) -> "FakeServices":
        if self._listener is not None:
            return self
        self._folder = Path(tempfile.mkdtemp(prefix="vandrel-fake-"))
        try:
            self._ca = _CertificateAuthority(self._folder)
            self.ca_file = str(self._ca.ca_file)
            self._listener = socket.create_server((LISTEN_ADDRESS, 0), backlog=512)
        except BaseException:
            shutil.rmtree(self._folder, ignore_errors=True)
            raise
        self.port = self._listener.getsockname()[1]
        self.proxy_url = f"http://{LISTEN_ADDRESS}:{self.port}"
        self._wake_r, self._wake_w = socket.socketpair()
        self._accept_thread = threading.Thread(target=self._accept_loop, name="fake-accept", daemon=True)
        self._accept_thread.start()
        return self

    def close(self) -> None:
        """Stop listening, drop every open connection and remove the temporary folder."""
        if self._listener is None:
            return
        self._stopping.set()
        with self._lock:
            for fixture in self._fixtures.values():
                if fixture.hold is not None:
                    fixture.hold.set()
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass
        self._accept_thread.join(timeout=5)
        with self._lock:
            connections = list(self._connections.values())
            threads = list(self._threads)
        for sock in connections:
            try:
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in threads:
            thread.join(timeout=2)
        for sock in (self._listener, self._wake_r, self._wake_w):
            try:
                sock.close()
            except OSError:
                pass
        self._listener = None
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self) -> "FakeServices":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- fixtures -------------------------------------------------------------------------

    def add(self, host: str, path: str, body: Any = b"", *, status: int | None = None,
            headers: Mapping[str, str] | Sequence[tuple[str, str]] | None = None,
            delay: float | None = None, redirect_to: str | None = None, reset: bool = False,
            cut: bool | int = False, stall: str | None = None, gather: bool = False,
            content_type: str | None = None, hold: threading.Event | None = None,
            lengths: Sequence[str] | None = None, endless: bool = False) -> None:
        """Serve `body` at https://host/path (replacing an earlier fixture of that place).

        `body` is bytes, a str (sent as UTF-8) or any JSON value (sent as JSON text). `path`
        includes the query when the request has one; a fixture without a query also answers
        requests of that path with any query that has no fixture of its own. `lengths` are
        Content-Length values sent as they stand, one header each, in place of the body's own
        length; the connection closes after the body. `endless` sends the body over and over in
        chunks until the client stops reading (see streamed()).
        """
        data, default_type = _as_body(body)
        header_list = list(headers.items()) if isinstance(headers, Mapping) else list(headers or [])
        if content_type is None and not any(k.lower() == "content-type" for k, _ in header_list):
            content_type = default_type
        if content_type is not None:
            header_list.insert(0, ("Content-Type", content_type))
        if status is None:
            status = 302 if redirect_to is not None else 200
        if stall not in (None, "head", "body"):
            raise ValueError(f"stall must be None, 'head' or 'body', not {stall!r}")
        fixture = Fixture(data, status, header_list, delay, redirect_to, reset, cut, stall, gather, hold,
                          None if lengths is None else list(lengths), endless)
        with self._lock:
            self._fixtures[(host.lower(), path)] = fixture

    def add_url(self, url: str, body: Any = b"", **options: Any) -> None:
        """add() with an absolute URL ("https://host/path?query") in place of host and path."""
        host, path = split_url(url)
        self.add(host, path, body, **options)

    def remove(self, host: str, path: str) -> None:
        with self._lock:
            self._fixtures.pop((host.lower(), path), None)

    def clear_fixtures(self) -> None:
        with self._lock:
            self._fixtures.clear()

    def add_tree(self, folder: str | os.PathLike[str]) -> int:
        """Serve every file folder/<host>/<path> at https://<host>/<path>; gives the count.

        folder/<host>/<path>/.body serves <path> itself (see BODY_FILE)."""
        root = Path(folder)
        count = 0
        for host_dir in sorted(p for p in root.iterdir() if p.is_dir()):
            for file in sorted(p for p in host_dir.rglob("*") if p.is_file()):
                relative = file.relative_to(host_dir)
                if relative.name == BODY_FILE:
                    relative = relative.parent
                path = "/" + relative.as_posix()
                content_type = "application/json" if file.suffix == ".json" else None
                self.add(host_dir.name, path, file.read_bytes(), content_type=content_type)
                count += 1
        return count

    def refuse(self, host: str) -> None:
        """Answer CONNECT to `host` with 502 Bad Gateway, as a proxy that cannot reach it."""
        with self._lock:
            self._refused.add(host.lower())

    def untrusted(self, host: str) -> None:
        """Serve `host` with a self-signed certificate that the test CA did not sign."""
        with self._lock:
            self._untrusted.add(host.lower())

    def stall_tunnel(self, host: str, phase: str) -> None:
        """Go silent on tunnels to `host`: "connect" never answers the CONNECT request, "tls"
        answers it and then never takes part in the TLS handshake."""
        if phase not in ("connect", "tls"):
            raise ValueError(f"phase must be 'connect' or 'tls', not {phase!r}")
        with self._lock:
            self._stalled_tunnels[host.lower()] = phase

    def tunnel_headers(self, host: str, headers: Mapping[str, str] | Sequence[tuple[str, str]]) -> None:
        """Add these header lines to the answer to every CONNECT request for `host`."""
        with self._lock:
            self._tunnel_headers[host.lower()] = list(headers.items()) if isinstance(headers, Mapping) else list(headers)

    def gather(self, count: int, timeout: float = 60.0) -> None:
        """Hold the answers of fixtures added with gather=True until `count` such requests wait
        at the same time (then all are answered, and later ones at once), or until one has waited
        `timeout` seconds. gathered_peak() tells how many waited together at most."""
        with self._lock:
            self._gather_count = count
            self._gather_timeout = timeout
            self._gathered = 0
            self._gather_peak = 0
            self._gather_open = False

    def gathered_peak(self) -> int:
        with self._lock:
            return self._gather_peak

    def streamed(self, count: int = 1, timeout: float = 60.0) -> list[int]:
        """The body bytes that each endless answer sent before it ended, once `count` have ended
        (fewer after `timeout` seconds)."""
        with self._arrived:
            self._arrived.wait_for(lambda: len(self._streamed) >= count, timeout)
            return list(self._streamed)

    def in_flight_peak(self) -> int:
        """The most requests that had arrived and were not yet answered at one time."""
        with self._lock:
            return self._in_flight_peak

    # ---- log --------------------------------------------------------------------------------

    def requests(self, host: str | None = None, path: str | None = None) -> list[Request]:
        """Every request in arrival order, optionally only those of one host and/or path."""
        with self._lock:
            result = list(self._requests)
        if host is not None:
            result = [r for r in result if r.host == host.lower()]
        if path is not None:
            result = [r for r in result if r.path == path]
        return result

    def urls(self) -> list[str]:
        """The URLs of every request in arrival order ("https://host/path")."""
        return [r.url for r in self.requests()]

    def tunnels(self, host: str | None = None) -> list[Tunnel]:
        """Every CONNECT request in arrival order, optionally only those for one host."""
        with self._lock:
            result = list(self._tunnels)
        return [t for t in result if host is None or t.host == host.lower()]

    def tunnel_count(self, host: str) -> int:
        return len(self.tunnels(host))

    def errors(self) -> list[str]:
        """Connection-level problems seen (failed TLS handshakes, malformed requests)."""
        with self._lock:
            return list(self._errors)

    def wait_for_requests(self, count: int, timeout: float = 60.0) -> bool:
        """Block until at least `count` requests are in the log; False on time-out."""
        with self._lock:
            return self._arrived.wait_for(lambda: len(self._requests) >= count, timeout)

    def clear_log(self) -> None:
        with self._lock:
            self._requests.clear()
            self._tunnels.clear()
            self._errors.clear()
            self._streamed.clear()
            self._in_flight_peak = self._in_flight

    # ---- serving ----------------------------------------------------------------------------

    def _accept_loop(self) -> None:
        selector = selectors.DefaultSelector()
        selector.register(self._listener, selectors.EVENT_READ)
        selector.register(self._wake_r, selectors.EVENT_READ)
        try:
            while not self._stopping.is_set():
                for key, _ in selector.select():
                    if key.fileobj is self._wake_r or self._stopping.is_set():
                        return
                    try:
                        sock, _ = self._listener.accept()
                    except OSError:
                        continue
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    with self._lock:
                        self._next_connection += 1
                        connection_id = self._next_connection
                        self._connections[connection_id] = sock
                    thread = threading.Thread(target=self._serve_connection, args=(sock, connection_id),
                                              name=f"fake-conn-{connection_id}", daemon=True)
                    with self._lock:
                        self._threads.add(thread)
                    thread.start()
        finally:
            selector.close()

    def _note_error(self, text: str) -> None:
        with self._lock:
            self._errors.append(text)

    def _serve_connection(self, sock: socket.socket, connection_id: int) -> None:
        current = sock
        try:
            reader = _Reader(sock)
            head = reader.read_head()
            if head is None:
                return
            method, target, version, headers = _parse_head(head)
            if method.upper() != "CONNECT":
                self._serve_http(reader, sock, connection_id, None, (method, target, version, headers))
                return
            host, _, port_text = target.rpartition(":")
            host = (host or target).strip("[]").lower()
            port = int(port_text) if port_text.isdigit() else 443
            with self._lock:
                self._tunnels.append(Tunnel(host, port, tuple(headers), connection_id, time.monotonic()))
                refused = host in self._refused
                trusted = host not in self._untrusted
                stalled = self._stalled_tunnels.get(host)
                tunnel_headers = self._tunnel_headers.get(host, [])
            if refused:
                sock.sendall(_response_head(502, [("Content-Length", "0")]))
                return
            if reader.buffer:
                raise _Closed("data sent before the tunnel was established")
            if stalled == "connect":
                self._stopping.wait()
                return
            if self.setup_delay and self._stopping.wait(self.setup_delay):
                return
            extra = "".join(f"{name}: {value}\r\n" for name, value in tunnel_headers).encode("iso-8859-1")
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n" + extra + b"\r\n")
            if stalled == "tls":
                self._stopping.wait()
                return
            if self.setup_delay and self._stopping.wait(self.setup_delay):
                return
            context = self._ca.context(host, trusted)
            current = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            # Registered before the handshake so that close() can interrupt a stalled one.
            with self._lock:
                self._connections[connection_id] = current
            if self._stopping.is_set():
                return
            try:
                current.do_handshake()
            except (ssl.SSLError, OSError) as failure:
                self._note_error(f"TLS handshake for {host} failed: {failure}")
                return
            self._serve_http(_Reader(current), current, connection_id, host, None)
        except _Closed as failure:
            if not self._stopping.is_set() and str(failure):
                self._note_error(f"connection {connection_id}: {failure}")
        except (OSError, ValueError):
            pass
        finally:
            with self._lock:
                self._connections.pop(connection_id, None)
                self._threads.discard(threading.current_thread())
            try:
                current.close()
            except OSError:
                pass

    def _serve_http(self, reader: _Reader, sock: socket.socket, connection_id: int,
                    tunnel_host: str | None, first: tuple[str, str, str, Headers] | None) -> None:
        while not self._stopping.is_set():
            if first is not None:
                method, target, version, headers = first
                first = None
            else:
                head = reader.read_head()
                if head is None:
                    return
                method, target, version, headers = _parse_head(head)
            length = _lookup(headers, "content-length")
            if length:
                reader.read_exact(int(length[0]))
            if any(v.lower() == "chunked" for v in _lookup(headers, "transfer-encoding")):
                raise _Closed("chunked request bodies are not supported")

            if tunnel_host is not None:
                host, path = tunnel_host, target
            elif target.startswith(("http://", "https://")):
                host, path = split_url(target)
            else:
                host, path = _host_of(headers), target
            request = Request(host, method, path, tuple(headers), connection_id, tunnel_host is not None, version)
            request.timing["arrived"] = time.monotonic()
            with self._lock:
                self._requests.append(request)
                self._in_flight += 1
                self._in_flight_peak = max(self._in_flight_peak, self._in_flight)
                self._arrived.notify_all()
                fixture = self._fixtures.get((host, path))
                if fixture is None and "?" in path:
                    fixture = self._fixtures.get((host, path.split("?", 1)[0]))
            try:
                if not self._answer(sock, fixture, method, version, headers):
                    return
            finally:
                request.timing["answered"] = time.monotonic()
                with self._lock:
                    self._in_flight -= 1

    def _wait_for_gathering(self) -> bool:
        """Counts this request among the gathering ones and waits until enough wait together;
        False when the fake stops meanwhile."""
        with self._arrived:
            self._gathered += 1
            self._gather_peak = max(self._gather_peak, self._gathered)
            if self._gathered >= self._gather_count:
                self._gather_open = True
                self._arrived.notify_all()
            self._arrived.wait_for(lambda: self._gather_open or self._stopping.is_set(), self._gather_timeout)
            self._gathered -= 1
        return not self._stopping.is_set()

    def _answer(self, sock: socket.socket, fixture: Fixture | None, method: str, version: str,
                headers: Headers) -> bool:
        """Sends the answer for one request; False when the connection is done with."""
        wait = self.delay + ((fixture.delay or 0.0) if fixture else 0.0)
        if wait > 0 and self._stopping.wait(wait):
            return False
        if fixture is not None and fixture.gather and not self._wait_for_gathering():
            return False
        if fixture is not None and fixture.hold is not None:
            fixture.hold.wait()
            if self._stopping.is_set():
                return False

        connection_values = ",".join(_lookup(headers, "connection")).lower()
        keep_alive = version == "HTTP/1.1" and "close" not in connection_values
        send_body = method.upper() != "HEAD"

        if fixture is not None and fixture.stall == "head":
            self._stopping.wait()
            return False
        if fixture is None:
            body = NOT_FOUND_BODY
            sock.sendall(_response_head(404, [("Content-Type", "text/plain"),
                                              ("Content-Length", str(len(body)))])
                         + (body if send_body else b""))
        elif fixture.reset:
            _abort(sock)
            raise _Closed("")
        elif fixture.stall == "body":
            sock.sendall(_response_head(fixture.status, [*fixture.headers, ("Content-Length", str(len(fixture.body)))])
                         + fixture.body[:len(fixture.body) // 2])
            self._stopping.wait()
            return False
        elif fixture.redirect_to is not None:
            body = f"redirecting to {fixture.redirect_to}\n".encode()
            extra = [(k, v) for k, v in fixture.headers if k.lower() != "content-type"]
            sock.sendall(_response_head(fixture.status, [("Location", fixture.redirect_to),
                                                         ("Content-Type", "text/plain"),
                                                         ("Content-Length", str(len(body))), *extra])
                         + (body if send_body else b""))
        elif fixture.endless:
            self._stream_endlessly(sock, fixture)
            raise _Closed("")
        elif fixture.cut is not False:
            body = fixture.body
            sent = len(body) // 2 if fixture.cut is True else min(int(fixture.cut), len(body))
            announced = max(len(body), sent + 1)
            sock.sendall(_response_head(fixture.status, [*fixture.headers, ("Content-Length", str(announced))])
                         + body[:sent])
            _close_gracefully(sock)
            raise _Closed("")
        elif fixture.lengths is not None:
            head = _response_head(fixture.status, [*fixture.headers, *(("Content-Length", v) for v in fixture.lengths)])
            sock.sendall(head + (fixture.body if send_body else b""))
            _close_gracefully(sock)
            raise _Closed("")
        else:
            head = _response_head(fixture.status, [*fixture.headers, ("Content-Length", str(len(fixture.body)))])
            sock.sendall(head + (fixture.body if send_body else b""))
        if not keep_alive:
            _close_gracefully(sock)
            return False
        return True

    def _stream_endlessly(self, sock: socket.socket, fixture: Fixture) -> None:
        """Sends the body as chunks, over and over, until the client stops reading, the fake
        stops or ENDLESS_BYTES have gone; then the connection is dropped with the body unfinished."""
        piece = (fixture.body or b" ") * max(1, 65536 // max(1, len(fixture.body)))
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        sent = 0
        try:
            sock.sendall(_response_head(fixture.status, [*fixture.headers, ("Transfer-Encoding", "chunked")]))
            while sent < ENDLESS_BYTES and not self._stopping.is_set():
                sock.sendall(chunk)
                sent += len(piece)
        except OSError:
            pass
        finally:
            _abort(sock)
            with self._arrived:
                self._streamed.append(sent)
                self._arrived.notify_all()


# --------------------------------------------------------------------------------------------
# Standalone mode
# --------------------------------------------------------------------------------------------


def _request_as_json(request: Request) -> dict[str, Any]:
    return {"host": request.host, "method": request.method, "path": request.path,
            "headers": [list(h) for h in request.headers], "connection_id": request.connection_id,
            "via_connect": request.via_connect}


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Serve a fixture tree through a local HTTPS proxy.")
    parser.add_argument("--serve", required=True, metavar="DIR", help="fixture tree: DIR/<host>/<path>")
    parser.add_argument("--delay-ms", type=float, default=0.0, help="delay before every answer")
    parser.add_argument("--ca-out", metavar="FILE", help="also copy the test CA certificate here")
    parser.add_argument("--log", metavar="FILE", help="write the request log here (JSON) on exit")
    options = parser.parse_args(argv)

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    with FakeServices(delay=options.delay_ms / 1000.0) as fake:
        fake.add_tree(options.serve)
        ca_file = fake.ca_file
        if options.ca_out:
            shutil.copyfile(fake.ca_file, options.ca_out)
            ca_file = os.path.abspath(options.ca_out)
        print(fake.port, flush=True)
        print(ca_file, flush=True)
        while not stop.wait(3600):
            pass
        if options.log:
            with open(options.log, "w", encoding="utf-8") as out:
                json.dump({"requests": [_request_as_json(r) for r in fake.requests()],
                           "tunnels": [{"host": t.host, "port": t.port, "connection_id": t.connection_id}
                                       for t in fake.tunnels()]}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
