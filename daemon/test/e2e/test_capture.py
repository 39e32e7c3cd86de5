"""ZENDRIK_CAPTURE=native on real X servers: the picture matches the one the
scripts make, 24- and 16-bit screens are read, an indexed one is left to the
scripts with one warning, and a display that cannot be opened is an error
answer, never a crash."""

import base64
import re

import pytest

import xservers
from conftest import need_tool

# The mean error allowed between the two pictures, as a share of full scale
# (measured: 0.30 % at depth 24, 0.35 % at depth 16).
MEAN_ERROR_BOUND = 0.01


@pytest.fixture(scope="module")
def tools():
    for tool in ("Xvfb", "xdpyinfo", "import", "convert", "compare", "identify", "display", "base64"):
        need_tool(tool)


def painted(depth, workdir):
    """An Xvfb of 1920x1080 whose root shows a known pattern: gradients,
    fine checks, diagonal hatching and flat shapes."""
    x = xservers.xvfb(depth=depth, size="1920x1080")
    pattern = workdir / "pattern.png"
    made = x.run("convert", "-size", "1920x1080", "gradient:red-blue",
                 "(", "-size", "640x360", "pattern:checkerboard", ")", "-geometry", "+100+100", "-composite",
                 "(", "-size", "500x300", "pattern:hs_diagcross", ")", "-geometry", "+1000+600", "-composite",
                 "-fill", "green", "-draw", "rectangle 800,100 1200,400",
                 "-fill", "yellow", "-draw", "circle 400,800 500,900", str(pattern))
    assert made.returncode == 0, made.stderr
    x.run("display", "-window", "root", str(pattern))  # sets the root's background and leaves
    return x


def screenshot(server, start_daemon, display, workdir, name, **env):
    before = len(server.connections)  # counted before the daemon can connect
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=display.display, **env)
    conn = server.wait_connections(before + 1)
    rid = server.request({"command": "take_screenshot"}, conn=conn)
    answer = server.wait_response(rid, timeout=60).envelope["payload"]["payload"]
    assert answer["status"] == "ok", answer
    path = workdir / f"{name}.jpg"
    path.write_bytes(base64.b64decode(answer["response"], validate=True))
    return d, path


def mean_error(a, b, display):
    out = display.run("compare", "-metric", "MAE", str(a), str(b), "null:")
    return float(re.search(r"\(([0-9.e-]+)\)", out.stderr).group(1))


@pytest.mark.parametrize("depth", [24, 16])
def test_the_native_picture_matches_the_scripts(server, start_daemon, tools, tmp_path, depth):
    x = painted(depth, tmp_path)
    try:
        d, native = screenshot(server, start_daemon, x, tmp_path, "native", ZENDRIK_CAPTURE="native")
        _, scripts = screenshot(server, start_daemon, x, tmp_path, "scripts")
        sizes = [x.run("identify", "-format", "%wx%h %m", str(p)).stdout for p in (native, scripts)]
        assert sizes == ["480x270 JPEG", "480x270 JPEG"]
        assert mean_error(native, scripts, x) < MEAN_ERROR_BOUND
        assert not [line for line in d.log() if "WARN" in line]
    finally:
        x.stop()


def test_an_indexed_screen_is_left_to_the_scripts_with_one_warning(server, start_daemon, tools, tmp_path):
    x = xservers.xvfb(depth=8)
    try:
        d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=x.display, ZENDRIK_CAPTURE="native")
        conn = server.wait_connections(1)
        for _ in range(2):
            rid = server.request({"command": "take_screenshot"}, conn=conn)
            answer = server.wait_response(rid, timeout=60).envelope["payload"]["payload"]
            assert answer["status"] == "ok" and base64.b64decode(answer["response"])[:2] == b"\xff\xd8"
        warned = d.wait_log(r"WARN .*The screen cannot be read by the capture \(the visual of depth 8 is not "
                            r"TrueColor\); screenshots are taken by the scripts$")
        assert len(warned) == 1
    finally:
        x.stop()


def test_no_display_is_an_error_answer(server, start_daemon, tools, tmp_path):
    d = start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=":97", ZENDRIK_CAPTURE="native")
    conn = server.wait_connections(1)
    for command in ({"command": "take_screenshot"}, {"command": "update_screenshot"}):
        rid = server.request(command, conn=conn)
        assert server.wait_response(rid, timeout=60).envelope["payload"]["payload"] == {
            "response": "Can't open display :97", "status": "error"}
    # The daemon goes on.
    rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}}, conn=conn)
    assert server.wait_response(rid).envelope["payload"]["payload"]["status"] == "ok"
    assert d.proc.poll() is None


def test_the_upload_sends_the_native_picture(server, start_daemon, tools, tmp_path):
    x = xservers.xvfb()
    try:
        start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=x.display, ZENDRIK_CAPTURE="native")
        conn = server.wait_connections(1)
        rid = server.request({"command": "update_screenshot"}, conn=conn)
        assert server.wait_response(rid, timeout=60).envelope["payload"]["payload"] == {
            "response": "Screenshot saved", "status": "ok"}
        [upload] = server.uploads
        (tmp_path / "uploaded.jpg").write_bytes(upload.data)
        assert x.run("identify", "-format", "%wx%h %m", str(tmp_path / "uploaded.jpg")).stdout == "320x200 JPEG"
    finally:
        x.stop()
