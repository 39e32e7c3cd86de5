"""The console under a simulated fleet (bench/fleet_sim.py: raw protocol
clients in processes of their own, a Ping a second and a state report every
five seconds each), side by side for each fleet size, every figure beside
its goal: the console's CPU and RSS while the fleet reports, the first page
of the screens' table from the API (p95) and in Chromium, a command to
every screen until every answer is in, and the reconnect storm after the
console is killed and started again (with the API's slowest answer
meanwhile). With --postgres: two instances on one PostgreSQL database, half
the fleet on each, a command posted on one for the screens of the other.

Usage: /usr/bin/python3 bench/console_fleet.py [--screens 1000,10000] [--idle 30] [--postgres N]"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from proc_stats import cpu_seconds, rss_bytes

ROOT = Path(__file__).resolve().parents[1]
TOKEN = "fleet-bench-token-0123456789"
PER_SIMULATOR = 2500


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Console:
    def __init__(self, data, port=None, database=None):
        self.data, self.port = data, port or free_port()
        argv = ["/usr/bin/python3", "-m", "zendrix_console", "--port", str(self.port), "--data", str(data),
                "--enroll", "open", *(["--database", database] if database else [])]
        self.proc = subprocess.Popen(argv, cwd=ROOT / "console", env=dict(os.environ, ZENDRIK_CONSOLE_TOKEN=TOKEN),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.api("/api/whoami")
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("the console did not start")
                time.sleep(0.1)

    def api(self, path, body=None, timeout=60):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}",
                                         data=json.dumps(body).encode() if body is not None else None,
                                         headers={"Authorization": f"Bearer {TOKEN}",
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return json.loads(response.read())

    def timed(self, path):
        t = time.monotonic()
        self.api(path)
        return time.monotonic() - t

    def online(self):
        return self.api("/api/screens?page=1&per_page=1&online=1")["total"]

    def kill(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait(10)


def simulators(port, first, count):
    procs = []
    for start in range(first, first + count, PER_SIMULATOR):
        procs.append(subprocess.Popen([sys.executable, str(ROOT / "bench" / "fleet_sim.py"), str(port), str(start),
                                       str(min(PER_SIMULATOR, first + count - start))],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
    return procs


def stop(procs):
    for p in procs:
        try:
            os.killpg(p.pid, 9)
        except ProcessLookupError:
            pass
        p.wait(10)


def wait_online(consoles, n, limit):
    """Seconds until the consoles together show n screens online."""
    t = time.monotonic()
    while sum(c.online() for c in consoles[:1]) < n:
        if time.monotonic() - t > limit:
            raise SystemExit(f"only {consoles[0].online()} of {n} online after {limit} s")
        time.sleep(0.5)
    return time.monotonic() - t


def command_to(console, targets, limit=300):
    """Seconds from the post of a command to every answer shown."""
    t = time.monotonic()
    batch = console.api("/api/commands", {"targets": targets, "command": {"command": "set_gamma",
                                                                          "params": {"gamma": {"value": 1}}}})["batch"]
    while True:
        states = console.api(f"/api/commands/{batch}")["states"]
        if all(s == "answered" for s in states.values()):
            return time.monotonic() - t
        if time.monotonic() - t > limit:
            return float("inf")
        time.sleep(0.5)


def page_in_chromium(console, runs=3):
    """Seconds from opening the screens page to its first 50 rows drawn."""
    if not shutil.which("chromedriver"):
        return None
    sys.path.insert(0, str(ROOT / "console" / "test"))
    from browser import browser, log_in
    from selenium.webdriver.common.by import By
    driver = browser()
    try:
        url = f"http://127.0.0.1:{console.port}"
        log_in(driver, url, TOKEN)
        times = []
        for _ in range(runs):
            t = time.monotonic()
            driver.get(url + "/")
            while len(driver.find_elements(By.CSS_SELECTOR, "tr.row")) < 50:
                time.sleep(0.02)
            times.append(time.monotonic() - t)
        return statistics.median(times)
    finally:
        driver.quit()


def one_size(n, idle):
    data = Path(tempfile.mkdtemp(prefix="zendrix-console-fleet."))
    console = Console(data)
    sims = simulators(console.port, 1, n)
    figures = {}
    try:
        figures["all connected"] = wait_online([console], n, 600)
        time.sleep(6)  # a state report from each
        cpu0, t0 = cpu_seconds(console.proc.pid), time.monotonic()
        time.sleep(idle)
        figures["cpu"] = (cpu_seconds(console.proc.pid) - cpu0) / (time.monotonic() - t0)
        figures["rss"] = rss_bytes(console.proc.pid)
        timings = sorted(console.timed("/api/screens?page=1") for _ in range(40))
        figures["api p95"] = timings[int(len(timings) * 0.95) - 1]
        figures["page"] = page_in_chromium(console)
        targets = [f"{i:032x}" for i in range(1, n + 1)]
        figures["command to all"] = command_to(console, targets)
        # The storm: the console killed and started again on its data.
        console.kill()
        console = Console(data, port=console.port)
        t, slowest = time.monotonic(), 0.0
        while console.online() < n:
            slowest = max(slowest, console.timed("/api/screens?page=1"))
            if time.monotonic() - t > 600:
                break
            time.sleep(0.5)
        figures["storm"] = time.monotonic() - t
        figures["storm slowest"] = slowest
        figures["rss after"] = rss_bytes(console.proc.pid)
    finally:
        stop(sims)
        console.kill()
        shutil.rmtree(data, ignore_errors=True)
    return figures


def postgres():
    """A PostgreSQL server of our own on a loopback port: (URL, stop)."""
    bindir = sorted(Path("/usr/lib/postgresql").glob("*/bin"))[-1]
    data = Path(tempfile.mkdtemp(prefix="zendrix-pg."))
    shutil.chown(data, "postgres", "postgres")
    port = free_port()

    def as_postgres(*argv):
        subprocess.run(["runuser", "-u", "postgres", "--", *argv], check=True, capture_output=True, cwd="/")
    as_postgres(str(bindir / "initdb"), "-D", str(data), "-A", "trust", "-U", "postgres")
    as_postgres(str(bindir / "pg_ctl"), "-D", str(data), "-l", str(data / "log"), "-w", "-o",
                f"-p {port} -k {data} -c listen_addresses=127.0.0.1 -c max_connections=200", "start")
    as_postgres(str(bindir / "createdb"), "-h", "127.0.0.1", "-p", str(port), "zendrix")

    def stop_it():
        subprocess.run(["runuser", "-u", "postgres", "--", str(bindir / "pg_ctl"), "-D", str(data), "-m",
                        "immediate", "stop"], capture_output=True, cwd="/")
        shutil.rmtree(data, ignore_errors=True)
    return f"postgresql://postgres@127.0.0.1:{port}/zendrix", stop_it


def two_instances(n):
    url, stop_pg = postgres()
    dirs = [Path(tempfile.mkdtemp(prefix="zendrix-console-fleet.")) for _ in range(2)]
    consoles, sims = [], []
    try:
        consoles = [Console(d, database=url) for d in dirs]
        half = n // 2
        sims = simulators(consoles[0].port, 1, half) + simulators(consoles[1].port, half + 1, n - half)
        connected = wait_online(consoles, n, 600)
        time.sleep(6)
        others = [f"{i:032x}" for i in range(half + 1, n + 1)]
        across = command_to(consoles[0], others)
        rss = [rss_bytes(c.proc.pid) for c in consoles]
        return {"connected": connected, "across": across, "rss": rss}
    finally:
        stop(sims)
        for c in consoles:
            c.kill()
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)
        stop_pg()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--screens", default="1000,10000")
    ap.add_argument("--idle", type=float, default=30)
    ap.add_argument("--postgres", type=int, default=0, help="screens for the two instances on PostgreSQL")
    args = ap.parse_args()
    sizes = [int(s) for s in args.screens.split(",") if s]
    results = {n: one_size(n, args.idle) for n in sizes}

    def row(label, goal, show):
        print(f"| {label} | " + " | ".join(show(results[n]) for n in sizes) + f" | {goal} |", flush=True)
    print("| figure | " + " | ".join(f"{n} screens" for n in sizes) + " | goal (at 10,000) |")
    print("|---|" + "---|" * len(sizes) + "---|")
    row("all connected (first start)", "", lambda f: f"{f['all connected']:.0f} s")
    row("console CPU while the fleet reports", "≤ 1 core", lambda f: f"{f['cpu']:.2f} core")
    row("console RSS", "≤ 1 GB", lambda f: f"{f['rss'] / 1e6:.0f} MB")
    row("GET /api/screens?page=1, p95 of 40", "≤ 300 ms", lambda f: f"{f['api p95'] * 1000:.0f} ms")
    row("screens page ready in Chromium (median of 3)", "≤ 2 s",
        lambda f: "no Chromium" if f["page"] is None else f"{f['page']:.2f} s")
    row("a command to all, every answer shown", "≤ 30 s", lambda f: f"{f['command to all']:.1f} s")
    row("reconnect storm after a restart: all back", "≤ 2 min", lambda f: f"{f['storm']:.0f} s")
    row("  slowest API answer meanwhile", "responsive", lambda f: f"{f['storm slowest'] * 1000:.0f} ms")
    row("console RSS after the storm", "≤ 1 GB", lambda f: f"{f['rss after'] / 1e6:.0f} MB")
    if args.postgres:
        f = two_instances(args.postgres)
        print(f"| PostgreSQL, two instances × {args.postgres // 2}: all connected | {f['connected']:.0f} s | |")
        print(f"| a command posted on one for the other's {args.postgres - args.postgres // 2}, every answer | "
              f"{f['across']:.1f} s | ≤ 30 s |")
        print(f"| their RSS | {' + '.join(f'{r / 1e6:.0f} MB' for r in f['rss'])} | |")


if __name__ == "__main__":
    main()
