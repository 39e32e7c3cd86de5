"""The web console under a simulated fleet: N small clients that speak the
daemon's protocol (a Ping a second, a state report every five, an answer to
each request) connect to one console, which keeps its store in a fresh
SQLite file. Prints how fast the screens page's data comes, what the console
costs while the fleet idles, and how long one command to every screen takes
until every answer is in.

Usage: /usr/bin/python3 bench/console_fleet.py [N, default 500] [idle seconds, default 30]"""

import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid
from pathlib import Path

from proc_stats import cpu_seconds, rss_bytes

import websockets

ROOT = Path(__file__).resolve().parents[1]
TOKEN = "fleet-bench-token-0123456789"


def state_report(i):
    return {"app": "kiosk", "app_config": {"app": "kiosk", "args": [], "env": {}, "exe": "/usr/bin/kiosk"},
            "app_vars": None, "cpu": 3.5, "current_input": None, "device_time": "2026-12-15T12:00:00Z",
            "mem": 400000000 + i, "mem_max": 2000000000, "xinput": None,
            "xrandr": {"orientation": "normal", "screen": "HDMI-1"}}


async def device(port, i, ready, stop):
    machine_id = uuid.UUID(int=i + 1).hex
    url = f"ws://127.0.0.1:{port}/api/online?machine_id={machine_id}&app_type=daemon&hostname=screen-{i:04d}"
    async with websockets.connect(url, ping_interval=None, max_size=2 ** 24) as ws:
        ready.append(machine_id)

        async def ticks():
            n = 0
            while not stop.is_set():
                await ws.send(b'{"kind":"Ping"}')
                if n % 5 == 0:
                    await ws.send(json.dumps({"kind": "State", "payload": state_report(i)}).encode())
                n += 1
                await asyncio.sleep(1)
        task = asyncio.ensure_future(ticks())
        try:
            async for message in ws:
                env = json.loads(message)
                if env.get("kind") != "Request":
                    continue
                rid = env["payload"]["request_id"]
                answer = {"kind": "Response", "payload": {"request_id": rid,
                                                          "payload": {"response": "Set gamma to -gamma 1",
                                                                      "status": "ok"}}}
                await ws.send(json.dumps(answer).encode())
        except websockets.ConnectionClosed:
            pass
        finally:
            task.cancel()


def api(port, path, body=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}",
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Authorization": f"Bearer {TOKEN}"})
    with urllib.request.urlopen(request, timeout=60) as response:
        return json.loads(response.read())


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    idle = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    work = Path(tempfile.mkdtemp(prefix="zendrix-console-fleet."))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    console = subprocess.Popen(["/usr/bin/python3", "-m", "zendrix_console", "--port", str(port), "--data", str(work),
                                "--enroll", "open"],
                               cwd=ROOT / "console", env=dict(os.environ, ZENDRIK_CONSOLE_TOKEN=TOKEN),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                api(port, "/api/screens")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        loop = asyncio.new_event_loop()
        stop = asyncio.Event()
        ready = []
        threading.Thread(target=loop.run_forever, daemon=True).start()

        async def fleet():
            await asyncio.gather(*(device(port, i, ready, stop) for i in range(n)), return_exceptions=True)
        asyncio.run_coroutine_threadsafe(fleet(), loop)
        started = time.monotonic()
        while len([s for s in api(port, "/api/screens") if s["online"]]) < n:
            if time.monotonic() - started > 120:
                raise SystemExit(f"only {len(ready)} of {n} connected")
            time.sleep(0.5)
        connected = time.monotonic() - started
        time.sleep(6)  # a state report from each

        timings = []
        for _ in range(10):
            t = time.monotonic()
            screens = api(port, "/api/screens")
            timings.append(time.monotonic() - t)
        assert len(screens) == n

        cpu0, t0 = cpu_seconds(console.pid), time.monotonic()
        time.sleep(idle)
        idle_cpu = (cpu_seconds(console.pid) - cpu0) / (time.monotonic() - t0)
        idle_rss = rss_bytes(console.pid)

        targets = [s["machine_id"] for s in screens]
        t = time.monotonic()
        batch = api(port, "/api/commands", {"targets": targets,
                                            "command": {"command": "set_gamma", "params": {"gamma": {"value": 1}}}})
        while True:
            answers = api(port, f"/api/commands/{batch['batch']}")["answers"]
            if all(a is not None for a in answers.values()):
                break
            if time.monotonic() - t > 120:
                raise SystemExit("not every answer came")
            time.sleep(0.2)
        command_all = time.monotonic() - t

        print(f"| figure ({n} simulated screens) | value | goal |")
        print("|---|---|---|")
        print(f"| all connected and listed | {connected:.1f} s | |")
        print(f"| screens page data (GET /api/screens), median / slowest of 10 | "
              f"{statistics.median(timings) * 1000:.0f} / {max(timings) * 1000:.0f} ms | < 1 s |")
        print(f"| console RSS while idle | {idle_rss / 2 ** 20:.1f} MiB | |")
        print(f"| console CPU while idle (Pings and reports only) | {idle_cpu * 100:.1f} % of one core | |")
        print(f"| one command to all {n}, every answer in | {command_all:.1f} s | every answer |")
        loop.call_soon_threadsafe(stop.set)
    finally:
        console.kill()
        console.wait(5)


if __name__ == "__main__":
    main()
