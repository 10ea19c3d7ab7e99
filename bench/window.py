#!/usr/bin/env python3
"""The window: how soon it shows the form, what it costs while it sits idle, and its memory.

    python3 bench/window.py [--binary PATH] [--runs N] [--delays 0,50] [--idle-seconds 10]

The installer is started without arguments on a private Xvfb display (Mesa's software renderer)
against the local fake services, which answer every request after a fixed delay; a new
connection pays that delay twice more (the tunnel and the TLS handshake), as in network.py. For
each delay it prints, as medians of N runs:

  first frame  from the start of the process to the first drawing into its window (the X
               server's DAMAGE report), which comes after the three start-up fetches;
  rounds       the request rounds those fetches need, read from the fake's log as network.py
               counts them (one per request made after another, two more for each that needs a
               new connection), and that many times the delay: the least a start can wait;
  waited       (first frame at this delay - first frame at 0 ms) / delay: the rounds it did wait.

Then, with the window open and settled and nothing touching it: the CPU time (user + system) the
process uses over --idle-seconds, as a share of one core (target: under 1 %), the frames it draws
meanwhile, and the peak resident memory of the process (VmHWM) after that. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "bench"))

from fake_services import FakeServices  # noqa: E402
from network import rounds_needed, steps_of  # noqa: E402
from vtest import VERSION, World, installer_env  # noqa: E402
from vwindow import FORM, window_env  # noqa: E402
from xsession import XSession  # noqa: E402

TITLE = f"^Vandrel Installer {VERSION}$"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime and stime, after the state field


def peak_memory_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


class Start:
    """One start of the window: its figures, and the running process for the idle measurement."""

    def __init__(self, binary: str, session: XSession, fake: FakeServices, home: Path):
        fake.clear_log()
        env = window_env(installer_env(fake, home), session)
        began = time.monotonic()
        self.process = subprocess.Popen([binary], env=env, cwd=home, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = session
        self.window = session.wait_for_window(TITLE)
        session.wait_drawn(self.window, 0)
        self.first_frame = time.monotonic() - began
        self.rounds = rounds_needed(steps_of(fake.requests()))

    def idle(self, seconds: float) -> tuple[float, int, float]:
        """(share of one core, frames drawn, peak memory in MB) over `seconds` of nothing happening."""
        self.session.settled_screenshot(self.window, FORM["quiet"])
        frames = self.session.frames_drawn(self.window)
        cpu = cpu_seconds(self.process.pid)
        time.sleep(seconds)  # the quiet being measured, not a wait for something
        share = (cpu_seconds(self.process.pid) - cpu) / seconds
        return share, self.session.frames_drawn(self.window) - frames, peak_memory_mb(self.process.pid)

    def close(self) -> None:
        self.session.close(self.window)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.environ.get("VANDREL_BINARY", str(ROOT / "build" / "vandrel-installer")))
    parser.add_argument("--runs", type=int, default=5, help="runs of each measurement; medians are shown")
    parser.add_argument("--delays", default="0,50", help="milliseconds per request, comma-separated")
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    options = parser.parse_args()
    if not os.access(options.binary, os.X_OK):
        raise SystemExit(f"installer binary not found at {options.binary} (use --binary or VANDREL_BINARY)")
    binary = os.path.abspath(options.binary)
    delays = sorted({0.0, *(float(d) for d in options.delays.split(","))})

    with tempfile.TemporaryDirectory(prefix="vandrel-bench-") as scratch, XSession() as session, \
            FakeServices() as fake:
        home = Path(scratch)
        World().install(fake)
        print(f"window start against the fake services, median of {options.runs} runs")
        print(f"  {'delay':>7} {'first frame':>12} {'rounds':>7} {'x delay':>9} {'waited':>7}")
        first: dict[float, float] = {}
        for delay in delays:
            fake.delay = fake.setup_delay = delay / 1000
            times, rounds = [], []
            for _ in range(options.runs):
                start = Start(binary, session, fake, home)
                times.append(start.first_frame)
                rounds.append(start.rounds)
                start.close()
            first[delay] = statistics.median(times)
            needed = statistics.median(rounds)
            waited = "-" if delay == 0 else f"{(first[delay] - first[0.0]) / (delay / 1000):.1f}"
            print(f"  {delay:4.0f} ms {first[delay] * 1000:9.1f} ms {needed:7.0f} {needed * delay:6.0f} ms {waited:>7}")

        fake.delay = fake.setup_delay = 0.0
        shares, frames, peaks = [], [], []
        for _ in range(options.runs):
            start = Start(binary, session, fake, home)
            share, drawn, peak = start.idle(options.idle_seconds)
            start.close()
            shares.append(share)
            frames.append(drawn)
            peaks.append(peak)
        share = statistics.median(shares)
        print(f"\nthe open window left alone for {options.idle_seconds:.0f} s, median of {options.runs} runs")
        print(f"  CPU {share * 100:.2f} % of one core (target under 1 %: {'met' if share < 0.01 else 'NOT met'}),"
              f" frames drawn {statistics.median(frames):.0f}, peak memory {statistics.median(peaks):.1f} MB"
              f" (largest {max(peaks):.1f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
