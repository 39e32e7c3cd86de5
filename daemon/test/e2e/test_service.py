"""Running under a service manager: readiness and watchdog notices, and the
Debian package with its systemd unit."""

import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import debian_package, need_tool
from dpkg_sandbox import dpkg_sandbox  # noqa: F401 - a fixture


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


UNIT = "/lib/systemd/system/zendrix-daemon.service"
ENV = "/etc/zendrix-daemon/env"
LEFT_BEHIND = ["/usr/bin/zendrix_daemon", UNIT, "/etc/zendrix-daemon", "/var/lib/zendrix-daemon",
               "/usr/share/doc/zendrix-daemon", "/usr/share/man/man8/zendrix_daemon.8.gz",
               "/etc/systemd/system/graphical.target.wants/zendrix-daemon.service",
               "/etc/systemd/system/zendrix-daemon.service",
               "/var/lib/systemd/deb-systemd-helper-enabled/zendrix-daemon.service.dsh-also",
               "/var/lib/systemd/deb-systemd-helper-masked/zendrix-daemon.service"]


def run(*argv, cwd=None):
    return subprocess.run(argv, capture_output=True, text=True, cwd=cwd)


@pytest.mark.release_only  # the package, not the program
def test_the_debian_package_installs_upgrades_removes_and_purges(daemon_binary, dpkg_sandbox, tmp_path):
    for tool in ("cpack", "dpkg", "lintian", "systemd-analyze", "systemctl", "deb-systemd-helper"):
        need_tool(tool)
    box = dpkg_sandbox
    deb = str(debian_package(daemon_binary))
    lint = run("lintian", "--pedantic", deb)
    tags = [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")]
    assert not tags, lint.stdout
    install = box.run("dpkg", "-i", deb)
    assert install.returncode == 0, install.stdout + install.stderr
    for f in ["/usr/bin/zendrix_daemon", "/usr/lib/zendrix-daemon/zendrix-update",
              "/usr/lib/zendrix-daemon/zendrix-wayland", UNIT, ENV,
              "/usr/share/man/man8/zendrix_daemon.8.gz",
              "/usr/share/doc/zendrix-daemon/copyright", "/usr/share/doc/zendrix-daemon/changelog.gz"]:
        assert box.path(f).is_file(), f
    assert box.run("dpkg-query", "--showformat=${Conffiles}", "--show", "zendrix-daemon").stdout.strip() \
        .startswith(ENV)
    assert box.run("systemctl", "is-enabled", "zendrix-daemon.service").stdout.strip() == "enabled"
    unit = box.path(UNIT).read_text()
    for line in ["Type=notify", "StateDirectory=zendrix-daemon", "EnvironmentFile=-/etc/zendrix-daemon/env",
                 "Restart=always", "StartLimitIntervalSec=0", "WatchdogSec=", "UMask=0077",
                 "ExecStartPre=-+/usr/lib/zendrix-daemon/zendrix-update resume %S/zendrix-daemon"]:
        assert line in unit
    verify = box.run("systemd-analyze", "verify", UNIT)
    assert not [line for line in verify.stderr.splitlines() if "zendrix" in line], verify.stderr
    # The installed programs start: the daemon, and the helper's check at
    # the service's start when no update was cut short.
    p = subprocess.Popen([*box.enter(tmp_path), "/usr/bin/zendrix_daemon"],
                         env={"ZENDRIK_SERVER": "http://127.0.0.1:1", "PATH": "/usr/bin:/bin"},
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(1.5)
    p.kill()
    assert "Try connect to websocket at ws://127.0.0.1:1/api/online" in p.communicate()[1]
    resume = box.run("/usr/lib/zendrix-daemon/zendrix-update", "resume", str(tmp_path))
    assert (resume.returncode, resume.stderr) == (0, "")

    # An operator's edit survives an upgrade.
    env = box.path(ENV)
    env.write_text(env.read_text() + "ZENDRIK_LOG=debug\n")
    upgrade = box.run("dpkg", "-i", deb)
    assert upgrade.returncode == 0, upgrade.stdout + upgrade.stderr
    assert env.read_text().endswith("ZENDRIK_LOG=debug\n")
    assert box.run("systemctl", "is-enabled", "zendrix-daemon.service").stdout.strip() == "enabled"

    # Removed: the program goes, the settings stay.
    remove = box.run("dpkg", "-r", "zendrix-daemon")
    assert remove.returncode == 0, remove.stdout + remove.stderr
    assert not box.path("/usr/bin/zendrix_daemon").exists()
    assert env.exists()
    box.path("/var/lib/zendrix-daemon").mkdir(exist_ok=True)  # as the service would have made it
    (box.path("/var/lib/zendrix-daemon") / "app-vars.json").write_text("{}")

    purge = box.run("dpkg", "-P", "zendrix-daemon")
    assert purge.returncode == 0, purge.stdout + purge.stderr
    left = [p for p in LEFT_BEHIND if box.path(p).exists() or box.path(p).is_symlink()]
    assert not left, left
    assert box.run("dpkg-query", "-W", "zendrix-daemon").returncode != 0


@pytest.mark.parametrize("task", ["dispatch", "connection", "ping", "state report"])
def test_a_task_that_ends_ends_the_daemon(server, start_daemon, task):
    """A long-lived task that ends would leave the daemon half alive (say
    connected but deaf): it is logged, and the process exits with status 70
    so that the service manager starts it again."""
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZD_TEST_FAULT=task)
    assert d.proc.wait(10) == 70
    d.wait_log(rf"ERROR zendrix_daemon\] The {task} task ended: fault injected for a test; exiting")


def test_under_journald_lines_carry_their_priority(server, daemon_binary, tmp_path):
    """With JOURNAL_STREAM naming standard error, every line starts with its
    syslog priority and has no time stamp; a start-up line says what the
    daemon is and which settings it was given; an unusable ZENDRIK_LOG falls back
    to info with one warning, and a misspelt setting names the one meant."""
    r, w = os.pipe()
    st = os.fstat(w)
    env = dict(os.environ, ZENDRIK_SERVER=f"http://127.0.0.1:{server.port}", ZENDRIK_LOG="warning",
               JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}", DISPLAY=":7", ZENDRIK_SCREEN_WACH="5")
    p = subprocess.Popen([str(daemon_binary)], cwd=tmp_path, env=env, stderr=w, stdout=subprocess.DEVNULL,
                         start_new_session=True)
    os.close(w)
    try:
        server.wait_connections(1)
        time.sleep(0.5)
    finally:
        os.killpg(p.pid, 9)
        p.wait(5)
    lines = os.read(r, 1 << 20).decode().splitlines()
    os.close(r)
    assert lines and all(line[:3] in ("<3>", "<4>", "<6>", "<7>") for line in lines), lines
    assert "<4>[WARN  zendrix_daemon] ZENDRIK_LOG=warning names no level and no target of this daemon; logging at " \
           "the default level, info" in lines
    assert "<4>[WARN  zendrix_daemon] ZENDRIK_SCREEN_WACH is not a setting of zendrix_daemon and is ignored; did you " \
           "mean ZENDRIK_SCREEN_WATCH?" in lines
    start = [line for line in lines if "Starting zendrix_daemon" in line]
    assert len(start) == 1 and start[0].startswith("<6>[INFO  zendrix_daemon] Starting zendrix_daemon 0.2.0: server "
                                                   f"http://127.0.0.1:{server.port}, machine id ")
    assert start[0].endswith(", display :7; ZENDRIK_LOG=warning")  # the settings given follow
    assert any(line.startswith("<6>[INFO  zendrix_daemon::ws] WebSocket connected") for line in lines)


@pytest.mark.release_only  # arguments alone
def test_command_line(daemon_binary):
    version = subprocess.run([str(daemon_binary), "--version"], capture_output=True, text=True)
    assert (version.returncode, version.stdout) == (0, "zendrix_daemon 0.2.0\n")
    usage = subprocess.run([str(daemon_binary), "--help"], capture_output=True, text=True)
    assert usage.returncode == 0
    for variable in ["ZENDRIK_SERVER", "ZENDRIK_CA_FILE", "ZENDRIK_CLIENT_CERT", "ZENDRIK_LOG", "ZENDRIK_LOG_STYLE",
                     "ZENDRIK_SCRIPT_TIMEOUT", "ZENDRIK_APP_RESTART", "ZENDRIK_DISPLAY_HEAL", "ZENDRIK_SCREEN_WATCH",
                     "ZENDRIK_SCREEN_BLACK_RESTART", "DISPLAY"]:
        assert variable in usage.stdout
    bad = subprocess.run([str(daemon_binary), "--frobnicate"], capture_output=True, text=True)
    assert bad.returncode == 2
    assert "usage: zendrix_daemon [--help | --version | --catalogue]" in bad.stderr
