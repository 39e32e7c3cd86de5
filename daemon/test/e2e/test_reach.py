"""The link at fleet scale: a refused handshake says why, failed attempts wait
longer and longer, a dead path or a server that stops reading is noticed, and
a device can present a client certificate."""

import asyncio
import base64
import hashlib
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

from conftest import DevServer, IN_CI, need_tool
from pki import make_local_ca


class RawServer:
    """A TCP server on 127.0.0.1. Each WebSocket upgrade request is noted
    (`accepted`) and handed with its connection to `handle(conn, request)` on a
    thread of its own; anything else (the scheduled screenshot's upload at the
    top of the hour) is answered 200 and not counted."""

    def __init__(self, handle):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.handle = handle
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        request = read_request(conn)
        if not re.search(r"^Sec-WebSocket-Key:", request, re.I | re.M):
            with conn:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        self.accepted.append(time.monotonic())
        self.handle(conn, request)

    def close(self):
        self.sock.close()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


@pytest.mark.parametrize("status", ["401 Unauthorized", "403 Forbidden", "404 Not Found", "503 Service Unavailable"])
def test_a_declined_handshake_says_why(start_daemon, status):
    def decline(conn, request):
        conn.sendall(f"HTTP/1.1 {status}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        conn.close()
    s = RawServer(decline)
    try:
        daemon = start_daemon(f"http://127.0.0.1:{s.port}")
        daemon.wait_log(rf"ERROR zendrix_daemon::ws\] Connecting to ws://127\.0\.0\.1:{s.port} failed: the server "
                        rf"declined the WebSocket upgrade: HTTP {status}$")
    finally:
        s.close()


def test_failed_attempts_wait_longer_each_time_and_are_logged_once(start_daemon):
    """A server that takes each connection, reads the upgrade request and
    closes it: the waits between attempts grow (0.5-1.5 s, then up to 2, 4, 8,
    16 s) and the same failure is logged once."""
    def hang_up(conn, request):
        conn.close()
    s = RawServer(hang_up)
    try:
        daemon = start_daemon(f"http://127.0.0.1:{s.port}")
        # Five attempts take at most 1.5 + 2 + 4 + 8 s.
        deadline = time.monotonic() + 20
        while len(s.accepted) < 5 and time.monotonic() < deadline:
            time.sleep(0.1)
        times = list(s.accepted)
    finally:
        s.close()
    gaps = [b - a for a, b in zip(times, times[1:])]
    bounds = [1.5, 2, 4, 8, 16, 30, 30]
    assert len(times) >= 5, gaps
    assert 0.4 < gaps[0] <= bounds[0] + 0.3, gaps
    for gap, bound in zip(gaps[1:], bounds[1:]):
        assert gap <= bound + 0.3, gaps
    failed = [line for line in daemon.log() if "Connecting to ws://" in line]
    assert len(failed) == 1, failed


# --- a path that goes dead without a reset, in network namespaces ----------

WS_SERVER = r"""
import asyncio, sys, time, websockets
async def handle(ws, path):
    print("connected", flush=True)
    try:
        async for _ in ws:
            pass
    except Exception:
        pass
    print("closed", flush=True)
async def main():
    async with websockets.serve(handle, sys.argv[1], int(sys.argv[2]), ping_interval=None):
        print("ready", flush=True)
        await asyncio.Future()
asyncio.run(main())
"""


@pytest.fixture
def namespaces():
    """Two network namespaces joined by a veth pair: the daemon's (10.77.0.1)
    and the server's (10.77.0.2). Removed afterwards."""
    need_tool("ip")
    tag = f"zd{os.getpid() % 100000}"
    a, b = f"{tag}a", f"{tag}b"
    cmds = [["ip", "netns", "add", a], ["ip", "netns", "add", b],
            ["ip", "link", "add", f"{tag}va", "netns", a, "type", "veth", "peer", "name", f"{tag}vb", "netns", b],
            ["ip", "-n", a, "addr", "add", "10.77.0.1/24", "dev", f"{tag}va"],
            ["ip", "-n", b, "addr", "add", "10.77.0.2/24", "dev", f"{tag}vb"],
            ["ip", "-n", a, "link", "set", "lo", "up"], ["ip", "-n", b, "link", "set", "lo", "up"],
            ["ip", "-n", a, "link", "set", f"{tag}va", "up"], ["ip", "-n", b, "link", "set", f"{tag}vb", "up"]]
    try:
        for cmd in cmds:
            out = subprocess.run(cmd, capture_output=True, text=True)
            if out.returncode != 0:
                if IN_CI:
                    pytest.fail(f"{' '.join(cmd)}: {out.stderr}")
                pytest.skip(f"cannot make network namespaces: {out.stderr}")
        yield a, b, f"{tag}vb"
    finally:
        subprocess.run(["ip", "netns", "del", a], capture_output=True)
        subprocess.run(["ip", "netns", "del", b], capture_output=True)


@pytest.mark.release_only  # the kernel gives up after 25 s; the reconnect is tested elsewhere
def test_a_dead_path_is_noticed_and_the_link_comes_back(start_daemon, namespaces):
    a, b, server_link = namespaces
    server = subprocess.Popen(["ip", "netns", "exec", b, sys.executable, "-c", WS_SERVER, "10.77.0.2", "8765"],
                              stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert server.stdout.readline().strip() == "ready"
        daemon = start_daemon("http://10.77.0.2:8765", wrapper=("ip", "netns", "exec", a))
        assert server.stdout.readline().strip() == "connected"
        time.sleep(2)
        subprocess.run(["ip", "-n", b, "link", "set", server_link, "down"], check=True)
        cut = time.monotonic()
        # What the kernel reports once it gives up depends on the path
        # ("No route to host" here, "Connection timed out" elsewhere).
        daemon.wait_log(r"ERROR zendrix_daemon::ws\] ", timeout=35)
        assert time.monotonic() - cut < 31
        time.sleep(3)
        subprocess.run(["ip", "-n", b, "link", "set", server_link, "up"], check=True)
        back = time.monotonic()
        lines_before = len(daemon.log())
        deadline = time.monotonic() + 45
        while time.monotonic() < deadline:
            if any("WebSocket connected" in line for line in daemon.log()[lines_before:]):
                break
            time.sleep(0.2)
        else:
            raise AssertionError("not connected again; log:\n" + "\n".join(daemon.log()[-20:]))
        assert time.monotonic() - back < 35
    finally:
        os.killpg(server.pid, 9)
        server.wait(5)


def test_a_server_that_stops_reading_is_left(start_daemon, fake_tools):
    """The server sends requests whose answers are a megabyte each and never
    reads again: the daemon's writes stop being accepted, and within about
    30 s it sets the link up anew."""
    fake_tools.add("import", snippet="touch screen.png")
    fake_tools.add("convert", snippet="touch screen.jpg")
    fake_tools.add("base64", snippet="head -c 1000000 /dev/zero | tr '\\0' A")

    def deaf(conn, request):
        key = re.search(r"Sec-WebSocket-Key: (\S+)", request, re.I).group(1)
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        for i in range(40):
            payload = (b'{"kind":"Request","payload":{"request_id":"%08d-0000-4000-8000-000000000000",'
                       b'"payload":{"command":"take_screenshot"}}}' % i)
            conn.sendall(bytes([0x82, len(payload)]) + payload)
        time.sleep(120)  # never reads
        conn.close()
    s = RawServer(deaf)
    try:
        daemon = start_daemon(f"http://127.0.0.1:{s.port}", PATH=fake_tools.path)
        deadline = time.monotonic() + 60
        while len(s.accepted) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert len(s.accepted) >= 2, "\n".join(daemon.log()[-20:])
        assert s.accepted[1] - s.accepted[0] < 50
        assert any(re.search(r"ERROR zendrix_daemon::ws\] .*(timed out|Cannot send)", line) for line in daemon.log()), \
            "\n".join(daemon.log()[-20:])
    finally:
        s.close()


def upgrade(conn, request):
    """Answers a WebSocket upgrade request as a server would."""
    key = re.search(r"Sec-WebSocket-Key: (\S+)", request, re.I).group(1)
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")


def test_a_server_that_stays_connected_but_silent_is_left(start_daemon):
    """The server takes the upgrade, then neither reads nor answers anything:
    the daemon's small writes still fit in its buffers, so only a ping that
    goes unanswered tells. (The silence allowed is shortened for the test.)"""
    def silent(conn, request):
        upgrade(conn, request)
        time.sleep(60)
        conn.close()
    s = RawServer(silent)
    try:
        daemon = start_daemon(f"http://127.0.0.1:{s.port}", ZD_TEST_LINK_SILENCE="3")
        daemon.wait_log(r"ERROR zendrix_daemon::ws\] The server sent nothing for 3 s, not even an answer to a ping; "
                        r"setting the link up again$", timeout=10)
        deadline = time.monotonic() + 10
        while len(s.accepted) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert len(s.accepted) >= 2
    finally:
        s.close()


def test_a_server_that_answers_pings_keeps_the_link(server, start_daemon):
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", ZD_TEST_LINK_SILENCE="2")
    server.wait_connections(1)
    time.sleep(5)  # more than twice the silence allowed: pings went out and were answered
    assert len(server.connections) == 1
    assert not [line for line in daemon.log() if "sent nothing" in line]


def test_a_connection_closed_at_once_does_not_reset_the_waits(server, start_daemon):
    """A server that accepts the upgrade and closes at once (Close 1008, an
    unregistered device) gets attempts with growing waits and one line."""
    daemon = start_daemon(f"http://127.0.0.1:{server.port}/elsewhere/")  # the server closes: 1008 unknown path
    server.wait_connections(5, timeout=25)
    opened = [c.opened for c in server.connections]
    gaps = [b - a for a, b in zip(opened, opened[1:])]
    # Each wait is drawn below its bound; a loaded machine may add up to a second.
    assert gaps[0] > 0.4 and all(g <= bound + 1.0 for g, bound in zip(gaps, [1.5, 2, 4, 8])), gaps
    failed = [line for line in daemon.log() if "Connecting to" in line]
    assert len(failed) == 1, failed
    assert failed[0].endswith("failed: the server closed the connection right after it was set up: 1008 unknown path")


def test_control_frames_without_an_envelope_are_no_error(server, start_daemon):
    """A server library's keep-alive pings carry a few random bytes: they are
    answered and dropped, said at debug level only; a ping that carries an
    envelope still counts."""
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_LOG="info,zendrix_daemon::ws=debug")
    conn = server.wait_connections(1)
    for payload in (b"\x8f\x01\x02\x03", b"", b'{"kind":"Ping"}'):
        server.ping(payload, conn)
    daemon.wait_log(r"DEBUG zendrix_daemon::ws\] Dropped a ping frame that holds no envelope: ", count=2)
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Received request Ping$")
    assert not [line for line in daemon.log() if "ERROR" in line]


# --- a device that proves who it is ----------------------------------------

@pytest.fixture(scope="module")
def client_pki(tmp_path_factory):
    """A CA for the server, and a client CA with a device certificate."""
    need_tool("openssl")
    d = tmp_path_factory.mktemp("clientpki")
    make_local_ca(d, "zendrix server CA")
    c = d / "client"
    c.mkdir()
    make_local_ca(c, "zendrix device CA")

    def run(*args):
        subprocess.run(["openssl", *args], cwd=c, check=True, capture_output=True)
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=device-1",
        "-keyout", "device.key", "-out", "device.csr")
    run("x509", "-req", "-in", "device.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-out", "device.pem")
    # Its renewal.
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=device-1-renewed",
        "-keyout", "renewed.key", "-out", "renewed.csr")
    run("x509", "-req", "-in", "renewed.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-out", "renewed.pem")
    return d


def test_a_client_certificate_is_presented_when_configured(start_daemon, fake_tools, client_pki):
    d = client_pki
    s = DevServer(certfile=str(d / "server.pem"), keyfile=str(d / "server.key"), client_ca=str(d / "client" / "ca.pem"))
    s.start()
    try:
        url = f"https://localhost:{s.port}"
        # Without the pair the server refuses the handshake.
        plain = start_daemon(url, ZENDRIK_CA_FILE=str(d / "ca.pem"))
        plain.wait_log(r"ERROR zendrix_daemon::ws\] Connecting to wss://localhost:\d+ failed: ", timeout=10)
        assert not s.connections
        plain.stop()
        # With it, the link and the upload are accepted.
        fake_tools.add("import", snippet="touch screen.png")
        fake_tools.add("convert", snippet="printf jpeg > screen.jpg")
        start_daemon(url, ZENDRIK_CA_FILE=str(d / "ca.pem"), ZENDRIK_CLIENT_CERT=str(d / "client" / "device.pem"),
                     ZENDRIK_CLIENT_KEY=str(d / "client" / "device.key"), PATH=fake_tools.path)
        s.wait_connections(1, timeout=10)
        rid = s.request({"command": "update_screenshot"})
        assert s.wait_response(rid, timeout=20).envelope["payload"]["payload"] == {"response": "Screenshot saved",
                                                                                   "status": "ok"}
        assert s.uploads[-1].data == b"jpeg"
    finally:
        s.shutdown()


def test_a_renewed_client_certificate_is_used_without_a_restart(start_daemon, client_pki, tmp_path):
    d = client_pki
    s = DevServer(certfile=str(d / "server.pem"), keyfile=str(d / "server.key"), client_ca=str(d / "client" / "ca.pem"))
    s.start()
    cert, key = tmp_path / "device.pem", tmp_path / "device.key"
    shutil.copy(d / "client" / "device.pem", cert)
    shutil.copy(d / "client" / "device.key", key)
    try:
        daemon = start_daemon(f"https://localhost:{s.port}", ZENDRIK_CA_FILE=str(d / "ca.pem"),
                              ZENDRIK_CLIENT_CERT=str(cert), ZENDRIK_CLIENT_KEY=str(key))
        s.wait_connections(1, timeout=10)
        assert s.client_names == ["device-1"]
        # The renewal lands the way a tool writes it: beside, then renamed over.
        for source, target in ((d / "client" / "renewed.key", key), (d / "client" / "renewed.pem", cert)):
            shutil.copy(source, str(target) + ".new")
            os.rename(str(target) + ".new", target)
        s.send('{"kind":"Ping"}')  # the connection was up: the next attempt comes at once
        daemon.wait_log(r"Received request Ping$")
        s.drop("reset")
        s.wait_for(lambda: len(s.client_names) >= 2, timeout=10)
        assert s.client_names[-1] == "device-1-renewed"
        daemon.wait_log(r"INFO  zendrix_daemon::ws\] The client certificate was renewed; using it from now on$")
    finally:
        s.shutdown()


def test_an_unusable_client_certificate_is_said_at_start(server, start_daemon, client_pki):
    d = client_pki
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_CLIENT_CERT=str(d / "client" / "device.pem"),
                          ZENDRIK_CLIENT_KEY=str(d / "server.key"))
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] Cannot use the client certificate: cannot use the key .*server\.key: "
                    r".*key values mismatch; going on without one")
    server.wait_connections(1)
