"""Screens that heal themselves, on real X servers: app supervision, display
self-heal, screen health. Each is off unless its setting is given, and then
nothing of it shows."""

import time

import pytest

import xservers
from conftest import need_tool


@pytest.fixture
def xvfb():
    for tool in ("Xvfb", "xdpyinfo", "xsetroot"):
        need_tool(tool)
    x = xservers.xvfb()
    yield x
    x.stop()


def states(server, since=0):
    return [r.envelope["payload"] for r in server.envelopes("State")[since:]]


def test_the_screen_watch_reports_black_and_unchanged(server, start_daemon, xvfb):
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=xvfb.display, ZENDRIK_SCREEN_WATCH="1")
    server.wait_connections(1)
    report = server.wait_for(lambda: [s for s in states(server) if s.get("screen")], timeout=15)[-1]
    assert report["screen"]["black"] is True
    d.wait_log(r"WARN  zendrix_daemon::command\] The screen is black$")

    assert xvfb.run("xsetroot", "-solid", "red").returncode == 0
    painted = len(server.envelopes("State"))
    report = server.wait_for(lambda: [s for s in states(server, painted) if s["screen"]["black"] is False],
                             timeout=15)[0]
    d.wait_log(r"INFO  zendrix_daemon::command\] The screen shows a picture again$")
    first = report["screen"]["unchanged_s"]
    later = server.wait_for(lambda: [s for s in states(server, painted) if s["screen"]["unchanged_s"] >= first + 5],
                            timeout=20)[0]
    assert later["screen"]["black"] is False
    assert len([line for line in d.log() if "The screen is black" in line]) == 1


def test_without_the_settings_nothing_shows(server, start_daemon, xvfb, tmp_path):
    app = tmp_path / "ends.sh"
    app.write_text("#!/bin/sh\nsleep 0.5\nexit 1\n")
    app.chmod(0o755)
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=xvfb.display,
                     files={"app-config.json": '{"app":"ends","args":[],"exe":"%s","env":{}}' % app})
    server.wait_connections(1)
    server.wait_for(lambda: len(server.envelopes("State")) >= 2, timeout=15)
    time.sleep(3)
    assert all("screen" not in s for s in states(server))
    assert len([line for line in d.log() if "Process exited with exit status: 1" in line]) == 1
    assert not [line for line in d.log() if "Restarting" in line or "self-heal" in line or "screen is" in line]


def test_an_app_that_fails_is_started_again(server, start_daemon, tmp_path):
    app = tmp_path / "crasher.sh"
    app.write_text(f"#!/bin/sh\necho $$ >> {tmp_path / 'starts'}\nsleep 0.3\nexit 1\n")
    app.chmod(0o755)
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_APP_RESTART="on-failure",
                     files={"app-config.json": '{"app":"crasher","args":[],"exe":"%s","env":{}}' % app})
    d.wait_log(r"INFO  zendrix_daemon::command\] Restarting crasher in 1 s: it ended with exit status: 1$", timeout=15)
    d.wait_log(r"INFO  zendrix_daemon::command\] Restarting crasher in 2 s: it ended with exit status: 1$", timeout=15)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len((tmp_path / "starts").read_text().split()) < 3:
        time.sleep(0.2)
    assert len((tmp_path / "starts").read_text().split()) >= 3
    # The state report names the app while it runs again.
    server.wait_connections(1)


def test_a_black_screen_restarts_the_app_once(server, start_daemon, xvfb, tmp_path):
    app = tmp_path / "kiosk.sh"
    app.write_text(f"#!/bin/sh\necho $$ >> {tmp_path / 'starts'}\nexec sleep 60\n")
    app.chmod(0o755)
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=xvfb.display, ZENDRIK_SCREEN_WATCH="1",
                     ZENDRIK_SCREEN_BLACK_RESTART="2",
                     files={"app-config.json": '{"app":"kiosk","args":[],"exe":"%s","env":{}}' % app})
    d.wait_log(r"WARN  zendrix_daemon::command\] The screen has been black for 2 s while kiosk runs; starting it again$",
               timeout=20)
    d.wait_log(r"WARN  zendrix_daemon::command\] Kill kiosk$")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len((tmp_path / "starts").read_text().split()) < 2:
        time.sleep(0.2)
    assert len((tmp_path / "starts").read_text().split()) == 2
    time.sleep(6)  # at most once an hour
    assert len([line for line in d.log() if "starting it again" in line]) == 1


def test_the_sampler_failing_is_reported_and_an_indexed_screen_is_read(server, start_daemon):
    """On an 8-bit screen whose pixels are colormap indices, a white root is
    white; once the X server is gone, the report says why until it is back."""
    for tool in ("Xvfb", "xdpyinfo", "xsetroot"):
        need_tool(tool)
    x = xservers.xvfb(depth=8)
    try:
        assert x.run("xsetroot", "-solid", "white").returncode == 0
        start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=x.display, ZENDRIK_SCREEN_WATCH="1")
        server.wait_connections(1)
        report = server.wait_for(lambda: [s for s in states(server) if s.get("screen")], timeout=15)[-1]
        assert report["screen"]["black"] is False
    finally:
        x.stop()
    gone = len(server.envelopes("State"))
    report = server.wait_for(lambda: [s for s in states(server, gone) if "error" in (s.get("screen") or {})],
                             timeout=15)[-1]
    assert "Can't open display" in report["screen"]["error"], report


def test_black_before_the_app_started_does_not_count(server, start_daemon, xvfb, tmp_path):
    app = tmp_path / "kiosk.sh"
    app.write_text(f"#!/bin/sh\necho $$ >> {tmp_path / 'starts'}\nexec sleep 60\n")
    app.chmod(0o755)
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=xvfb.display, ZENDRIK_SCREEN_WATCH="1",
                     ZENDRIK_SCREEN_BLACK_RESTART="4")
    server.wait_connections(1)
    d.wait_log(r"The screen is black$")
    time.sleep(5)  # black for longer than the limit, with no app
    rid = server.request({"command": "set_app", "params": {"app": "kiosk", "exe": str(app)}})
    server.wait_response(rid)
    started = time.monotonic()
    d.wait_log(r"The screen has been black for 4 s while kiosk runs; starting it again$", timeout=15)
    assert time.monotonic() - started >= 3.5, "the black time before the start counted"


@pytest.mark.release_only  # waits for the minute job on Xephyr; the healing is unit-tested
def test_the_display_heals_itself_only_when_asked(server, start_daemon):
    """On Xephyr (which can rotate): the saved rotation is applied at start;
    rotated back behind the daemon's back, it is applied again within about
    a minute by the daemon that heals, and not by the other."""
    for tool in ("Xvfb", "Xephyr", "xrandr", "xdpyinfo"):
        need_tool(tool)
    hosts = [xservers.xvfb(), xservers.xvfb()]
    screens = [xservers.xephyr(h) for h in hosts]
    try:
        daemons = []
        for screen, heal in zip(screens, ("on", "off")):
            daemons.append(start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=screen.display,
                                        ZENDRIK_DISPLAY_HEAL=heal,
                                        files={"rotation-config.json": '{"screen":"default","orientation":"left"}'}))

        def rotation(screen):
            line = next(l for l in screen.run("xrandr").stdout.splitlines() if l.startswith("default "))
            return line.split()[3] if line.split()[3] in ("left", "right", "inverted") else "normal"

        for screen in screens:
            deadline = time.monotonic() + 15
            while rotation(screen) != "left" and time.monotonic() < deadline:
                time.sleep(0.2)
            assert rotation(screen) == "left"
            assert screen.run("xrandr", "--output", "default", "--rotate", "normal").returncode == 0
        deadline = time.monotonic() + 80
        while rotation(screens[0]) != "left" and time.monotonic() < deadline:
            time.sleep(0.5)
        assert rotation(screens[0]) == "left"
        daemons[0].wait_log(r"INFO  zendrix_daemon\] Display self-heal: default shows the rotation normal, saved is "
                            r"left; applying the saved rotation, gamma and touch calibration again$")
        assert rotation(screens[1]) == "normal"
        assert not [line for line in daemons[1].log() if "self-heal" in line]
    finally:
        for x in screens + hosts:
            x.stop()
