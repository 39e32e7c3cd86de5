"""The operators' side: the login, the pages, and the JSON API they use (and
scripts may use with a user's token). Viewers see; operators command;
admins also update, manage users and enrollment tokens. Every change is in
the audit log."""

import asyncio
import csv
import io
import json
import mimetypes
import os
import re
import secrets
import time

from aiohttp import web

from . import auth
from .app import COOKIE, error, json_response, needs
from .catalogue import CATALOGUE_FILE
from .logs import clean, log
from .screens import MACHINE_ID
from .view import ViewError

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
NAME = re.compile(r"[A-Za-z0-9._@-]{1,64}")
PAGES = {"/": "index.html", "/audit": "audit.html", "/schedules": "schedules.html"}
# The parameters that ask /api/screens for a page of the table (without any,
# it answers every screen, as it always did).
VIEW_PARAMETERS = {"page", "per_page", "sort", "order", "tag", "q", "online", "attention"}
NOT_SENT_BY_OPERATORS = ("update_daemon", "set_device_token")


def _static(name):
    path = os.path.join(STATIC, name)
    if not re.fullmatch(r"[a-z]+\.(html|js|css)", name) or not os.path.isfile(path):
        raise web.HTTPNotFound(text="no such file\n")
    with open(path, "rb") as f:
        data = f.read()
    kind = mimetypes.guess_type(name)[0] or "application/octet-stream"
    return web.Response(body=data, content_type=kind, charset="utf-8", headers={"Cache-Control": "no-store"})


async def _json_body(request):
    try:
        # A body that trickles in is given up after a while.
        value = json.loads(await asyncio.wait_for(request.read(), timeout=60))
    except asyncio.TimeoutError:
        raise web.HTTPRequestTimeout(text='{"error":"the body came too slowly"}',
                                     content_type="application/json") from None
    except (ValueError, UnicodeDecodeError):
        raise web.HTTPBadRequest(text='{"error":"the body must be JSON"}', content_type="application/json") from None
    if not isinstance(value, dict):
        raise web.HTTPBadRequest(text='{"error":"the body must be a JSON object"}', content_type="application/json")
    return value


class Api:
    def __init__(self, console):
        self.console = console
        self.store = console.store
        self.fleet = console.fleet

    def routes(self, app):
        r = app.router
        r.add_get("/login", self.login_page)
        r.add_post("/login", self.login)
        r.add_post("/logout", self.logout)
        r.add_get("/favicon.ico", lambda _: web.Response(status=204))
        r.add_get("/static/{name}", self.static)
        for path in PAGES:
            r.add_get(path, self.page)
        r.add_get("/screen/{machine_id}", self.page)
        r.add_get("/api/whoami", self.whoami)
        r.add_get("/api/screens", self.screens)
        r.add_patch("/api/screens", self.edit_tags)
        r.add_get("/api/screens/{machine_id}", self.screen)
        r.add_patch("/api/screens/{machine_id}", self.edit_tags)
        r.add_delete("/api/screens/{machine_id}/binding", self.unbind)
        r.add_get("/api/catalogue", self.catalogue)
        r.add_post("/api/commands", self.post_command)
        r.add_get("/api/commands/{batch}", self.batch)
        r.add_get("/api/schedules", self.schedules)
        r.add_post("/api/schedules", self.new_schedule)
        r.add_delete("/api/schedules/{id}", self.remove_schedule)
        r.add_get("/api/updates", self.updates)
        r.add_post("/api/updates", self.post_update)
        r.add_get("/api/enrollment-tokens", self.enrollment_tokens)
        r.add_post("/api/enrollment-tokens", self.new_enrollment_token)
        r.add_delete("/api/enrollment-tokens/{id}", self.remove_enrollment_token)
        r.add_get("/api/users", self.users)
        r.add_post("/api/users", self.new_user)
        r.add_delete("/api/users/{name}", self.remove_user)
        r.add_get("/api/audit", self.audit)
        r.add_get("/api/audit.csv", self.audit_csv)
        r.add_get("/uploads/{id}", self.picture)
        r.add_get("/updates/{token}/{name}", self.package)

    # -- logging in and out ------------------------------------------------------------
    async def login_page(self, request):
        with open(os.path.join(STATIC, "login.html"), encoding="utf-8") as f:
            page = f.read()
        message = {"wrong": "Wrong name, password or token.",
                   "busy": "Too many wrong attempts from here: wait a minute, then try again.",
                   "out": "You are logged out."}.get(request.query.get("m", ""), "")
        open_note = "This console admits every screen that connects (--enroll open)." if self.console.enroll_open \
            else ""
        page = page.replace("{message}", message).replace("{open}", open_note)
        return web.Response(text=page, content_type="text/html", headers={"Cache-Control": "no-store"})

    async def login(self, request):
        form = await request.post()
        name, password, token = (str(form.get(k, "")) for k in ("name", "password", "token"))
        name = name.strip()
        address = request.remote
        if self.console.auth.limiter.blocked(address, name or None):
            raise web.HTTPSeeOther("/login?m=busy")
        found = None
        if token:
            found = await self.console.auth.by_token(token.strip())
        elif name and password:
            found = await self.console.auth.by_password(name, password)
        if found is None:
            self.console.auth.limiter.failed(address, name or None)
            await self.console.audit(name or f"token from {address}", "login refused", [], "wrong credentials")
            log.info("a wrong login from %s", clean(address))
            raise web.HTTPSeeOther("/login?m=wrong")
        session = await self.console.auth.new_session(found[0])
        await self.console.audit(found[0], "login", [], "ok")
        response = web.HTTPSeeOther("/")
        response.set_cookie(COOKIE, session, max_age=auth.SESSION_SECONDS, path="/", httponly=True,
                            samesite="Strict", secure=self.console.tls)
        raise response

    async def logout(self, request):
        session = request.cookies.get(COOKIE)
        if session:
            await self.console.auth.end_session(session)
        await self.console.audit(request["who"][0], "logout", [], "ok")
        response = web.HTTPSeeOther("/login?m=out")
        response.del_cookie(COOKIE, path="/")
        raise response

    async def static(self, request):
        return _static(request.match_info["name"])

    async def page(self, request):
        return _static(PAGES.get(request.path, "index.html"))

    async def whoami(self, request):
        name, role, _ = request["who"]
        return json_response({"name": name, "role": role, "enroll_open": self.console.enroll_open})

    # -- screens ----------------------------------------------------------------------------
    async def screens(self, request):
        if not VIEW_PARAMETERS & set(request.query):
            return json_response(await self.fleet.listing())
        try:
            return json_response(await self.fleet.view(request.query))
        except ViewError as e:
            return error(400, str(e))

    @needs("operator")
    async def edit_tags(self, request):
        """PATCH /api/screens/<id> {"tags": [...]} (or "add", "remove"), or
        PATCH /api/screens {"targets": [...], ...} for several at once."""
        body = await _json_body(request)
        mid = request.match_info.get("machine_id")
        if mid is not None:
            if not MACHINE_ID.fullmatch(mid):
                return error(400, "not a machine id")
            targets = [mid]
        else:
            targets = body.get("targets")
        unknown = set(body) - {"targets", "tags", "add", "remove"} - ({"targets"} if mid else set())
        if unknown or (mid is not None and "targets" in body):
            return error(400, f"a change of tags has no {', '.join(sorted(unknown | ({'targets'} & set(body))))}")
        who = request["who"][0]
        try:
            changed = await self.fleet.edit_tags(targets, body.get("tags"), body.get("add"), body.get("remove"))
        except ValueError as e:
            return error(400, str(e))
        if mid is not None and not changed:
            return error(404, "no such screen")
        what = {k: body[k] for k in ("tags", "add", "remove") if k in body}
        await self.console.audit(who, "tags", sorted(changed), json.dumps(what, separators=(",", ":")))
        return json_response({"screens": changed})

    async def screen(self, request):
        mid = request.match_info["machine_id"]
        if not MACHINE_ID.fullmatch(mid):
            return error(400, "not a machine id")
        detail = await self.fleet.detail(mid)
        return json_response(detail) if detail else error(404, "no such screen")

    @needs("admin")
    async def unbind(self, request):
        """A screen set up anew (its device token lost) may enroll again."""
        mid = request.match_info["machine_id"]
        if not MACHINE_ID.fullmatch(mid):
            return error(400, "not a machine id")
        await self.store.set_binding(mid, None, None)
        await self.console.audit(request["who"][0], "screen unbound", [mid], "ok")
        return json_response({"unbound": mid})

    async def catalogue(self, request):
        with open(CATALOGUE_FILE, encoding="utf-8") as f:
            return json_response(json.load(f))

    @needs("operator")
    async def post_command(self, request):
        body = await _json_body(request)
        targets, command, tags = body.get("targets"), body.get("command"), body.get("tags")
        if isinstance(command, dict) and command.get("command") in NOT_SENT_BY_OPERATORS:
            return error(403, f"{command['command']} is sent by the console itself")
        who = request["who"][0]
        meant = targets if isinstance(targets, list) else tags if isinstance(tags, list) else []
        try:
            batch = await self.fleet.post(targets, command, tags=tags, expires_in=body.get("expires_in"))
        except ValueError as e:
            await self.console.audit(who, "command", meant, f"refused: {e}")
            return error(400, str(e))
        await self.console.audit(who, "command", meant, f"{command['command']}: batch {batch}")
        return json_response({"batch": batch})

    # -- schedules ------------------------------------------------------------------------------
    async def schedules(self, request):
        return json_response({"schedules": await self.store.schedules()})

    @needs("operator")
    async def new_schedule(self, request):
        body = await _json_body(request)
        who = request["who"][0]
        command = body.get("command")
        if isinstance(command, dict) and command.get("command") in NOT_SENT_BY_OPERATORS:
            return error(403, f"{command['command']} is sent by the console itself")
        try:
            schedule = await self.console.scheduler.add(body, who)
        except ValueError as e:
            return error(400, str(e))
        await self.console.audit(who, "schedule created", schedule["targets"] or schedule["tags"],
                                 f"{schedule['id']}: {command['command']} at '{schedule['cron']}' "
                                 f"({schedule['timezone']})")
        return json_response(schedule, 201)

    @needs("operator")
    async def remove_schedule(self, request):
        schedule_id = request.match_info["id"]
        removed = await self.store.remove_schedule(schedule_id) if re.fullmatch(r"[0-9a-f]{1,32}", schedule_id) \
            else 0
        await self.console.audit(request["who"][0], "schedule removed", [schedule_id],
                                 "ok" if removed else "no such schedule")
        return json_response({"removed": bool(removed)}, 200 if removed else 404)

    async def batch(self, request):
        batch = request.match_info["batch"]
        if not re.fullmatch(r"[0-9a-f]{1,64}", batch):
            return error(404, "no such batch")
        found = await self.fleet.batch(batch)
        return json_response(found) if found else error(404, "no such batch")

    @needs("admin")
    async def updates(self, request):
        if self.console.shelf is None:
            return json_response({"packages": []})
        return json_response({"packages": self.console.shelf.listing()})

    @needs("admin")
    async def post_update(self, request):
        """update_daemon to many screens with a package of the directory,
        signed and served here (at the host the request named)."""
        from .updates import UpdateError
        body = await _json_body(request)
        who = request["who"][0]
        targets = body.get("targets")
        try:
            if self.console.shelf is None:
                raise UpdateError("updates need the console started with --update-key and --packages")
            base = f"{'https' if self.console.tls else 'http'}://{request.host}"
            params = await request.loop.run_in_executor(None, self.console.shelf.offer_named, body.get("package"),
                                                        base)
            batch = await self.fleet.post(targets, {"command": "update_daemon", "params": params})
        except (UpdateError, ValueError) as e:
            await self.console.audit(who, "update", targets if isinstance(targets, list) else [], f"refused: {e}")
            return error(400, str(e))
        await self.console.audit(who, "update", targets, f"{body.get('package')}: batch {batch}")
        return json_response({"batch": batch})

    # -- enrollment tokens and users ----------------------------------------------------------
    @needs("admin")
    async def enrollment_tokens(self, request):
        tokens = await self.store.enrollment_tokens()
        return json_response({"tokens": [{k: t[k] for k in ("id", "created", "created_by")} for t in tokens]})

    @needs("admin")
    async def new_enrollment_token(self, request):
        token, token_id = auth.new_secret(), secrets.token_hex(8)
        who = request["who"][0]
        await self.store.add_enrollment_token(token_id, auth.digest(token), who)
        self.console.forget_enrollment_tokens()
        await self.console.audit(who, "enrollment token created", [token_id], "ok")
        return json_response({"id": token_id, "token": token})

    @needs("admin")
    async def remove_enrollment_token(self, request):
        token_id = request.match_info["id"]
        removed = await self.store.remove_enrollment_token(token_id)
        self.console.forget_enrollment_tokens()
        await self.console.audit(request["who"][0], "enrollment token removed", [token_id],
                                 "ok" if removed else "no such token")
        return json_response({"removed": bool(removed)}, 200 if removed else 404)

    @needs("admin")
    async def users(self, request):
        return json_response({"users": await self.store.users()})

    @needs("admin")
    async def new_user(self, request):
        body = await _json_body(request)
        name, role, password = body.get("name"), body.get("role"), body.get("password")
        who = request["who"][0]
        if not isinstance(name, str) or not NAME.fullmatch(name):
            return error(400, "name must be 1 to 64 letters, digits or . _ @ -")
        if role not in auth.ROLES:
            return error(400, f"role must be one of {', '.join(auth.ROLES)}")
        if password is not None and (not isinstance(password, str) or len(password) < 12 or len(password) > 1024):
            return error(400, "password must be 12 to 1024 characters (or left out: the token alone logs in)")
        if await self.store.user(name) is not None:
            return error(409, f"{name} exists")
        token = await self.console.auth.add_user(name, role, password)
        await self.console.audit(who, "user created", [name], role)
        return json_response({"name": name, "role": role, "token": token})

    @needs("admin")
    async def remove_user(self, request):
        name = request.match_info["name"]
        if name == request["who"][0]:
            return error(400, "you cannot remove yourself")
        removed = await self.console.auth.remove_user(name)
        await self.console.audit(request["who"][0], "user removed", [name], "ok" if removed else "no such user")
        return json_response({"removed": bool(removed)}, 200 if removed else 404)

    # -- the audit log -----------------------------------------------------------------------------
    async def _audit_entries(self, request, limit):
        q = request.query
        before = q.get("before")
        entries = await self.store.audit(limit=limit, who=q.get("who") or None, action=q.get("action") or None,
                                         target=q.get("target") or None,
                                         before=int(before) if before and before.isdigit() else None)
        return entries

    @needs("operator")
    async def audit(self, request):
        limit = request.query.get("limit", "200")
        limit = min(int(limit), 1000) if limit.isdigit() and int(limit) > 0 else 200
        entries = await self._audit_entries(request, limit)
        return json_response({"entries": [{k: e[k] for k in ("id", "at", "who", "action", "targets", "outcome")}
                                          for e in entries]})

    @needs("operator")
    async def audit_csv(self, request):
        entries = await self._audit_entries(request, 100_000)
        out = io.StringIO()
        writer = csv.writer(out)
        writer.writerow(["at", "who", "action", "targets", "outcome"])
        for e in entries:
            row = [time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(e["at"])), e["who"], e["action"],
                   " ".join(map(str, e["targets"])), e["outcome"]]
            # A cell a spreadsheet would run as a formula is quoted as text.
            writer.writerow(["'" + c if c[:1] in ("=", "+", "-", "@", "\t", "\r") else c for c in row])
        return web.Response(text=out.getvalue(), content_type="text/csv",
                            headers={"Content-Disposition": 'attachment; filename="audit.csv"',
                                     "Cache-Control": "no-store"})

    async def package(self, request):
        """A package offered to screens: its random path is what lets one in
        (a daemon's download carries no credential of the console's)."""
        shelf = self.console.shelf
        path = shelf.path_for(request.path) if shelf else None
        if path is None:
            return web.Response(status=404, text="no such package\n")
        return web.FileResponse(path, headers={"Content-Type": "application/vnd.debian.binary-package"})

    # -- pictures ---------------------------------------------------------------------------------------
    async def picture(self, request):
        upload_id = request.match_info["id"]
        if not upload_id.isdigit() or len(upload_id) > 18:
            return error(404, "no such picture")
        found = await self.store.upload(int(upload_id))
        # Served only as the image type its bytes showed when it came.
        if not found or found[1] not in ("image/jpeg", "image/png") or not os.path.isfile(found[0]):
            return error(404, "no such picture")
        with open(found[0], "rb") as f:
            data = f.read()
        return web.Response(body=data, content_type=found[1],
                            headers={"Cache-Control": "private, max-age=3600",
                                     "Content-Security-Policy": "default-src 'none'; sandbox"})
