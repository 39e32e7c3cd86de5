"""A simulated fleet: N daemons against one local server that goes away for
a while and comes back. Prints one table, the reconnect behaviour beside the
old fixed one-second retry (ZD_TEST_FIXED_RECONNECT, a test knob).

Usage (as root): /usr/bin/python3 bench/fleet.py DAEMON [N] [OUTAGE SECONDS]
Each daemon runs in a working directory of its own, with no-op X tools on
PATH and a machine id of its own (bound over /etc/machine-id in a private
mount namespace)."""

import asyncio
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from proc_stats import cpu_seconds, rss_bytes

import websockets

TOOLS = ["xrandr", "xinput", "xgamma", "xdotool", "import", "convert", "base64", "curl", "ffmpeg"]


class Server:
    """A WebSocket server on 127.0.0.1 that notes when each daemon's
    connection was set up; stop() makes the port refuse connections."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        self.handshakes = []          # (time, machine id)
        self.connected = set()        # machine ids with a connection up
        self.lock = threading.Lock()
        self.port = None
        self._server = None

    async def _handle(self, ws, path):
        machine = path.split("machine_id=")[1].split("&")[0] if "machine_id=" in path else "?"
        with self.lock:
            self.handshakes.append((time.monotonic(), machine))
            self.connected.add(machine)
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass
        finally:
            with self.lock:
                self.connected.discard(machine)

    def start(self):
        async def go():
            self._server = await websockets.serve(self._handle, "127.0.0.1", self.port or 0, ping_interval=None,
                                                  reuse_address=True)
            self.port = self._server.sockets[0].getsockname()[1]
        asyncio.run_coroutine_threadsafe(go(), self.loop).result(10)

    def stop(self):
        async def go():
            self._server.close()
            await self._server.wait_closed()
        asyncio.run_coroutine_threadsafe(go(), self.loop).result(30)

    def up(self):
        with self.lock:
            return len(self.connected)


class Daemon:
    def __init__(self, binary, root, index, port, fixed):
        self.dir = root / f"d{index:04d}"
        (self.dir / "bin").mkdir(parents=True)
        for tool in TOOLS:
            script = self.dir / "bin" / tool
            script.write_text("#!/bin/sh\nexit 0\n")
            script.chmod(0o755)
        machine_id = f"{index:032x}"
        (self.dir / "machine-id").write_text(machine_id + "\n")
        env = {"PATH": f"{self.dir / 'bin'}:/usr/bin:/bin", "ZENDRIK_SERVER": f"http://127.0.0.1:{port}",
               "ZENDRIK_LOG": "info", "ZENDRIK_LOG_STYLE": "never", "HOME": str(self.dir)}
        if fixed:
            env["ZD_TEST_FIXED_RECONNECT"] = "1"
        mid = self.dir / "machine-id"
        script = (f"mount --bind {mid} /etc/machine-id && "
                  f"{{ [ ! -e /var/lib/dbus/machine-id ] || mount --bind {mid} /var/lib/dbus/machine-id; }} && "
                  f"exec {binary}")
        self.attempts = []  # times of "Try connect" lines
        self.proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                     cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            if b"Try connect to websocket at" in line:
                self.attempts.append(time.monotonic())

    def pid(self):
        return self.proc.pid  # unshare and sh exec into the daemon

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(10)


def per_second(times, start, end):
    counts = collections.Counter(int(t - start) for t in times if start <= t < end)
    seconds = max(1, int(end - start))
    return [counts.get(s, 0) for s in range(seconds)]


def run(binary, n, outage, fixed):
    root = Path(tempfile.mkdtemp(prefix="zd-fleet-"))
    server = Server()
    server.start()
    daemons = []
    try:
        for i in range(n):
            daemons.append(Daemon(binary, root, i, server.port, fixed))
            time.sleep(0.01)
        deadline = time.monotonic() + 60 + n / 10
        while server.up() < n and time.monotonic() < deadline:
            time.sleep(0.2)
        if server.up() < n:
            raise SystemExit(f"only {server.up()} of {n} daemons connected")
        # Idle: settle, then measure.
        time.sleep(10)
        idle = 60  # a whole minute: each window holds one run of the calibration job
        cpu0 = sum(cpu_seconds(d.pid()) for d in daemons)
        time.sleep(idle)
        cpu1 = sum(cpu_seconds(d.pid()) for d in daemons)
        rss = sum(rss_bytes(d.pid()) for d in daemons)

        stopped = time.monotonic()
        server.stop()
        time.sleep(outage)
        returned = time.monotonic()
        server.start()
        all_back = None
        deadline = returned + 120
        while time.monotonic() < deadline:
            if server.up() >= n:
                all_back = time.monotonic() - returned
                break
            time.sleep(0.05)
        time.sleep(2)
        attempts = [t for d in daemons for t in d.attempts]
        during = per_second(attempts, stopped, returned)
        with server.lock:
            after = per_second([t for t, _ in server.handshakes], returned, returned + 60)
        first, rest = during[:10], during[30:] or [0]
        return {
            "attempts/s, first 10 s of the outage (mean / max)": f"{sum(first) / len(first):.1f} / {max(first)}",
            "attempts/s after 30 s of the outage (mean / max)": f"{sum(rest) / len(rest):.1f} / {max(rest)}",
            "every daemon back after the return (s)": f"{all_back:.1f}" if all_back is not None else "not all",
            "most handshakes in one second after the return": str(max(after)),
            "idle: total RSS (MiB)": f"{rss / 2**20:.0f}",
            "idle: total CPU per hour (s)": f"{(cpu1 - cpu0) * 3600 / idle:.0f}",
        }
    finally:
        for d in daemons:
            d.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    outage = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    if os.geteuid() != 0:
        raise SystemExit("fleet: run as root (each daemon gets a machine id of its own in a mount namespace)")
    print(f"{n} daemons, an outage of {outage} s", flush=True)
    now = run(binary, n, outage, fixed=False)
    print("  measured the reconnect schedule", flush=True)
    old = run(binary, n, outage, fixed=True)
    print("  measured the fixed one-second retry", flush=True)
    width = max(len(k) for k in now)
    print(f"\n| {'figure':<{width}} | schedule | fixed 1 s |\n|{'-' * (width + 2)}|---|---|")
    for key in now:
        print(f"| {key:<{width}} | {now[key]} | {old[key]} |")
    goals = [f"after 30 s of the outage at most {n / 10:.0f} attempts a second",
             "every daemon back within 32 s of the return", f"no second after the return with more than {n // 2} handshakes"]
    print("\nGoals for the schedule: " + "; ".join(goals))


if __name__ == "__main__":
    main()
