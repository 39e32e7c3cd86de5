"""The console's web side: the pages, the JSON API they use (and scripts may
use with a bearer token), the login and its session cookie, the uploads as
images. Everything a daemon sends is untrusted here: it reaches the page as
JSON and is put into it as text, the pages run no inline script (a strict
Content-Security-Policy says so), and an upload is served only as the image
type its bytes show."""

import asyncio
import hashlib
import hmac
import json
import mimetypes
import os
import re
import secrets
import time
from urllib.parse import parse_qs, unquote

from catalogue import CATALOGUE_FILE

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
SESSION_HOURS = 12
COOKIE = "zd_session"

CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
SECURITY_HEADERS = [
    ("Content-Security-Policy", CSP),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
    ("X-Frame-Options", "DENY"),
]


class Response:
    def __init__(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.headers = [("Content-Type", content_type), *SECURITY_HEADERS, *(headers or [])]


def json_response(status, value, headers=None):
    return Response(status, json.dumps(value, separators=(",", ":")), "application/json",
                    [("Cache-Control", "no-store"), *(headers or [])])


def redirect(location, headers=None):
    return Response("303 See Other", b"", headers=[("Location", location), *(headers or [])])


class WebConsole:
    def __init__(self, fleet, token, tls, log=print, shelf=None):
        self.fleet = fleet
        self.shelf = shelf  # updates.Shelf: the packages update_daemon may be sent
        self.token = token
        self.tls = tls
        self.log = log
        # Sessions are signed with a key from the token: every instance that
        # shares the token accepts the others' sessions, and none is stored.
        self.key = hashlib.sha256(b"zendrix console session\0" + token.encode()).digest()
        self.failures = {}  # peer address -> wrong tokens in a row

    # -- sessions ----------------------------------------------------------------
    def _new_session(self):
        expiry = str(int(time.time()) + SESSION_HOURS * 3600)
        nonce = secrets.token_hex(8)
        mac = hmac.new(self.key, f"{expiry}.{nonce}".encode(), hashlib.sha256).hexdigest()
        return f"{expiry}.{nonce}.{mac}"

    def _valid_session(self, value):
        parts = value.split(".")
        if len(parts) != 3 or not parts[0].isdigit():
            return False
        mac = hmac.new(self.key, f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).hexdigest()
        return hmac.compare_digest(mac, parts[2]) and int(parts[0]) > time.time()

    def _cookie(self, value, max_age):
        attributes = f"{COOKIE}={value}; Path=/; Max-Age={max_age}; HttpOnly; SameSite=Strict"
        return ("Set-Cookie", attributes + ("; Secure" if self.tls else ""))

    def _who(self, headers):
        """"cookie", "bearer" or None: how the request proves itself."""
        auth = headers.get("authorization", "")
        if auth.startswith("Bearer ") and hmac.compare_digest(auth[7:].strip().encode(), self.token.encode()):
            return "bearer"
        for part in headers.get("cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE and self._valid_session(value):
                return "cookie"
        return None

    def _same_origin(self, headers):
        """A state-changing request carried by the cookie must come from a page
        of this console."""
        origin = headers.get("origin")
        if not origin:
            return False
        return origin == f"{'https' if self.tls else 'http'}://{headers.get('host', '')}"

    # -- the requests ------------------------------------------------------------
    async def handle(self, method, target, headers, body, peer):
        path, _, query = target.partition("?")
        path = unquote(path)
        try:
            if path == "/login":
                return await self._login(method, headers, body, peer)
            if path == "/favicon.ico":
                return Response("204 No Content")
            if path.startswith("/static/") and path.endswith(".css"):
                return self._static(path[len("/static/"):])
            who = self._who(headers)
            if path.startswith("/api/") or path.startswith("/uploads/"):
                if who is None:
                    return json_response("401 Unauthorized", {"error": "log in first"},
                                         [("WWW-Authenticate", 'Bearer realm="zendrix console"')])
                if method == "POST" and who == "cookie" and not self._same_origin(headers):
                    return json_response("403 Forbidden", {"error": "this request did not come from the console"})
                return await self._api(method, path, body, headers)
            if who is None:
                return redirect("/login")
            if path == "/logout":
                return redirect("/login", [self._cookie("", 0)])
            if path.startswith("/static/"):
                return self._static(path[len("/static/"):])
            if method == "GET" and (path == "/" or path.startswith("/screen/")):
                return self._static("index.html")
            return Response("404 Not Found", "no such page")
        except Exception as e:  # noqa: BLE001 - a request that fails answers 500 and nothing else breaks
            self.log(f"console: {method} {path}: {e!r}")
            return json_response("500 Internal Server Error", {"error": "the console failed on this request"})

    async def _login(self, method, headers, body, peer):
        if method == "GET":
            return self._static("login.html")
        if method != "POST":
            return Response("405 Method Not Allowed", "")
        token = parse_qs(body.decode("utf-8", "replace")).get("token", [""])[0]
        if hmac.compare_digest(token.encode(), self.token.encode()):
            self.failures.pop(peer, None)
            return redirect("/", [self._cookie(self._new_session(), SESSION_HOURS * 3600)])
        # Wrong tokens are slowed down, the more the more there were.
        failures = self.failures.get(peer, 0) + 1
        self.failures[peer] = failures
        if len(self.failures) > 10000:
            self.failures.clear()
        self.log(f"console: a wrong token from {peer} ({failures} in a row)")
        await asyncio.sleep(min(0.25 * 2 ** (failures - 1), 8.0))
        return redirect("/login?wrong=1")

    def _static(self, name):
        if not re.fullmatch(r"[a-z]+\.(html|js|css)", name):
            return Response("404 Not Found", "no such file")
        path = os.path.join(STATIC, name)
        if not os.path.isfile(path):
            return Response("404 Not Found", "no such file")
        with open(path, "rb") as f:
            data = f.read()
        kind = mimetypes.guess_type(name)[0] or "application/octet-stream"
        return Response("200 OK", data, f"{kind}; charset=utf-8", [("Cache-Control", "no-store")])

    async def _update(self, body, headers, run):
        """update_daemon to many screens with a package of the directory,
        signed and served here (at the host the request named)."""
        from updates import UpdateError
        try:
            request = json.loads(body or b"{}")
            if not isinstance(request, dict):
                raise ValueError("the request must be {\"targets\": […], \"package\": \"….deb\"}")
            base = f"{'https' if self.tls else 'http'}://{headers.get('host', '127.0.0.1')}"
            params = await run(self.shelf.offer_named, request.get("package"), base)
            batch = await run(self.fleet.post, request.get("targets"), {"command": "update_daemon", "params": params})
        except (UpdateError, ValueError) as e:
            return json_response("400 Bad Request", {"error": str(e)})
        return json_response("200 OK", {"batch": batch})

    async def _api(self, method, path, body, headers):
        loop = asyncio.get_running_loop()
        # The store may take a moment: never on the event loop.
        run = lambda f, *a: loop.run_in_executor(None, f, *a)  # noqa: E731
        if method == "GET" and path == "/api/screens":
            return json_response("200 OK", await run(self.fleet.listing))
        m = re.fullmatch(r"/api/screens/([^/]+)", path)
        if method == "GET" and m:
            detail = await run(self.fleet.detail, m.group(1))
            return json_response("200 OK", detail) if detail else json_response("404 Not Found", {"error": "no such screen"})
        if method == "GET" and path == "/api/catalogue":
            with open(CATALOGUE_FILE, encoding="utf-8") as f:
                return json_response("200 OK", json.load(f))
        if method == "POST" and path == "/api/commands":
            try:
                request = json.loads(body or b"{}")
                if not isinstance(request, dict):
                    raise ValueError("the request must be {\"targets\": […], \"command\": {…}}")
                batch = await run(self.fleet.post, request.get("targets"), request.get("command"))
            except ValueError as e:
                return json_response("400 Bad Request", {"error": str(e)})
            return json_response("200 OK", {"batch": batch})
        if path == "/api/updates" and self.shelf is not None:
            if method == "GET":
                return json_response("200 OK", {"packages": await run(self.shelf.listing)})
            if method == "POST":
                return await self._update(body, headers, run)
        m = re.fullmatch(r"/api/commands/([0-9a-f]+)", path)
        if method == "GET" and m:
            batch = await run(self.fleet.batch, m.group(1))
            return json_response("200 OK", batch) if batch else json_response("404 Not Found", {"error": "no such batch"})
        m = re.fullmatch(r"/uploads/(\d+)", path)
        if method == "GET" and m:
            found = await run(self.fleet.store.upload, int(m.group(1)))
            # Served only as the image type its bytes showed when it came.
            if not found or found[1] not in ("image/jpeg", "image/png") or not os.path.isfile(found[0]):
                return Response("404 Not Found", "no such picture")
            with open(found[0], "rb") as f:
                data = f.read()
            return Response("200 OK", data, found[1], [("Cache-Control", "private, max-age=3600"),
                                                        ("Content-Security-Policy", "default-src 'none'; sandbox")])
        return json_response("404 Not Found", {"error": "no such API"})
