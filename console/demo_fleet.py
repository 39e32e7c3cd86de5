"""A demo fleet for the console: a console on 127.0.0.1 and a dozen simulated
screens of an office building and its shops (lobby, café menus, meeting
rooms, shop windows) with pictures, apps and health, a few that need
attention. For trying the console, and for the README's picture.

Usage: /usr/bin/python3 console/demo_fleet.py [--port P] [--picture FILE]

It prints the console's address and the admin token and runs until
interrupted; with --picture FILE it logs in with Chromium, saves a picture
of the page and ends."""

import argparse
import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
TOKEN = "demo-admin-token-0123456789abcdef"

# name, picture (gradient, text), app, what is odd about it
SCREENS = [
    ("lobby-welcome", ("#1e3c72-#2a5298", "Welcome to Harbor Point"), "signage", None),
    ("lobby-directory", ("#134e5e-#71b280", "Floor directory"), "signage", None),
    ("cafe-menu-1", ("#f2994a-#f2c94c", "Today's lunch"), "menu-board", None),
    ("cafe-menu-2", ("#eb5757-#f2994a", "Coffee & pastries"), "menu-board", None),
    ("meeting-3a", ("#373b44-#4286f4", "Room 3A  free until 14:00"), "room-panel", None),
    ("meeting-3b", ("#373b44-#4286f4", "Room 3B  in use"), "room-panel", None),
    ("elevators-east", ("#0f2027-#2c5364", "News & weather"), "signage", None),
    ("reception-checkin", ("#11998e-#38ef7d", "Check in here"), "kiosk", None),
    ("shop-window-1", ("#000000-#000000", " "), "signage", "black"),
    ("shop-window-2", ("#8e2de2-#4a00e0", "Winter sale -30%"), "signage", "disk"),
    ("training-room", ("#606c88-#3f4c6b", "Training"), "signage", "no app"),
    ("parking-entrance", ("#434343-#000000", "Parking P1"), "signage", "offline"),
]


def picture(colours, text):
    out = subprocess.run(["/usr/bin/convert", "-size", "320x200", f"gradient:{colours}", "-gravity", "center",
                          "-fill", "white", "-font", "DejaVu-Sans",
                          "-pointsize", "24", "-annotate", "0", text, "jpg:-"], capture_output=True, check=True)
    return out.stdout


def state(app, odd, i):
    report = {"app": None if odd == "no app" else app,
              "app_config": {"app": app, "args": [], "env": {}, "exe": f"/usr/bin/{app}"},
              "app_vars": None, "cpu": 4.0 + i, "current_input": None, "device_time": "2026-12-17T09:30:00Z",
              "mem": 600_000_000 + i * 1000, "mem_max": 4_000_000_000, "version": "0.2.0", "xinput": None,
              "xrandr": {"orientation": "left" if app == "room-panel" else "normal", "screen": "HDMI-1"},
              "screen": {"black": odd == "black", "unchanged_s": 40 + i},
              "health": {"disk_free_bytes": (0.4 if odd == "disk" else 18.5) * 2 ** 30,
                         "disk_total_bytes": 29.0 * 2 ** 30, "mem_available_bytes": (1.2 + i / 10) * 2 ** 30,
                         "uptime_s": (3 + i) * 86400 + 3600, "temperature_c": 48 + i}}
    return report


async def screen(url, enroll, name, look, app, odd, i, stop):
    import aiohttp
    machine_id = f"{i + 1:02d}" + "5a17c0ffee" + f"{i * 7919:020x}"
    token = enroll
    link = f"{url.replace('http', 'ws')}/api/online?machine_id={machine_id}&app_type=daemon&hostname={name}"
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(link, headers={"Authorization": f"Bearer {token}"}) as ws:
            async def serve():
                nonlocal token
                async for message in ws:
                    env = json.loads(message.data)
                    if env.get("kind") != "Request":
                        continue
                    command = env["payload"]["payload"]
                    if command.get("command") == "set_device_token":
                        token = command["params"]["token"]
                        answer = {"response": "Device token saved", "status": "ok"}
                    elif command.get("command") == "set_display_power":
                        answer = {"response": "The display is on (CEC)", "status": "ok"}
                    else:
                        answer = {"response": "done", "status": "ok"}
                    await ws.send_str(json.dumps({"kind": "Response", "payload": {
                        "request_id": env["payload"]["request_id"], "payload": answer}}))
            task = asyncio.ensure_future(serve())
            await ws.send_str(json.dumps({"kind": "State", "payload": state(app, odd, i)}))
            while token == enroll:
                await asyncio.sleep(0.05)
            form = aiohttp.FormData()
            form.add_field("screenshot", picture(*look), filename="screen.jpg", content_type="image/jpeg")
            await http.post(f"{url}/api/online/app_host/{machine_id}/screenshot", data=form,
                            headers={"Authorization": f"Bearer {token}"})
            if odd == "offline":
                await ws.close()
                task.cancel()
                return
            while not stop.is_set():
                await ws.send_str('{"kind":"Ping"}')
                await asyncio.sleep(1)
            task.cancel()


def api(url, path, body=None):
    request = urllib.request.Request(url + path, data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=20) as r:
        return json.loads(r.read())


def take_picture(url, path):
    sys.path.insert(0, str(Path(__file__).resolve().parent / "test"))
    from browser import browser, log_in  # the page tests' Chromium
    from selenium.webdriver.common.by import By
    driver = browser(height=1050)
    try:
        log_in(driver, url, TOKEN)
        driver.get(url + "/?view=wall")  # the pictures
        deadline = time.monotonic() + 20
        while len(driver.find_elements(By.CSS_SELECTOR, ".card img")) < len(SCREENS) - 1:
            if time.monotonic() > deadline:
                raise SystemExit("the pictures did not show")
            time.sleep(0.2)
        time.sleep(1)  # the images decode
        driver.save_screenshot(str(path))
    finally:
        driver.quit()


async def run(args):
    data = Path(tempfile.mkdtemp(prefix="zendrix-demo-fleet."))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = args.port or s.getsockname()[1]
    console = subprocess.Popen([sys.executable, "-m", "zendrix_console", "--port", str(port), "--data", str(data),
                                "--offline-after", "3600"],
                               cwd=HERE, env={**os.environ, "ZENDRIK_CONSOLE_TOKEN": TOKEN},
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    stop = asyncio.Event()
    try:
        for _ in range(200):
            try:
                enroll = api(url, "/api/enrollment-tokens", {})["token"]
                break
            except OSError:
                await asyncio.sleep(0.05)
        tasks = [asyncio.ensure_future(screen(url, enroll, name, look, app, odd, i, stop))
                 for i, (name, look, app, odd) in enumerate(SCREENS)]
        while len([s for s in api(url, "/api/screens") if s["picture"]]) < len(SCREENS):
            await asyncio.sleep(0.2)
        cafe = [s["machine_id"] for s in api(url, "/api/screens") if s["hostname"].startswith("cafe")]
        api(url, "/api/commands", {"targets": cafe, "command": {"command": "set_display_power",
                                                                "params": {"power": "on"}}})
        print(f"the demo fleet's console: {url}/ (admin token {TOKEN})", flush=True)
        if args.picture:
            await asyncio.get_running_loop().run_in_executor(None, take_picture, url, args.picture)
            print(f"saved {args.picture}")
        else:
            await asyncio.Event().wait()
    finally:
        stop.set()
        console.terminate()
        console.wait(10)
        shutil.rmtree(data, ignore_errors=True)
        for task in tasks:
            task.cancel()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int)
    p.add_argument("--picture", help="save a picture of the console's page here, then end")
    try:
        asyncio.run(run(p.parse_args()))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
