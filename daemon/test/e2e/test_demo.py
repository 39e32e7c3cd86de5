"""The demo's walk through every command runs clean (scripts/demo runs the same)."""

import subprocess

import pytest

from conftest import ROOT, need_tool

# The real tools' output on a real X server; the daemon's paths are those of test_dispatch.
pytestmark = pytest.mark.release_only


def test_the_demo_walk_answers_every_step_as_expected(daemon_binary, tmp_path):
    for tool in ["Xorg", "xdpyinfo", "xsetroot", "import", "ffmpeg", "curl", "xdotool", "xgamma", "xinput"]:
        need_tool(tool)
    out = subprocess.run(["/usr/bin/python3", str(ROOT / "daemon" / "test" / "e2e" / "demo_walk.py"), "--daemon",
                          str(daemon_binary), "--workdir", str(tmp_path)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "every step answered as expected" in out.stdout
    assert (tmp_path / "pictures" / "desktop.jpg").stat().st_size > 0
    assert (tmp_path / "pictures" / "camera.jpg").stat().st_size > 0
