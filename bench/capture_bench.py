"""The desktop screenshot's cost, both ways (ZENDRIK_CAPTURE=scripts and
native), on Xvfb screens of 1920x1080 and 3840x2160 and on a headless sway
of 1920x1080 showing a pattern: processor time per take_screenshot of the
daemon with everything it started (the scripts' tools, or the capture
helper), of the display server besides, and the time to the answer. The
native helper's first picture (its start) is shown apart from the pictures
after it.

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
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "daemon" / "test" / "e2e"))
from server import DevServer  # noqa: E402
from wayland_servers import Sway  # noqa: E402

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


def pattern(size, path):
    subprocess.run(["convert", "-size", size, "gradient:red-blue", "(", "-size", "640x360", "pattern:checkerboard",
                    ")", "-geometry", "+100+100", "-composite", "-fill", "green", "-draw",
                    "rectangle 800,100 1200,400", path], check=True)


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
        pattern(size, f"{work}/pattern.png")
        subprocess.run(["display", "-window", "root", f"{work}/pattern.png"], env={**os.environ, "DISPLAY": display})
    return x, display


def measure(daemon, display, way, pictures):
    """`display`: the environment that names it, and the pid of its server."""
    display_env, display_pid = display
    server = DevServer().start()
    with tempfile.TemporaryDirectory() as work:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}",
               "ZENDRIK_LOG": "off", "ZENDRIK_CAPTURE": way, **display_env}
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
            x_pid = display_pid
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


def report(name, scripts, native, goal):
    ms = lambda s: f"{s * 1000:7.1f} ms"  # noqa: E731
    print(f"-- {name}: per take_screenshot (median wall; processor time of the daemon with what it started; "
          f"of the display server)")
    print(f"scripts               wall {ms(scripts['wall'])}  cpu {ms(scripts['cpu'])}  server {ms(scripts['x_cpu'])}")
    print(f"native, helper's first wall {ms(native['first_wall'])}  cpu {ms(native['first_cpu'])}")
    print(f"native                wall {ms(native['wall'])}  cpu {ms(native['cpu'])}  server {ms(native['x_cpu'])}")
    share = native["cpu"] / scripts["cpu"]
    print(f"native cpu / scripts cpu: {share * 100:.1f} %{goal}; first picture "
          f"{native['first_cpu'] / scripts['cpu'] * 100:.1f} %", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("daemon")
    ap.add_argument("--pictures", type=int, default=20)
    args = ap.parse_args()
    daemon = str(Path(args.daemon).resolve())
    for size in ("1920x1080", "3840x2160"):
        x, display = xvfb(size)
        try:
            scripts = measure(daemon, ({"DISPLAY": display}, x.pid), "scripts", max(3, args.pictures // 4))
            native = measure(daemon, ({"DISPLAY": display}, x.pid), "native", args.pictures)
        finally:
            x.terminate()
            x.wait()
        report(f"X11 {size}", scripts, native, "  (goal <= 2 %)" if size == "1920x1080" else "")
    # grim and convert against screencopy and libjpeg-turbo in the helper.
    with tempfile.TemporaryDirectory() as work:
        pattern("1920x1080", f"{work}/pattern.png")
        sway = Sway(size="1920x1080", wallpaper=f"{work}/pattern.png")
    try:
        display = (sway.env(), sway.process.pid)
        scripts = measure(daemon, display, "scripts", max(3, args.pictures // 4))
        native = measure(daemon, display, "native", args.pictures)
    finally:
        sway.stop()
    report("Wayland (headless sway) 1920x1080", scripts, native, "  (goal <= 5 %)")


if __name__ == "__main__":
    main()
