"""A development management server for zendrix_daemon.

It accepts daemons at /api/online (ws, or wss with a given certificate),
keeps every envelope they send, and sends them requests. The console in
__main__.py and the end-to-end tests both drive it through DevServer.
"""

import asyncio
import collections
import json
import os
import re
import socket
import ssl
import struct
import threading
import time
import uuid
from dataclasses import dataclass
from urllib.parse import parse_qs, urlsplit

import websockets


@dataclass
class Received:
    when: float          # time.monotonic() on arrival
    raw: bytes | str     # as it came off the wire
    binary: bool
    envelope: object     # the decoded JSON, or None when it did not decode


@dataclass
class Upload:
    when: float
    request_line: str    # as received: a doubled slash stays visible
    machine_id: str
    data: bytes          # the image
    saved_to: str | None


@dataclass
class Connection:
    path: str
    query: dict
    headers: list        # (name, value) pairs of the opening request, in order
    machine_id: str
    opened: float
    closed: float | None = None
    ws: object = None
    recent: object = None  # the last envelopes it sent

    def __post_init__(self):
        if self.recent is None:
            self.recent = collections.deque(maxlen=1000)


def _multipart_field(content_type, body, name):
    """The content of the form field `name` of a multipart/form-data body."""
    m = re.search(r'boundary="?([^";]+)"?', content_type)
    if not m:
        return None
    boundary = b"--" + m.group(1).encode()
    for part in body.split(boundary)[1:]:
        head, sep, content = part.partition(b"\r\n\r\n")
        if sep and re.search(rb'name="%s"' % name.encode(), head):
            return content[:-2] if content.endswith(b"\r\n") else content
    return None


UPLOAD_PATH = re.compile(r"/+(?:.*/)?api/online/app_host/([^/]+)/screenshot")
MAX_UPLOAD = 16 << 20


def _headers(head):
    """The header fields of a request head, by lower-case name."""
    headers = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return headers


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

    def __init__(self, host="127.0.0.1", port=0, certfile=None, keyfile=None, on_event=None, upload_dir=None,
                 upload_reply="Screenshot saved", upload_status="200 OK", client_ca=None, keep=None, shelf=None):
        self.host, self.port = host, port
        self.certfile, self.keyfile = certfile, keyfile
        self.client_ca = client_ca  # when set, a client certificate from this CA is required
        self.on_event = on_event or (lambda kind, conn, item: None)
        # With `shelf` (updates.Shelf), the packages offered for update_daemon.
        self.shelf = shelf
        self.upload_dir, self.upload_reply, self.upload_status = upload_dir, upload_reply, upload_status
        self.connections: list[Connection] = []
        self.received: list[Received] = []
        # With `keep`, only the last `keep` envelopes of each daemon are kept
        # (a console runs for days); the tests keep everything.
        self.keep = keep
        self.uploads: list[Upload] = []
        self.client_names: list[str] = []  # the CN of each client certificate presented, in order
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
        if self.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(self.client_ca)
        return ctx

    def _call(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def start(self):
        """Listens on host:port: screenshot uploads are answered here, and every
        other request is handed to the WebSocket server behind."""
        async def go():
            self._ws = await websockets.serve(self._handle, "127.0.0.1", 0, max_size=2 ** 27, ping_interval=None)
            self._ws_port = self._ws.sockets[0].getsockname()[1]
            self._server = await asyncio.start_server(self._front, self.host, self.port, ssl=self._ssl())
            self.port = self._server.sockets[0].getsockname()[1]
            self._streams = set()
        self._call(go())
        return self

    def stop(self):
        """Stops listening and drops every connection (the port stays known)."""
        async def go():
            if self._server:
                self._server.close()
                for w in list(self._streams):
                    w.close()
                self._ws.close()
                await self._ws.wait_closed()
                await self._server.wait_closed()
                self._server = None
        self._call(go())

    # --- the front: uploads here, WebSocket requests to the server behind ---
    async def _front(self, reader, writer):
        writer.daemon_side = True
        self._streams.add(writer)
        peer = writer.get_extra_info("peercert")
        if peer:
            names = [value for rdn in peer.get("subject", ()) for key, value in rdn if key == "commonName"]
            with self.changed:
                self.client_names.append(names[0] if names else "")
                self.changed.notify_all()
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            self._streams.discard(writer)
            return
        request_line = head.split(b"\r\n", 1)[0].decode("latin-1")
        headers = _headers(head)
        upgrade = headers.get("upgrade", "").lower() == "websocket"
        if request_line.startswith("POST ") and UPLOAD_PATH.fullmatch(request_line.split(" ")[1].split("?")[0]):
            await self._upload(request_line, head, reader, writer)
            self._streams.discard(writer)
            return
        if self.shelf and not upgrade and request_line.startswith("GET /updates/"):
            status, body = self.shelf.serve("GET", request_line.split(" ")[1])
            try:
                writer.write(f"HTTP/1.1 {status}\r\nContent-Type: application/vnd.debian.binary-package\r\n"
                             f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
                await writer.drain()
            except ConnectionError:
                pass
            finally:
                writer.close()
                self._streams.discard(writer)
            return
        if request_line.startswith("POST "):
            await self._upload(request_line, head, reader, writer)
            self._streams.discard(writer)
            return
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self._ws_port)
        except OSError:
            writer.close()
            self._streams.discard(writer)
            return
        self._streams.add(up_writer)
        up_writer.write(head)

        async def pipe(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))
        self._streams.discard(writer)
        self._streams.discard(up_writer)

    async def _upload(self, request_line, head, reader, writer):
        headers = _headers(head)
        if headers.get("expect", "").lower() == "100-continue":
            writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        length = int(headers.get("content-length", "0") or 0)
        if length > MAX_UPLOAD:
            writer.write(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        body = await reader.readexactly(length)
        path = request_line.split(" ")[1]
        m = UPLOAD_PATH.fullmatch(path)
        image = _multipart_field(headers.get("content-type", ""), body, "screenshot")
        if not m or image is None:
            status, reply = "404 Not Found", b"no such upload"
        else:
            saved = None
            if self.upload_dir:
                os.makedirs(self.upload_dir, exist_ok=True)
                stamp = time.strftime("%Y%m%dT%H%M%S")
                saved = os.path.join(self.upload_dir, f"{m.group(1)}-{stamp}-{len(self.uploads)}.jpg")
                with open(saved, "wb") as f:
                    f.write(image)
            item = Upload(time.monotonic(), request_line, m.group(1), image, saved)
            with self.changed:
                self.uploads.append(item)
                if self.keep is not None:
                    del self.uploads[:-self.keep]
                self.changed.notify_all()
            self.on_event("upload", None, item)
            status, reply = self.upload_status, self.upload_reply.encode()
        writer.write(f"HTTP/1.1 {status}\r\nContent-Type: text/plain\r\nContent-Length: {len(reply)}\r\n"
                     "Connection: close\r\n\r\n".encode() + reply)
        await writer.drain()
        writer.close()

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
                          machine_id=query.get("machine_id", ""), opened=time.monotonic(), ws=ws,
                          recent=collections.deque(maxlen=self.keep or 1000))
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
                    conn.recent.append(item)
                    if self.keep is not None:
                        self._forget_old()
                    self.changed.notify_all()
                self.on_event("received", conn, item)
        except websockets.ConnectionClosed:
            pass
        finally:
            conn.closed = time.monotonic()
            with self.changed:
                self.changed.notify_all()
            self.on_event("closed", conn, None)

    def _forget_old(self):
        """Keeps each daemon's last `keep` envelopes and forgets connections
        closed an hour ago (called under the lock)."""
        hour_ago = time.monotonic() - 3600
        self.connections = [c for c in self.connections if c.closed is None or c.closed > hour_ago]
        if len(self.received) > 2 * self.keep * max(1, len(self.connections)):
            kept = {id(r) for c in self.connections for r in c.recent}
            self.received = [r for r in self.received if id(r) in kept]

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

    def ping(self, payload, conn=None):
        """Sends a WebSocket ping with `payload` (the pong is the library's)."""
        conn = conn or self.current()
        self._call(conn.ws.ping(payload))

    def request(self, command, conn=None, request_id=None):
        """Sends a request; returns its id."""
        rid, text = request_envelope(command, request_id)
        self.send(text, conn)
        return rid

    def drop(self, how):
        """Ends every daemon's connection: "close" (a close frame), "reset"
        (TCP reset), "cut" (half a frame, then a reset)."""
        async def go():
            if how == "close":
                for c in self.connections:
                    if c.closed is None:
                        await c.ws.close(1001, "going away")
                return
            for w in list(self._streams):
                if getattr(w, "daemon_side", False):
                    if how == "cut":
                        w.write(b"\x82\x7e\x10\x00" + b"{" * 100)  # a frame that promises 4096 bytes
                        await w.drain()
                    sock = w.get_extra_info("socket")
                    if sock is not None:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    w.transport.abort()
        self._call(go())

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
