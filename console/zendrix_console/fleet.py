"""The fleet as the console sees it: every screen ever seen, online or not and
since when, its last state report and answers, its uploads, what needs
attention; commands sent to many screens with each answer as it arrives
(commands.py); alerts when a screen goes offline, comes back, or turns
black; with a store shared by several instances, a heartbeat, and the
screens of a silent instance offline.

Everything here runs on the console's one event loop. Memory stays bounded:
one record per screen, the store for the rest, written in one batch a
second (what only refreshes a screen's last report, every 30 s)."""

import asyncio
import json
import os
import time
import uuid

from .alerts import run_alert
from .commands import Commands
from .logs import log
from .view import as_object, fleet_counts, public, screen_view

IMAGE_TYPES = [(b"\xff\xd8\xff", "image/jpeg"), (b"\x89PNG\r\n\x1a\n", "image/png")]
FLUSH_EVERY = 1.0   # seconds between writes of what changed
BEAT_EVERY = 5.0    # an instance's heartbeat in the database
SILENT_AFTER = 20.0  # an instance without a heartbeat for this long has stopped
STORED_FRESH = 2.0  # seconds the other instances' screens are read from the store at most
SOFT_EVERY = 30.0   # seconds between writes of a screen's last_seen and state report alone
SILENCE = 30.0      # seconds without a message after which a screen's connection is closed
TRIM_EVENTS_AFTER = 20  # events written for a screen before its history is trimmed to its bound
COUNTS_FRESH = 5.0  # seconds the fleet's counts (online, needing attention) are kept


def image_type(data):
    """The image type the bytes really are, or None (a daemon that uploads
    HTML does not get it served)."""
    for magic, kind in IMAGE_TYPES:
        if data.startswith(magic):
            return kind
    return None


def short(machine_id):
    return machine_id[:8]


class Link:
    """A screen's live connection."""

    def __init__(self, ws, address):
        self.ws = ws
        self.address = address
        self.heard = time.monotonic()  # the last message (see Fleet._close_silent)


class Fleet(Commands):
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
        self.soft = set()           # screens only seen or reporting since: written every SOFT_EVERY
        self.written = {}           # machine id -> when its record was last written
        self.events = []            # connection history to write with the next flush
        self.untrimmed_events = {}  # machine id -> events written since its history was trimmed
        self.alerted_offline = set()
        self.black = set()
        self.tasks = set()
        self._wake = asyncio.Event()
        self._stopping = False
        self._stored = None         # (when read, the store's screens) for shared stores
        self._stored_lock = asyncio.Lock()
        self._counts = None         # (when counted, the fleet's counts)
        self.in_flight = {}         # request id -> (machine id, batch, command name, when sent)
        self.answer_queue = []      # answers to write in the next batch
        self.answering = set()      # their request ids
        self.untrimmed = {}         # machine id -> answers kept since its history was trimmed
        self._answers_wake = asyncio.Event()

    async def start(self):
        # Alive before it holds any screen: no other instance takes its
        # screens for a dead one's.
        await self.store.beat(self.instance, time.time())
        self.screens = {s["machine_id"]: s for s in await self.store.screens()}
        # Screens offline already were told of before this start.
        self.alerted_offline = {m for m, s in self.screens.items() if not s["online"]}
        # The screens this instance held before (or, with a store of its
        # own, any) are held no more; another instance's are its to tell.
        now = time.time()
        await self.store.mark_offline(None if not self.store.shared else self.instance, now)
        for s in self.screens.values():
            if s["online"] and (not self.store.shared or s.get("instance") == self.instance):
                s["online"], s["instance"], s["since"] = False, None, now
        await self.store.listen_commands(self._wake.set)
        self._spawn(self._flusher())
        self._spawn(self._sender())
        self._spawn(self._heart())
        self._spawn(self._answer_writer())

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
                      "instance": None, "last_upload": None, "tags": []}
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
            self.soft.add(mid)

    def state(self, mid, state, refused=None):
        """A state report: the checked one, or the reason one was refused."""
        now = time.time()
        screen = self._screen(mid, now)
        screen["last_seen"] = now
        if refused is not None:
            if screen.get("refused_state") != refused:
                self.dirty.add(mid)
            screen["refused_state"] = refused
            return
        if screen.pop("refused_state", None) is not None or screen["last_state"] is None:
            self.dirty.add(mid)
        self.soft.add(mid)  # a report a few seconds old may wait for the next write
        screen["last_state"] = state
        black = as_object(state.get("screen")).get("black") is True
        if black and mid not in self.black:
            self.black.add(mid)
            self.dirty.add(mid)
            self._alert("black", screen, now)
        elif not black and mid in self.black:
            self.black.discard(mid)
            self.dirty.add(mid)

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
        """A connection or disconnection, written with the next flush (ten
        thousand screens coming back must not queue as many writes before
        an operator's request)."""
        self.events.append((mid, event, now))

    # -- what the page and the API show ----------------------------------------------------
    async def _records(self):
        """Every screen's record: this instance's, and with a store shared
        by several instances the other instances' (read at most every
        STORED_FRESH seconds), the fresher of the two for each."""
        if not self.store.shared:
            return self.screens
        async with self._stored_lock:
            if self._stored is None or time.monotonic() - self._stored[0] > STORED_FRESH:
                self._stored = (time.monotonic(), {s["machine_id"]: s for s in await self.store.screens()})
        merged = dict(self._stored[1])
        for mid, screen in self.screens.items():
            stored = merged.get(mid)
            if self._fresher_here(mid, stored):
                if stored is not None:
                    screen["tags"] = stored.get("tags") or []  # set by any instance
                merged[mid] = screen
        return merged

    def _fresher_here(self, mid, stored):
        """Whether this instance's record of a screen is the one to show: it
        holds the screen, or held it last (and may not have written its
        last change yet). Otherwise the store's is: another instance holds
        the screen or held it last."""
        if mid in self.links or stored is None:
            return True
        return self.screens[mid].get("instance") == self.instance and stored.get("instance") in (None, self.instance)

    async def listing(self):
        """Every screen (other instances' too)."""
        now = time.time()
        return [self.public(s, now) for s in (await self._records()).values()]

    async def view(self, query):
        """One page of screens, filtered and sorted (see screen_view), with
        the fleet's counts."""
        records = list((await self._records()).values())
        now = time.time()
        page = screen_view(records, query, now, self.public)
        if self._counts is None or time.monotonic() - self._counts[0] > COUNTS_FRESH:
            self._counts = (time.monotonic(), fleet_counts(records, now))
        page["counts"] = self._counts[1]
        return page

    async def detail(self, mid):
        now = time.time()
        stored = await self.store.screen(mid)
        s = self.screens[mid] if mid in self.screens and self._fresher_here(mid, stored) else stored
        if s is not None and stored is not None:
            s["tags"] = stored.get("tags") or []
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
        return public(s, now)

    # -- keeping and telling -------------------------------------------------------------------
    async def _heart(self):
        """The heartbeat; the screens of instances that stopped beating go
        offline; commands that waited in vain expire."""
        while not self._stopping:
            await asyncio.sleep(BEAT_EVERY)
            now = time.time()
            try:
                await self.store.beat(self.instance, now)
                if await self.store.bury_silent_instances(now, SILENT_AFTER):
                    self._stored = None
                await self.store.expire_commands(now)
                self.forget_old_requests(now)
            except Exception as e:  # noqa: BLE001 - the next beat tries again
                log.warning("cannot keep the heartbeat: %s", e)

    async def _flusher(self):
        while not self._stopping:
            await asyncio.sleep(FLUSH_EVERY)
            await self.flush()
            self._check_offline()
            self._close_silent()

    async def flush(self, everything=False):
        """Writes the screens that changed: at once what others must see
        (online, offline, pictures, errors, a black screen), every
        SOFT_EVERY seconds a newer last_seen or state report (ten thousand
        screens send two thousand reports a second)."""
        now = time.monotonic()
        due = self.soft if everything else \
            {m for m in self.soft if now - self.written.get(m, float("-inf")) >= SOFT_EVERY}
        ids = self.dirty | due
        self.soft -= due
        self.dirty = set()
        changed = [self.screens[m] for m in ids if m in self.screens]
        events, self.events = self.events, []
        try:
            await self.store.save_screens(changed)
            await self.store.add_events(events)
        except Exception as e:  # noqa: BLE001 - the next flush tries again
            log.warning("cannot save the screens: %s", e)
            self.dirty.update(ids)
            self.events = events + self.events
            return
        for m in ids:
            self.written[m] = now
        for mid, _, _ in events:
            self.untrimmed_events[mid] = self.untrimmed_events.get(mid, 0) + 1
            if self.untrimmed_events[mid] >= TRIM_EVENTS_AFTER:
                del self.untrimmed_events[mid]
                await self.store.trim_events(mid)

    def _close_silent(self):
        """A connection that brought nothing for SILENCE seconds is closed
        (a daemon sends a Ping every second): one look a second for every
        link, not a timer for every message."""
        now = time.monotonic()
        for link in list(self.links.values()):
            if now - link.heard > SILENCE and not getattr(link, "closing", False):
                link.closing = True
                self._spawn(link.ws.close(code=1001, message=b"silent for too long"))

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
            self._spawn(run_alert(self.alert_command, data))

    async def close(self):
        self._stopping = True
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        await self.write_answers()
        await self.flush(everything=True)
