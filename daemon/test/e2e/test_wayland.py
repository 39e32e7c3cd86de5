"""The device commands on a wlroots compositor: a headless sway, one for the
file, checked against what sway itself says (its outputs, its transform and
power, a key binding that fires, the size of a picture after a rotation)."""

import base64
import os
import re
import time

import pytest

from conftest import need_tool
from test_x import image_info, rgb
from wayland_servers import Sway

# One compositor for the file: its tests stay on one worker.
pytestmark = [pytest.mark.release_only, pytest.mark.xdist_group("wayland")]

BINDINGS = "bindsym Ctrl+r exec touch {marks}/ctrl-r\nbindsym F5 exec touch {marks}/F5\n"


@pytest.fixture(scope="module")
def sway():
    for tool in ("sway", "swaymsg", "grim", "wtype", "convert", "setpriv"):
        need_tool(tool)
    s = Sway(extra_config=BINDINGS)
    yield s
    s.stop()


@pytest.fixture
def on(sway, server, start_daemon):
    """on(**env) starts a daemon on the compositor; returns (daemon, ask)."""
    def start(files=None, **env):
        before = len(server.connections)
        d = start_daemon(f"http://127.0.0.1:{server.port}", files=files, **{**sway.env(), **env})
        conn = server.wait_connections(before + 1)

        def ask(command, timeout=30):
            rid = server.request(command, conn=conn)
            return server.wait_response(rid, timeout=timeout).envelope["payload"]["payload"]
        return d, ask
    return start


def transform(sway):
    return sway.outputs()[0]["transform"]


def test_the_display_server_is_chosen_once_and_named(sway, server, start_daemon, tmp_path):
    runtime = str(sway.runtime)
    cases = [  # (environment, how the start-up line names the display)
        ({"WAYLAND_DISPLAY": str(sway.socket)}, f"{sway.socket} (Wayland)"),
        ({"WAYLAND_DISPLAY": "wayland-1", "XDG_RUNTIME_DIR": runtime}, f"{sway.socket} (Wayland)"),
        ({"WAYLAND_DISPLAY": "wayland-1", "XDG_RUNTIME_DIR": runtime, "ZENDRIK_DISPLAY_SERVER": "x11"}, ":0"),
        ({"WAYLAND_DISPLAY": str(tmp_path / "no-such-socket")}, ":0"),
        ({"WAYLAND_DISPLAY": "wayland-9", "ZENDRIK_DISPLAY_SERVER": "wayland"}, "wayland-9 (Wayland)"),
    ]
    for env, named in cases:
        d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=":0", **env)
        line = d.wait_log(r"Starting zendrix_daemon")[0]
        assert re.search(r", display (.*?);", line).group(1) == named, (env, line)
        d.stop()


def test_outputs_and_rotation_as_sway_reports_them(sway, on, tmp_path):
    d, ask = on()
    assert ask({"command": "list_display"}) == {
        "response": {"outputs": [{"connected": True, "name": "HEADLESS-1", "primary": True}]}, "status": "ok"}
    # xrandr's left is a quarter turn counter-clockwise: sway calls it 270.
    for orientation, sways in [("left", "270"), ("inverted", "180"), ("right", "90"), ("normal", "normal")]:
        answer = ask({"command": "set_xrandr_rotation", "params": {"screen": "HEADLESS-1", "orientation": orientation}})
        assert answer == {"response": f"Screen HEADLESS-1 orientation set to {orientation}", "status": "ok"}
        assert transform(sway) == sways, orientation
        assert (d.workdir / "rotation-config.json").read_text() == \
            f'{{"screen":"HEADLESS-1","orientation":"{orientation}"}}'
    for screen in ("HDMI-1", "HEADLESS-1; exec touch /tmp/zd-pwned"):
        answer = ask({"command": "set_xrandr_rotation", "params": {"screen": screen, "orientation": "left"}})
        assert answer == {"response": "Screen does not exist", "status": "error"}
    assert transform(sway) == "normal"


@pytest.mark.parametrize("way", ["scripts", "native"])
def test_screenshots_follow_the_rotation(sway, on, tmp_path, way):
    _, ask = on(ZENDRIK_CAPTURE=way)
    try:
        for orientation, size in [("normal", (320, 180)), ("left", (180, 320))]:
            ask({"command": "set_xrandr_rotation", "params": {"screen": "HEADLESS-1", "orientation": orientation}})
            # The background client redraws for the new size in its own time; until
            # it has, the compositor shows its own grey. The size is right at once.
            deadline = time.monotonic() + 20
            while True:
                answer = ask({"command": "take_screenshot"})
                assert answer["status"] == "ok", answer
                w, h, colour = image_info(base64.b64decode(answer["response"], validate=True), tmp_path)
                assert (w, h) == size, (way, orientation)
                r, g, b = rgb(colour)  # the background, #336699
                if abs(r - 0x33) < 12 and abs(g - 0x66) < 12 and abs(b - 0x99) < 12:
                    break
                assert time.monotonic() < deadline, colour
    finally:
        sway.swaymsg("output", "HEADLESS-1", "transform", "normal")


def test_the_upload_sends_the_native_picture(sway, on, server, tmp_path):
    _, ask = on(ZENDRIK_CAPTURE="native")
    assert ask({"command": "update_screenshot"}) == {"response": "Screenshot saved", "status": "ok"}
    assert image_info(server.uploads[-1].data, tmp_path)[:2] == (320, 180)


def test_keys_reach_the_compositor_and_hostile_texts_do_not(sway, on):
    _, ask = on()
    assert ask({"command": "keyboard", "params": "ctrl+r F5"}) == {"response": {"pressed_key": "ctrl+r F5"},
                                                                   "status": "ok"}
    deadline = time.monotonic() + 15
    while not all((sway.marks / m).exists() for m in ("ctrl-r", "F5")) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sorted(p.name for p in sway.marks.iterdir()) == ["F5", "ctrl-r"]
    refused = [  # (key text, what the answer says)
        ("--help", "Refused the key text: xdotool reads '--help' as an option"),
        ("type", "Refused the key text: xdotool reads 'type' as a command of its own"),
        ("ctrl+", "Refused the key text: 'ctrl+' names no key"),
        ("ctrl+a+b", "Refused the key text: 'ctrl+a+b' holds a key after its key"),
    ]
    for text, said in refused:
        assert ask({"command": "keyboard", "params": text}) == {"response": said, "status": "error"}, text
    # Not a key: wtype says so, and nothing reaches a shell.
    answer = ask({"command": "keyboard", "params": "$(touch${IFS}/tmp/zd-wayland-pwned)"})
    assert answer["status"] == "error"
    assert not os.path.exists("/tmp/zd-wayland-pwned")


def test_what_the_headless_compositor_lacks_is_said(sway, on):
    d, ask = on()
    answer = ask({"command": "set_gamma", "params": {"gamma": {"value": 1.2}}})
    assert answer == {"response": "no output of the compositor accepts gamma ramps", "status": "error"}
    assert not (d.workdir / "gamma-config.json").exists()

    # The answer is what sway shows: its headless outputs here fail to commit a
    # switch (it logs "Failed to commit output"), which must not be called done.
    answer = ask({"command": "set_display_power", "params": {"power": "off"}})
    if answer["status"] == "ok":
        assert answer["response"] == "Display power set to off" and sway.outputs()[0]["dpms"] is False
        assert ask({"command": "set_display_power", "params": {"power": "on"}})["status"] == "ok"
        assert sway.outputs()[0]["dpms"] is True
    else:
        assert re.fullmatch(r"The display's power cannot be set: the compositor did not switch the output's power "
                            r"and (cec-client is not installed|no CEC adapter answers)", answer["response"]), answer
        assert sway.outputs()[0]["dpms"] is True
        # Nothing of the switch is left pending: the output still takes a transform.
        sway.swaymsg("output", "HEADLESS-1", "transform", "90")
        assert transform(sway) == "90"
        sway.swaymsg("output", "HEADLESS-1", "transform", "normal")

    # No touch device on a headless compositor: listed as none, calibrating one is an error naming it.
    assert ask({"command": "list_xinput"}) == {"response": {"current_input": None, "input_list": ""}, "status": "ok"}
    assert ask({"command": "set_xinput_transform", "params": {"xinput": "zytronic"}}) == {
        "response": "the compositor has no input device named 'Zytronic Displays Limited Zytronic Touchscreen "
                    "Controller'", "status": "error"}
    assert ask({"command": "set_default_xinputs"}) == {
        "response": "Set default inputs for 'Zytronic', 'USBest', 'Silicon'", "status": "ok"}


def test_the_screen_watch_samples_the_compositor(sway, on, server):
    d, _ = on(ZENDRIK_SCREEN_WATCH="1")

    def screens(since=0):
        return [r.envelope["payload"]["screen"] for r in server.envelopes("State")[since:]
                if "screen" in r.envelope["payload"]]
    assert server.wait_for(lambda: screens(), timeout=20)[-1]["black"] is False
    try:
        sway.swaymsg("output", "*", "bg", "#000000", "solid_color")
        since = len(server.envelopes("State"))
        server.wait_for(lambda: [s for s in screens(since) if s["black"]], timeout=20)
        d.wait_log(r"WARN  zendrix_daemon::command\] The screen is black$")
    finally:
        sway.swaymsg("output", "*", "bg", "#336699", "solid_color")


def test_the_saved_rotation_is_applied_at_start_and_healed(sway, on):
    """Applied at start; turned back behind the daemon's back, it is applied
    again by the minute's self-heal."""
    d, _ = on(ZENDRIK_DISPLAY_HEAL="on", files={"rotation-config.json": '{"screen":"HEADLESS-1","orientation":"left"}'})
    try:
        deadline = time.monotonic() + 15
        while transform(sway) != "270" and time.monotonic() < deadline:
            time.sleep(0.1)
        assert transform(sway) == "270", "\n".join(d.log())
        sway.swaymsg("output", "HEADLESS-1", "transform", "normal")
        deadline = time.monotonic() + 80
        while transform(sway) != "270" and time.monotonic() < deadline:
            time.sleep(0.5)
        assert transform(sway) == "270"
        d.wait_log(r"Display self-heal: HEADLESS-1 shows the rotation normal, saved is left; applying")
    finally:
        d.stop()
        sway.swaymsg("output", "HEADLESS-1", "transform", "normal")
