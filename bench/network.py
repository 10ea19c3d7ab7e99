#!/usr/bin/env python3
"""Every command of the installer against the local fake services, side by side with a curl script.

    python3 bench/network.py [--binary PATH] [--runs N] [--delays 0,20,50,100]

The fake answers every request after a fixed delay, and a new connection pays that delay twice
more before its first request (the tunnel and the TLS handshake: the round trips of a real
connection set-up). For each command and each delay it prints, as medians of N runs:

  installer  wall time of the installer;
  curl       a shell script that makes the same requests with curl: one curl process for each
             request the installer makes one after another, one `curl --parallel` for the library
             wave (the requests are the installer's own, read from the fake's log);
  ratio      installer / curl;
  rounds     the rounds the installer waited, (time at this delay - time at 0 ms) / delay, beside
             the rounds its request order needs: one for each request made one after another, one
             for the wave, and two more for each of these that needs a connection no earlier one
             left open;
  twice      hosts connected more often than the most requests they had in flight at once;
  peak, cpu  the installer's peak resident memory and its user + system time.

Then, at 50 ms: a server version with 400 libraries of about 100 KB (installation against the curl
script, peak memory, and the library wave against one `curl --parallel` fetching the same files,
both timed from the fake's log: from the first tunnel of the wave to the last answer), and
`--version` against a Java hello-world, with the targets. Nothing here is asserted.
"""

from __future__ import annotations

import argparse
import collections
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))

from fake_services import FakeServices, Request  # noqa: E402
from vtest import FABRIC_MAVEN, FILES_BASE, World, installer_env  # noqa: E402

GAME_VERSION = "1.20.1"


class BenchWorld(World):
    """The default world whose loader JSONs list `count` more libraries of `low`-`high` bytes."""

    def __init__(self, count: int, low: int, high: int):
        super().__init__()
        extra = [(f"org.vandrel.bench:library-{i:03d}:1.0.{i}", FABRIC_MAVEN) for i in range(count)]
        self.fabric_libraries += extra
        self._sizes = (low, high)
        self._random = random.Random(20250519)

    def _make_library_jar(self, coordinates: str) -> bytes:
        jar = super()._make_library_jar(coordinates)
        if not coordinates.startswith("org.vandrel.bench:"):
            return jar
        # Incompressible padding, so that the jar on the wire is about as large as asked.
        out = io.BytesIO(jar)
        with zipfile.ZipFile(out, "a", zipfile.ZIP_STORED) as archive:
            archive.writestr("padding.bin", self._random.randbytes(self._random.randint(*self._sizes)))
        return out.getvalue()


def commands(out: Path) -> dict[str, list[str]]:
    return {
        "server --download-minecraft": ["server", "-m", GAME_VERSION, "-d", str(out / "server"), "--download-minecraft"],
        "client": ["client", "-m", GAME_VERSION, "-d", str(out / "minecraft")],
        "mmc (zip)": ["mmc", "-m", GAME_VERSION, "-d", str(out / "zip")],
        "mmc (folder)": ["mmc", "-m", GAME_VERSION, "-d", str(out / "folder"), "-z", "false"],
        "game-versions": ["game-versions"],
        "loader-versions": ["loader-versions"],
    }


@dataclass
class Run:
    wall: float
    cpu: float
    peak_kb: int


def run(command: list[str], env: dict[str, str], cwd: Path) -> Run:
    """Runs the command under /usr/bin/time: rusage that Python's own fork and wait would give
    counts the forked copy of this process in the peak memory."""
    report = cwd / ".time"
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-o", str(report), "-f", "%U %S %M", *command], env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command[:3])} failed ({result.returncode}):\n{result.stderr.decode(errors='replace')}")
    user, system, peak_kb = report.read_text().split()[-3:]
    report.unlink()
    return Run(wall, float(user) + float(system), int(peak_kb))


def fresh_folder(work: Path) -> Path:
    folder = Path(tempfile.mkdtemp(dir=work))
    (folder / "minecraft").mkdir()
    (folder / "minecraft" / "launcher_profiles.json").write_text('{"profiles":{}}')
    return folder


def is_library(url: str) -> bool:
    return url.endswith(".jar") and not url.startswith(FILES_BASE)


def steps_of(requests: list[Request]) -> list[list[Request]]:
    """The installer's requests as it makes them: one after another, except the library wave."""
    steps: list[list[Request]] = []
    for request in requests:
        if steps and is_library(request.url) and is_library(steps[-1][0].url):
            steps[-1].append(request)
        else:
            steps.append([request])
    return steps


def rounds_needed(steps: list[list[Request]]) -> int:
    open_connections: collections.Counter[str] = collections.Counter()
    rounds = 0
    for step in steps:
        wanted = collections.Counter(r.host for r in step)
        rounds += 1 + (2 if any(wanted[h] > open_connections[h] for h in wanted) else 0)
        open_connections |= wanted
    return rounds


def hosts_connected_twice(fake: FakeServices, steps: list[list[Request]]) -> list[str]:
    most = collections.Counter()
    for step in steps:
        most |= collections.Counter(r.host for r in step)
    return sorted(h for h in most if fake.tunnel_count(h) > most[h])


def curl_script(fake: FakeServices, steps: list[list[Request]], folder: Path) -> str:
    common = f"-sS --proxy {fake.proxy_url} --cacert {fake.ca_file}"
    lines = ["#!/bin/bash", "set -euo pipefail", f"cd '{folder}'"]
    for index, step in enumerate(steps):
        if len(step) == 1:
            lines.append(f"curl {common} -o body-{index} '{step[0].url}'")
        else:
            outputs = " ".join(f"-o body-{index}-{i} '{r.url}'" for i, r in enumerate(step))
            lines.append(f"curl {common} --parallel --parallel-max 1000 {outputs}")
    return "\n".join(lines) + "\n"


def wave_connections(fake: FakeServices) -> int:
    """How many connections carried the library wave."""
    return len({r.connection_id for r in fake.requests() if is_library(r.url)})


def wave_seconds(fake: FakeServices) -> float:
    """From the first tunnel that carried a library to the last library answered."""
    libraries = [r for r in fake.requests() if is_library(r.url)]
    connections = {r.connection_id for r in libraries}
    first = min(t.arrived for t in fake.tunnels() if t.connection_id in connections)
    return max(r.timing["answered"] for r in libraries) - first


@dataclass
class Row:
    installer: list[Run]
    curl: list[float]
    steps: list[list[Request]]
    twice: list[str]
    connections: list[int]  # of the library wave, per run

    @property
    def wall(self) -> float:
        return statistics.median(r.wall for r in self.installer)


class Bench:
    def __init__(self, binary: str, runs: int, work: Path):
        self.binary, self.runs, self.work = binary, runs, work

    def measure(self, fake: FakeServices, args_of, delay_ms: float) -> Row:
        fake.delay = fake.setup_delay = delay_ms / 1000.0
        env = installer_env(fake, self.work)
        installer, curl, connections = [], [], []
        steps: list[list[Request]] = []
        twice: list[str] = []
        for _ in range(self.runs):
            folder = fresh_folder(self.work)
            fake.clear_log()
            installer.append(run([self.binary, *args_of(folder)], env, folder))
            steps, twice = steps_of(fake.requests()), hosts_connected_twice(fake, steps_of(fake.requests()))
            connections.append(wave_connections(fake))
            script = folder / "same-requests.sh"
            script.write_text(curl_script(fake, steps, folder))
            curl.append(run(["bash", str(script)], env, folder).wall)
            shutil.rmtree(folder)
        return Row(installer, curl, steps, twice, connections)


def print_row(name: str, delay: float, row: Row, at_zero: Row | None) -> None:
    curl = statistics.median(row.curl)
    waited = "-" if delay == 0 or at_zero is None else f"{(row.wall - at_zero.wall) / (delay / 1000):.1f}"
    print(f"  {name:28} {delay:4.0f} ms {row.wall * 1000:9.1f} {curl * 1000:9.1f} {row.wall / curl:6.2f}"
          f"   {waited:>5} / {rounds_needed(row.steps):<3} {','.join(row.twice) or '-':>6}"
          f" {max(r.peak_kb for r in row.installer) / 1024:7.1f} {statistics.median(r.cpu for r in row.installer) * 1000:7.1f}")


def java_hello(work: Path) -> list[str] | None:
    if not (shutil.which("java") and shutil.which("javac")):
        return None
    source = work / "Hello.java"
    source.write_text('public class Hello { public static void main(String[] a) { System.out.println("Hello"); } }\n')
    subprocess.run(["javac", "-d", str(work), str(source)], check=True)
    return ["java", "-cp", str(work), "Hello"]


def start_time(command: list[str], runs: int, per_loop: int = 20) -> float:
    """Seconds one start of the command takes: loops of starts from a small shell, whose own fork
    costs far less than one from this (large) process would."""
    loop = f'for i in $(seq {per_loop}); do "$@" >/dev/null 2>&1; done'
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(["sh", "-c", loop, "sh", *command], check=True)
        times.append((time.perf_counter() - start) / per_loop)
    return statistics.median(times)


def verdict(met: bool, reason: str = "") -> str:
    """"met", or "NOT met" with what keeps the target out of reach here, when that is known."""
    if met:
        return "met"
    return f"NOT met: {reason}" if reason else "NOT met"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.environ.get("VANDREL_BINARY", str(ROOT / "build" / "vandrel-installer")))
    parser.add_argument("--runs", type=int, default=5, help="runs of each measurement; medians are shown")
    parser.add_argument("--delays", default="0,20,50,100", help="milliseconds per request, comma-separated")
    options = parser.parse_args()
    # Every command runs in a folder of its own, so a path relative to here must not stay relative.
    options.binary = os.path.abspath(shutil.which(options.binary) or options.binary)
    delays = [float(d) for d in options.delays.split(",")]
    if not os.access(options.binary, os.X_OK):
        raise SystemExit(f"installer binary not found at {options.binary} (use --binary or VANDREL_BINARY)")
    if not shutil.which("curl") or not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("curl and /usr/bin/time (Debian package time) are needed")

    with tempfile.TemporaryDirectory(prefix="vandrel-bench-") as scratch:
        work = Path(scratch)
        bench = Bench(options.binary, options.runs, work)
        print(f"every command, 40 libraries of 50-300 KB in the server launch JSON, median of {options.runs} runs")
        print(f"  {'command':28} {'delay':>7} {'installer':>9} {'curl':>9} {'ratio':>6}   rounds w/n  twice  peak MB  cpu ms")
        with FakeServices() as fake:
            BenchWorld(38, 50_000, 300_000).install(fake)
            table: dict[str, dict[float, Row]] = collections.defaultdict(dict)
            for name in commands(work):
                for delay in sorted(set([0.0] + delays)):
                    row = bench.measure(fake, lambda folder, name=name: commands(folder)[name], delay)
                    table[name][delay] = row
                    if delay in delays:
                        print_row(name, delay, row, table[name].get(0.0))

        print(f"\nserver with 400 libraries of about 100 KB, 50 ms per request, median of {options.runs} runs")
        with FakeServices() as fake:
            world = BenchWorld(400, 90_000, 110_000)
            documents = world.install(fake)
            big = bench.measure(fake, lambda folder: commands(folder)["server --download-minecraft"], 50.0)
            print_row("server (400 libraries)", 50.0, big, None)
            fake.delay = fake.setup_delay = 0.05
            urls = [u for u in documents if is_library(u) and u in {r.url for r in fake.requests()}]
            installer_waves, curl_waves, curl_peaks = [], [], []
            installer_connections, curl_connections = [], []
            for _ in range(options.runs):
                fresh = fresh_folder(work)
                fake.clear_log()
                run([options.binary, *commands(fresh)["server --download-minecraft"]], installer_env(fake, work), fresh)
                installer_waves.append(wave_seconds(fake))
                installer_connections.append(wave_connections(fake))
                fake.clear_log()
                outputs = [arg for i, url in enumerate(urls) for arg in ("-o", str(fresh / f"lib-{i}.jar"), url)]
                curl_run = run(["curl", "-sS", "--proxy", fake.proxy_url, "--cacert", fake.ca_file, "--parallel",
                                "--parallel-max", "1000", *outputs], installer_env(fake, work), fresh)
                curl_waves.append(wave_seconds(fake))
                curl_connections.append(wave_connections(fake))
                curl_peaks.append(curl_run.peak_kb / 1024)
                shutil.rmtree(fresh)
            installer_wave, curl_wave = statistics.median(installer_waves), statistics.median(curl_waves)
            # The program's own floor: what it holds before it makes any request.
            start_peak = run([options.binary, "--version"], installer_env(fake, work), work).peak_kb / 1024

        hello = java_hello(work)
        version = start_time([options.binary, "--version"], options.runs)
        java = start_time(hello, options.runs) if hello else None
        # A program that does little beyond loading libcurl and what it links.
        curl_start = start_time(["curl", "--version"], options.runs)

    server50 = table["server --download-minecraft"].get(50.0)
    print("\ntargets at 50 ms")
    if server50:
        ratio = server50.wall / statistics.median(server50.curl)
        waited = (server50.wall - table["server --download-minecraft"][0.0].wall) / 0.05
        needed = rounds_needed(server50.steps)
        print(f"  server installation / curl script: {ratio:.2f} (<= 0.55: {verdict(ratio <= 0.55)}); hosts connected"
              f" twice: {','.join(server50.twice) or 'none'}; rounds waited {waited:.1f} of {needed} needed"
              f" ({verdict(waited <= needed + 0.5)})")
    peak = max(r.peak_kb for r in big.installer) / 1024
    connections, others = statistics.median(installer_connections), statistics.median(curl_connections)
    memory_reason = f"{start_peak:.1f} MB is the program at its start (--version)"
    if server50:
        # What one more connection open at once costs: the 40-library installation beside this one.
        small_peak = max(r.peak_kb for r in server50.installer) / 1024
        small = statistics.median(server50.connections)
        memory_reason += (f", and each connection open at once adds about {(peak - small_peak) * 1024 / (connections - small):.0f}"
                          f" KB of TLS and transfer state in libcurl and OpenSSL ({small_peak:.1f} MB with {small:.0f}"
                          f" connections, {peak:.1f} MB with {connections:.0f})")
    memory_reason += (f"; curl --parallel peaks at {statistics.median(curl_peaks):.1f} MB on the same files, with at most"
                      f" 300 transfers at once")
    print(f"  peak memory, 400 libraries: {peak:.1f} MB (<= 32 MB: {verdict(peak <= 32, memory_reason)})")
    print(f"  400-library wave: installer {installer_wave * 1000:.1f} ms, curl --parallel {curl_wave * 1000:.1f} ms,"
          f" ratio {installer_wave / curl_wave:.2f} (<= 1.00: " + verdict(
              installer_wave <= curl_wave,
              f"curl --parallel runs at most 300 transfers at once and so opened {others:.0f} connections to the "
              f"installer's {connections:.0f}; the {connections - others:.0f} more TLS handshakes are served one after "
              f"another by the fake, a single Python process") + ")")
    if java:
        print(f"  --version {version * 1000:.1f} ms, Java hello-world {java * 1000:.1f} ms, ratio {version / java:.2f}"
              f" (<= 0.30: " + verdict(version <= 0.3 * java,
                                      f"curl --version, which does little beyond loading libcurl and the libraries it "
                                      f"links, takes {curl_start * 1000:.1f} ms here, {curl_start / java:.2f} of the "
                                      f"hello-world") + ")")
    else:
        print(f"  --version {version * 1000:.1f} ms; no java and javac here for the hello-world")
    return 0


if __name__ == "__main__":
    sys.exit(main())
