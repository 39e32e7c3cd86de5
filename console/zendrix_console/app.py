"""The console as one asyncio service: the screens' links, the operators'
pages and API, on one port and one event loop (aiohttp).

Every request passes the same gate (middleware): security headers on every
answer; a page or API call needs a session (cookie) or a user's token
(Authorization: Bearer), and a role for what it does; a state-changing
request carried by the cookie must come from the console's own pages (its
Origin); a failure inside answers 500 and nothing else breaks."""

import asyncio
import hmac
import json
import os
import time

from aiohttp import web

from . import auth
from .fleet import Fleet
from .schedules import Scheduler
from .logs import clean, log
from .screens import Screens

# Pictures a screen answered are shown from the page's own memory (blob:).
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
SECURITY_HEADERS = {
    "Content-Security-Policy": CSP,
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "X-Frame-Options": "DENY",
}
COOKIE = "zd_session"
BODY = 1 << 20                       # a request of the API
SCREENSHOT_BODY = (2 << 20) + 4096   # a screen's upload
# Paths open without a login: the screens' own (they prove themselves), the
# login page and its style.
OPEN = ("/login", "/static/app.css", "/favicon.ico", "/api/online")

def json_response(value, status=200, headers=None):
    return web.json_response(value, status=status, headers={"Cache-Control": "no-store", **(headers or {})},
                             dumps=lambda v: json.dumps(v, separators=(",", ":")))


def error(status, text, headers=None):
    return json_response({"error": text}, status, headers)


class Console:
    def __init__(self, store, data_dir, tls=False, console_token=None, enroll_open=False, alert_command=None,
                 offline_after=300.0, shelf=None, instance=None):
        self.store = store
        self.data_dir = data_dir
        self.tls = tls
        self.enroll_open = enroll_open
        self.shelf = shelf
        self.auth = auth.Auth(store, console_token)
        self.fleet = Fleet(store, os.path.join(data_dir, "uploads"), self.audit, instance=instance,
                           alert_command=alert_command, offline_after=offline_after)
        self.screens = Screens(self)
        self.scheduler = Scheduler(store, self.fleet, self.audit)
        self._enrollment = (0.0, [])  # (when read, token hashes)

    async def start(self):
        await self.auth.start()
        await self.fleet.start()
        self.scheduler.start()

    async def stop(self):
        await self.scheduler.close()
        await self.fleet.close()
        await self.store.close()

    # -- shared helpers ------------------------------------------------------------
    async def audit(self, who, action, targets, outcome):
        try:
            await self.store.add_audit(time.time(), who, action, targets, outcome)
        except Exception as e:  # noqa: BLE001 - the audit must never stop the action it records
            log.error("cannot write the audit log: %s", clean(e))

    async def enrollment_token_matches(self, token):
        read, hashes = self._enrollment
        if time.monotonic() - read > 5.0:
            hashes = [t["token_hash"] for t in await self.store.enrollment_tokens()]
            self._enrollment = (time.monotonic(), hashes)
        presented = auth.digest(token)
        return any(hmac.compare_digest(presented, h) for h in hashes)

    def forget_enrollment_tokens(self):
        self._enrollment = (0.0, [])

    def same_origin(self, request, allow_none=False):
        origin = request.headers.get("Origin")
        if origin is None:
            return allow_none
        return origin == f"{'https' if self.tls else 'http'}://{request.host}"

    # -- the gate -------------------------------------------------------------------
    async def who(self, request):
        """(name, role, how) of the caller, or None; a 429 when its address or
        name has guessed too often."""
        token = request.headers.get("Authorization", "")
        if token.startswith("Bearer "):
            wait = self.auth.limiter.blocked(request.remote)
            if wait:
                raise web.HTTPTooManyRequests(text=f"too many wrong credentials; try again in {int(wait) + 1} s\n",
                                              headers={"Retry-After": str(int(wait) + 1)})
            found = await self.auth.by_token(token[7:].strip())
            if found is None:
                self.auth.limiter.failed(request.remote)
                return None
            return found[0], found[1], "token"
        session = request.cookies.get(COOKIE)
        if session:
            found = await self.auth.by_session(session)
            if found:
                return found[0], found[1], "cookie"
        return None

    @web.middleware
    async def gate(self, request, handler):
        try:
            response = await self._gated(request, handler)
        except web.HTTPException as e:
            response = e
        except asyncio.CancelledError:
            raise
        except Exception as e:  # noqa: BLE001 - one request fails, nothing else
            log.error("%s %s failed: %r", request.method, clean(request.path, 200), e)
            response = error(500, "the console failed on this request")
        if not response.prepared:
            for name, value in SECURITY_HEADERS.items():
                response.headers.setdefault(name, value)
        return response

    async def _gated(self, request, handler):
        path = request.path
        limit = SCREENSHOT_BODY if path.startswith("/api/online/") else BODY
        if request.content_length is not None and request.content_length > limit:
            # Refused before a byte of it is waited for.
            return error(413, f"a request body is at most {limit >> 10} KiB here")
        if path in OPEN or path.startswith("/api/online/") or path.startswith("/updates/"):
            return await handler(request)
        who = await self.who(request)
        api = path.startswith("/api/") or path.startswith("/uploads/")
        if who is None:
            if api:
                return error(401, "log in first", {"WWW-Authenticate": 'Bearer realm="zendrix console"'})
            raise web.HTTPSeeOther("/login")
        if request.method not in ("GET", "HEAD") and who[2] == "cookie" and not self.same_origin(request):
            return error(403, "this request did not come from the console")
        request["who"] = who
        return await handler(request)


def needs(role):
    """A handler for users of `role` or above."""
    def wrap(handler):
        async def checked(self, request):
            name, has, _ = request["who"]
            if auth.rank(has) < auth.rank(role):
                return error(403, f"this needs the role {role}; {name} is {has}")
            return await handler(self, request)
        checked.__name__ = handler.__name__
        return checked
    return wrap


def build(console, api):
    """The application: routes to the screens' side and to the operators'."""
    app = web.Application(middlewares=[console.gate], client_max_size=BODY)
    screens = console.screens
    app.router.add_get("/api/online", screens.online)
    app.router.add_post("/api/online/app_host/{machine_id}/screenshot", screens.upload)
    api.routes(app)

    async def on_startup(_):
        await console.start()

    async def on_shutdown(_):
        # The screens' links would keep the server's shutdown waiting: they
        # are told the console goes away, and reconnect to the next one.
        await asyncio.gather(*(link.ws.close(code=1001, message=b"the console stops")
                               for link in list(console.fleet.links.values())), return_exceptions=True)

    async def on_cleanup(_):
        await console.stop()
    app.on_startup.append(on_startup)
    app.on_shutdown.append(on_shutdown)
    app.on_cleanup.append(on_cleanup)
    return app
