"""The fleet as the console sees it: every screen ever seen, online or not and
since when, its last state report and answers, its uploads, what needs
attention; commands sent to many screens with each answer as it arrives;
alerts when a screen goes offline, comes back, or turns black.

It is fed by the development server's events (on its event loop) and keeps
what matters in the store. Memory stays bounded: one record per screen,
bounded lists per screen, the store for the rest."""

import base64
import json
import os
import queue
import shlex
import subprocess
import threading
import time
import uuid

from catalogue import check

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


def attention(screen, now):
    """Why this screen needs a look, in words; empty when it is well."""
    reasons = []
    if not screen["online"]:
        reasons.append("offline")
    state = screen.get("last_state") or {}
    scr = state.get("screen") or {}
    if scr.get("black"):
        reasons.append("screen black")
    if "error" in scr:
        reasons.append("screen cannot be read")
    if state.get("app_config") and state.get("app") is None and screen["online"]:
        reasons.append("app not running")
    health = state.get("health") or {}
    if health.get("disk_total_bytes") and health.get("disk_free_bytes", 0) < 0.05 * health["disk_total_bytes"]:
        reasons.append("disk nearly full")
    if screen.get("last_error") and now - (screen.get("last_error_at") or 0) < 3600:
        reasons.append("a command failed")
    return reasons


class Fleet:
    def __init__(self, store, upload_dir, instance=None, alert_command=None, offline_after=300.0, log=print):
        self.store = store
        self.upload_dir = upload_dir
        self.instance = instance or uuid.uuid4().hex[:12]
        self.alert_command = alert_command
        self.offline_after = offline_after
        self.log = log
        self.server = None          # the DevServer, once started
        self.lock = threading.RLock()
        self.conns = {}             # machine id -> live connections held here
        self.screens = {s["machine_id"]: s for s in store.screens()}
        self.dirty = set()          # screens changed since the last flush
        # Screens offline already were told of before this start.
        self.alerted_offline = {m for m, s in self.screens.items() if not s["online"]}
        self.black = set()
        self.alerts = queue.Queue(maxsize=1000)
        store.mark_offline(self.instance)
        for s in self.screens.values():
            if s.get("instance") == self.instance:
                s["online"], s["instance"] = False, None
        self._stop = threading.Event()
        threading.Thread(target=self._flusher, daemon=True).start()
        threading.Thread(target=self._alerter, daemon=True).start()
        store.listen_commands(self.send_pending)

    # -- events of the server (on its event loop) -------------------------------
    def event(self, kind, conn, item):
        now = time.time()
        if kind == "upload":
            self._upload(item.machine_id, item.data, now)
            return
        mid = conn.machine_id if conn else ""
        if not mid:
            return
        with self.lock:
            screen = self._screen(mid, conn, now)
            if kind == "connected":
                self.conns.setdefault(mid, []).append(conn)
                if not screen["online"]:
                    screen["online"], screen["since"] = True, now
                screen["instance"] = self.instance
                if conn.query.get("hostname"):
                    screen["hostname"] = conn.query["hostname"]
                self._history(mid, "connected", now)
                if mid in self.alerted_offline:
                    self.alerted_offline.discard(mid)
                    self._alert("online", screen, now)
            elif kind == "closed":
                live = [c for c in self.conns.get(mid, []) if c is not conn]
                if live:
                    self.conns[mid] = live
                else:
                    self.conns.pop(mid, None)
                    screen["online"], screen["since"], screen["instance"] = False, now, None
                self._history(mid, "disconnected", now)
            elif kind == "received" and item.envelope is not None and isinstance(item.envelope, dict):
                screen["last_seen"] = now
                self._received(screen, item.envelope, now)
            self.dirty.add(mid)
        if kind == "connected":
            # Sending waits for the event loop this runs on: from a thread.
            threading.Thread(target=self.send_pending, daemon=True).start()

    def _screen(self, mid, conn, now):
        screen = self.screens.get(mid)
        if screen is None:
            screen = {"machine_id": mid, "hostname": conn.query.get("hostname", "") if conn else "", "online": False,
                      "since": now, "last_seen": now, "first_seen": now, "last_state": None, "last_error": None,
                      "last_error_at": None, "instance": None, "last_upload": None}
            self.screens[mid] = screen
        return screen

    def _received(self, screen, envelope, now):
        kind = envelope.get("kind")
        if kind == "State":
            state = envelope.get("payload")
            screen["last_state"] = state if isinstance(state, dict) else None
            black = bool(((state or {}).get("screen") or {}).get("black")) if isinstance(state, dict) else False
            mid = screen["machine_id"]
            if black and mid not in self.black:
                self.black.add(mid)
                self._alert("black", screen, now)
            elif not black:
                self.black.discard(mid)
        elif kind == "Response":
            payload = envelope.get("payload") or {}
            rid = payload.get("request_id")
            answer = payload.get("payload")
            threading.Thread(target=self._answered, args=(screen["machine_id"], rid, answer, now), daemon=True).start()

    def _answered(self, mid, rid, answer, now):
        found = self.store.command_answered(rid, answer)
        if not found:
            return
        batch, _, command = found
        status = answer.get("status") if isinstance(answer, dict) else None
        status = status or ("invalid" if isinstance(answer, dict) and "error" in answer else "?")
        self.store.add_answer(mid, batch, rid, command.get("command", ""), now, status, answer)
        with self.lock:
            screen = self.screens.get(mid)
            if screen is not None and status == "error":
                screen["last_error"] = str(answer.get("response"))[:1000]
                screen["last_error_at"] = now
                self.dirty.add(mid)
        # A screenshot asked for by "refresh" becomes the screen's picture.
        if command.get("command") == "take_screenshot" and status == "ok":
            try:
                self._upload(mid, base64.b64decode(answer["response"], validate=True), now)
            except (ValueError, TypeError, KeyError):
                pass

    def _upload(self, mid, data, now):
        kind = image_type(data)
        if kind is None:
            self.log(f"console: an upload from {short(mid)} is not an image; it is not kept")
            return
        os.makedirs(self.upload_dir, exist_ok=True)
        path = os.path.join(self.upload_dir, f"{mid}-{int(now * 1000)}.{kind.split('/')[1]}")
        with open(path, "wb") as f:
            f.write(data)
        upload_id, old = self.store.add_upload(mid, now, path, kind)
        for p in old:
            try:
                os.remove(p)
            except OSError:
                pass
        with self.lock:
            screen = self._screen(mid, None, now)
            screen["last_upload"] = upload_id
            self.dirty.add(mid)

    def _history(self, mid, event, now):
        threading.Thread(target=self.store.add_event, args=(mid, event, now), daemon=True).start()

    # -- commands to many ------------------------------------------------------
    def post(self, targets, command):
        """A batch of one command to many screens: its id, or raises
        ValueError naming what is malformed (nothing is sent then)."""
        if not isinstance(command, dict) or not isinstance(command.get("command"), str):
            raise ValueError("the command must be an object with a name: {\"command\": …, \"params\": …}")
        error = check(command)
        if error:
            raise ValueError(error)
        if not isinstance(targets, list) or not all(isinstance(t, str) for t in targets) or not targets:
            raise ValueError("targets must be a list of machine ids")
        batch = uuid.uuid4().hex
        rows = []
        with self.lock:
            for mid in dict.fromkeys(targets):
                screen = self.screens.get(mid) or self.store.screen(mid)
                online = bool(screen and screen["online"])
                rows.append((mid, command, "pending" if online else "not reached", None))
        self.store.add_commands(batch, rows)
        self.send_pending()
        self.store.notify_commands()
        return batch

    def send_pending(self):
        """Sends the commands that wait for screens held here."""
        if self.server is None:
            return
        with self.lock:
            held = {mid: conns[-1] for mid, conns in self.conns.items() if conns}
        for row_id, _batch, mid, command in self.store.take_pending(set(held), self.instance):
            # Noted before it is sent: the answer may come back at once.
            rid = str(uuid.uuid4())
            self.store.command_sent(row_id, rid)
            try:
                self.server.request(command, conn=held[mid], request_id=rid)
            except Exception:  # noqa: BLE001 - the connection ended meanwhile
                self.store.command_not_reached(row_id)

    def batch(self, batch):
        rows = self.store.batch(batch)
        if rows is None:
            return None
        return {"answers": {m: p for m, (state, p) in rows.items()},
                "not_reached": sorted(m for m, (state, _) in rows.items() if state == "not reached")}

    # -- what the page and the API show ----------------------------------------
    def listing(self):
        """Every screen, from the store (other instances' too), with this
        instance's fresher figures."""
        now = time.time()
        stored = {s["machine_id"]: s for s in self.store.screens()}
        with self.lock:
            for mid in self.conns:
                if mid in self.screens:
                    stored[mid] = dict(self.screens[mid])
        out = []
        for s in stored.values():
            out.append(self._public(s, now))
        return out

    def detail(self, mid):
        now = time.time()
        with self.lock:
            s = dict(self.screens[mid]) if mid in self.conns and mid in self.screens else None
        s = s or self.store.screen(mid)
        if s is None:
            return None
        out = self._public(s, now)
        out["state"] = s.get("last_state")
        out["answers"] = self.store.answers(mid)
        out["uploads"] = self.store.uploads(mid)
        out["history"] = self.store.events(mid)
        return out

    @staticmethod
    def _public(s, now):
        state = s.get("last_state") or {}
        return {
            "machine_id": s["machine_id"], "hostname": s.get("hostname") or "", "online": bool(s["online"]),
            "since": s.get("since"), "last_seen": s.get("last_seen"), "first_seen": s.get("first_seen"),
            "app": state.get("app"), "app_config": (state.get("app_config") or {}).get("app"),
            "rotation": (state.get("xrandr") or {}).get("orientation"), "screen": state.get("screen"),
            "display_power": state.get("display_power"), "health": state.get("health"),
            "last_error": s.get("last_error"), "last_error_at": s.get("last_error_at"),
            "picture": s.get("last_upload"), "attention": attention(s, now),
        }

    # -- keeping and telling ------------------------------------------------------
    def _flusher(self):
        while not self._stop.wait(FLUSH_EVERY):
            self.flush()
            self._check_offline()

    def flush(self):
        with self.lock:
            changed = [dict(self.screens[m]) for m in self.dirty if m in self.screens]
            self.dirty.clear()
        try:
            self.store.save_screens(changed)
        except Exception as e:  # noqa: BLE001 - the next flush tries again
            self.log(f"console: cannot save the screens: {e}")
            with self.lock:
                self.dirty.update(s["machine_id"] for s in changed)
        self.send_pending()

    def _check_offline(self):
        now = time.time()
        with self.lock:
            for mid, s in self.screens.items():
                if not s["online"] and mid not in self.alerted_offline and now - (s.get("since") or now) >= \
                        self.offline_after and mid not in self.conns:
                    self.alerted_offline.add(mid)
                    self._alert("offline", s, now)

    def _alert(self, event, screen, now):
        data = {"event": event, "machine_id": screen["machine_id"], "hostname": screen.get("hostname") or "",
                "at": now, "since": screen.get("since")}
        self.log(f"alert: {event} {json.dumps(screen.get('hostname') or '')} ({short(screen['machine_id'])})")
        try:
            self.alerts.put_nowait(data)
        except queue.Full:
            pass

    def _alerter(self):
        while True:
            data = self.alerts.get()
            if not self.alert_command:
                continue
            try:
                subprocess.run(shlex.split(self.alert_command), input=json.dumps(data).encode(), timeout=30,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            except (OSError, subprocess.TimeoutExpired) as e:
                self.log(f"console: the alert command failed: {e}")

    def close(self):
        self._stop.set()
        self.flush()
