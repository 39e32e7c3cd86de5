"""The fleet as the console sees it: every screen ever seen, online or not and
since when, its last state report and answers, its uploads, what needs
attention; commands sent to many screens with each answer as it arrives;
alerts when a screen goes offline, comes back, or turns black.

Everything here runs on the console's one event loop. Memory stays bounded:
one record per screen, the store for the rest, written in one batch a
second."""

import asyncio
import base64
import json
import os
import shlex
import time
import uuid

from .catalogue import check
from .logs import clean, log

IMAGE_TYPES = [(b"\xff\xd8\xff", "image/jpeg"), (b"\x89PNG\r\n\x1a\n", "image/png")]
FLUSH_EVERY = 1.0   # seconds between writes of what changed


def image_type(data):
    """The image type the bytes really are, or None (a daemon that uploads
    HTML does not get it served)."""
    for magic, kind in IMAGE_TYPES:
        if data.startswith(magic):
            return kind
    return None


def short(machine_id):
    return machine_id[:8]


def _dict(value):
    return value if isinstance(value, dict) else {}


def _text(value, limit=1000):
    if value is None:
        return None
    return (value if isinstance(value, str) else json.dumps(value))[:limit]


def attention(screen, now):
    """Why this screen needs a look, in words; empty when it is well."""
    reasons = []
    if not screen["online"]:
        reasons.append("offline")
    state = _dict(screen.get("last_state"))
    scr = _dict(state.get("screen"))
    if scr.get("black") is True:
        reasons.append("screen black")
    if "error" in scr:
        reasons.append("screen cannot be read")
    if state.get("app_config") and state.get("app") is None and screen["online"]:
        reasons.append("app not running")
    health = _dict(state.get("health"))
    total, free = health.get("disk_total_bytes"), health.get("disk_free_bytes")
    if isinstance(total, (int, float)) and isinstance(free, (int, float)) and total and free < 0.05 * total:
        reasons.append("disk nearly full")
    if screen.get("last_error") and now - (screen.get("last_error_at") or 0) < 3600:
        reasons.append("a command failed")
    if screen.get("refused_state"):
        reasons.append("a state report was refused")
    return reasons


class Link:
    """A screen's live connection."""

    def __init__(self, ws, address):
        self.ws = ws
        self.address = address


class Fleet:
    def __init__(self, store, upload_dir, audit, instance=None, alert_command=None, offline_after=300.0):
        self.store = store
        self.upload_dir = upload_dir
        self.audit = audit
        self.instance = instance or uuid.uuid4().hex[:12]
        self.alert_command = alert_command
        self.offline_after = offline_after
        self.links = {}             # machine id -> the live Link held here
        self.screens = {}
        self.dirty = set()          # screens changed since the last flush
        self.alerted_offline = set()
        self.black = set()
        self.tasks = set()
        self._wake = asyncio.Event()
        self._stopping = False

    async def start(self):
        self.screens = {s["machine_id"]: s for s in await self.store.screens()}
        # Screens offline already were told of before this start.
        self.alerted_offline = {m for m, s in self.screens.items() if not s["online"]}
        await self.store.mark_offline(self.instance)
        for s in self.screens.values():
            if s.get("instance") == self.instance:
                s["online"], s["instance"] = False, None
        await self.store.listen_commands(self._wake.set)
        self._spawn(self._flusher())
        self._spawn(self._sender())

    def _spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    # -- a screen's connection -----------------------------------------------------
    def _screen(self, mid, now):
        screen = self.screens.get(mid)
        if screen is None:
            screen = {"machine_id": mid, "hostname": "", "online": False, "since": now, "last_seen": now,
                      "first_seen": now, "last_state": None, "last_error": None, "last_error_at": None,
                      "instance": None, "last_upload": None}
            self.screens[mid] = screen
        return screen

    def connected(self, mid, link, hostname):
        """A screen's new connection; an earlier one of the same screen ends."""
        now = time.time()
        old = self.links.get(mid)
        self.links[mid] = link
        if old is not None:
            self._spawn(old.ws.close(code=1008, message=b"replaced by a newer connection"))
        screen = self._screen(mid, now)
        if not screen["online"]:
            screen["online"], screen["since"] = True, now
        screen["instance"] = self.instance
        screen["hostname"] = hostname
        screen["last_seen"] = now
        self._history(mid, "connected", now)
        if mid in self.alerted_offline:
            self.alerted_offline.discard(mid)
            self._alert("online", screen, now)
        self.dirty.add(mid)
        self._wake.set()

    def disconnected(self, mid, link):
        if self.links.get(mid) is not link:
            return  # replaced: the newer connection is the screen's
        now = time.time()
        del self.links[mid]
        screen = self._screen(mid, now)
        screen["online"], screen["since"], screen["instance"] = False, now, None
        self._history(mid, "disconnected", now)
        self.dirty.add(mid)

    def seen(self, mid):
        screen = self.screens.get(mid)
        if screen is not None:
            screen["last_seen"] = time.time()
            self.dirty.add(mid)

    def state(self, mid, state, refused=None):
        """A state report: the checked one, or the reason one was refused."""
        now = time.time()
        screen = self._screen(mid, now)
        screen["last_seen"] = now
        self.dirty.add(mid)
        if refused is not None:
            screen["refused_state"] = refused
            return
        screen.pop("refused_state", None)
        screen["last_state"] = state
        black = _dict(state.get("screen")).get("black") is True
        if black and mid not in self.black:
            self.black.add(mid)
            self._alert("black", screen, now)
        elif not black:
            self.black.discard(mid)

    async def answered(self, mid, rid, answer):
        if not isinstance(rid, str):
            return
        now = time.time()
        found = await self.store.command_answered(rid, mid, answer)
        if not found:
            return
        batch, command = found
        status = answer.get("status") if isinstance(answer, dict) else None
        if not isinstance(status, str):
            status = "invalid" if isinstance(answer, dict) and "error" in answer else "?"
        await self.store.add_answer(mid, batch, rid, command.get("command", ""), now, status[:20], answer)
        screen = self.screens.get(mid)
        if screen is not None and status == "error":
            screen["last_error"] = _text(answer.get("response"))
            screen["last_error_at"] = now
            self.dirty.add(mid)
        # A screenshot asked for by "refresh" becomes the screen's picture.
        if command.get("command") == "take_screenshot" and status == "ok" and isinstance(answer.get("response"), str):
            try:
                data = base64.b64decode(answer["response"], validate=True)
            except ValueError:
                return
            await self.upload(mid, data)

    async def upload(self, mid, data):
        kind = image_type(data)
        if kind is None:
            log.info("an upload from %s is not an image; it is not kept", short(mid))
            return False
        now = time.time()
        name = f"{mid}-{int(now * 1000)}.{kind.split('/')[1]}"
        path = os.path.join(self.upload_dir, name)

        def write():
            os.makedirs(self.upload_dir, exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        await asyncio.get_running_loop().run_in_executor(None, write)
        upload_id, old = await self.store.add_upload(mid, now, path, kind, len(data))
        for p in old:
            try:
                os.remove(p)
            except OSError:
                pass
        screen = self._screen(mid, now)
        screen["last_upload"] = upload_id
        self.dirty.add(mid)
        return True

    def _history(self, mid, event, now):
        self._spawn(self.store.add_event(mid, event, now))

    # -- commands to many ---------------------------------------------------------------
    async def post(self, targets, command):
        """A batch of one command to many screens: its id, or raises
        ValueError naming what is malformed (nothing is sent then)."""
        if not isinstance(command, dict) or not isinstance(command.get("command"), str):
            raise ValueError("the command must be an object with a name: {\"command\": …, \"params\": …}")
        error = check(command)
        if error:
            raise ValueError(error)
        if not isinstance(targets, list) or not targets or not all(isinstance(t, str) for t in targets):
            raise ValueError("targets must be a list of machine ids")
        if len(targets) > 100_000:
            raise ValueError("at most 100000 targets")
        batch = uuid.uuid4().hex
        rows = []
        for mid in dict.fromkeys(targets):
            screen = self.screens.get(mid)
            online = bool(screen and screen["online"]) or (screen is None and await self._online_elsewhere(mid))
            rows.append((mid, command, "pending" if online else "not reached", None))
        await self.store.add_commands(batch, rows)
        self._wake.set()
        await self.store.notify_commands()
        return batch

    async def _online_elsewhere(self, mid):
        stored = await self.store.screen(mid)
        return bool(stored and stored["online"])

    async def _sender(self):
        while not self._stopping:
            try:
                await asyncio.wait_for(self._wake.wait(), timeout=2.0)
            except asyncio.TimeoutError:
                pass
            self._wake.clear()
            try:
                await self.send_pending()
            except Exception as e:  # noqa: BLE001 - the next turn tries again
                log.warning("cannot send the commands that wait: %s", e)

    async def send_pending(self):
        """Sends the commands that wait for screens held here."""
        held = dict(self.links)
        for row_id, _batch, mid, command in await self.store.take_pending(set(held), self.instance):
            # Noted before it is sent: the answer may come back at once.
            rid = str(uuid.uuid4())
            await self.store.command_sent(row_id, rid)
            envelope = json.dumps({"kind": "Request", "payload": {"request_id": rid, "payload": command}},
                                  separators=(",", ":"))
            try:
                await held[mid].ws.send_str(envelope)
            except (ConnectionError, RuntimeError):
                await self.store.command_not_reached(row_id)

    async def request(self, mid, command):
        """Sends one command to a screen held here, outside any batch; its
        request id, or None when the screen is not held here."""
        link = self.links.get(mid)
        if link is None:
            return None
        rid = str(uuid.uuid4())
        envelope = json.dumps({"kind": "Request", "payload": {"request_id": rid, "payload": command}},
                              separators=(",", ":"))
        await link.ws.send_str(envelope)
        return rid

    async def batch(self, batch):
        rows = await self.store.batch(batch)
        if rows is None:
            return None
        return {"answers": {m: p for m, (state, p) in rows.items()},
                "not_reached": sorted(m for m, (state, _) in rows.items() if state == "not reached")}

    # -- what the page and the API show ----------------------------------------------------
    async def listing(self):
        """Every screen, from the store (other instances' too), with this
        instance's fresher figures."""
        now = time.time()
        stored = {s["machine_id"]: s for s in await self.store.screens()}
        for mid, screen in self.screens.items():
            if self._fresher_here(mid, stored.get(mid)):
                stored[mid] = screen
        return [self.public(s, now) for s in stored.values()]

    def _fresher_here(self, mid, stored):
        """Whether this instance's record of a screen is the one to show: it
        holds the screen, or no other instance does (this one may not have
        written its last change yet)."""
        if mid in self.links:
            return True
        return not (stored and stored["online"] and stored.get("instance") != self.instance)

    async def detail(self, mid):
        now = time.time()
        stored = await self.store.screen(mid)
        s = self.screens[mid] if mid in self.screens and self._fresher_here(mid, stored) else stored
        if s is None:
            return None
        out = self.public(s, now)
        out["state"] = s.get("last_state")
        out["answers"] = await self.store.answers(mid)
        out["uploads"] = await self.store.uploads(mid)
        out["history"] = await self.store.events(mid)
        return out

    @staticmethod
    def public(s, now):
        state = _dict(s.get("last_state"))
        return {
            "machine_id": s["machine_id"], "hostname": s.get("hostname") or "", "online": bool(s["online"]),
            "since": s.get("since"), "last_seen": s.get("last_seen"), "first_seen": s.get("first_seen"),
            "app": state.get("app"), "app_config": _dict(state.get("app_config")).get("app"),
            "rotation": _dict(state.get("xrandr")).get("orientation"), "screen": state.get("screen"),
            "display_power": state.get("display_power"), "health": state.get("health"),
            "version": state.get("version"),
            "last_error": s.get("last_error"), "last_error_at": s.get("last_error_at"),
            "picture": s.get("last_upload"), "attention": attention(s, now),
        }

    # -- keeping and telling -------------------------------------------------------------------
    async def _flusher(self):
        while not self._stopping:
            await asyncio.sleep(FLUSH_EVERY)
            await self.flush()
            self._check_offline()

    async def flush(self):
        changed = [self.screens[m] for m in self.dirty if m in self.screens]
        self.dirty = set()
        try:
            await self.store.save_screens(changed)
        except Exception as e:  # noqa: BLE001 - the next flush tries again
            log.warning("cannot save the screens: %s", e)
            self.dirty.update(s["machine_id"] for s in changed)

    def _check_offline(self):
        now = time.time()
        for mid, s in self.screens.items():
            if not s["online"] and mid not in self.alerted_offline and now - (s.get("since") or now) >= \
                    self.offline_after and mid not in self.links:
                self.alerted_offline.add(mid)
                self._alert("offline", s, now)

    def _alert(self, event, screen, now):
        data = {"event": event, "machine_id": screen["machine_id"], "hostname": screen.get("hostname") or "",
                "at": now, "since": screen.get("since")}
        log.info("alert: %s %s (%s)", event, json.dumps(screen.get("hostname") or ""), short(screen["machine_id"]))
        if self.alert_command and len(self.tasks) < 1000:
            self._spawn(self._run_alert(data))

    async def _run_alert(self, data):
        try:
            proc = await asyncio.create_subprocess_exec(*shlex.split(self.alert_command), stdin=asyncio.subprocess.PIPE,
                                                        stdout=asyncio.subprocess.DEVNULL,
                                                        stderr=asyncio.subprocess.DEVNULL)
            try:
                await asyncio.wait_for(proc.communicate(json.dumps(data).encode()), timeout=30)
            except asyncio.TimeoutError:
                proc.kill()
                await proc.wait()
        except OSError as e:
            log.warning("the alert command failed: %s", clean(e))

    async def close(self):
        self._stopping = True
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        await self.flush()
