"""Whole-daemon figures: start time and idle cost, each beside its goal.

Usage: /usr/bin/python3 bench/daemon_bench.py DAEMON [--idle-seconds N] [--starts N] [--table]
Prints one JSON object per figure on standard output, or with --table one
aligned line per figure."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import cpu_seconds, cpu_seconds_with_children, rss_bytes

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "devserver"))
from pki import make_local_ca  # noqa: E402
from server import DevServer  # noqa: E402


def start(daemon, server, workdir, cpu="0", **extra):
    scheme = "https" if server.certfile else "http"
    host = "localhost" if server.certfile else "127.0.0.1"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZENDRIK_SERVER": f"{scheme}://{host}:{server.port}",
           "ZENDRIK_LOG": "off", **extra}
    if os.environ.get("BENCH_ARENAS"):
        env["MALLOC_ARENA_MAX"] = os.environ["BENCH_ARENAS"]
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
    """Three daemons side by side for `seconds`: ws, wss, and wss with a saved
    touch device (a script every 5 s). RSS at the end and CPU per hour."""
    results = {}
    with tempfile.TemporaryDirectory() as pki:
        make_local_ca(pki, "bench CA")
        setups = {
            "ws": (DevServer().start(), {}, {}),
            "wss": (DevServer(certfile=f"{pki}/server.pem", keyfile=f"{pki}/server.key").start(),
                    {"ZENDRIK_CA_FILE": f"{pki}/ca.pem"}, {}),
            "wss + touch device": (DevServer(certfile=f"{pki}/server.pem", keyfile=f"{pki}/server.key").start(),
                                   {"ZENDRIK_CA_FILE": f"{pki}/ca.pem"}, {"xinput-config.json": '{"xinput":"other"}'}),
        }
        running = []
        dirs = []
        for name, (server, env, files) in setups.items():
            work = tempfile.mkdtemp()
            dirs.append(work)
            for f, text in files.items():
                Path(work, f).write_text(text)
            p = start(daemon, server, work, **env)
            server.wait_connections(1, timeout=10)
            running.append((name, server, p))
        time.sleep(2)
        cpu0 = {name: cpu_seconds(p.pid) for name, _, p in running}
        time.sleep(seconds)
        for name, server, p in running:
            results[name] = (rss_bytes(p.pid), (cpu_seconds(p.pid) - cpu0[name]) * 3600 / seconds)
            os.killpg(p.pid, 9)
            p.wait()
            server.shutdown()
        for work in dirs:
            subprocess.run(["rm", "-rf", work])
    return results


def screen_watch(daemon, seconds, period=5):
    """The cost of the screen watch: two daemons on one 1920x1080 Xvfb, with
    and without ZENDRIK_SCREEN_WATCH, their CPU and their tools' compared.
    The watch samples every `period` seconds here; the figure is scaled to a
    60 s period."""
    display = None
    for n in range(60, 200):
        if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
            display = f":{n}"
            break
    x = subprocess.Popen(["Xvfb", display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while subprocess.run(["xdpyinfo", "-display", display], capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise SystemExit("Xvfb did not start")
            time.sleep(0.05)
        running, dirs = [], []
        for watch in (None, str(period)):
            server = DevServer().start()
            work = tempfile.mkdtemp()
            dirs.append(work)
            env = {"DISPLAY": display}
            if watch:
                env["ZENDRIK_SCREEN_WATCH"] = watch
            p = start(daemon, server, work, **env)
            server.wait_connections(1, timeout=10)
            running.append((server, p))
        time.sleep(2)
        cpu0 = [cpu_seconds_with_children(p.pid) for _, p in running]
        time.sleep(seconds)
        cpu1 = [cpu_seconds_with_children(p.pid) for _, p in running]
        for server, p in running:
            os.killpg(p.pid, 9)
            p.wait()
            server.shutdown()
        for work in dirs:
            subprocess.run(["rm", "-rf", work])
    finally:
        x.terminate()
        x.wait()
    extra = (cpu1[1] - cpu0[1]) - (cpu1[0] - cpu0[0])
    samples = seconds / period
    return extra / samples * 60  # 60 samples an hour


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("daemon")
    ap.add_argument("--idle-seconds", type=float, default=600)
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--table", action="store_true")
    args = ap.parse_args()

    def report(figure):
        if args.table:
            print(f"{figure['figure']:45} {figure['value']:>8} goal {figure['limit']:>4}  ratio {figure['ratio']}",
                  flush=True)
        else:
            print(json.dumps(figure), flush=True)

    args.daemon = str(Path(args.daemon).resolve())
    median = start_time(args.daemon, args.starts)
    report({"figure": "start to first message (median, ms)", "value": round(median * 1000, 2),
            "limit": 20, "ratio": round(median * 1000 / 20, 2)})
    rss_goals = {"ws": 8.5, "wss": 12}  # MB; the one with a touch device is reported, not judged
    for name, (rss, cpu_per_hour) in idle(args.daemon, args.idle_seconds).items():
        limited = name in rss_goals
        goal = rss_goals.get(name)
        report({"figure": f"idle RSS, {name} (MB)", "value": round(rss / 1e6, 2),
                "limit": goal if limited else "-", "ratio": round(rss / 1e6 / goal, 2) if limited else "-"})
        report({"figure": f"idle CPU, {name} (s per hour)", "value": round(cpu_per_hour, 2),
                "limit": 3 if limited else "-", "ratio": round(cpu_per_hour / 3, 2) if limited else "-"})
    watch = screen_watch(args.daemon, min(args.idle_seconds, 120))
    report({"figure": "screen watch every 60 s, extra CPU (s per hour)", "value": round(watch, 2), "limit": 2,
            "ratio": round(watch / 2, 2)})


if __name__ == "__main__":
    main()
