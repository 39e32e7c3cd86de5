"""The operators' side of the console: roles, logins, sessions, the limiter
shared by every credential, and requests that must not hurt it (bad
headers, half-open connections)."""

import csv
import io
import socket
import time
import urllib.parse

import pytest

from conftest import ADMIN_TOKEN, wait


def user(console, name, role, password=None):
    body = {"name": name, "role": role}
    if password:
        body["password"] = password
    return console.api("/api/users", body)["token"]


def test_each_role_may_do_what_it_is_for(start_console):
    console = start_console("--enroll", "open")
    tokens = {"viewer": user(console, "vera", "viewer"), "operator": user(console, "otto", "operator"),
              "admin": ADMIN_TOKEN}
    command = {"targets": ["x"], "command": {"command": "list_display"}}
    cases = [
        # (method, path, body, the lowest role allowed)
        ("GET", "/api/screens", None, "viewer"),
        ("GET", "/api/catalogue", None, "viewer"),
        ("POST", "/api/commands", command, "operator"),
        ("PATCH", "/api/screens", {"targets": ["x"], "add": ["lobby"]}, "operator"),
        ("GET", "/api/schedules", None, "viewer"),
        ("POST", "/api/schedules", {**command, "cron": "0 4 * * *"}, "operator"),
        ("GET", "/api/audit", None, "operator"),
        ("GET", "/api/audit.csv", None, "operator"),
        ("POST", "/api/enrollment-tokens", {}, "admin"),
        ("GET", "/api/users", None, "admin"),
        ("POST", "/api/updates", {"targets": ["x"], "package": "p.deb"}, "admin"),
    ]
    order = ["viewer", "operator", "admin"]
    for method, path, body, lowest in cases:
        for role, token in tokens.items():
            status, answer = console.request(path, body, token=token, method=method)
            allowed = order.index(role) >= order.index(lowest)
            if allowed:
                assert status in (200, 201, 400), (path, role, status, answer)  # 400: updates are off here
            else:
                assert status == 403, (path, role, status, answer)
    # The console sends these itself; nobody sends them as a plain command.
    for name in ("update_daemon", "set_device_token"):
        status, _ = console.request("/api/commands", {"targets": ["x"], "command": {"command": name, "params": {}}})
        assert status == 403, name
    # Every change is in the audit log, newest first, with who did it.
    entries = console.api("/api/audit")["entries"]
    assert entries[0]["at"] >= entries[-1]["at"]
    assert {(e["who"], e["action"]) for e in entries} >= {("admin", "user created"), ("otto", "command")}


def test_what_answers_without_a_login(start_console):
    console = start_console()
    cases = [
        ("/api/screens", 401), ("/api/nothing-here", 401), ("/uploads/1", 401), ("/api/commands/00", 401),
        ("/", 303), ("/screen/x", 303), ("/anything", 303),
        ("/updates/x", 404), ("/updates/" + "a" * 32 + "/p.deb", 404),
        ("/login", 200), ("/static/app.css", 200),
    ]
    for path, expected in cases:
        status, _ = console.request(path, token=None)
        assert status == expected, path
    status, _ = console.request("/logout", token=None)  # a GET: only a POST logs out
    assert status in (303, 405)


def raw(console, data, address=None, timeout=10):
    """What the console answers to `data` sent as it is: the status, or None
    when it closed the connection without an answer."""
    with socket.create_connection(("127.0.0.1", console.port), source_address=(address, 0) if address else None,
                                  timeout=timeout) as sock:
        sock.sendall(data)
        reply = b""
        try:
            while chunk := sock.recv(65536):
                reply += chunk
                if b"\r\n\r\n" in reply:
                    break
        except socket.timeout:
            return "hangs"
    return int(reply.split(b" ")[1]) if reply else None


def test_malformed_requests_are_answered_and_hurt_nothing(start_console):
    console = start_console()
    cases = [
        (b"POST /api/commands HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400),
        (b"POST /api/commands HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400),
        (b"POST /api/commands HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
        (b"GET /updates/x HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        (b"GARBAGE\r\n\r\n", 400),
        (b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 400),
        ((f"POST /api/commands HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {ADMIN_TOKEN}\r\n"
          f"Content-Type: application/json\r\nContent-Length: 99999999999\r\n\r\n{{").encode(), 413),
    ]
    for data, expected in cases:
        assert raw(console, data) == expected, data[:60]
    assert console.api("/api/screens") == []


def test_half_open_connections_are_bounded_and_the_api_answers_meanwhile(start_console):
    console = start_console()
    attackers = []
    for _ in range(300):
        try:
            s = socket.create_connection(("127.0.0.1", console.port), source_address=("127.0.0.2", 0), timeout=5)
            s.sendall(b"GET /api/screens HTTP/1.1\r\nHost: x\r\nX-a: ")
            attackers.append(s)
        except OSError:
            pass
    try:
        # The API answers at once from another address.
        started = time.monotonic()
        assert console.api("/api/screens") == []
        assert time.monotonic() - started < 5
        # At most 64 of them are held, and only until their header is late.
        def closed(s):
            try:
                s.settimeout(0.01)
                return s.recv(1) == b""
            except socket.timeout:
                return False
            except OSError:
                return True
        # Within a second or two at most 64 of them are held, and only until
        # their header is late.
        wait(lambda: sum(not closed(s) for s in attackers) <= 64, timeout=15, step=0.2)
        assert console.api("/api/screens") == []
        wait(lambda: all(closed(s) for s in attackers), timeout=30, step=0.5)
    finally:
        for s in attackers:
            s.close()
    # The log said so in a few lines, not one a connection.
    assert len(console.lines) < 20, console.lines


def login(console, address=None, **fields):
    """The status and headers of a login form's POST."""
    body = urllib.parse.urlencode(fields)
    head = (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{console.port}\r\nContent-Type: application/x-www-form-urlencoded"
            f"\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}")
    with socket.create_connection(("127.0.0.1", console.port), source_address=(address, 0) if address else None,
                                  timeout=20) as sock:
        sock.sendall(head.encode())
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    lines = reply.split(b"\r\n\r\n")[0].decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), headers


def test_logins_and_sessions(start_console):
    console = start_console()
    user(console, "otto", "operator", password="correct horse battery")
    # A wrong login says so.
    status, headers = login(console, name="otto", password="wrong")
    assert (status, headers["location"]) == (303, ["/login?m=wrong"])
    status, page = console.request("/login?m=wrong", token=None)
    assert "Wrong name, password or token." in page
    # A right one gives a session cookie: HttpOnly, SameSite, not readable by a script.
    status, headers = login(console, name="otto", password="correct horse battery")
    assert status == 303
    cookie = headers["set-cookie"][0]
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    session = cookie.split(";")[0]
    status, me = console.request("/api/whoami", token=None, headers={"Cookie": session})
    assert (status, me["name"], me["role"]) == (200, "otto", "operator")
    # With the cookie, a state-changing request must come from the console's own page.
    command = {"targets": ["x"], "command": {"command": "list_display"}}
    for origin, expected in [(None, 403), ("http://evil.example", 403), (console.url, 200)]:
        headers = {"Cookie": session, **({"Origin": origin} if origin else {})}
        assert console.request("/api/commands", command, token=None, headers=headers)[0] == expected, origin
    # Logging out ends the session for good.
    status, _ = console.request("/logout", raw=b"", token=None, headers={"Cookie": session, "Origin": console.url},
                                method="POST")
    assert status == 303
    assert console.request("/api/whoami", token=None, headers={"Cookie": session})[0] == 401


def test_one_limiter_for_every_credential(start_console):
    console = start_console()
    user(console, "otto", "operator", password="correct horse battery")
    # Guessed tokens from one address: after ten, even the right one waits.
    for _ in range(10):
        assert console.request("/api/screens", token="guess-" + "x" * 30)[0] == 401
    status, _ = console.request("/api/screens")
    assert status == 429
    # Guessed passwords for one user, from many addresses: the user is guarded.
    for i in range(10):
        login(console, address=f"127.0.1.{i + 1}", name="otto", password=f"guess {i}")
    status, headers = login(console, address="127.0.2.1", name="otto", password="correct horse battery")
    assert headers["location"] == ["/login?m=busy"]
    # Parallel guesses are refused unchecked, not slowed: they come back at once.
    started = time.monotonic()
    for i in range(20):
        login(console, address="127.0.3.1", name="otto", password=f"again {i}")
    assert time.monotonic() - started < 10
    # An address that did not guess, for a user not guessed at, is not held up.
    status, headers = login(console, address="127.0.4.1", token=ADMIN_TOKEN)
    assert headers["location"] == ["/"]


def test_users_and_the_audit_export(start_console):
    console = start_console()
    token = user(console, "vera", "viewer")
    assert console.request("/api/screens", token=token)[0] == 200
    status, answer = console.request("/api/users", {"name": "../x", "role": "viewer"})
    assert status == 400
    status, answer = console.request("/api/users", {"name": "x", "role": "root"})
    assert status == 400
    status, answer = console.request("/api/users", {"name": "vera", "role": "viewer"})
    assert status == 409
    console.api("/api/users/vera", method="DELETE")
    assert console.request("/api/screens", token=token)[0] == 401
    # A target that a spreadsheet would run is exported as text.
    console.request("/api/commands", {"targets": ["=HYPERLINK(\"http://evil\")"], "command": {"command": "list_display"}})
    status, text = console.request("/api/audit.csv")
    assert status == 200
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["at", "who", "action", "targets", "outcome"]
    assert any(r[3].startswith("'=HYPERLINK") for r in rows[1:]), rows
    assert not any(cell.startswith("=") for r in rows for cell in r)


@pytest.mark.parametrize("path", ["/api/audit?who=admin", "/api/audit?action=user+created", "/api/audit?target=vera",
                                  "/api/audit?limit=1"])
def test_the_audit_log_filters(start_console, path):
    console = start_console()
    user(console, "vera", "viewer")
    user(console, "otto", "operator")
    entries = console.api(path)["entries"]
    assert entries
    if "target" in path:
        assert all("vera" in e["targets"] for e in entries)
    if "limit" in path:
        assert len(entries) == 1 and entries[0]["targets"] == ["otto"]
