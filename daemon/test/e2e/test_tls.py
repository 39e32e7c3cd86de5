"""TLS: the server's certificate must chain to a trusted root and name the host."""

import os
import stat
import subprocess

import pytest

from conftest import DevServer, need_tool
from pki import make_local_ca


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A private CA and a server certificate for localhost signed by it."""
    need_tool("openssl")
    d = tmp_path_factory.mktemp("pki")
    make_local_ca(d, "zendrix test CA")
    return d


@pytest.fixture(scope="module")
def chains(pki):
    """Server certificates for localhost: through an intermediate CA, expired,
    and self-signed."""
    d = pki

    def run(*args, fake_time=None):
        prefix = ["faketime", fake_time] if fake_time else []
        subprocess.run([*prefix, "openssl", *args], cwd=d, check=True, capture_output=True)

    need_tool("faketime")
    (d / "ca-ext.cnf").write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=zendrix test intermediate",
        "-keyout", "inter.key", "-out", "inter.csr")
    run("x509", "-req", "-in", "inter.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ca-ext.cnf", "-out", "inter.pem")
    run("x509", "-req", "-in", "server.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ext.cnf", "-out", "leaf-via-inter.pem")
    (d / "chain-full.pem").write_text((d / "leaf-via-inter.pem").read_text() + (d / "inter.pem").read_text())
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ext.cnf", "-out", "expired.pem", fake_time="2020-01-01 00:00:00")
    run("req", "-x509", "-key", "server.key", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
        "-days", "2", "-out", "self-signed.pem")
    return d


@pytest.mark.parametrize("cert, accepted", [
    ("chain-full.pem", True),
    ("leaf-via-inter.pem", False),  # the intermediate is missing
    ("expired.pem", False),
    ("self-signed.pem", False),
])
@pytest.mark.release_only  # the TLS library's verdicts on chains
def test_certificate_chains(chains, start_daemon, cert, accepted):
    s = DevServer(certfile=str(chains / cert), keyfile=str(chains / "server.key")).start()
    try:
        daemon = start_daemon(f"https://localhost:{s.port}", ZENDRIK_CA_FILE=str(chains / "ca.pem"))
        if accepted:
            daemon.wait_log(r"WebSocket connected from daemon$")
        else:
            # Refused, and tried again (the same failure is logged once).
            daemon.wait_log(r"Try connect to websocket at wss://localhost:", count=2)
            lines = daemon.wait_log(r"ERROR zendrix_daemon::ws\] Connecting to wss://localhost:\d+ failed: ")
            assert "certificate verify failed" in lines[0]
            assert not s.connections
    finally:
        s.shutdown()


@pytest.fixture
def tls_server(pki):
    s = DevServer(certfile=str(pki / "server.pem"), keyfile=str(pki / "server.key")).start()
    yield s
    s.shutdown()


def test_a_certificate_from_the_extra_ca_is_accepted(tls_server, pki, start_daemon):
    daemon = start_daemon(f"https://localhost:{tls_server.port}", ZENDRIK_CA_FILE=str(pki / "ca.pem"))
    daemon.wait_log(r"Try connect to websocket at wss://localhost:\d+/api/online\?")
    daemon.wait_log(r"WebSocket connected from daemon$")
    tls_server.wait_for(lambda: len(tls_server.received) >= 1)
    assert tls_server.received[0].raw == b'{"kind":"Ping"}'


def test_a_certificate_for_another_host_is_refused(tls_server, pki, start_daemon):
    daemon = start_daemon(f"https://127.0.0.1:{tls_server.port}", ZENDRIK_CA_FILE=str(pki / "ca.pem"))
    daemon.wait_log(r"Try connect to websocket at wss://127\.0\.0\.1:", count=2)
    lines = daemon.wait_log(r"ERROR zendrix_daemon::ws\] Connecting to wss://127\.0\.0\.1:\d+ failed: ")
    assert "certificate verify failed" in lines[0]
    assert not tls_server.connections


def test_an_untrusted_certificate_is_refused_and_retried(tls_server, pki, start_daemon):
    daemon = start_daemon(f"https://localhost:{tls_server.port}")
    daemon.wait_log(r"Try connect to websocket at wss://localhost:", count=2)
    lines = daemon.wait_log(r"ERROR zendrix_daemon::ws\] Connecting to wss://localhost:\d+ failed: ")
    assert "certificate verify failed" in lines[0]
    assert not tls_server.connections


@pytest.mark.parametrize("kind, why", [
    ("missing", "No such file or directory"),
    ("fifo", "not a regular file"),      # opening it would wait for a writer for ever
    ("device", "not a regular file"),    # reading it would never end
])
def test_an_unreadable_ca_file_is_logged_and_the_built_in_roots_stay(tls_server, pki, start_daemon, tmp_path, kind,
                                                                     why):
    path = tmp_path / "ca.pem"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
    daemon = start_daemon(f"https://localhost:{tls_server.port}", ZENDRIK_CA_FILE=str(path))
    daemon.wait_log(rf"ERROR zendrix_daemon::ws\] Cannot use ZENDRIK_CA_FILE .*ca\.pem: {why}")
    # The link goes on trying, its loop turning.
    daemon.wait_log(r"Connecting to wss://localhost:\d+ failed: .*certificate verify failed")
    daemon.wait_log(r"Try connect to websocket at wss://", count=2)
