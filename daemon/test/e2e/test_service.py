"""Running under a service manager: readiness and watchdog notices, and the
Debian package with its systemd unit."""

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import IN_CI, need_tool


def test_ready_and_watchdog_notices(server, start_daemon, tmp_path):
    path = tmp_path / "notify.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    sock.settimeout(5)
    try:
        start_daemon(f"http://127.0.0.1:{server.port}", NOTIFY_SOCKET=str(path), WATCHDOG_USEC="400000")
        notices = [sock.recv(64) for _ in range(4)]
    finally:
        sock.close()
    assert notices.count(b"READY=1") == 1
    assert notices.count(b"WATCHDOG=1") == 3


def test_no_watchdog_for_another_process(server, start_daemon, tmp_path):
    path = tmp_path / "notify.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    sock.settimeout(1.5)
    try:
        start_daemon(f"http://127.0.0.1:{server.port}", NOTIFY_SOCKET=str(path), WATCHDOG_USEC="200000",
                     WATCHDOG_PID="1")
        assert sock.recv(64) == b"READY=1"
        with pytest.raises(socket.timeout):
            sock.recv(64)
    finally:
        sock.close()


def test_the_debian_package_installs_and_removes(daemon_binary):
    build_dir = Path(daemon_binary).resolve().parents[1]
    if build_dir.name != "release":
        pytest.skip("the package is checked on the release build")
    need_tool("cpack")
    need_tool("dpkg")
    if os.geteuid() != 0:
        if IN_CI:
            pytest.fail("installing the package needs root")
        pytest.skip("installing the package needs root")
    out = subprocess.run(["cpack", "-G", "DEB"], cwd=build_dir, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    deb = sorted(build_dir.glob("zendrix-daemon_*.deb"))[-1]
    install = subprocess.run(["dpkg", "-i", str(deb)], capture_output=True, text=True)
    try:
        assert install.returncode == 0, install.stdout + install.stderr
        for f in ["/usr/bin/zendrix_daemon", "/usr/lib/systemd/system/zendrix-daemon.service",
                  "/etc/zendrix-daemon/env.example", "/usr/share/doc/zendrix-daemon/README.md"]:
            assert Path(f).is_file(), f
        assert Path("/var/lib/zendrix-daemon").is_dir()
        unit = Path("/usr/lib/systemd/system/zendrix-daemon.service").read_text()
        for line in ["Type=notify", "WorkingDirectory=/var/lib/zendrix-daemon",
                     "EnvironmentFile=-/etc/zendrix-daemon/env", "Restart=always", "WatchdogSec="]:
            assert line in unit
        if shutil.which("systemd-analyze"):
            verify = subprocess.run(["systemd-analyze", "verify", "/usr/lib/systemd/system/zendrix-daemon.service"],
                                    capture_output=True, text=True)
            problems = [line for line in verify.stderr.splitlines() if "zendrix" in line]
            assert verify.returncode == 0 or not problems, verify.stderr
        # The installed binary starts.
        p = subprocess.Popen(["/usr/bin/zendrix_daemon"], cwd="/var/lib/zendrix-daemon",
                             env={"ZENDRIK_SERVER": "http://127.0.0.1:1", "PATH": "/usr/bin:/bin"},
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
        time.sleep(1.5)
        p.kill()
        assert "Try connect to websocket at ws://127.0.0.1:1/api/online" in p.communicate()[1]
    finally:
        subprocess.run(["dpkg", "-r", "zendrix-daemon"], capture_output=True)
    assert not Path("/usr/bin/zendrix_daemon").exists()


@pytest.mark.parametrize("task", ["dispatch", "connection", "ping", "state report"])
def test_a_task_that_ends_ends_the_daemon(server, start_daemon, task):
    """A long-lived task that ends would leave the daemon half alive (say
    connected but deaf): it is logged, and the process exits with status 70
    so that the service manager starts it again."""
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZD_TEST_FAULT=task)
    assert d.proc.wait(10) == 70
    d.wait_log(rf"ERROR zendrix_daemon\] The {task} task ended: fault injected for a test; exiting")
