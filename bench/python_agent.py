"""A small agent in Python, the yardstick for the daemon's round trip: it
connects to ws://127.0.0.1:PORT/api/online, reads each request envelope and
answers it as the daemon answers a command it does not know, nothing else.

Usage: /usr/bin/python3 bench/python_agent.py PORT"""

import asyncio
import json
import sys

import websockets


async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/online", max_size=None) as ws:
        async for message in ws:
            envelope = json.loads(message)
            if envelope.get("kind") != "Request":
                continue
            request = envelope["payload"]
            command = request["payload"].get("command")
            answer = {"kind": "Response",
                      "payload": {"request_id": request["request_id"],
                                  "payload": {"status": "error", "response": f"Unknown command {command}"}}}
            await ws.send(json.dumps(answer, separators=(",", ":")).encode())


if __name__ == "__main__":
    try:
        asyncio.run(main(int(sys.argv[1])))
    except (websockets.ConnectionClosed, KeyboardInterrupt):
        pass
