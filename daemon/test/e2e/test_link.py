"""The server link end to end: connection, Ping loop, reconnect, bad input."""

import json
import re
import time

import pytest
import websockets

from conftest import plain_build

PING = b'{"kind":"Ping"}'


def machine_id():
    for path in ("/var/lib/dbus/machine-id", "/etc/machine-id"):
        try:
            with open(path, encoding="utf-8") as f:
                return f.read().strip()
        except (OSError, UnicodeDecodeError):
            continue
    return "unknown"


def pings(server):
    return [r for r in server.envelopes("Ping")]


def test_connects_with_identity_and_pings_every_second(server, start_daemon):
    import socket
    daemon = start_daemon(f"http://127.0.0.1:{server.port}")
    conn = server.wait_connections(1)
    assert conn.path == "/api/online"
    assert conn.query == {"machine_id": machine_id(), "app_type": "daemon", "hostname": socket.gethostname()}
    # The opening request carries exactly the five headers of the protocol.
    assert sorted(name.lower() for name, _ in conn.headers) == \
        ["connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"]
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Try connect to websocket at ws://127\.0\.0\.1:\d+/api/online\?machine_id=")
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] WebSocket connected from daemon$")

    server.wait_for(lambda: len(server.received) >= 4, timeout=8)
    got = pings(server)[:4]
    assert all(r.binary and r.raw == PING for r in got)
    gaps = [b.when - a.when for a, b in zip(got, got[1:])]
    assert all(0.6 < g < 1.6 for g in gaps), gaps


def test_reconnects_after_an_outage_and_sends_what_was_queued_in_order(server, start_daemon):
    daemon = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    server.wait_for(lambda: len(server.received) >= 1)

    server.stop()
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Exiting WebSocket$")
    # A connection that lived less than 10 s without a message from the server
    # counts as failed for the waits between attempts; then the refusal.
    daemon.wait_log(rf"ERROR zendrix_daemon::ws\] Connecting to ws://127\.0\.0\.1:{server.port} failed: the "
                    "connection ended right after it was set up$")
    daemon.wait_log(rf"ERROR zendrix_daemon::ws\] Connecting to ws://127\.0\.0\.1:{server.port} failed: Connection "
                    "refused")
    before = len(server.received)
    time.sleep(2.5)

    restarted = time.monotonic()
    server.start()
    conn = server.wait_connections(2, timeout=35)
    # The waits grow while attempts fail (up to 1.5 s, then 2, 4, 8, ...),
    # never beyond 30 s.
    assert conn.opened - restarted < 31
    # What was queued during the outage (Pings and state reports) arrives at
    # once, in the order it was queued.
    server.wait_for(lambda: len(server.received) >= before + 4, timeout=5)
    burst = server.received[before:before + 3]
    assert all(r.envelope["kind"] in ("Ping", "State") for r in burst)
    assert burst[-1].when - burst[0].when < 0.5
    times = [r.envelope["payload"]["device_time"] for r in server.received[before:] if r.envelope["kind"] == "State"]
    assert times == sorted(times)


def test_bad_messages_are_logged_and_dropped_while_the_link_stays_up(server, start_daemon):
    daemon = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    server.send("not json")
    server.send(b'{"kind":"ping"}')
    server.send('{"kind":"Request","payload":{"request_id":"xyz","payload":1}}')
    server.send("")
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] expected ident at line 1 column 2$")
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] unknown variant `ping`, expected one of `Ping`, `State`, "
                    r"`Request`, `Response` at line 1 column 14$")
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] UUID parsing failed: .* at line 1 column 47$")
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] EOF while parsing a value at line 1 column 0$")

    # A good envelope after them still gets through, on the same connection.
    server.send('{"kind":"State","payload":{"b":1,"a":"x"}}')
    daemon.wait_log(r'INFO  zendrix_daemon::ws\] Received request State\(Object \{"a": String\("x"\), "b": Number\(1\)\}\)$')
    count = len(server.received)
    server.wait_for(lambda: len(server.received) >= count + 2, timeout=5)
    assert len(server.connections) == 1 and server.connections[0].closed is None


def test_an_oversized_message_tears_the_connection_down(server, start_daemon):
    daemon = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    try:
        server.send(b"[" + b" " * (64 * 1024 * 1024) + b"]")
    except (websockets.ConnectionClosed, ConnectionError):
        pass  # the daemon refused it (message too big) while it was still being sent
    # The reader ends with an error, and the link is set up anew instead of
    # staying connected but deaf.
    server.wait_connections(2, timeout=15)
    server.send('{"kind":"Ping"}')
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Received request Ping$")


def rss_mib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def test_a_big_message_does_not_keep_its_memory(server, start_daemon, daemon_binary):
    daemon = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    daemon.wait_log(r"WebSocket connected from daemon$")
    time.sleep(1)
    before = rss_mib(daemon.proc.pid)
    # 48 MiB that decode to no envelope: read whole, logged in one short line.
    server.send(b"[" + b" " * (48 * 1024 * 1024) + b"]", binary=True)
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] invalid length 0", timeout=30)
    after = rss_mib(daemon.proc.pid)
    if plain_build(daemon_binary):
        assert after - before < 16, f"RSS {before:.1f} MiB before, {after:.1f} MiB after"
    server.send('{"kind":"Ping"}')
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Received request Ping$")


def test_unreachable_server_is_retried_and_said_once(start_daemon):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    daemon = start_daemon(f"http://127.0.0.1:{port}")
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Try connect to websocket at ", count=3, timeout=6)
    failed = daemon.wait_log(r"Connecting to ws://127\.0\.0\.1:\d+ failed: Connection refused$")
    assert len(failed) == 1


def test_an_unusable_url_is_retried(start_daemon):
    daemon = start_daemon("ftp://127.0.0.1:1")
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Try connect to websocket at ftp://", count=3, timeout=8)
    failed = daemon.wait_log(r"ERROR zendrix_daemon::ws\] Connecting to ftp://127\.0\.0\.1:1 failed: URL scheme not "
                             r"supported$")
    assert len(failed) == 1


def test_a_scheme_in_capitals_and_a_password_in_the_url(server, start_daemon):
    """HTTP:// is http://; the password of the URL is never shown."""
    daemon = start_daemon(f"HTTP://user:s3cret@127.0.0.1:{server.port}")
    server.wait_connections(1)
    daemon.wait_log(rf"Try connect to websocket at ws://user:\*\*\*@127\.0\.0\.1:{server.port}/api/online\?")
    daemon.wait_log(rf"Starting zendrix_daemon .*: server HTTP://user:\*\*\*@127\.0\.0\.1:{server.port}, ")
    server.stop()
    daemon.wait_log(rf"Connecting to ws://user:\*\*\*@127\.0\.0\.1:{server.port} failed: ")
    assert not [line for line in daemon.log() if "s3cret" in line]


BAD_ENVELOPES = [
    (b'{"kind":"Ping"} x', r"trailing characters at line 1 column 17$"),
    (b'{"kind":"Ping","kind":"Ping"}', r"duplicate field `kind` at line 1 column 22$"),
    (b'{"kind":"Request","payload":{"request_id":7,"payload":1}}', r"invalid type: integer `7`, expected a UUID string"),
    (b'{"kind":"Request","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}',
     r"missing field `payload` at line 1 column 81$"),
    (b'{"kind":"State","payload":"\xff"}', r"invalid unicode code point at line 1 column 28$"),
    (b'{"kind":"State","payload":' + b"[" * 200 + b"]" * 200 + b"}", r"recursion limit exceeded at line 1 column 154$"),
    (b'{"kind":"Shout"}', r"unknown variant `Shout`, expected one of"),
    (b"", r"EOF while parsing a value at line 1 column 0$"),
]


def test_malformed_envelopes_get_one_error_line_each_and_no_answer(server, start_daemon):
    daemon = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    for raw, message in BAD_ENVELOPES:
        server.send(raw)
        daemon.wait_log(r"ERROR zendrix_daemon::ws\] " + message)
    errors = [line for line in daemon.log() if " ERROR " in line]
    assert len(errors) == len(BAD_ENVELOPES), "\n".join(errors)
    rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    server.wait_response(rid)
    assert [r.envelope["payload"]["request_id"] for r in server.envelopes("Response")] == [rid]
    assert len(server.connections) == 1 and server.connections[0].closed is None


def test_a_connection_whose_task_fails_ends_and_the_link_comes_back(server, start_daemon):
    """The connection's tasks are one group: when one of them throws (here
    its forwarder, by a fault injected for the test), the others end with it,
    the failure is logged once, and the link is set up again and serves."""
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZD_TEST_FAULT="forwarder")
    server.wait_connections(1)
    d.wait_log(r"ERROR zendrix_daemon::ws\] The connection failed: fault injected for a test$")
    d.wait_log(r"INFO  zendrix_daemon::ws\] Exiting WebSocket$")
    server.wait_connections(2, timeout=20)
    rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    assert server.wait_response(rid).envelope["payload"]["payload"] == {"response": "App vars set", "status": "ok"}
    assert d.proc.poll() is None
    assert len([line for line in d.log() if "The connection failed" in line]) == 1


@pytest.mark.parametrize("moment", ["a request in flight", "a reconnect pending"])
def test_sigterm_ends_the_daemon_at_once_whatever_it_does(server, start_daemon, fake_tools, moment):
    import signal
    fake_tools.add("xrandr", snippet="sleep 30")
    d = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path)
    server.wait_connections(1)
    if moment == "a request in flight":
        server.request({"command": "list_display"})
        d.wait_log(r"Got command ListDisplay")
    else:
        server.stop()
        d.wait_log(r"failed: Connection refused")
    started = time.monotonic()
    d.proc.send_signal(signal.SIGTERM)
    assert d.proc.wait(10) == 0
    assert time.monotonic() - started < 5
