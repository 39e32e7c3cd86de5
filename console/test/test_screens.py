"""The screens' side of the console: who may connect as which screen, what
may be uploaded, and that one screen's bad data harms nobody else."""

import json
import socket

import pytest

from conftest import ADMIN_TOKEN, STATE, wait


def screen_row(console, machine_id):
    rows = [s for s in console.api("/api/screens") if s["machine_id"] == machine_id]
    return rows[0] if rows else None


def enrolled(console, screens, machine_id, **kw):
    """A screen admitted and bound to the device token it was given."""
    s = screens(console, machine_id, **kw)
    assert s.connect()
    wait(lambda: s.token and any(e["action"] == "screen enrolled" and e["targets"] == [machine_id]
                                 for e in console.api("/api/audit")["entries"]))
    return s


@pytest.mark.parametrize("machine_id", ["../x", "a" * 65, "", "a b", "%2e%2e%2fx", "x;y", "é"])
def test_a_machine_id_that_is_not_one_is_refused_before_anything(start_console, screens, machine_id):
    console = start_console("--enroll", "open")
    s = screens(console, machine_id)
    assert not s.connect()
    assert s.status == 400
    from urllib.parse import quote
    status, _ = console.request(f"/api/online/app_host/{quote(machine_id, safe='')}/screenshot", raw=b"x", token=None)
    assert status in (400, 404)  # 404: the router already refuses a path with a slash
    assert not list((console.data / "uploads").glob("*")) if (console.data / "uploads").exists() else True
    assert console.api("/api/screens") == []


def test_a_bound_screen_admits_only_its_own_token(start_console, screens):
    console = start_console()
    enroll = console.api("/api/enrollment-tokens", {})["token"]
    a = enrolled(console, screens, "screen-a", hostname="kiosk-a", token=enroll)
    b = enrolled(console, screens, "screen-b", hostname="kiosk-b", token=enroll)
    a.close()
    wait(lambda: not screen_row(console, "screen-a")["online"])
    cases = [
        ("the enrollment token", enroll),
        ("no token", None),
        ("another screen's token", b.token),
        ("a made-up token", "x" * 43),
    ]
    for name, token in cases:
        impostor = screens(console, "screen-a", hostname="impostor", token=token)
        assert not impostor.connect(), name
        assert impostor.status == 403, name
    row = screen_row(console, "screen-a")
    assert (row["hostname"], row["online"]) == ("kiosk-a", False)
    refused = [e for e in console.api("/api/audit?action=screen+refused")["entries"]]
    assert len(refused) == len(cases) and all(e["targets"] == ["screen-a"] for e in refused)
    assert {e["outcome"] for e in refused} == {"a wrong device token", "no device token"}
    # The screen itself comes back with its token; commands reach it.
    again = screens(console, "screen-a", hostname="kiosk-a", token=a.token)
    assert again.connect()
    wait(lambda: screen_row(console, "screen-a")["online"])
    batch = console.api("/api/commands", {"targets": ["screen-a"], "command": {"command": "list_display"}})["batch"]
    assert wait(lambda: console.api(f"/api/commands/{batch}")["answers"]["screen-a"]) == {
        "response": "done", "status": "ok"}
    assert [r["command"] for r in again.requests] == ["list_display"]


def test_without_a_token_a_new_screen_is_refused_unless_enrollment_is_open(start_console, screens):
    closed = start_console()
    s = screens(closed, "newcomer")
    assert not s.connect() and s.status == 403
    s = screens(closed, "newcomer", token="a-token-the-console-never-made")
    assert not s.connect() and s.status == 403
    opened = start_console("--enroll", "open")
    s = enrolled(opened, screens, "newcomer")
    assert s.token
    # The login page says so, in red.
    status, page = opened.request("/login", token=None)
    assert status == 200 and "admits every screen that connects" in page


def test_a_websocket_from_another_site_is_refused(start_console, screens):
    console = start_console("--enroll", "open")
    s = screens(console, "screen-1", origin="http://evil.example")
    assert not s.connect() and s.status == 403
    # The console's own origin (a page of its) is no screen either, but passes this check.
    assert screens(console, "screen-2", origin=console.url).connect()


def multipart(data, name="screenshot"):
    return (b"--b\r\nContent-Disposition: form-data; name=\"" + name.encode() + b"\"; filename=\"screen.jpg\"\r\n"
            b"Content-Type: image/jpeg\r\n\r\n" + data + b"\r\n--b--\r\n")


JPEG = b"\xff\xd8\xff\xe0" + b"\0" * 200


def upload(console, machine_id, data, token=None, address=None):
    """An upload as curl makes it, from `address`."""
    body = multipart(data)
    head = (f"POST /api/online/app_host/{machine_id}/screenshot HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: {len(body)}\r\nConnection: close\r\n"
            + (f"Authorization: Bearer {token}\r\n" if token else "") + "\r\n").encode()
    with socket.create_connection(("127.0.0.1", console.port), source_address=(address, 0) if address else None,
                                  timeout=20) as sock:
        sock.sendall(head + body)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    return int(reply.split(b" ")[1])


def test_uploads_come_only_from_the_screen_itself_and_are_bounded(start_console, screens):
    console = start_console("--enroll", "open")
    bound = enrolled(console, screens, "bound")
    assert upload(console, "bound", JPEG, token=bound.token) == 200
    picture = wait(lambda: screen_row(console, "bound")["picture"])
    cases = [
        ("a bound screen without its token", "bound", None, None, 403),
        ("a bound screen with another token", "bound", "x" * 43, None, 403),
        ("a screen that is not connected", "ghost", None, None, 403),
        ("HTML", "bound", bound.token, None, 415),
        ("over 2 MiB", "bound", bound.token, None, 413),
    ]
    for name, mid, token, address, expected in cases:
        data = b"<html><script>alert(1)</script></html>" if name == "HTML" else \
            JPEG + b"\0" * (3 << 20) if name == "over 2 MiB" else JPEG
        assert upload(console, mid, data, token=token, address=address) == expected, name
    # An unbound screen (a daemon without device tokens) only from its link's address.
    old = screens(console, "old-daemon", address="127.0.0.3", answer=lambda c: {"error": "Invalid command"},
                  takes_tokens=False)
    assert old.connect()
    wait(lambda: old.requests)  # offered a device token, which it does not know
    assert upload(console, "old-daemon", JPEG, address="127.0.0.2") == 403
    assert upload(console, "old-daemon", JPEG, address="127.0.0.3") == 200
    # A quota per screen: six a minute.
    statuses = [upload(console, "bound", JPEG, token=bound.token) for _ in range(8)]
    assert statuses.count(429) >= 2
    assert screen_row(console, "bound")["picture"] != picture
    assert len(list((console.data / "uploads").glob("bound-*"))) <= 20


BAD_STATES = [
    ("screen is a number", {"screen": 5}),
    ("health is a list", {"health": [1, 2]}),
    ("xrandr is a string", {"xrandr": "left"}),
    ("app_config without exe", {"app_config": {"app": "x"}}),
    ("app is an object", {"app": {"name": "x"}}),
    ("a health reading is text", {"health": {"disk_free_bytes": "lots"}}),
    ("update is nested", {"update": {"from": {"x": 1}}}),
]


def test_one_screens_bad_state_breaks_no_other_row(start_console, screens):
    console = start_console("--enroll", "open")
    good = enrolled(console, screens, "good")
    good.state(STATE)
    bad = enrolled(console, screens, "bad")
    bad.state(STATE)
    wait(lambda: screen_row(console, "bad")["app"] == "kiosk")
    for name, members in BAD_STATES:
        bad.state({**STATE, **members})
        wait(lambda: "a state report was refused" in screen_row(console, "bad")["attention"], timeout=10)
        rows = console.api("/api/screens")
        assert {r["machine_id"] for r in rows} == {"good", "bad"}, name
        assert screen_row(console, "bad")["app"] == "kiosk", name  # the last good report stays
        bad.state(STATE)
        wait(lambda: "a state report was refused" not in screen_row(console, "bad")["attention"])
    # Members the console does not know are left out, not stored.
    bad.state({**STATE, "app": "kiosk-2", "secret": "x" * 1000})
    wait(lambda: console.api("/api/screens/bad")["state"]["app"] == "kiosk-2")
    assert "secret" not in console.api("/api/screens/bad")["state"]
    # A report over 64 KiB is refused; one of 50 MB ends the connection.
    bad.state({**STATE, "app": "x" * (70 << 10)})
    wait(lambda: "a state report was refused" in screen_row(console, "bad")["attention"])
    try:
        bad.send(b'{"kind":"State","payload":"' + b"x" * (50 << 20) + b'"}')
    except Exception:  # noqa: BLE001 - the console closes the connection meanwhile (1009)
        pass
    wait(lambda: bad.closed())
    assert screen_row(console, "good")["online"]
    assert (console.data / "console.sqlite").stat().st_size < 10 << 20


@pytest.mark.parametrize("answer", [{"error": 123}, [], 5, None, "text", {"status": 7, "response": [1]},
                                    {"response": {"nested": True}, "status": "ok"}])
def test_an_answer_of_any_json_type_is_kept_as_it_is(start_console, screens, answer):
    console = start_console("--enroll", "open")
    enrolled(console, screens, "odd", answer=lambda c: answer)
    enrolled(console, screens, "other")
    batch = console.api("/api/commands", {"targets": ["odd", "other"], "command": {"command": "list_display"}})["batch"]
    result = wait(lambda: (r := console.api(f"/api/commands/{batch}")) and r["answers"]["other"] and r)
    wait(lambda: "odd" in console.api(f"/api/commands/{batch}")["answers"])
    result = console.api(f"/api/commands/{batch}")
    assert result["answers"]["other"] == {"response": "done", "status": "ok"}
    if answer is not None:
        assert wait(lambda: console.api(f"/api/commands/{batch}")["answers"]["odd"] == answer)
    detail = console.api("/api/screens/odd")
    assert detail["machine_id"] == "odd"
    assert console.api("/api/screens")


def test_a_flood_of_messages_closes_that_screen_only(start_console, screens):
    console = start_console("--enroll", "open")
    calm = enrolled(console, screens, "calm")
    noisy = enrolled(console, screens, "noisy")
    for _ in range(400):
        if noisy.closed():
            break
        try:
            noisy.send(b'{"kind":"Ping"}')
        except Exception:  # noqa: BLE001 - closed meanwhile
            break
    wait(lambda: noisy.closed())
    assert not calm.closed()
    assert screen_row(console, "calm")["online"]


def test_the_first_admins_token_and_the_audit_of_a_screens_life(start_console, screens):
    console = start_console("--enroll", "open")
    enrolled(console, screens, "screen-1")
    status, body = console.request("/api/audit", token="wrong-token")
    assert status == 401
    entries = console.api("/api/audit")["entries"]
    assert entries[0]["action"] == "screen enrolled" and entries[0]["targets"] == ["screen-1"]
    assert set(entries[0]) == {"id", "at", "who", "action", "targets", "outcome"}
    assert console.api("/api/whoami")["name"] == "admin" and ADMIN_TOKEN
    # An admin may unbind a screen set up anew: it enrolls again.
    console.api("/api/screens/screen-1/binding", method="DELETE")
    assert enrolled(console, screens, "screen-1").token
    assert json.dumps(console.api("/api/audit?action=screen+unbound")["entries"][0]["targets"]) == '["screen-1"]'


def test_a_client_certificate_of_the_ca_admits_a_screen(start_console, screens, tmp_path):
    import ssl
    import subprocess

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=tmp_path, check=True, capture_output=True)
    (tmp_path / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", f"/CN={ca}", "-keyout", f"{ca}.key", "-out", f"{ca}.pem")
    for name, ca in (("server", "ca"), ("screen", "ca"), ("stranger", "other-ca")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
                "-days", "2", "-extfile", "ext.cnf", "-out", f"{name}.pem")
    console = start_console("--cert", str(tmp_path / "server.pem"), "--key", str(tmp_path / "server.key"),
                            "--client-ca", str(tmp_path / "ca.pem"), ca=tmp_path / "ca.pem")

    def context(name=None):
        ctx = ssl.create_default_context(cafile=str(tmp_path / "ca.pem"))
        if name:
            ctx.load_cert_chain(str(tmp_path / f"{name}.pem"), str(tmp_path / f"{name}.key"))
        return ctx
    assert not (s := screens(console, "no-certificate", ssl=context())).connect() and s.status == 403
    # A certificate of another CA: the handshake itself fails, or the screen is refused.
    import websockets
    stranger = screens(console, "stranger", ssl=context("stranger"))
    try:
        assert not stranger.connect()
    except (ssl.SSLError, OSError, websockets.exceptions.InvalidMessage):
        pass
    admitted = screens(console, "with-certificate", ssl=context("screen"))
    assert admitted.connect()
    wait(lambda: admitted.token)
    assert any(e["action"] == "screen enrolled" and "client certificate" in e["outcome"]
               for e in console.api("/api/audit")["entries"])
