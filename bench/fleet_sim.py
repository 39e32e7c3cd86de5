"""Simulated screens for the console's benchmark: raw WebSocket clients on
asyncio streams, cheap enough that thousands fit in one process. Each speaks
the daemon's protocol as the daemon does: a Ping a second, a state report
every five seconds, an answer to each request; when its connection ends it
comes back after the daemon's waits (1 s doubling to 60 s, with jitter).

Usage: /usr/bin/python3 bench/fleet_sim.py PORT FIRST COUNT
Machine ids are FIRST … FIRST+COUNT-1 as 32 hex digits. Prints "ready N"
once N are connected for the first time, then a line "online N" every
second."""

import asyncio
import base64
import json
import os
import random
import resource
import struct
import sys
import uuid

PING_EVERY = 1.0
STATE_EVERY = 5.0


def frame(payload, opcode=0x2):
    """A client frame with a mask of zeros: masked as the protocol wants, at
    no cost."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


PING = frame(b'{"kind":"Ping"}')


def state_report(i):
    return {"app": "kiosk", "app_config": {"app": "kiosk", "args": [], "env": {}, "exe": "/usr/bin/kiosk"},
            "app_vars": None, "cpu": 3.5, "current_input": None, "device_time": "2026-12-17T12:00:00Z",
            "mem": 400000000 + i, "mem_max": 2000000000, "xinput": None,
            "xrandr": {"orientation": "normal", "screen": "HDMI-1"},
            "health": {"disk_free_bytes": 20e9, "disk_total_bytes": 64e9, "uptime_s": 86400 + i}}


class Screen:
    def __init__(self, port, number, fleet):
        self.port, self.number, self.fleet = port, number, fleet
        self.machine_id = uuid.UUID(int=number).hex
        self.state = frame(json.dumps({"kind": "State", "payload": state_report(number)},
                                      separators=(",", ":")).encode())
        self.token = None

    async def run(self):
        wait = 1.0
        first = True
        while True:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            except OSError:
                await asyncio.sleep(wait * random.uniform(0.5, 1.5))
                wait = min(60.0, wait * 2)
                continue
            try:
                if await self._handshake(reader, writer):
                    wait = 1.0
                    self.fleet.online += 1
                    if first:
                        first = False
                        self.fleet.ready += 1
                    try:
                        await self._serve(reader, writer)
                    finally:
                        self.fleet.online -= 1
            except (OSError, asyncio.IncompleteReadError, ValueError):
                pass
            finally:
                writer.close()
            await asyncio.sleep(wait * random.uniform(0.5, 1.5))
            wait = min(60.0, wait * 2)

    async def _handshake(self, reader, writer):
        key = base64.b64encode(os.urandom(16)).decode()
        auth = f"Authorization: Bearer {self.token}\r\n" if self.token else ""
        writer.write((f"GET /api/online?machine_id={self.machine_id}&app_type=daemon&hostname=screen-{self.number:05d} "
                      f"HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{auth}\r\n").encode())
        head = await reader.readuntil(b"\r\n\r\n")
        return head.startswith(b"HTTP/1.1 101")

    async def _serve(self, reader, writer):
        ticker = asyncio.get_running_loop().create_task(self._tick(writer))
        try:
            while True:
                b0, b1 = await reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await reader.readexactly(8))[0]
                payload = await reader.readexactly(n)
                opcode = b0 & 0x0F
                if opcode == 0x8:
                    return
                if opcode in (0x1, 0x2):
                    self._request(writer, payload)
        finally:
            ticker.cancel()

    def _request(self, writer, payload):
        envelope = json.loads(payload)
        if envelope.get("kind") != "Request":
            return
        rid, command = envelope["payload"]["request_id"], envelope["payload"]["payload"]
        if command.get("command") == "set_device_token":
            self.token = command["params"]["token"]
            answer = {"response": "Device token saved", "status": "ok"}
        else:
            answer = {"response": "done", "status": "ok"}
        writer.write(frame(json.dumps({"kind": "Response", "payload": {"request_id": rid, "payload": answer}},
                                      separators=(",", ":")).encode()))

    async def _tick(self, writer):
        # Spread over the second, as independent devices are.
        await asyncio.sleep(random.random() * STATE_EVERY)
        n = 0
        while True:
            writer.write(PING)
            if n % int(STATE_EVERY / PING_EVERY) == 0:
                writer.write(self.state)
            n += 1
            await asyncio.sleep(PING_EVERY)


class Fleet:
    def __init__(self):
        self.online = 0
        self.ready = 0


async def main():
    port, first, count = (int(a) for a in sys.argv[1:4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    fleet = Fleet()
    screens = [Screen(port, first + i, fleet) for i in range(count)]
    tasks = []
    for i, s in enumerate(screens):
        tasks.append(asyncio.get_running_loop().create_task(s.run()))
        if i % 200 == 199:
            await asyncio.sleep(0.05)  # not all in the same millisecond
    announced = False
    while True:
        if not announced and fleet.ready >= count:
            print(f"ready {fleet.ready}", flush=True)
            announced = True
        print(f"online {fleet.online}", flush=True)
        await asyncio.sleep(1)


if __name__ == "__main__":
    asyncio.run(main())
