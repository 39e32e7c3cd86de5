"""Whole-daemon figures: start time and idle cost, each beside its goal.

Usage: /usr/bin/python3 bench/daemon_bench.py DAEMON [--idle-seconds N] [--starts N]
Prints one JSON object per figure on standard output."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "devserver"))
from server import DevServer  # noqa: E402


def clock_ticks():
    return os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / clock_ticks()


def rss_bytes(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def start(daemon, server, workdir, cpu="0"):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}",
           "ZENDRIK_LOG": "off"}
    return subprocess.Popen(["taskset", "-c", cpu, daemon], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def start_time(daemon, runs):
    """From exec to the first message on the server, no settings files."""
    times = []
    for _ in range(runs):
        server = DevServer().start()
        with tempfile.TemporaryDirectory() as work:
            t0 = time.monotonic()
            p = start(daemon, server, work)
            first = server.wait_for(lambda: server.received and server.received[0], timeout=10)
            times.append(first.when - t0)
            os.killpg(p.pid, 9)
            p.wait()
        server.shutdown()
    return statistics.median(times)


def idle(daemon, seconds):
    server = DevServer().start()
    with tempfile.TemporaryDirectory() as work:
        p = start(daemon, server, work)
        server.wait_connections(1)
        time.sleep(2)
        cpu0 = cpu_seconds(p.pid)
        time.sleep(seconds)
        cpu1, rss = cpu_seconds(p.pid), rss_bytes(p.pid)
        os.killpg(p.pid, 9)
        p.wait()
    server.shutdown()
    return rss, (cpu1 - cpu0) * 3600 / seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("daemon")
    ap.add_argument("--idle-seconds", type=float, default=600)
    ap.add_argument("--starts", type=int, default=20)
    args = ap.parse_args()
    args.daemon = str(Path(args.daemon).resolve())
    median = start_time(args.daemon, args.starts)
    print(json.dumps({"figure": "start to first message (median, ms)", "value": round(median * 1000, 2),
                      "limit": 20, "ratio": round(median * 1000 / 20, 2)}))
    rss, cpu_per_hour = idle(args.daemon, args.idle_seconds)
    print(json.dumps({"figure": f"idle RSS after {args.idle_seconds:.0f} s (MB)", "value": round(rss / 1e6, 2),
                      "limit": 12, "ratio": round(rss / 1e6 / 12, 2)}))
    print(json.dumps({"figure": "idle CPU (s per hour), ws", "value": round(cpu_per_hour, 2), "limit": 3,
                      "ratio": round(cpu_per_hour / 3, 2)}))


if __name__ == "__main__":
    main()
