"""Fixtures for the end-to-end tests: the real daemon binary against the
development server on 127.0.0.1."""

import fcntl
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import ROOT, Daemon, DevServer, catalogue_names, plain_build  # noqa: E402,F401

IN_CI = os.environ.get("CI") == "true"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "release_only: checks what a sanitizer build adds nothing to (a tool's own words, the package, "
                   "a kernel timer); scripts/test runs it on the release build only, unless ZD_FULL=1")


def need_tool(name):
    """Skips the test when a tool is missing, except under CI, where it fails."""
    if shutil.which(name) is None:
        if IN_CI:
            pytest.fail(f"{name} is not installed")
        pytest.skip(f"{name} is not installed")


_packages = {}
# The builds a package is made from, and the Debian architecture it is for.
PACKAGE_ARCHITECTURES = {"release": "amd64", "arm64": "arm64", "armhf": "armhf"}


def debian_package(daemon_binary):
    """The Debian package of the release build (cpack), or of an ARM build,
    built once per test run: the test processes that need it take turns on a
    lock, and the first one builds it."""
    build_dir = Path(daemon_binary).resolve().parents[1]
    if build_dir.name not in PACKAGE_ARCHITECTURES:
        pytest.skip("the package is built from the release build or an ARM build")
    need_tool("cpack")
    if build_dir not in _packages:
        with open(build_dir / ".package.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            built = sorted(build_dir.glob("zendrix-daemon_*.deb"))
            marker = build_dir / ".package.run"
            this_run = os.environ.get("PYTEST_XDIST_TESTRUNUID", str(os.getpid()))
            if not built or not marker.exists() or marker.read_text() != this_run:
                for old in built:
                    old.unlink()
                out = subprocess.run(["cpack", "-G", "DEB"], cwd=build_dir, capture_output=True, text=True)
                assert out.returncode == 0, out.stdout + out.stderr
                marker.write_text(this_run)
            _packages[build_dir] = sorted(build_dir.glob("zendrix-daemon_*.deb"))[-1]
    return _packages[build_dir]


def foreign_package(directory):
    """A small package that is not the daemon's: zendrix-other 9.9.9, for
    what the update refuses by its name."""
    need_tool("dpkg-deb")
    root = Path(directory) / "foreign-root"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text("Package: zendrix-other\nVersion: 9.9.9\nArchitecture: all\n"
                                             "Maintainer: Test <t@example.org>\nDescription: not the daemon\n")
    deb = Path(directory) / "zendrix-other_9.9.9_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(root), str(deb)], check=True, capture_output=True)
    shutil.rmtree(root)
    return deb


@pytest.fixture(scope="session")
def daemon_binary():
    path = Path(os.environ.get("ZD_DAEMON", ROOT / "build" / "release" / "daemon" / "zendrix_daemon"))
    if not path.is_absolute():
        path = ROOT / path
    if not path.exists():
        pytest.fail(f"daemon binary not built: {path}")
    return path


class FakeTools:
    """Small fake tools first on PATH: each records its arguments in calls.log
    and prints a canned output, fails with a given code, or runs a snippet."""

    def __init__(self, root):
        self.dir = root / "fakebin"
        self.dir.mkdir(parents=True)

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

    def clear_calls(self):
        (self.dir / "calls.log").unlink(missing_ok=True)

    def calls(self):
        log = self.dir / "calls.log"
        if not log.exists():
            return []
        records = log.read_bytes().split(b"\x1e")
        return [[part.decode("utf-8", "surrogateescape") for part in r.split(b"\0")[:-1]] for r in records if r]

    @property
    def path(self):
        return f"{self.dir}:{os.environ.get('PATH', '')}"


def identity(directory, machine_id, hostname=""):
    """A wrapper for start_daemon: the daemon sees a machine id of its own
    (bound over the system's in a private mount namespace) and, when given, a
    host name of its own (in a UTS namespace of its own)."""
    file = Path(directory) / f"machine-id-{machine_id}"
    file.write_text(machine_id + "\n")
    script = ('mount --bind "$0" /etc/machine-id && '
              '{ [ ! -e /var/lib/dbus/machine-id ] || mount --bind "$0" /var/lib/dbus/machine-id; } && '
              # The hostname tool refuses odd names; the system takes any 64 bytes.
              '{ [ -z "$1" ] || /usr/bin/python3 -c "import socket, sys; socket.sethostname(sys.argv[1])" "$1"; } && '
              'shift && exec "$@"')
    return ("unshare", "-m", "-u", "--propagation", "private", "sh", "-c", script, str(file), hostname)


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
        # A test names its display itself: a Wayland session around the tests is not theirs.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("ZENDRIK_") and k not in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")}
        env.update({"ZENDRIK_SERVER": server_url, "ZENDRIK_LOG_STYLE": "never"})
        env.update(extra)
        workdir = tmp_path / f"work{len(started)}"
        workdir.mkdir(exist_ok=True)  # a test may have put odd files there first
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
