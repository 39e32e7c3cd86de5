"""A development management server for zendrix_daemon.

It accepts daemons at /api/online (ws, or wss with a given certificate),
keeps every envelope they send, and sends them requests. The console in
__main__.py and the end-to-end tests both drive it through DevServer.
"""

import asyncio
import json
import ssl
import threading
import time
import uuid
from dataclasses import dataclass, field
from urllib.parse import parse_qs, urlsplit

import websockets


@dataclass
class Received:
    when: float          # time.monotonic() on arrival
    raw: bytes | str     # as it came off the wire
    binary: bool
    envelope: object     # the decoded JSON, or None when it did not decode


@dataclass
class Connection:
    path: str
    query: dict
    headers: list        # (name, value) pairs of the opening request, in order
    machine_id: str
    opened: float
    closed: float | None = None
    ws: object = None


def command_request(text):
    """'set_gamma {"gamma":{"value":1}}' -> the command object."""
    name, _, params = text.strip().partition(" ")
    command = {"command": name}
    if params.strip():
        command["params"] = json.loads(params)
    return command


def request_envelope(command, request_id=None):
    rid = request_id or str(uuid.uuid4())
    return rid, json.dumps({"kind": "Request", "payload": {"request_id": rid, "payload": command}},
                           separators=(",", ":"))


class DevServer:
    """Runs the server on its own event loop in a background thread."""

    def __init__(self, host="127.0.0.1", port=0, certfile=None, keyfile=None, on_event=None):
        self.host, self.port = host, port
        self.certfile, self.keyfile = certfile, keyfile
        self.on_event = on_event or (lambda kind, conn, item: None)
        self.connections: list[Connection] = []
        self.received: list[Received] = []
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.loop = asyncio.new_event_loop()
        self._server = None
        self._thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self._thread.start()

    # --- life cycle -------------------------------------------------------
    def _ssl(self):
        if not self.certfile:
            return None
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.certfile, self.keyfile)
        return ctx

    def _call(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def start(self):
        async def go():
            self._server = await websockets.serve(self._handle, self.host, self.port, ssl=self._ssl(),
                                                  max_size=2 ** 27, ping_interval=None)
            self.port = self._server.sockets[0].getsockname()[1]
        self._call(go())
        return self

    def stop(self):
        """Stops listening and drops every connection (the port stays known)."""
        async def go():
            if self._server:
                self._server.close()
                await self._server.wait_closed()
                self._server = None
        self._call(go())

    def shutdown(self):
        self.stop()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(5)

    @property
    def scheme(self):
        return "wss" if self.certfile else "ws"

    # --- connections ------------------------------------------------------
    async def _handle(self, ws, path):
        parts = urlsplit(path)
        query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        conn = Connection(path=parts.path, query=query, headers=list(ws.request_headers.raw_items()),
                          machine_id=query.get("machine_id", ""), opened=time.monotonic(), ws=ws)
        with self.changed:
            self.connections.append(conn)
            self.changed.notify_all()
        self.on_event("connected", conn, None)
        try:
            if parts.path != "/api/online":
                await ws.close(1008, "unknown path")
                return
            async for message in ws:
                binary = isinstance(message, bytes)
                try:
                    envelope = json.loads(message)
                except ValueError:
                    envelope = None
                item = Received(time.monotonic(), message, binary, envelope)
                with self.changed:
                    self.received.append(item)
                    self.changed.notify_all()
                self.on_event("received", conn, item)
        except websockets.ConnectionClosed:
            pass
        finally:
            conn.closed = time.monotonic()
            with self.changed:
                self.changed.notify_all()
            self.on_event("closed", conn, None)

    def current(self):
        with self.lock:
            live = [c for c in self.connections if c.closed is None]
        return live[-1] if live else None

    def send(self, text, conn=None, binary=False):
        conn = conn or self.current()
        if conn is None:
            raise RuntimeError("no daemon is connected")
        data = text.encode() if binary and isinstance(text, str) else text
        self._call(conn.ws.send(data))

    def request(self, command, conn=None, request_id=None):
        """Sends a request; returns its id."""
        rid, text = request_envelope(command, request_id)
        self.send(text, conn)
        return rid

    def close_current(self, code=1000, reason=""):
        conn = self.current()
        if conn:
            self._call(conn.ws.close(code, reason))

    # --- waiting ----------------------------------------------------------
    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate() (called under the lock) is true; returns its value."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("condition not met in time")
                self.changed.wait(left)

    def wait_connections(self, count, timeout=10.0):
        return self.wait_for(lambda: len(self.connections) >= count and self.connections[count - 1], timeout)

    def envelopes(self, kind=None):
        with self.lock:
            items = list(self.received)
        return [r for r in items if r.envelope is not None and (kind is None or r.envelope.get("kind") == kind)]

    def wait_response(self, request_id, timeout=10.0):
        def find():
            for r in self.received:
                env = r.envelope
                if isinstance(env, dict) and env.get("kind") == "Response" and \
                        env.get("payload", {}).get("request_id") == request_id:
                    return r
            return None
        return self.wait_for(find, timeout)
