"""The demo: a headless X server, the development server and the daemon in a
fresh working directory; every command of the catalogue in turn, each
request and answer printed in a table. Exits non-zero when a step did not
answer as expected."""

import argparse
import base64
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import xservers  # noqa: E402
from harness import Daemon, DevServer, catalogue_names  # noqa: E402

# Left out of the walk: it reboots the machine.
NOT_WALKED = {"force_restart"}


def short(value, limit=70):
    text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
    text = text.replace("\n", "\\n")
    return text if len(text) <= limit else text[:limit - 12] + f"... ({len(text)} B)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    work = Path(args.workdir)
    pictures = work / "pictures"
    pictures.mkdir(parents=True, exist_ok=True)
    daemon_dir = work / "daemon"
    daemon_dir.mkdir(exist_ok=True)

    rows, failures = [], []
    started = []
    walked = set()
    try:
        print("starting a headless X server (Xorg with the dummy driver and three touch controllers)...")
        x = xservers.xorg_dummy(work)
        started.append(x)
        x.run("xsetroot", "-solid", "#2a6f97")
        stream = xservers.RtspStream()
        started.append(stream)
        server = DevServer(port=args.port, upload_dir=str(pictures)).start()
        started.append(server)
        app = work / "kiosk-app.sh"
        app.write_text("#!/bin/sh\necho \"kiosk app started with $* KIOSK_URL=$KIOSK_URL\" > kiosk-app.log\n"
                       "exec sleep 3600\n")
        app.chmod(0o755)

        env = {k: v for k, v in os.environ.items() if not k.startswith("ZENDRIK_")}
        env.update({"ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}", "ZENDRIK_LOG_STYLE": "never",
                    "DISPLAY": x.display})
        print(f"development server on http://127.0.0.1:{server.port}; daemon in {daemon_dir}\n")
        daemon = Daemon(Path(args.daemon).resolve(), daemon_dir, env)
        started.append(daemon)
        conn = server.wait_connections(1)
        rows.append(("connect", f"/api/online?{'&'.join(f'{k}={v}' for k, v in conn.query.items())}", "connected", True))

        def step(command, check, save=None, timeout=60):
            walked.add(command["command"])
            rid = server.request(command, conn=conn)
            try:
                payload = server.wait_response(rid, timeout=timeout).envelope["payload"]["payload"]
            except TimeoutError:
                payload = "(no answer)"
            ok = False
            try:
                ok = bool(check(payload))
            except Exception:  # noqa: BLE001 - a failed check is a failed step
                ok = False
            if ok and save:
                save(payload)
            name = command["command"] + (" " + json.dumps(command["params"]) if "params" in command else "")
            rows.append(("request", name, short(payload), ok))
            if not ok:
                failures.append(name)

        def ok_status(p):
            return isinstance(p, dict) and p.get("status") == "ok"

        def save_picture(name):
            return lambda p: (pictures / name).write_bytes(base64.b64decode(p["response"]))

        step({"command": "list_display"}, lambda p: ok_status(p) and p["response"]["outputs"][0]["name"] == "DUMMY0")
        step({"command": "set_xrandr_rotation", "params": {"screen": "DUMMY0", "orientation": "normal"}}, ok_status)
        step({"command": "set_xrandr_rotation", "params": {"screen": "HDMI-9", "orientation": "left"}},
             lambda p: p == {"response": "Screen does not exist", "status": "error"})
        step({"command": "set_default_xinputs"}, ok_status)
        step({"command": "set_xinput_transform", "params": {"xinput": "zytronic"}}, ok_status)
        step({"command": "list_xinput"}, lambda p: ok_status(p) and "0.000000, -1.000000" in p["response"]["current_input"])
        step({"command": "set_gamma", "params": {"gamma": {"value": 0.9}}}, ok_status)
        step({"command": "take_screenshot"}, ok_status, save_picture("desktop.jpg"))
        step({"command": "update_screenshot"}, lambda p: p == {"response": "Screenshot saved", "status": "ok"})
        step({"command": "take_rtsp_screenshot", "params": {"rtsp": stream.url}}, ok_status, save_picture("camera.jpg"))
        step({"command": "keyboard", "params": "ctrl+r"}, lambda p: p == {"response": {"pressed_key": "ctrl+r"},
                                                                          "status": "ok"})
        step({"command": "set_app_vars", "params": {"camera": stream.url, "kiosk_url": "https://example.org/kiosk"}},
             lambda p: p == {"response": "App vars set", "status": "ok"})
        step({"command": "set_app", "params": {"app": "kiosk", "exe": str(app), "args": ["--fullscreen"]}}, ok_status)
        # The dummy driver has no DPMS, and there is no CEC adapter here.
        step({"command": "set_display_power", "params": {"power": "off"}},
             lambda p: p["status"] == "error" and p["response"].startswith("The display's power cannot be set: the X "
                                                                           "server has no DPMS extension"))
        step({"command": "update_daemon", "params": {"url": "https://example.org/zendrix-daemon.deb", "sha256": "0" * 64,
                                                     "signature": ""}},
             lambda p: p == {"response": "Updates are off: ZENDRIK_UPDATE_KEY is not set", "status": "error"})
        # A console's credential for the device: kept, and never shown in its log.
        step({"command": "set_device_token", "params": {"token": "ZGVtby1kZXZpY2UtdG9rZW4"}},
             lambda p: p == {"response": "Device token saved", "status": "ok"})
        # The log's newest lines, from memory: the token saved just now is not in them.
        step({"command": "get_log", "params": {"lines": 5}},
             lambda p: p["status"] == "ok" and "Got command GetLog" in p["response"]
             and "ZGVtby1kZXZpY2UtdG9rZW4" not in p["response"])
        step({"command": "reboot"}, lambda p: p == {"error": "Invalid command"})

        deadline = time.monotonic() + 15
        report = None
        while time.monotonic() < deadline:
            states = server.envelopes("State")
            if states and states[-1].envelope["payload"]["app"] == "kiosk":
                report = states[-1].envelope["payload"]
                break
            time.sleep(0.2)
        rows.append(("state", "(every 5 s)", short(report or "(none with the app yet)"), report is not None))
        if report is None:
            failures.append("state report")
        missing = set(catalogue_names(args.daemon)) - walked - NOT_WALKED
        rows.append(("catalogue", "(every command)", f"not walked: {', '.join(sorted(missing))}" if missing
                     else "every command walked", not missing))
        if missing:
            failures.append("catalogue")
        pings = len(server.envelopes("Ping"))
        rows.append(("ping", "(every second)", f"{pings} Pings so far", pings > 0))
    except Exception as e:  # noqa: BLE001 - report and clean up
        print(f"demo stopped: {e}")
        failures.append(str(e))
    finally:
        for thing in reversed(started):
            (thing.shutdown if hasattr(thing, "shutdown") else thing.stop)()
        if len(started) > 3:
            (work / "daemon.log").write_text("\n".join(started[3].log()) + "\n")

    width = max((len(r[1]) for r in rows), default=10)
    width = min(width, 72)
    print(f"{'':2} {'kind':8} {'request':{width}}  answer")
    for kind, request, answer, ok in rows:
        print(f"{'ok' if ok else '!!':2} {kind:8} {short(request, width):{width}}  {answer}")
    print(f"\npictures (screenshot, camera frame, uploads): {pictures}")
    print(f"the daemon's log: {work / 'daemon.log'}")
    if failures:
        print(f"{len(failures)} step(s) did not answer as expected: {', '.join(failures)}")
        return 1
    print("every step answered as expected")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
