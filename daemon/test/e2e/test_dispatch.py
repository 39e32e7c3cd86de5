"""Requests end to end: the daemon carries out every command with fake tools
on PATH and answers each with the request's id."""

import json
import time

import pytest

from conftest import catalogue_names

XRANDR = ("Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
          "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
          "   1920x1080     60.00*+\n"
          "DP-1 disconnected (normal left inverted right x axis y axis)\n")


def answer_text(server, rid, timeout=15):
    """The whole Response message as sent, and its payload."""
    r = server.wait_response(rid, timeout=timeout)
    return r.raw.decode() if isinstance(r.raw, bytes) else r.raw, r.envelope["payload"]["payload"]


@pytest.fixture
def daemon(server, start_daemon, fake_tools):
    for name, out in [("xrandr", XRANDR), ("xinput", "device listing\n"), ("xgamma", ""), ("xdotool", ""),
                      ("base64", "QUJD"), ("curl", "saved"), ("xset", "  DPMS is Enabled\n  Monitor is On\n")]:
        fake_tools.add(name, out)
    fake_tools.add("import", snippet="touch screen.png")
    fake_tools.add("convert", snippet="touch screen.jpg")
    fake_tools.add("ffmpeg", snippet="touch screen.jpg")
    d = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path)
    server.wait_connections(1)
    return d


CASES = [
    ({"command": "list_display"},
     '{"response":{"outputs":[{"connected":true,"name":"HDMI-1","primary":true},'
     '{"connected":false,"name":"DP-1","primary":false}]},"status":"ok"}'),
    ({"command": "set_xrandr_rotation", "params": {"screen": "DP-1", "orientation": "left"}},
     '{"response":"Screen DP-1 orientation set to left","status":"ok"}'),
    ({"command": "list_xinput"}, '{"response":{"current_input":null,"input_list":"device listing\\n"},"status":"ok"}'),
    ({"command": "set_default_xinputs"},
     '{"response":"Set default inputs for \'Zytronic\', \'USBest\', \'Silicon\'","status":"ok"}'),
    ({"command": "set_xinput_transform", "params": {"xinput": "vantrel"}},
     '{"response":"Set XinputTransform { xinput: Vantrel }","status":"ok"}'),
    ({"command": "set_gamma", "params": {"gamma": {"value": 1}}}, '{"response":"Set gamma to -gamma 1","status":"ok"}'),
    ({"command": "keyboard", "params": "ctrl+r"}, '{"response":{"pressed_key":"ctrl+r"},"status":"ok"}'),
    (["update_screenshot", None], '{"response":"saved","status":"ok"}'),
    ({"command": "take_screenshot"}, '{"response":"QUJD","status":"ok"}'),
    ({"command": "take_rtsp_screenshot", "params": {"rtsp": "rtsp://127.0.0.1:1/x"}},
     '{"response":"QUJD","status":"ok"}'),
    ({"command": "set_app", "params": {"app": "sleeper", "exe": "/bin/sleep", "args": ["30"]}},
     '{"response":"Running app sleeper /bin/sleep","status":"ok"}'),
    ({"command": "set_app_vars", "params": {"camera": "rtsp://c", "kiosk_url": "https://k"}},
     '{"response":"App vars set","status":"ok"}'),
    ({"command": "set_display_power", "params": {"power": "off"}}, '{"response":"Display power set to off","status":"ok"}'),
    ({"command": "update_daemon", "params": {"url": "https://127.0.0.1:1/p.deb", "sha256": "0" * 64, "signature": ""}},
     '{"response":"Updates are off: ZENDRIK_UPDATE_KEY is not set","status":"error"}'),
    ({"command": "set_device_token", "params": {"token": "dGhlLWRldmljZS10b2tlbi0wMTIz"}},
     '{"response":"Device token saved","status":"ok"}'),
    ({"command": "get_log", "params": {"lines": 0}}, '{"response":"lines must be from 1 to 1000, not 0","status":"error"}'),
    # not commands of the catalogue, or not in its form
    ({"command": "reboot"}, '{"error":"Invalid command"}'),
    ({"params": None}, '{"error":"Invalid command"}'),
    ({"command": "list_display", "params": 5}, '{"error":"Invalid command"}'),
    ({"command": "set_gamma"}, '{"error":"Invalid command"}'),
    ({"command": "set_xinput_transform", "params": {"xinput": "Vantrel"}}, '{"error":"Invalid command"}'),
    ("list_display", '{"error":"Invalid command"}'),
]


# force_restart reboots the machine: test_restart.py runs it in a namespace of its own.
ELSEWHERE = {"force_restart"}


@pytest.mark.release_only  # the tables alone
def test_the_table_covers_the_catalogue(daemon_binary):
    named = {c["command"] if isinstance(c, dict) else c[0] for c, _ in CASES if not _.startswith('{"error"')}
    assert named | ELSEWHERE == set(catalogue_names(daemon_binary))


def test_every_command_is_answered_with_its_request_id(server, daemon):
    for command, payload in CASES:
        rid = server.request(command)
        raw, _ = answer_text(server, rid)
        assert raw == f'{{"kind":"Response","payload":{{"request_id":"{rid}","payload":{payload}}}}}', command
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] Invalid command$")
    daemon.wait_log(r'INFO  zendrix_daemon::ws\] Got command SetGamma\(SetGamma \{ gamma: Value\(1\.0\) \}\)$')
    assert len([line for line in daemon.log() if "Got command SetGamma" in line]) == 1  # said once


def test_a_duplicate_member_makes_the_command_invalid(server, daemon):
    rid = "67e55044-10b1-426f-9247-bb680e5fe0c8"
    server.send('{"kind":"Request","payload":{"request_id":"%s","payload":'
                '{"command":"keyboard","params":"a","command":"list_display"}}}' % rid)
    _, payload = answer_text(server, rid)
    assert payload == {"error": "Invalid command"}


def test_other_envelopes_are_logged_and_not_answered(server, daemon):
    server.send('{"kind":"Ping"}')
    server.send('{"kind":"State","payload":1}')
    server.send('{"kind":"Response","payload":{"request_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","payload":null}}')
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Received request Ping$")
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Received request State\(Number\(1\)\)$")
    daemon.wait_log(r"INFO  zendrix_daemon::ws\] Received request Response \{ request_id: 67e55044-10b1-426f-9247-"
                    r"bb680e5fe0c8, payload: Null \}$")
    rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    answer_text(server, rid)
    assert [r.envelope["payload"]["request_id"] for r in server.envelopes("Response")] == [rid]


def test_requests_are_answered_one_at_a_time_in_order(server, daemon, fake_tools):
    fake_tools.add("xdotool", snippet="sleep 1")
    first = server.request({"command": "keyboard", "params": "a"})
    second = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    answer_text(server, second)
    assert [r.envelope["payload"]["request_id"] for r in server.envelopes("Response")] == [first, second]
    log = daemon.log()
    received_second = next(i for i, line in enumerate(log) if second in line and "Received request" in line)
    first_done = next(i for i, line in enumerate(log) if "Got command Keyboard" in line)
    assert first_done < received_second


def test_a_handler_error_with_an_empty_message(server, daemon, fake_tools):
    fake_tools.add("xgamma", code=1)
    rid = server.request({"command": "set_gamma", "params": {"gamma": {"value": 1}}})
    _, payload = answer_text(server, rid)
    assert payload == {"response": "", "status": "error"}


def test_pings_go_on_while_a_handler_runs(server, daemon, fake_tools):
    fake_tools.add("xrandr", XRANDR, snippet="sleep 4")
    rid = server.request({"command": "list_display"})
    started = time.monotonic()
    answer_text(server, rid)
    during = [r for r in server.envelopes("Ping") if started < r.when < started + 4]
    assert len(during) >= 3


def test_the_state_report(server, daemon, fake_tools):
    first = server.wait_for(lambda: server.envelopes("State"), timeout=8)[0].envelope["payload"]
    assert list(first) == ["app", "app_config", "app_vars", "cpu", "current_input", "device_time", "mem", "mem_max",
                           "xinput", "xrandr"]
    assert all(first[k] is None for k in ["app", "app_config", "app_vars", "current_input", "xinput", "xrandr"])
    assert first["cpu"] is None or 0 <= first["cpu"] <= 100
    assert 0 < first["mem"] <= first["mem_max"]
    assert first["device_time"].endswith("Z")

    fake_tools.add("xinput", "props of the device\n")
    for command in ({"command": "set_xrandr_rotation", "params": {"screen": "HDMI-1", "orientation": "right"}},
                    {"command": "set_xinput_transform", "params": {"xinput": "other"}},
                    {"command": "set_app", "params": {"app": "sleeper", "exe": "/bin/sleep", "args": ["30"]}}):
        answer_text(server, server.request(command))
    count = len(server.envelopes("State"))
    server.wait_for(lambda: len(server.envelopes("State")) >= count + 2, timeout=12)
    report = server.envelopes("State")[-1].envelope["payload"]
    assert report["xrandr"] == {"orientation": "right", "screen": "HDMI-1"}
    assert report["xinput"] == {"xinput": "other"}
    assert report["current_input"] == "props of the device\n"
    assert report["app"] == "sleeper"
    assert report["app_config"] == {"app": "sleeper", "args": ["30"], "env": {}, "exe": "/bin/sleep"}
    assert ["xinput", "list-props", "9"] in fake_tools.calls()
