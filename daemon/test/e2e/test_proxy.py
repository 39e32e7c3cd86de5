"""Screens behind an HTTP proxy: the link and the upload tunnel through a
real tinyproxy on 127.0.0.1 to a server on 127.0.0.2, with the proxy's
credentials and never with them in the log."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import DevServer, need_tool
from pki import make_local_ca

USER, PASSWORD = "kiosk", "s3cr3t-pass"


class TinyProxy:
    """tinyproxy in the foreground, with Basic authentication, allowing
    CONNECT to the given ports."""

    def __init__(self, workdir, connect_ports, user=USER, password=PASSWORD):
        need_tool("tinyproxy")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = workdir / "tinyproxy.log"
        conf = workdir / "tinyproxy.conf"
        conf.write_text(
            f"Port {self.port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nBasicAuth {user} {password}\n"
            + "".join(f"ConnectPort {p}\n" for p in connect_ports)
            + f"LogFile \"{self.log}\"\nLogLevel Info\nMaxClients 20\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("tinyproxy did not start")

    def url(self, user=USER, password=PASSWORD):
        return f"http://{user}:{password}@127.0.0.1:{self.port}"

    def connects(self):
        text = self.log.read_text() if self.log.exists() else ""
        return re.findall(r"CONNECT (\S+) HTTP/1\.1", text)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(5)


@pytest.fixture
def far_server():
    """The server on 127.0.0.2, so that it is told apart from the proxy."""
    s = DevServer(host="127.0.0.2").start()
    yield s
    s.shutdown()


@pytest.fixture
def proxy(far_server, tmp_path):
    p = TinyProxy(tmp_path, [far_server.port])
    yield p
    p.stop()


def no_secret_in(daemon):
    leaked = [line for line in daemon.log() if PASSWORD in line]
    assert not leaked, leaked


def test_the_link_and_the_upload_go_through_the_proxy(far_server, proxy, start_daemon, fake_tools):
    fake_tools.add("import", snippet="touch screen.png")
    fake_tools.add("convert", snippet="printf jpeg > screen.jpg")
    daemon = start_daemon(f"http://127.0.0.2:{far_server.port}", http_proxy=proxy.url(), PATH=fake_tools.path)
    far_server.wait_connections(1, timeout=15)
    assert proxy.connects() == [f"127.0.0.2:{far_server.port}"]
    daemon.wait_log(rf"Try connect to websocket at ws://127\.0\.0\.2:{far_server.port}/api/online\?.* through the "
                    rf"proxy http://{USER}:\*\*\*@127\.0\.0\.1:{proxy.port}$")
    daemon.wait_log(rf"Starting zendrix_daemon .*, proxy http://{USER}:\*\*\*@127\.0\.0\.1:{proxy.port}")
    rid = far_server.request({"command": "update_screenshot"})
    assert far_server.wait_response(rid, timeout=20).envelope["payload"]["payload"] == {"response": "Screenshot saved",
                                                                                        "status": "ok"}
    assert far_server.uploads[-1].data == b"jpeg"
    assert len(proxy.connects()) == 2  # the upload tunnelled too
    no_secret_in(daemon)


@pytest.mark.parametrize("credentials, status", [
    ("", "407 Proxy Authentication Required"),
    (f"{USER}:wrong-pass@", "401 Unauthorized"),  # tinyproxy's answer to a wrong password
])
def test_a_refused_tunnel_is_said_and_the_password_not_shown(far_server, proxy, start_daemon, credentials, status):
    daemon = start_daemon(f"http://127.0.0.2:{far_server.port}",
                          ZENDRIK_PROXY=f"http://{credentials}127.0.0.1:{proxy.port}")
    daemon.wait_log(rf"ERROR zendrix_daemon::ws\] Connecting to ws://127\.0\.0\.2:{far_server.port} failed: the proxy "
                    rf"refused the tunnel: HTTP {status}$", timeout=15)
    daemon.wait_log(r"Try connect to websocket at ", count=2, timeout=15)  # and tried again
    assert not far_server.connections
    assert not [line for line in daemon.log() if "wrong-pass" in line]


def test_no_proxy_goes_directly(far_server, proxy, start_daemon):
    daemon = start_daemon(f"http://127.0.0.2:{far_server.port}", http_proxy=proxy.url(), no_proxy="localhost,127.0.0.2")
    far_server.wait_connections(1, timeout=15)
    assert proxy.connects() == []
    assert not [line for line in daemon.log() if "through the proxy" in line]


def test_proxy_off_and_a_broken_proxy_url(far_server, proxy, start_daemon):
    daemon = start_daemon(f"http://127.0.0.2:{far_server.port}", http_proxy=proxy.url(), ZENDRIK_PROXY="off")
    far_server.wait_connections(1, timeout=15)
    assert proxy.connects() == []
    daemon.stop()
    broken = start_daemon(f"http://127.0.0.2:{far_server.port}", http_proxy=f"http://u:{PASSWORD}@127.0.0.1:1/path")
    broken.wait_log(rf"ERROR zendrix_daemon\] http_proxy: 'http://u:\*\*\*@127\.0\.0\.1:1/path': a proxy URL has no "
                    r"path; going on without a proxy$")
    no_secret_in(broken)


def test_a_proxy_that_accepts_and_closes_is_a_failed_attempt(start_daemon):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]

    def hang_up():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.close()
    threading.Thread(target=hang_up, daemon=True).start()
    try:
        daemon = start_daemon("http://127.0.0.2:9", http_proxy=f"http://127.0.0.1:{port}")
        daemon.wait_log(r"ERROR zendrix_daemon::ws\] Connecting to ws://127\.0\.0\.2:9 failed: the proxy "
                        rf"http://127\.0\.0\.1:{port}: ", timeout=15)
        daemon.wait_log(r"Try connect to websocket at ", count=2, timeout=15)
    finally:
        listener.close()


def test_wss_through_the_proxy_checks_the_server(tmp_path, start_daemon):
    """TLS runs inside the tunnel, with the server's name (SNI and the
    certificate's host), never the proxy's."""
    need_tool("openssl")
    make_local_ca(tmp_path, "zendrix test CA")
    s = DevServer(certfile=str(tmp_path / "server.pem"), keyfile=str(tmp_path / "server.key")).start()
    p = TinyProxy(tmp_path, [s.port])
    try:
        # localhost is the name in the certificate; the proxy resolves it.
        daemon = start_daemon(f"https://localhost:{s.port}", https_proxy=p.url(), ZENDRIK_CA_FILE=str(tmp_path / "ca.pem"))
        daemon.wait_log(r"WebSocket connected", timeout=15)
        assert p.connects() == [f"localhost:{s.port}"]
        no_secret_in(daemon)
    finally:
        p.stop()
        s.shutdown()
