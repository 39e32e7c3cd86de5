"""The screens' side: the WebSocket link each daemon keeps (/api/online) and
its screenshot uploads. A screen proves who it is before anything of it is
stored: a screen bound to a device token must present it; a new one needs
a fleet enrollment token, a client certificate, or a console that enrolls
openly, and is then given a device token of its own (set_device_token).
Its machine id is checked before it reaches a path or a query; its
messages are bounded in size and rate; its state reports are checked."""

import asyncio
import hmac
import json
import re
import time

from aiohttp import WSMsgType, web

from . import auth
from .fleet import Link, short
from .logs import clean, log
from .state import StateError, checked_state

MACHINE_ID = re.compile(r"[0-9A-Za-z-]{1,64}")
MAX_MESSAGE = 4 << 20     # an answer with a picture in it
MAX_UPLOAD = 2 << 20      # a screenshot: a quarter of the screen as JPEG
RATE, BURST = 20.0, 200   # messages a second from one screen
UPLOADS_PER_MINUTE = 6


class Bucket:
    def __init__(self, rate, burst):
        self.rate, self.burst = rate, burst
        self.tokens = float(burst)
        self.stamp = time.monotonic()

    def take(self):
        now = time.monotonic()
        self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
        self.stamp = now
        if self.tokens < 1:
            return False
        self.tokens -= 1
        return True


def bearer(request):
    value = request.headers.get("Authorization", "")
    return value[7:].strip() if value.startswith("Bearer ") else None


def matches(token, token_hash):
    return bool(token and token_hash) and hmac.compare_digest(auth.digest(token), token_hash)


class Screens:
    def __init__(self, console):
        self.console = console
        self.fleet = console.fleet
        self.store = console.store
        self.uploads = {}  # machine id -> times of recent uploads
        self.refused_states = {}  # machine id -> the last reason logged

    # -- who is this screen? ---------------------------------------------------------
    async def admit(self, request, mid):
        """How the screen proved itself ("device token", "enrollment token",
        "client certificate", "open enrollment"), or None with why not."""
        token = bearer(request)
        bound, pending = await self.store.binding(mid)
        if bound or pending:
            if matches(token, bound):
                return "device token", None
            if matches(token, pending):
                # The screen kept the token it was given: now it is bound to it.
                await self.store.set_binding(mid, pending, None)
                return "device token", None
            if bound:
                return None, "a wrong device token" if token else "no device token"
        if token and await self.console.enrollment_token_matches(token):
            return "enrollment token", None
        if request.transport is not None and request.transport.get_extra_info("peercert"):
            return "client certificate", None
        if self.console.enroll_open:
            return "open enrollment", None
        return None, "a wrong enrollment token" if token else "no enrollment token"

    async def refuse(self, request, mid, why):
        await self.console.audit(f"screen at {request.remote}", "screen refused", [mid], why)
        return web.Response(status=403, text=f"this screen is not admitted: {why}\n")

    # -- the link ----------------------------------------------------------------------
    async def online(self, request):
        mid = request.query.get("machine_id", "")
        if not MACHINE_ID.fullmatch(mid):
            return web.Response(status=400, text="machine_id must be 1 to 64 letters, digits or dashes\n")
        if not self.console.same_origin(request, allow_none=True):
            return web.Response(status=403, text="a WebSocket from another site\n")
        ready = web.WebSocketResponse().can_prepare(request)
        if not ready.ok:
            return web.Response(status=400, text="a WebSocket upgrade is expected here\n")
        how, why = await self.admit(request, mid)
        if how is None:
            return await self.refuse(request, mid, why)
        # Silence is watched by the fleet (one look a second at every link),
        # not by a timer for every message.
        ws = web.WebSocketResponse(max_msg_size=MAX_MESSAGE, compress=False)
        await ws.prepare(request)
        link = Link(ws, request.remote)
        link.waiting = {}
        self.fleet.connected(mid, link, request.query.get("hostname", "")[:255])
        bound, _ = await self.store.binding(mid)
        if not bound and request.query.get("app_type", "daemon") == "daemon":
            self.fleet._spawn(self._give_token(mid, link, how))
        try:
            await self._serve(mid, link)
        finally:
            self.fleet.disconnected(mid, link)
            for waiter in link.waiting.values():
                waiter.cancel()
        return ws

    async def _serve(self, mid, link):
        ws, bucket = link.ws, Bucket(RATE, BURST)
        while True:
            msg = await ws.receive()
            link.heard = time.monotonic()
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                return
            if msg.type not in (WSMsgType.TEXT, WSMsgType.BINARY):
                continue
            if not bucket.take():
                log.warning("screen %s sends too many messages; its connection is closed", short(mid))
                await ws.close(code=1008, message=b"too many messages")
                return
            await self._message(mid, link, msg.data)

    async def _message(self, mid, link, data):
        # The kind first, without decoding a large answer twice: the daemon
        # writes compact JSON with the kind first; anything else is decoded.
        head = data[:24] if isinstance(data, (bytes, str)) else b""
        head = head.decode("utf-8", "replace") if isinstance(head, bytes) else head
        envelope = None
        if head.startswith('{"kind":"Ping"'):
            kind = "Ping"
        elif head.startswith('{"kind":"State"'):
            kind = "State"
        else:
            try:
                envelope = json.loads(data)
            except ValueError:
                return
            kind = envelope.get("kind") if isinstance(envelope, dict) else None
        if kind == "Ping":
            self.fleet.seen(mid)
        elif kind == "State":
            self._state(mid, data)
        elif kind == "Response":
            await self._response(mid, link, envelope if envelope is not None else json.loads(data))

    def _state(self, mid, data):
        try:
            self.fleet.state(mid, checked_state(data))
            self.refused_states.pop(mid, None)
        except StateError as e:
            reason = str(e)
            self.fleet.state(mid, None, refused=reason)
            if self.refused_states.get(mid) != reason:
                self.refused_states[mid] = reason
                log.warning("a state report of %s was refused: %s", short(mid), clean(reason, 200))

    async def _response(self, mid, link, envelope):
        payload = envelope.get("payload") if isinstance(envelope, dict) else None
        if not isinstance(payload, dict):
            return
        rid, answer = payload.get("request_id"), payload.get("payload")
        waiter = link.waiting.pop(rid, None) if isinstance(rid, str) else None
        if waiter is not None:
            if not waiter.done():
                waiter.set_result(answer)
            return
        await self.fleet.answered(mid, rid, answer)

    async def _give_token(self, mid, link, how):
        """A screen admitted without a device token gets one of its own; from
        its answer on, its machine id is bound to it."""
        token = auth.new_secret()
        await self.store.set_binding(mid, None, auth.digest(token))
        rid = None
        waiter = asyncio.get_running_loop().create_future()
        try:
            rid = await self.fleet.request(mid, {"command": "set_device_token", "params": {"token": token}})
            if rid is None:
                return
            link.waiting[rid] = waiter
            answer = await asyncio.wait_for(waiter, timeout=60)
        except (asyncio.TimeoutError, asyncio.CancelledError, ConnectionError, RuntimeError):
            return  # the next connection tries again; the token stays pending
        if isinstance(answer, dict) and answer.get("status") == "ok":
            await self.store.set_binding(mid, auth.digest(token), None)
            await self.console.audit("console", "screen enrolled", [mid], f"admitted by {how}; given a device token")
        else:
            # A daemon of a version without set_device_token: it stays unbound.
            await self.store.set_binding(mid, None, None)
            log.info("screen %s took no device token (%s); it stays unbound", short(mid),
                     clean(json.dumps(answer)[:100]))

    # -- uploads -------------------------------------------------------------------------
    async def upload(self, request):
        mid = request.match_info["machine_id"]
        if not MACHINE_ID.fullmatch(mid):
            return web.Response(status=400, text="machine_id must be 1 to 64 letters, digits or dashes\n")
        bound, _ = await self.store.binding(mid)
        if bound:
            if not matches(bearer(request), bound):
                return await self.refuse(request, mid, "an upload without the screen's device token")
        else:
            # A screen not bound (yet) uploads only over the address of its link.
            link = self.fleet.links.get(mid)
            if link is None or link.address != request.remote:
                return await self.refuse(request, mid, "an upload from an address the screen is not connected from")
        recent = [t for t in self.uploads.get(mid, []) if t > time.monotonic() - 60]
        if len(recent) >= UPLOADS_PER_MINUTE:
            return web.Response(status=429, text="too many uploads from this screen; try again in a minute\n")
        self.uploads[mid] = recent + [time.monotonic()]
        if request.content_length is not None and request.content_length > MAX_UPLOAD + 4096:
            return web.Response(status=413, text=f"an upload is at most {MAX_UPLOAD >> 20} MiB\n")
        try:
            reader = await request.multipart()
        except (AssertionError, ValueError, KeyError):
            return web.Response(status=400, text="a multipart form is expected\n")
        data = None
        while True:
            part = await reader.next()
            if part is None:
                break
            if part.name != "screenshot":
                continue
            chunks, size = [], 0
            while chunk := await part.read_chunk(64 << 10):
                size += len(chunk)
                if size > MAX_UPLOAD:
                    return web.Response(status=413, text=f"an upload is at most {MAX_UPLOAD >> 20} MiB\n")
                chunks.append(chunk)
            data = b"".join(chunks)
            break
        if data is None:
            return web.Response(status=400, text="the form has no field 'screenshot'\n")
        if not await self.fleet.upload(mid, data):
            return web.Response(status=415, text="the upload is not a JPEG or PNG picture\n")
        return web.Response(text="Screenshot saved")
