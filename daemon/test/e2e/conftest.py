"""Fixtures for the end-to-end tests: the real daemon binary against the
development server on 127.0.0.1."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "devserver"))
from server import DevServer  # noqa: E402

IN_CI = os.environ.get("CI") == "true"


def need_tool(name):
    """Skips the test when a tool is missing, except under CI, where it fails."""
    if shutil.which(name) is None:
        if IN_CI:
            pytest.fail(f"{name} is not installed")
        pytest.skip(f"{name} is not installed")


@pytest.fixture(scope="session")
def daemon_binary():
    path = Path(os.environ.get("ZD_DAEMON", ROOT / "build" / "release" / "daemon" / "zendrix_daemon"))
    if not path.is_absolute():
        path = ROOT / path
    if not path.exists():
        pytest.fail(f"daemon binary not built: {path}")
    return path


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


class FakeTools:
    """Small fake tools first on PATH: each records its arguments in calls.log
    and prints a canned output, fails with a given code, or runs a snippet."""

    def __init__(self, root):
        self.dir = root / "fakebin"
        self.dir.mkdir()

    def add(self, name, out="", err="", code=0, snippet=""):
        (self.dir / f"{name}.out").write_text(out)
        (self.dir / f"{name}.err").write_text(err)
        script = self.dir / name
        script.write_text(
            "#!/bin/sh\n"
            f"d='{self.dir}'\n"
            f"{{ printf '%s\\0' '{name}'; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\036'; }}"
            " >> \"$d/calls.log\"\n"
            f"cat \"$d/{name}.out\"\ncat \"$d/{name}.err\" >&2\n{snippet}\nexit {code}\n")
        script.chmod(0o755)

    def calls(self):
        log = self.dir / "calls.log"
        if not log.exists():
            return []
        records = log.read_bytes().split(b"\x1e")
        return [[part.decode("utf-8", "surrogateescape") for part in r.split(b"\0")[:-1]] for r in records if r]

    @property
    def path(self):
        return f"{self.dir}:{os.environ.get('PATH', '')}"


@pytest.fixture
def fake_tools(tmp_path):
    return FakeTools(tmp_path)


@pytest.fixture
def server():
    s = DevServer().start()
    yield s
    s.shutdown()


@pytest.fixture
def start_daemon(daemon_binary, tmp_path):
    """start_daemon(server_url, wrapper=(), files={}, **env) starts the daemon in a
    fresh working directory holding `files` (name: text)."""
    started = []

    def start(server_url, wrapper=(), files=None, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZENDRIK_")}
        env.update({"ZENDRIK_SERVER": server_url, "ZENDRIK_LOG_STYLE": "never"})
        env.update(extra)
        workdir = tmp_path / f"work{len(started)}"
        workdir.mkdir()
        for name, text in (files or {}).items():
            (workdir / name).write_text(text)
        d = Daemon(daemon_binary, workdir, env, wrapper)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()
        # A sanitizer report ends the process with a message on its log.
        report = [line for line in d.log() if "Sanitizer" in line or "runtime error:" in line]
        assert not report, "\n".join(d.log())
