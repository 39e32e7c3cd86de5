"""Display power on command and on a schedule, and the device's health in
the state report."""

import datetime

import pytest

import xservers
from conftest import need_tool

# A stand-in for xset on a server with DPMS: it keeps the monitor's state in
# a file and reports it as `xset q` does.
FAKE_XSET_WITH_DPMS = r'''
state="$d/monitor"
case "$*" in
  "dpms force off") echo Off > "$state" ;;
  "dpms force on") echo On > "$state" ;;
  q) printf 'DPMS (Energy Star):\n  DPMS is Enabled\n  Monitor is %s\n' "$(cat "$state" 2>/dev/null || echo On)" ;;
esac
'''


def states(server, since=0):
    return [r.envelope["payload"] for r in server.envelopes("State")[since:]]


def answer(server, command, timeout=20):
    rid = server.request(command)
    return server.wait_response(rid, timeout=timeout).envelope["payload"]["payload"]


@pytest.fixture
def xvfb():
    for tool in ("Xvfb", "xdpyinfo", "xset"):
        need_tool(tool)
    x = xservers.xvfb()
    yield x
    x.stop()


def test_without_dpms_or_cec_the_command_says_why(server, start_daemon, xvfb):
    """Xvfb has no DPMS extension (nor does the Xorg dummy driver), and no
    cec-client is installed: the answer says so, nothing pretends."""
    start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=xvfb.display)
    server.wait_connections(1)
    got = answer(server, {"command": "set_display_power", "params": {"power": "off"}})
    assert got == {"response": "The display's power cannot be set: the X server has no DPMS extension and cec-client "
                               "is not installed", "status": "error"}
    # The report says what xset says: it cannot tell.
    since = len(server.envelopes("State"))
    report = server.wait_for(lambda: states(server, since), timeout=10)[0]
    assert "display_power" not in report  # the command did not take: nothing to show yet


def test_cec_and_dpms_in_order(server, start_daemon, fake_tools, xvfb):
    fake_tools.add("cec-client", snippet='cat >> "$d/cec.stdin"')
    fake_tools.add("xset", snippet=FAKE_XSET_WITH_DPMS)
    start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=xvfb.display, PATH=fake_tools.path)
    server.wait_connections(1)
    assert answer(server, {"command": "set_display_power", "params": {"power": "off"}}) == {
        "response": "Display power set to off", "status": "ok"}
    assert [c for c in fake_tools.calls() if c[0] in ("cec-client", "xset")] == [
        ["cec-client", "-s", "-d", "1"], ["xset", "q"], ["xset", "+dpms"], ["xset", "dpms", "force", "off"]]
    assert (fake_tools.dir / "cec.stdin").read_text() == "standby 0"
    since = len(server.envelopes("State"))
    assert server.wait_for(lambda: [s for s in states(server, since) if s.get("display_power") == "off"], timeout=10)
    answer(server, {"command": "set_display_power", "params": {"power": "on"}})
    since = len(server.envelopes("State"))
    assert server.wait_for(lambda: [s for s in states(server, since) if s.get("display_power") == "on"], timeout=10)
    assert (fake_tools.dir / "cec.stdin").read_text() == "standby 0on 0"


def test_the_schedule_switches_at_start_and_the_watch_leaves_a_dark_screen_alone(server, start_daemon, fake_tools,
                                                                                 xvfb, tmp_path):
    """A schedule that has the display off now: switched off at start; the
    screen watch (on a black Xvfb) says the display is off, not black, and
    the app is not restarted for it."""
    fake_tools.add("cec-client", snippet='cat >> "$d/cec.stdin"')
    fake_tools.add("xset", snippet=FAKE_XSET_WITH_DPMS)
    tomorrow = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)).strftime("%a")
    app = tmp_path / "kiosk.sh"
    app.write_text(f"#!/bin/sh\necho $$ >> {tmp_path / 'starts'}\nexec sleep 60\n")
    app.chmod(0o755)
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=xvfb.display, PATH=fake_tools.path, TZ="UTC",
                     ZENDRIK_DISPLAY_SCHEDULE=f"{tomorrow} 00:00-24:00", ZENDRIK_SCREEN_WATCH="1",
                     ZENDRIK_SCREEN_BLACK_RESTART="2",
                     files={"app-config.json": '{"app":"kiosk","args":[],"exe":"%s","env":{}}' % app})
    d.wait_log(r"INFO  zendrix_daemon\] The display schedule switches the display off$")
    server.wait_connections(1)
    report = server.wait_for(lambda: [s for s in states(server) if s.get("screen")], timeout=15)[-1]
    assert report["screen"] == {"display_off": True}
    assert report["display_power"] == "off"
    since = len(server.envelopes("State"))
    server.wait_for(lambda: len(states(server, since)) >= 2, timeout=15)  # more than the black limit
    assert not [line for line in d.log() if "The screen is black" in line or "starting it again" in line]
    assert len((tmp_path / "starts").read_text().split()) == 1


def test_a_malformed_schedule_is_one_line(server, start_daemon):
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_DISPLAY_SCHEDULE="Mon-Fry 07:00-19:00")
    d.wait_log(r"ERROR zendrix_daemon\] ZENDRIK_DISPLAY_SCHEDULE: 'Mon-Fry' names no days \(Mon, Tue, Wed, Thu, Fri, "
               r"Sat, Sun, or a range Mon-Fri\); the display is not switched by a schedule$")
    server.wait_connections(1)
    report = server.wait_for(lambda: states(server), timeout=10)[0]
    assert "display_power" not in report


def test_health_in_the_state_report_only_when_asked(server, start_daemon):
    start_daemon(f"http://127.0.0.1:{server.port}")
    start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_HEALTH="on")
    server.wait_connections(2)
    conns = server.connections[:2]
    reports = server.wait_for(
        lambda: len({id(c) for c in conns for r in c.recent if r.envelope and r.envelope["kind"] == "State"}) == 2
        and [[r.envelope["payload"] for r in c.recent if r.envelope and r.envelope["kind"] == "State"][-1]
             for c in conns], timeout=15)
    with_health = [r for r in reports if "health" in r]
    assert len(with_health) == 1
    health = with_health[0]["health"]
    for member in ("disk_free_bytes", "disk_total_bytes", "root_free_bytes", "root_total_bytes",
                   "mem_available_bytes", "mem_total_bytes", "uptime_s", "load_1m", "daemon_rss_bytes",
                   "app_restarts"):
        assert member in health, member
    assert 0 < health["disk_free_bytes"] <= health["disk_total_bytes"]
    assert 0 < health["mem_available_bytes"] <= health["mem_total_bytes"]
    assert health["app_restarts"] == 0
    assert 1 << 20 < health["daemon_rss_bytes"] < 1 << 30
