"""Faults a device in the field meets: hung tools, a hung disk at reboot, an
upload the server refuses, a server with a private CA, a second daemon in
the same directory, a log nobody reads."""

import os
import re
import socket
import stat
import subprocess
import time

import pytest

from conftest import DevServer, need_tool
from pki import make_local_ca
from test_restart import namespace

XRANDR = "Screen 0: minimum 1 x 1\nHDMI-1 connected primary 1280x800+0+0\n"


def answer(server, command, timeout=15):
    rid = server.request(command)
    return server.wait_response(rid, timeout=timeout).envelope["payload"]["payload"]


def test_hung_tools_are_bounded_and_the_next_request_is_served(server, start_daemon, fake_tools, tmp_path):
    """With a hung X server every tool hangs: each request is answered within
    its bound, the next one is served, and the start-up (whose restore runs
    the same tools) still tells the service manager it is ready."""
    for tool in ("xrandr", "xinput", "xgamma", "xdotool", "import"):
        fake_tools.add(tool, snippet="sleep 1000")
    notify = tmp_path / "notify.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(notify))
    sock.settimeout(30)
    try:
        daemon = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path, ZENDRIK_SCRIPT_TIMEOUT="2",
                              NOTIFY_SOCKET=str(notify),
                              files={"gamma-config.json": '{"gamma":{"value":0.8}}',
                                     "rotation-config.json": '{"screen":"HDMI-1","orientation":"left"}'})
        assert sock.recv(64) == b"READY=1"
    finally:
        sock.close()
    daemon.wait_log(r"ERROR zendrix_daemon\] Failed to set brightness .* on start: Timed out after 2 s")
    server.wait_connections(1)
    # Requests wait for the restore (the link is up meanwhile); from then on
    # each takes its own bound.
    daemon.wait_log(r"ERROR zendrix_daemon\] Failed to set xrandr .* on start: Timed out after 2 s")
    for command in ({"command": "list_display"}, {"command": "keyboard", "params": "a"},
                    {"command": "take_screenshot"}, {"command": "set_gamma", "params": {"gamma": {"value": 1}}}):
        started = time.monotonic()
        assert answer(server, command) == {"response": "Timed out after 2 s", "status": "error"}, command
        assert time.monotonic() - started < 3, command
    assert answer(server, {"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})["status"] == "ok"


FLUSH_SETUP = """
real=$(mktemp -d)
mount --bind /proc "$real"
mount -t tmpfs tmpfs /proc
for entry in self meminfo stat; do ln -s "$real/$entry" "/proc/$entry"; done
mkdir -p /proc/sys/kernel
echo 0 > /proc/sys/kernel/sysrq
: > /proc/sysrq-trigger
"""


# The fake sync notes what the trigger held when it ran, and leaves a watcher
# (outside its process group) that notes what the trigger receives later.
WATCH_TRIGGER = ('cat /proc/sysrq-trigger > "$d/trigger-at-sync"\n'
                 'setsid sh -c \'while [ ! -s /proc/sysrq-trigger ]; do sleep 0.05; done; '
                 'cat /proc/sysrq-trigger > "$0/triggered"\' "$d" &\n')


@pytest.mark.parametrize("sync_snippet, flush_warned", [
    # the flush comes first and returns
    (WATCH_TRIGGER, False),
    # a hung disk: the flush never returns, the reboot goes ahead
    (WATCH_TRIGGER + "sleep 1000", True),
])
def test_the_reboot_flushes_first_and_a_hung_flush_does_not_stop_it(server, start_daemon, fake_tools, sync_snippet,
                                                                    flush_warned):
    fake_tools.add("sync", snippet=sync_snippet)
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path,
                          wrapper=namespace(FLUSH_SETUP + "export PATH='" + fake_tools.path + "'"))
    server.wait_connections(1)
    rid = server.request({"command": "force_restart"})
    notice = server.wait_response(rid).envelope["payload"]["payload"]
    noticed = time.monotonic()
    assert notice == "Trying to force restart"
    # The trigger is a regular file here: writing "b" succeeds and nothing more is answered.
    triggered = fake_tools.dir / "triggered"
    deadline = time.monotonic() + 10
    while not (triggered.exists() and triggered.read_text()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert triggered.read_text() == "b\n"
    assert time.monotonic() - noticed < 6
    assert (fake_tools.dir / "trigger-at-sync").read_text() == ""
    assert [c[0] for c in fake_tools.calls()] == ["sync"]
    if flush_warned:
        daemon.wait_log(r"WARN  zendrix_daemon::command\] Flushing the file systems before the reboot failed: "
                        r"Timed out after 4 s")
    time.sleep(0.5)
    assert len([r for r in server.envelopes("Response") if r.envelope["payload"]["request_id"] == rid]) == 1


def test_an_upload_the_server_refuses_is_an_error(server, start_daemon, fake_tools):
    fake_tools.add("import", snippet="touch screen.png")
    fake_tools.add("convert", snippet="printf jpeg > screen.jpg")
    server.upload_status, server.upload_reply = "500 Internal Server Error", "the database is down"
    start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path)
    server.wait_connections(1)
    assert answer(server, {"command": "update_screenshot"}) == {
        "response": "The server answered the upload with HTTP status 500: the database is down", "status": "error"}
    server.upload_status, server.upload_reply = "200 OK", "saved"
    assert answer(server, {"command": "update_screenshot"}) == {"response": "saved", "status": "ok"}


def test_the_upload_trusts_what_the_link_trusts(start_daemon, fake_tools, tmp_path):
    """A server with a private CA named by ZENDRIK_CA_FILE: the link and the
    upload both accept it (curl's own store does not know that CA)."""
    need_tool("openssl")
    make_local_ca(tmp_path, "zendrix upload CA")
    s = DevServer(certfile=str(tmp_path / "server.pem"), keyfile=str(tmp_path / "server.key")).start()
    try:
        fake_tools.add("import", snippet="touch screen.png")
        fake_tools.add("convert", snippet="printf jpeg > screen.jpg")
        start_daemon(f"https://localhost:{s.port}", PATH=fake_tools.path, ZENDRIK_CA_FILE=str(tmp_path / "ca.pem"))
        s.wait_connections(1)
        assert answer(s, {"command": "update_screenshot"}) == {"response": "Screenshot saved", "status": "ok"}
        assert s.uploads[-1].data == b"jpeg"
        # Without the CA the same upload is refused by curl.
        out = subprocess.run(["curl", "-sS", "-F", f"screenshot=@{tmp_path / 'ca.pem'}",
                              f"https://localhost:{s.port}/api/online/app_host/x/screenshot"],
                             capture_output=True, text=True)
        assert out.returncode == 60, out
    finally:
        s.shutdown()


def test_one_daemon_per_working_directory(server, start_daemon, daemon_binary, tmp_path):
    first = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    workdir = tmp_path / "work0"
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZENDRIK_")}
    env.update({"ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}", "ZENDRIK_LOG_STYLE": "never"})
    second = subprocess.run([str(daemon_binary)], cwd=workdir, env=env, capture_output=True, text=True, timeout=10)
    assert second.returncode == 1
    lines = second.stderr.splitlines()
    assert len(lines) == 1, second.stderr
    assert lines[0].endswith(f"ERROR zendrix_daemon] Another zendrix_daemon (pid {first.proc.pid}) already runs in "
                             f"{workdir}; exiting")
    time.sleep(0.5)
    assert len(server.connections) == 1
    assert first.proc.poll() is None


def test_a_log_nobody_reads_does_not_end_the_start(server, daemon_binary, fake_tools, tmp_path):
    """Standard error closed by its reader before the restore logs: writing
    there fails, the daemon goes on."""
    fake_tools.add("xgamma", err="no display\n", code=1)
    (tmp_path / "gamma-config.json").write_text('{"gamma":{"value":0.8}}')
    env = dict(os.environ, ZENDRIK_SERVER=f"http://127.0.0.1:{server.port}", PATH=fake_tools.path)
    r, w = os.pipe()
    os.close(r)
    p = subprocess.Popen([str(daemon_binary)], cwd=tmp_path, env=env, stderr=w, stdout=subprocess.DEVNULL,
                         start_new_session=True)
    os.close(w)
    try:
        server.wait_connections(1, timeout=10)
        assert p.poll() is None
    finally:
        os.killpg(p.pid, 9)
        p.wait(5)


# --- files that are not what they should be --------------------------------

def test_fifos_and_devices_in_place_of_files_are_ignored(server, start_daemon, fake_tools, tmp_path):
    """A FIFO or a device where a settings, trust or key file should be: one
    warning each, counted as absent; the daemon neither waits nor reads
    without end."""
    fake_tools.add("xgamma")
    work = tmp_path / "work0"
    work.mkdir()
    for name in ("app-vars.json", "gamma-config.json"):
        os.mkfifo(work / name)
    os.mkfifo(tmp_path / "cert.pem")
    os.mknod(tmp_path / "ca.pem", 0o600 | stat.S_IFCHR, os.makedev(1, 5))  # reads as endless zeros
    app = tmp_path / "app.sh"
    app.write_text("#!/bin/sh\nexec sleep 7795\n")
    app.chmod(0o755)
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path, ZENDRIK_CA_FILE=str(tmp_path / "ca.pem"),
                          ZENDRIK_CLIENT_CERT=str(tmp_path / "cert.pem"), ZENDRIK_CLIENT_KEY=str(tmp_path / "cert.pem"))
    server.wait_connections(1)
    server.wait_for(lambda: len(server.envelopes("State")) >= 2, timeout=15)
    for name in ("app-vars.json", "gamma-config.json"):
        lines = [line for line in daemon.log() if f"{name} is ignored: not a regular file" in line]
        assert len(lines) == 1, daemon.log()
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] Cannot use the client certificate: cannot use the certificate "
                    r".*cert\.pem: not a regular file; going on without one$")
    rid = server.request({"command": "set_app", "params": {"app": "app", "exe": str(app)}})
    assert server.wait_response(rid).envelope["payload"]["payload"]["status"] == "ok"
    server.wait_for(lambda: server.envelopes("State")[-1].envelope["payload"]["app"] == "app", timeout=15)
    # Saving over the FIFO is refused, not done.
    rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    assert server.wait_response(rid).envelope["payload"]["payload"]["status"] == "error"


def test_a_settings_link_to_a_device_is_left_alone(server, start_daemon, fake_tools, tmp_path):
    fake_tools.add("xinput")
    node = tmp_path / "node"
    os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    work = tmp_path / "work0"
    work.mkdir()
    (work / "xinput-config.json").symlink_to(node)
    start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path)
    server.wait_connections(1)
    got = answer(server, {"command": "set_xinput_transform", "params": {"xinput": "zytronic"}})
    assert got == {"response": f"xinput-config.json leads to {node}, which is not a regular file; it is left as it is",
                   "status": "error"}
    assert stat.S_ISCHR(os.stat(node).st_mode)


def test_an_upload_reply_larger_than_a_mebibyte_is_refused(start_daemon, fake_tools, tmp_path):
    fake_tools.add("import", snippet="touch screen.png")
    fake_tools.add("convert", snippet="printf jpeg > screen.jpg")
    s = DevServer(upload_reply="x" * (3 << 20)).start()
    try:
        daemon = start_daemon(f"http://127.0.0.1:{s.port}", PATH=fake_tools.path)
        s.wait_connections(1)
        got = answer(s, {"command": "update_screenshot"}, timeout=30)
        assert got == {"response": "The server's reply to the upload is larger than 1048576 bytes; it was not read",
                       "status": "error"}
        assert daemon.proc.poll() is None
    finally:
        s.shutdown()


def test_a_log_nobody_reads_does_not_stop_the_link(server, daemon_binary, tmp_path):
    """Standard error a pipe that nobody reads: lines that cannot be written
    are dropped and counted, and the link goes on (Pings, answers); once the
    log is read again, the count is said."""
    env = dict(os.environ, ZENDRIK_SERVER=f"http://127.0.0.1:{server.port}", ZENDRIK_LOG="debug",
               ZENDRIK_LOG_STYLE="never")
    r, w = os.pipe()
    p = subprocess.Popen([str(daemon_binary)], cwd=tmp_path, env=env, stderr=w, stdout=subprocess.DEVNULL,
                         start_new_session=True)
    os.close(w)
    try:
        conn = server.wait_connections(1)
        # Lines enough to fill the pipe many times over.
        for _ in range(4):
            server.send(b"not an envelope " * 4000, conn, binary=True)
        big = {"command": "keyboard", "params": "a " * 2000}
        for _ in range(300):
            server.request(big, conn)
        marked = len(server.envelopes("Ping"))
        server.wait_for(lambda: len(server.envelopes("Ping")) >= marked + 5, timeout=15)
        rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}}, conn)
        server.wait_response(rid, timeout=60)
        # Read what is there; the next line says how many were lost.
        os.set_blocking(r, False)
        text = b""
        deadline = time.monotonic() + 20
        while b"log lines could not be written" not in text and time.monotonic() < deadline:
            try:
                text += os.read(r, 1 << 20)
            except BlockingIOError:
                time.sleep(0.05)
        assert re.search(rb"WARN  zendrix_daemon\] \d+ log lines could not be written \(the log was not being read\) "
                         rb"and are lost", text), text[-2000:]
    finally:
        os.killpg(p.pid, 9)
        p.wait(5)
        os.close(r)
