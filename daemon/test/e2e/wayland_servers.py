"""A headless sway for the end-to-end tests and the benchmarks.

sway refuses to run as root: it runs under a user id that no account uses
(nothing is written to /etc), in a group of its own, with a private runtime
directory; the daemon, as root, reaches it by the socket's absolute path."""

import json
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path


def unused_uid():
    """A user id no account has, one per parallel test worker."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    uid = 61000 + 10 * (int(worker[2:]) if worker[2:].isdigit() else 0) + os.getpid() % 10
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            return uid


class Sway:
    def __init__(self, size="1280x720", background="#336699", extra_config="", wallpaper=None):
        """`extra_config` may name {marks}, a directory the compositor may write;
        `wallpaper`, a picture shown instead of the background colour."""
        self.uid = unused_uid()
        self.home = Path(tempfile.mkdtemp(prefix="zd-sway-"))
        self.runtime = self.home / "run"
        self.runtime.mkdir(mode=0o700)
        self.marks = self.home / "marks"  # where key bindings leave their mark
        self.marks.mkdir()
        config = self.home / "config"
        bg = f"{background} solid_color"
        if wallpaper:
            shutil.copy(wallpaper, self.home / "wallpaper.png")
            (self.home / "wallpaper.png").chmod(0o644)
            bg = f"{self.home / 'wallpaper.png'} stretch"
        config.write_text(f"output HEADLESS-1 mode {size}\noutput * bg {bg}\n" + extra_config.format(marks=self.marks))
        for path in (self.home, config):
            path.chmod(0o755)
        os.chown(self.runtime, self.uid, self.uid)
        os.chown(self.marks, self.uid, self.uid)
        self.log_path = self.home / "sway.log"
        env = {"XDG_RUNTIME_DIR": str(self.runtime), "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman",
               "WLR_LIBINPUT_NO_DEVICES": "1", "HOME": str(self.home), "PATH": "/usr/bin:/bin"}
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "sway", "-c", str(config)],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.socket = self.runtime / "wayland-1"
        deadline = time.monotonic() + 30
        while not (self.socket.exists() and self.ipc_socket()):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("sway did not start:\n" + self.log_path.read_text(errors="replace"))
            time.sleep(0.05)
        # Ready once it answers on its IPC socket.
        while self.swaymsg("-t", "get_version").returncode != 0:
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("sway does not answer:\n" + self.log_path.read_text(errors="replace"))
            time.sleep(0.05)

    def ipc_socket(self):
        found = sorted(self.runtime.glob("sway-ipc.*.sock"))
        return found[0] if found else None

    def swaymsg(self, *args):
        return subprocess.run(["swaymsg", "-s", str(self.ipc_socket()), *args], capture_output=True, text=True,
                              timeout=30)

    def outputs(self):
        return json.loads(self.swaymsg("-r", "-t", "get_outputs").stdout)

    def env(self):
        """What a client run as root needs to reach this compositor."""
        return {"WAYLAND_DISPLAY": str(self.socket)}

    def run(self, *args, **kwargs):
        return subprocess.run(list(args), env={**os.environ, **self.env()}, capture_output=True, timeout=60, **kwargs)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)
