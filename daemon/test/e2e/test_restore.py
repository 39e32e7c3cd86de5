"""Saved settings are applied again at start, in order, whatever fails."""

import re

from test_dispatch import XRANDR

MATRIX_9 = ["0", "1", "0", "1", "0", "0", "0", "0", "1"]


def test_saved_settings_and_app_are_restored_in_order(server, start_daemon, fake_tools, tmp_path):
    fake_tools.add("xrandr", XRANDR)
    fake_tools.add("xinput")
    fake_tools.add("xgamma", err="xgamma:  unable to open display ''\n", code=1)
    app = tmp_path / "app.sh"
    app.write_text("#!/bin/sh\necho started > app.started\nexec sleep 60\n")
    app.chmod(0o755)
    files = {
        "gamma-config.json": '{"gamma":{"value":1.0}}',
        "xinput-config.json": '{"xinput":"other"}',
        "rotation-config.json": '{"screen":"DP-1","orientation":"left"}\n',
        "app-config.json": '{"app":"kiosk","args":[],"exe":"%s","env":{}}' % app,
    }
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", files=files, PATH=fake_tools.path)
    daemon.wait_log(r"ERROR zendrix_daemon\] Failed to set brightness SetGamma \{ gamma: Value\(1\.0\) \} on start: "
                    r"xgamma:  unable to open display ''$")
    server.wait_connections(1)
    workdir = tmp_path / "work0"
    server.wait_for(lambda: (workdir / "app.started").exists())

    calls = fake_tools.calls()
    names = [c[0] + (" " + c[1] if len(c) > 1 else "") for c in calls]
    # gamma, the three defaults, the saved calibration, the rotation: then the app's own start applies them again.
    assert names[:7] == ["xgamma -gamma", "xinput set-prop", "xinput set-prop", "xinput set-prop", "xinput set-prop",
                         "xrandr", "xrandr --output"]
    assert calls[4] == ["xinput", "set-prop", "9", "--type=float", "Coordinate Transformation Matrix", *MATRIX_9]
    assert calls[6] == ["xrandr", "--output", "DP-1", "--rotate", "left"]
    # The files the handlers rewrote hold the same records (the rotation without its newline).
    assert (workdir / "rotation-config.json").read_text() == '{"screen":"DP-1","orientation":"left"}'
    assert (workdir / "gamma-config.json").read_text() == '{"gamma":{"value":1.0}}'
    # The link came up meanwhile, but the first state report waited for the
    # restore: it names the app. The jobs started after the saved settings
    # (their threads log at their own pace).
    first_state = server.wait_for(lambda: server.envelopes("State") and server.envelopes("State")[0])
    assert first_state.envelope["payload"]["app"] == "kiosk"
    log = daemon.log()
    first_target = next(i for i, line in enumerate(log) if "Next target for" in line)
    failed_gamma = next(i for i, line in enumerate(log) if "Failed to set brightness" in line)
    assert failed_gamma < first_target


def test_nothing_saved_runs_only_the_default_calibration(server, start_daemon, fake_tools):
    fake_tools.add("xinput", err="unable to find device\n", code=1)
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path)
    server.wait_connections(1)
    # The three default calls (made while the link connects); should a minute
    # start meanwhile, the calibration job runs the same defaults again and
    # nothing else.
    server.wait_for(lambda: len(fake_tools.calls()) >= 3)
    calls = [c[:2] for c in fake_tools.calls()]
    assert len(calls) >= 3 and set(map(tuple, calls)) == {("xinput", "set-prop")}, calls
    assert not [line for line in daemon.log() if re.search(r"ERROR|WARN", line)]
