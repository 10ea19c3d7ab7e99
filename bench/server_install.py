#!/usr/bin/env python3
"""Wall time of a server installation against the local fake services, beside two yardsticks.

    python3 bench/server_install.py [--binary PATH] [--runs N] [--delay-ms MS] [--libraries N]

The fake answers every request after a fixed delay (50 ms by default), and a new connection pays that
delay twice more before its first request (the tunnel and the TLS handshake, the round trips of a
real connection set-up); the loader's server launch
JSON lists 40 libraries of 50-300 KB. The installer runs as `server -m 1.20.1 -d DIR
--download-minecraft`. Printed beside it:

  (a) a plain shell script making the same requests with curl: the metadata requests one after
      another, then one `curl --parallel` for the libraries, then the details and the server jar;
  (b) the lower bound for an installer whose requests go out in the rounds the installation needs
      (manifest, intermediary list, Fabric list, Quilt list, details, launch JSON, details, extra
      libraries list, all libraries at once, details, server jar) over connections opened once per
      host and then reused (two more rounds where a round needs a new connection): rounds x delay
      plus the measured transfer, where the measured transfer
      is the installer's own wall time against the same fake without any delay (TLS set-up, bytes
      on the wire and local work, everything except the waiting).

Targets (reported, never asserted): at most 0.6x the curl script, within 1.2x of the lower bound.
"""

from __future__ import annotations

import argparse
import io
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

from vtest import (FABRIC_MAVEN, FILES_BASE, INTERMEDIARY_URL, MANIFEST_URL, RELEASE_REPOSITORY,  # noqa: E402
                   World, details_url, installer_env, libraries_url, library_url, loader_json_url,
                   loader_list_url)
from fake_services import FakeServices  # noqa: E402

GAME_VERSION = "1.20.1"
LOADER_VERSION = "0.16.14"


class BenchWorld(World):
    """The default world whose Fabric server JSON lists `count` libraries, every jar 50-300 KB."""

    def __init__(self, count: int):
        super().__init__()
        # The JSON adds the intermediary and the loader entries to these.
        self.fabric_libraries = [(f"org.vandrel.bench:library-{i:03d}:1.0.{i}", FABRIC_MAVEN)
                                 for i in range(count - 2)]
        self._random = random.Random(20250519)

    def _make_library_jar(self, coordinates: str) -> bytes:
        jar = super()._make_library_jar(coordinates)
        # Incompressible padding, so the jar on the wire is about as large as asked.
        padding = self._random.randbytes(self._random.randint(50_000, 300_000))
        out = io.BytesIO(jar)
        with zipfile.ZipFile(out, "a", zipfile.ZIP_STORED) as archive:
            archive.writestr("padding.bin", padding)
        return out.getvalue()


def library_urls(world: BenchWorld) -> list[str]:
    version = world.version(GAME_VERSION)
    document = world.loader_json("fabric", version, version.game_id("server"), LOADER_VERSION, "server")
    urls = []
    for entry in document["libraries"]:
        name = entry["name"]
        if name.startswith("net.fabricmc:intermediary:"):
            urls.append(library_url(RELEASE_REPOSITORY,
                                    name.replace("net.fabricmc:intermediary", "net.vandrelmc:harlune-intermediary")))
        else:
            urls.append(library_url(entry["url"], name))
    urls += [library_url(url, name) for name, url in version.extra_library_list()]
    return urls


def metadata_urls() -> list[str]:
    return [MANIFEST_URL, INTERMEDIARY_URL, loader_list_url("fabric"), loader_list_url("quilt"),
            details_url(GAME_VERSION), loader_json_url("fabric", GAME_VERSION, LOADER_VERSION, "server"),
            details_url(GAME_VERSION), libraries_url(GAME_VERSION)]


def request_rounds(groups: list[list[str]]) -> int:
    """Round trips of requests made group after group (the requests of one group at once), when
    each host's connection is opened once, at its first use, and then reused: one round per group,
    plus the two set-up rounds (tunnel and TLS handshake) of a group that needs a new connection."""
    opened: set[str] = set()
    rounds = 0
    for group in groups:
        hosts = {url.split("/")[2] for url in group}
        rounds += 1 + (2 if hosts - opened else 0)
        opened |= hosts
    return rounds


def curl_script(fake: FakeServices, folder: Path, libraries: list[str]) -> str:
    common = f"-sS --fail --proxy {fake.proxy_url} --cacert {fake.ca_file}"
    lines = ["#!/bin/bash", "set -euo pipefail", f"cd '{folder}'"]
    for index, url in enumerate(metadata_urls()):
        lines.append(f"curl {common} -o meta-{index}.json '{url}'")
    outputs = " ".join(f"-o lib-{i}.jar '{url}'" for i, url in enumerate(libraries))
    lines.append(f"curl {common} --parallel --parallel-max 100 {outputs}")
    lines.append(f"curl {common} -o details.json '{details_url(GAME_VERSION)}'")
    lines.append(f"curl {common} -o server.jar '{FILES_BASE}/objects/{GAME_VERSION}/server.jar'")
    return "\n".join(lines) + "\n"


def timed(command: list[str], env: dict[str, str]) -> float:
    start = time.perf_counter()
    result = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed ({result.returncode}):\n{result.stderr}")
    return elapsed


def installer_run(binary: str, env: dict[str, str], work: Path, memory: list[int]) -> float:
    folder = Path(tempfile.mkdtemp(dir=work, prefix="server-"))
    command = [binary, "server", "-m", GAME_VERSION, "-d", str(folder), "--download-minecraft"]
    if os.access("/usr/bin/time", os.X_OK):
        report = folder.with_suffix(".time")
        elapsed = timed(["/usr/bin/time", "-v", "-o", str(report), *command], env)
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read_text())
        if match:
            memory.append(int(match.group(1)))
    else:
        elapsed = timed(command, env)
        memory.append(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
    shutil.rmtree(folder)
    return elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.environ.get("VANDREL_BINARY", str(ROOT / "build" / "vandrel-installer")))
    parser.add_argument("--runs", type=int, default=5, help="runs of each measurement; the median is shown")
    parser.add_argument("--delay-ms", type=float, default=50.0)
    parser.add_argument("--libraries", type=int, default=40, help="libraries listed by the server launch JSON")
    options = parser.parse_args()
    if not os.access(options.binary, os.X_OK):
        raise SystemExit(f"installer binary not found at {options.binary} (use --binary or VANDREL_BINARY)")
    if not shutil.which("curl"):
        raise SystemExit("curl is needed for the comparison script")

    world = BenchWorld(options.libraries)
    documents = world.documents()
    libraries = library_urls(world)
    library_bytes = sum(len(documents[url]) for url in libraries)
    delay = options.delay_ms / 1000.0
    server_jar = f"{FILES_BASE}/objects/{GAME_VERSION}/server.jar"
    rounds = request_rounds([[url] for url in metadata_urls()] + [libraries] + [[details_url(GAME_VERSION)], [server_jar]])

    with tempfile.TemporaryDirectory(prefix="vandrel-bench-") as scratch, FakeServices(delay=0.0) as fake:
        work = Path(scratch)
        home = work / "home"
        home.mkdir()
        for url, body in documents.items():
            fake.add_url(url, body)
        env = installer_env(fake, home)
        memory: list[int] = []

        # Check once that the installer makes exactly the requests the yardsticks assume.
        fake.clear_log()
        installer_run(options.binary, env, work, memory)
        made = fake.urls()
        assumed = metadata_urls() + libraries + [details_url(GAME_VERSION), f"{FILES_BASE}/objects/{GAME_VERSION}/server.jar"]
        if sorted(made) != sorted(assumed):
            print("warning: the installer's requests differ from the assumed ones:")
            print("  only made:   ", sorted(set(made) - set(assumed)))
            print("  only assumed:", sorted(set(assumed) - set(made)))

        transfer = statistics.median(installer_run(options.binary, env, work, memory) for _ in range(options.runs))

        # Every answer waits `delay`, and so does each of the two set-up steps of a new connection.
        fake.delay = delay
        fake.setup_delay = delay
        installer = statistics.median(installer_run(options.binary, env, work, memory) for _ in range(options.runs))
        curl_times = []
        for run in range(options.runs):
            folder = work / f"curl-{run}"
            folder.mkdir()
            script = work / f"curl-{run}.sh"
            script.write_text(curl_script(fake, folder, libraries))
            curl_times.append(timed(["bash", str(script)], env))
        curl = statistics.median(curl_times)

    lower_bound = rounds * delay + transfer
    print(f"server installation, {len(libraries)} library downloads ({options.libraries} in the launch JSON, "
          f"{library_bytes / 1e6:.1f} MB), {options.delay_ms:.0f} ms per request, median of {options.runs} runs")
    print(f"  installer (server -m {GAME_VERSION} --download-minecraft): {installer * 1000:8.1f} ms")
    print(f"  (a) curl script:                                   {curl * 1000:8.1f} ms")
    print(f"  (b) lower bound: {rounds} rounds x {options.delay_ms:.0f} ms + transfer {transfer * 1000:.1f} ms"
          f" = {lower_bound * 1000:8.1f} ms")
    ratio_curl = installer / curl
    ratio_bound = installer / lower_bound
    print(f"  installer / curl script:  {ratio_curl:.2f}  (target <= 0.60: {'met' if ratio_curl <= 0.6 else 'NOT met'})")
    print(f"  installer / lower bound:  {ratio_bound:.2f}  (target <= 1.20: {'met' if ratio_bound <= 1.2 else 'NOT met'})")
    if memory:
        print(f"  installer peak memory:    {max(memory) / 1024:.1f} MB (maximum resident set size)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
