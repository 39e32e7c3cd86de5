"""The console as a process of its own on a loopback port, and small screens
that speak the daemon's protocol to it (Python's websockets)."""

import asyncio
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

CONSOLE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(CONSOLE))
IN_CI = os.environ.get("CI") == "true"
ADMIN_TOKEN = "console-test-admin-token-0123456789"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ConsoleProcess:
    def __init__(self, data, *extra, port=None, env=None, ca=None):
        data.mkdir(parents=True, exist_ok=True)
        self.data, self.port = data, port or free_port()
        self.lines = []
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "zendrix_console", "--port", str(self.port), "--data", str(data), *extra],
            cwd=CONSOLE, env={**os.environ, "ZENDRIK_CONSOLE_TOKEN": ADMIN_TOKEN, **(env or {})},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 20
        while not any(" on http" in line for line in self.lines):  # http or https
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the console did not start:\n" + "\n".join(self.lines))
            time.sleep(0.05)
        tls = "--cert" in extra
        self.context = ssl.create_default_context(cafile=str(ca)) if ca else None
        self.url = f"https://localhost:{self.port}" if tls else f"http://127.0.0.1:{self.port}"
        self.ws = f"wss://localhost:{self.port}/api/online" if tls else f"ws://127.0.0.1:{self.port}/api/online"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def request(self, path, body=None, token=ADMIN_TOKEN, method=None, headers=None, raw=None):
        """(status, parsed JSON or text) of a request."""
        data = raw if raw is not None else json.dumps(body).encode() if body is not None else None
        h = {"Authorization": f"Bearer {token}"} if token else {}
        if body is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        req = urllib.request.Request(self.url + path, data=data, headers=h, method=method)
        opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=self.context))
        try:
            with opener.open(req, timeout=20) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def api(self, path, body=None, token=ADMIN_TOKEN, method=None):
        status, value = self.request(path, body, token, method)
        assert status == 200, (path, status, value)
        return value

    def stop(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait(5)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


@pytest.fixture
def start_console(tmp_path):
    started = []

    def start(*extra, data=None, **kw):
        c = ConsoleProcess(data or tmp_path / f"console{len(started)}", *extra, **kw)
        started.append(c)
        return c
    yield start
    for c in started:
        c.stop()


def wait(condition, timeout=20, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


class Screen:
    """A screen that speaks the daemon's protocol, on a thread of its own:
    it keeps a device token it is given, answers every request (with
    `answer(command)`, by default "ok"), and sends what it is told to."""

    def __init__(self, console, machine_id, hostname="kiosk", token=None, origin=None, answer=None, address=None,
                 takes_tokens=True, ssl=None):
        self.ssl = ssl
        self.console, self.machine_id, self.hostname = console, machine_id, hostname
        self.takes_tokens = takes_tokens  # False: a daemon of a version without set_device_token
        self.token, self.origin, self.address = token, origin, address
        self.answer = answer or (lambda command: {"response": "done", "status": "ok"})
        self.requests = []
        self.loop = asyncio.new_event_loop()
        self.ws = None
        self.status = None  # the HTTP status of a refused upgrade
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def _call(self, coro, timeout=20):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def connect(self):
        """True when admitted; else False, with the refusal's status."""
        import websockets
        from urllib.parse import quote
        url = f"{self.console.ws}?machine_id={quote(self.machine_id, safe='')}&app_type=daemon&" \
              f"hostname={quote(self.hostname, safe='')}"
        headers = {"Authorization": f"Bearer {self.token}"} if self.token else {}

        async def go():
            try:
                self.ws = await websockets.connect(url, extra_headers=headers, origin=self.origin,
                                                   ping_interval=None, max_size=None, ssl=self.ssl,
                                                   local_addr=(self.address, 0) if self.address else None)
            except websockets.exceptions.InvalidStatusCode as e:
                self.status = e.status_code
                return False
            self.loop.create_task(self._serve())
            return True
        return self._call(go())

    async def _serve(self):
        try:
            async for message in self.ws:
                env = json.loads(message)
                if env.get("kind") != "Request":
                    continue
                payload = env["payload"]
                command = payload["payload"]
                self.requests.append(command)
                if command.get("command") == "set_device_token" and self.takes_tokens:
                    self.token = command["params"]["token"]
                    answer = {"response": "Device token saved", "status": "ok"}
                else:
                    answer = self.answer(command)
                await self.ws.send(json.dumps({"kind": "Response", "payload": {
                    "request_id": payload["request_id"], "payload": answer}}).encode())
        except Exception:  # noqa: BLE001 - the connection ended
            pass

    def send(self, envelope):
        data = envelope if isinstance(envelope, (bytes, str)) else json.dumps(envelope).encode()
        self._call(self.ws.send(data))

    def state(self, report):
        self.send({"kind": "State", "payload": report})

    def closed(self):
        return self.ws is None or self.ws.closed

    def close(self):
        if self.ws is not None:
            self._call(self.ws.close())


@pytest.fixture
def screens():
    made = []

    def make(*args, **kwargs):
        s = Screen(*args, **kwargs)
        made.append(s)
        return s
    yield make
    for s in made:
        try:
            s.close()
        except Exception:  # noqa: BLE001
            pass
        s.loop.call_soon_threadsafe(s.loop.stop)


STATE = {"app": "kiosk", "app_config": {"app": "kiosk", "args": [], "env": {}, "exe": "/usr/bin/kiosk"},
         "app_vars": None, "cpu": 3.5, "current_input": None, "device_time": "2026-12-17T12:00:00Z",
         "mem": 400000000, "mem_max": 2000000000, "xinput": None,
         "xrandr": {"orientation": "normal", "screen": "HDMI-1"}}
