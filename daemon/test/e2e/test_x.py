"""The device commands with the real tools under headless X servers."""

import base64
import re
import subprocess

import pytest

import xservers
from conftest import need_tool

# What the real tools do on real X servers; the daemon's paths are those of test_dispatch.
pytestmark = pytest.mark.release_only

XTOOLS = ["Xvfb", "Xorg", "Xephyr", "xdpyinfo", "xrandr", "xinput", "xgamma", "xdotool", "import", "convert",
          "base64", "ffmpeg", "curl", "xsetroot", "xev"]


@pytest.fixture(scope="module")
def tools():
    for tool in XTOOLS:
        need_tool(tool)


@pytest.fixture(scope="module")
def xvfb(tools):
    x = xservers.xvfb()
    yield x
    x.stop()


@pytest.fixture(scope="module")
def xorg(tools, tmp_path_factory):
    x = xservers.xorg_dummy(tmp_path_factory.mktemp("xorg"))
    yield x
    x.stop()


@pytest.fixture(scope="module")
def xephyr(tools):
    host = xservers.xvfb()  # its own: Xephyr's window would cover the other tests' desktop
    x = xservers.xephyr(host)
    yield x
    x.stop()
    host.stop()


def on(display, server, start_daemon, **files):
    """A daemon on `display`; returns (daemon, ask) where ask(command) gives the answer payload."""
    before = len(server.connections)
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=display.display,
                     files={k.replace("_", "-") + ".json": v for k, v in files.items()})
    conn = server.wait_connections(before + 1)

    def ask(command, timeout=30):
        rid = server.request(command, conn=conn)
        return server.wait_response(rid, timeout=timeout).envelope["payload"]["payload"]
    return d, ask


def image_info(data, workdir):
    """(width, height, colour at 10,10) of an image."""
    path = workdir / "probe.jpg"
    path.write_bytes(data)
    out = subprocess.run(["convert", str(path), "-format", "%w %h %[pixel:p{10,10}]", "info:"], capture_output=True,
                         text=True, check=True).stdout
    w, h, colour = out.split(" ", 2)
    return int(w), int(h), colour


def rgb(colour):
    return [float(v) for v in re.findall(r"[\d.]+", colour)[:3]]


def test_listings_from_xvfb_and_xorg(server, start_daemon, xvfb, xorg):
    _, ask = on(xvfb, server, start_daemon)
    assert ask({"command": "list_display"}) == {
        "response": {"outputs": [{"connected": True, "name": "screen", "primary": False}]}, "status": "ok"}
    _, ask = on(xorg, server, start_daemon)
    outputs = ask({"command": "list_display"})["response"]["outputs"]
    assert outputs[0] == {"connected": True, "name": "DUMMY0", "primary": True}
    # Whatever further outputs the driver offers are listed as not connected.
    assert all(o == {"connected": False, "name": f"DUMMY{i}", "primary": False} for i, o in enumerate(outputs[1:], 1))
    listed = [line.split(" ")[0] for line in xorg.run("xrandr").stdout.splitlines()[1:] if not line.startswith(" ")]
    assert [o["name"] for o in outputs] == listed


def test_rotation_that_succeeds_and_one_that_fails(server, start_daemon, xvfb, xephyr, tmp_path):
    _, ask = on(xephyr, server, start_daemon)
    assert ask({"command": "set_xrandr_rotation", "params": {"screen": "default", "orientation": "left"}}) == {
        "response": "Screen default orientation set to left", "status": "ok"}
    assert (tmp_path / "work0" / "rotation-config.json").read_text() == '{"screen":"default","orientation":"left"}'
    assert " left (" in xephyr.run("xrandr").stdout
    ask({"command": "set_xrandr_rotation", "params": {"screen": "default", "orientation": "normal"}})

    _, ask = on(xvfb, server, start_daemon)
    assert ask({"command": "set_xrandr_rotation", "params": {"screen": "screen", "orientation": "left"}}) == {
        "response": 'xrandr: output screen cannot use rotation "left" reflection "none"\n', "status": "error"}
    assert not (tmp_path / "work1" / "rotation-config.json").exists()
    assert ask({"command": "set_xrandr_rotation", "params": {"screen": "HDMI-1", "orientation": "left"}}) == {
        "response": "Screen does not exist", "status": "error"}


def test_touch_calibration_on_declared_controllers(server, start_daemon, xorg):
    _, ask = on(xorg, server, start_daemon)
    assert ask({"command": "set_default_xinputs"})["status"] == "ok"
    for name in xservers.TOUCH_CONTROLLERS[:3]:
        props = xorg.run("xinput", "list-props", name).stdout
        assert re.search(r"Coordinate Transformation Matrix \(\d+\):\s+0\.000000, -1\.000000, 1\.000000, 1\.000000, "
                         r"0\.000000, 0\.000000, 0\.000000, 0\.000000, 1\.000000", props), props
    expected = {
        "zytronic": "0.000000, -1.000000, 1.000000, 1.000000, 0.000000, 0.000000",
        "usbest": "0.000000, -1.000000, 1.000000, 1.000000, 0.000000, 0.000000",
        "silicon": "0.000000, -1.000000, 1.000000, 1.000000, 0.000000, 0.000000",
        "vantrel": "0.000000, 1.000000, 0.000000, -1.000000, 0.000000, 1.000000",
        "other": "0.000000, 1.000000, 0.000000, 1.000000, 0.000000, 0.000000",
        "another": "0.000000, -1.000000, 1.000000, 1.000000, 0.000000, 0.000000",
    }
    for kind, matrix in expected.items():
        answer = ask({"command": "set_xinput_transform", "params": {"xinput": kind}})
        assert answer["status"] == "ok", answer
        listed = ask({"command": "list_xinput"})["response"]
        assert "Spare Touch 9" in listed["input_list"]
        assert matrix in listed["current_input"], (kind, listed["current_input"])
    custom = {"custom": {"name": "Spare Touch 9", "transform": "1 0 0 0 1 0 0 0 1"}}
    assert ask({"command": "set_xinput_transform", "params": {"xinput": custom}})["status"] == "ok"
    assert "1.000000, 0.000000, 0.000000, 0.000000, 1.000000" in xorg.run("xinput", "list-props", "9").stdout


def test_gamma_set_on_xorg_and_refused_on_xvfb(server, start_daemon, xorg, xvfb):
    _, ask = on(xorg, server, start_daemon)
    assert ask({"command": "set_gamma", "params": {"gamma": {"rgb": {"red": 1, "green": 0.9, "blue": 0.8}}}}) == {
        "response": "Set gamma to -rgamma 1 -ggamma 0.9 -bgamma 0.8", "status": "ok"}
    assert "0.900" in xorg.run("xgamma").stderr
    xorg.run("xgamma", "-gamma", "1")
    _, ask = on(xvfb, server, start_daemon)
    answer = ask({"command": "set_gamma", "params": {"gamma": {"value": 1.2}}})
    assert answer["status"] == "error" and "Unable to query video extension version" in answer["response"]


def test_screenshot_of_a_coloured_desktop(server, start_daemon, xvfb, tmp_path):
    xvfb.run("xsetroot", "-solid", "#ff0000")
    _, ask = on(xvfb, server, start_daemon)
    answer = ask({"command": "take_screenshot"})
    assert answer["status"] == "ok"
    w, h, colour = image_info(base64.b64decode(answer["response"], validate=True), tmp_path)
    assert (w, h) == (320, 200)
    r, g, b = rgb(colour)
    assert r > 200 and g < 60 and b < 60, colour


def test_screenshot_upload_reaches_the_server(server, start_daemon, xvfb, tmp_path):
    xvfb.run("xsetroot", "-solid", "#0000ff")
    before = len(server.connections)
    d = start_daemon(f"http://127.0.0.1:{server.port}/", DISPLAY=xvfb.display)  # a base URL ending in a slash
    conn = server.wait_connections(before + 1)
    rid = server.request({"command": "update_screenshot"}, conn=conn)
    assert server.wait_response(rid, timeout=30).envelope["payload"]["payload"] == {
        "response": "Screenshot saved", "status": "ok"}
    upload = server.uploads[-1]
    assert upload.request_line.startswith("POST //api/online/app_host/")
    w, h, colour = image_info(upload.data, tmp_path)
    assert (w, h) == (320, 200) and rgb(colour)[2] > 200
    del d


def test_a_key_press_arrives(server, start_daemon, xvfb):
    _, ask = on(xvfb, server, start_daemon)
    watcher = subprocess.Popen(["stdbuf", "-o0", "xev", "-root", "-event", "keyboard"],
                               env={"DISPLAY": xvfb.display, "PATH": "/usr/bin"},
                               stdout=subprocess.PIPE, text=True)
    try:
        import time
        time.sleep(0.5)
        assert ask({"command": "keyboard", "params": "ctrl+r"}) == {"response": {"pressed_key": "ctrl+r"},
                                                                  "status": "ok"}
        time.sleep(0.5)
    finally:
        watcher.terminate()
    seen = watcher.communicate(timeout=5)[0]
    assert "keysym 0x72, r" in seen and "Control_L" in seen


def test_an_rtsp_frame(server, start_daemon, xvfb, tmp_path):
    need_tool("ffmpeg")
    stream = xservers.RtspStream()
    try:
        _, ask = on(xvfb, server, start_daemon)
        answer = ask({"command": "take_rtsp_screenshot", "params": {"rtsp": stream.url}}, timeout=60)
        assert answer["status"] == "ok", answer
        w, h, _ = image_info(base64.b64decode(answer["response"]), tmp_path)
        assert (w, h) == (640, 360)
    finally:
        stream.stop()
