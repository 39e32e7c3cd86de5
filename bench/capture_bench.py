"""The desktop screenshot's cost, both ways (ZENDRIK_CAPTURE=scripts and
native), on Xvfb screens of 1920x1080 and 3840x2160 showing a pattern:
processor time per take_screenshot of the daemon with everything it started
(the scripts' tools, or the capture helper), of the X server besides, and
the time to the answer. The native helper's first picture (its start) is
shown apart from the pictures after it.

Usage: /usr/bin/python3 bench/capture_bench.py DAEMON [--pictures N]"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "devserver"))
from server import DevServer  # noqa: E402

from proc_stats import cpu_seconds, cpu_seconds_with_children  # noqa: E402


def children(pid):
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(c) for c in (task / "children").read_text().split()]
    return found


def everything(pid):
    """The daemon's processor time with its reaped children's and that of the
    children still running (the capture helper)."""
    total = cpu_seconds_with_children(pid)
    for child in children(pid):
        try:
            total += cpu_seconds(child)
        except FileNotFoundError:
            pass
    return total


def xvfb(size):
    for n in range(150, 250):
        if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
            break
    display = f":{n}"
    x = subprocess.Popen(["Xvfb", display, "-screen", "0", f"{size}x24", "-nolisten", "tcp", "-noreset"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while subprocess.run(["xdpyinfo", "-display", display], capture_output=True).returncode != 0:
        if time.monotonic() > deadline:
            raise SystemExit("Xvfb did not start")
        time.sleep(0.05)
    with tempfile.TemporaryDirectory() as work:
        pattern = f"{work}/pattern.png"
        subprocess.run(["convert", "-size", size, "gradient:red-blue", "(", "-size", "640x360", "pattern:checkerboard",
                        ")", "-geometry", "+100+100", "-composite", "-fill", "green", "-draw",
                        "rectangle 800,100 1200,400", pattern], check=True)
        subprocess.run(["display", "-window", "root", pattern], env={**os.environ, "DISPLAY": display})
    return x, display


def measure(daemon, display, way, pictures):
    server = DevServer().start()
    with tempfile.TemporaryDirectory() as work:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}",
               "ZENDRIK_LOG": "off", "DISPLAY": display, "ZENDRIK_CAPTURE": way}
        p = subprocess.Popen([daemon], cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            conn = server.wait_connections(1, timeout=15)

            def picture():
                t0 = time.monotonic()
                rid = server.request({"command": "take_screenshot"}, conn=conn)
                answer = server.wait_response(rid, timeout=120).envelope["payload"]["payload"]
                assert answer["status"] == "ok", answer
                return time.monotonic() - t0

            time.sleep(1)  # the start's own work done
            cpu0 = everything(p.pid)
            first = picture()
            first_cpu = everything(p.pid) - cpu0
            x0 = None
            walls = []
            cpu1 = everything(p.pid)
            x_pid = xserver_pid(display)
            x0 = cpu_seconds(x_pid)
            for _ in range(pictures):
                walls.append(picture())
            per_cpu = (everything(p.pid) - cpu1) / pictures
            per_x = (cpu_seconds(x_pid) - x0) / pictures
        finally:
            os.killpg(p.pid, 9)
            p.wait()
            server.shutdown()
    return {"first_wall": first, "first_cpu": first_cpu, "wall": statistics.median(walls), "cpu": per_cpu,
            "x_cpu": per_x}


def xserver_pid(display):
    return xserver_pid.pids[display]


xserver_pid.pids = {}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("daemon")
    ap.add_argument("--pictures", type=int, default=20)
    args = ap.parse_args()
    daemon = str(Path(args.daemon).resolve())
    for size in ("1920x1080", "3840x2160"):
        x, display = xvfb(size)
        xserver_pid.pids[display] = x.pid
        try:
            scripts = measure(daemon, display, "scripts", max(3, args.pictures // 4))
            native = measure(daemon, display, "native", args.pictures)
        finally:
            x.terminate()
            x.wait()
        ms = lambda s: f"{s * 1000:7.1f} ms"  # noqa: E731
        print(f"-- {size}: per take_screenshot (median wall; processor time of the daemon with what it started; "
              f"of the X server)")
        print(f"scripts               wall {ms(scripts['wall'])}  cpu {ms(scripts['cpu'])}  X {ms(scripts['x_cpu'])}")
        print(f"native, helper's first wall {ms(native['first_wall'])}  cpu {ms(native['first_cpu'])}")
        print(f"native                wall {ms(native['wall'])}  cpu {ms(native['cpu'])}  X {ms(native['x_cpu'])}")
        share = native["cpu"] / scripts["cpu"]
        goal = "  (goal <= 2 %)" if size == "1920x1080" else ""
        print(f"native cpu / scripts cpu: {share * 100:.1f} %{goal}; first picture {native['first_cpu'] / scripts['cpu'] * 100:.1f} %",
              flush=True)


if __name__ == "__main__":
    main()
