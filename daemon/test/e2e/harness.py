"""What the end-to-end tests and the demo share, without a test framework:
the daemon as a process whose log is collected as it comes, and the
development server."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "devserver"))
sys.path.insert(0, str(ROOT / "console"))
from server import DevServer  # noqa: E402,F401


def catalogue_names(binary):
    """Every command of the daemon's catalogue, as it prints it."""
    out = subprocess.run([str(binary), "--catalogue"], capture_output=True, text=True, check=True).stdout
    return [c["name"] for c in json.loads(out)["commands"]]


def plain_build(binary):
    """Whether the daemon is the release build: under the sanitizers freed
    memory is held back on purpose, so memory is judged on this build only."""
    return Path(binary).resolve().parents[1].name == "release"


class Daemon:
    """One daemon process; its log lines are collected as they come.
    `wrapper` is a command line that ends by running its last argument, the
    daemon (a namespace or a fake clock around it)."""

    def __init__(self, binary, workdir, env, wrapper=()):
        self.workdir = Path(workdir)
        self.lines = []
        self.cond = threading.Condition()
        # A session of its own, so that stopping it also ends the apps it started.
        self.proc = subprocess.Popen([*wrapper, str(binary)], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def log(self):
        with self.cond:
            return list(self.lines)

    def wait_log(self, pattern, count=1, timeout=10.0):
        """Waits until `count` lines match the regular expression; returns them."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                hits = [line for line in self.lines if rx.search(line)]
                if len(hits) >= count:
                    return hits
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {count} log lines match {pattern!r}; log:\n" + "\n".join(self.lines))
                self.cond.wait(left)

    def session_members(self):
        """The pids of the daemon's session: it, its scripts and the apps it
        started (each app leads a process group of its own)."""
        members = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[3]) == self.proc.pid:  # the session id
                members.append(int(entry))
        return members

    def stop(self):
        groups = {self.proc.pid}
        for pid in self.session_members():
            try:
                groups.add(os.getpgid(pid))
            except ProcessLookupError:
                pass
        for group in groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(10)
        self._reader.join(5)
