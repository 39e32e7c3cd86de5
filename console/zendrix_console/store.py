"""What the console keeps across restarts, behind one small async interface:
screens (their last state, their binding to a device token), connection
history, answers and uploads (each bounded per screen), the commands sent
to many screens, users and their sessions, enrollment tokens, and the audit
log.

SQLite (aiosqlite) serves one console process. PostgreSQL (asyncpg) serves
several instances behind a load balancer: each sees every screen, and a
command posted to any of them is sent by the instance that holds the
screen's connection (it is told through LISTEN/NOTIFY, and looks now and
then in any case)."""

import json
import time

ANSWERS_KEPT = 50     # per screen
EVENTS_KEPT = 100     # connection history per screen
UPLOADS_KEPT = 20     # per screen (older files are deleted)
BATCHES_KEPT = 500
AUDIT_KEPT = 100_000
CLAIM_AT_ONCE = 500   # commands claimed in one statement

SCREEN_COLUMNS = ["machine_id", "hostname", "online", "since", "last_seen", "first_seen", "last_state", "last_error",
                  "last_error_at", "instance", "last_upload"]
# Read with the screen, written only by set_tags: an instance's flush of the
# screens it holds never overwrites tags another instance set.
READ_COLUMNS = SCREEN_COLUMNS + ["tags"]

TABLES = {
    "screens": [("machine_id", "TEXT PRIMARY KEY"), ("hostname", "TEXT"), ("online", "INTEGER"),
                ("since", "DOUBLE PRECISION"), ("last_seen", "DOUBLE PRECISION"), ("first_seen", "DOUBLE PRECISION"),
                ("last_state", "TEXT"), ("last_error", "TEXT"), ("last_error_at", "DOUBLE PRECISION"),
                ("instance", "TEXT"), ("last_upload", "BIGINT"),
                # The device token that binds the screen (its SHA-256), and
                # one sent to it but not yet confirmed.
                ("token_hash", "TEXT"), ("pending_hash", "TEXT"), ("bound_at", "DOUBLE PRECISION"),
                ("tags", "TEXT")],
    "events": [("id", "{serial}"), ("machine_id", "TEXT"), ("event", "TEXT"), ("at", "DOUBLE PRECISION")],
    "answers": [("id", "{serial}"), ("machine_id", "TEXT"), ("batch", "TEXT"), ("request_id", "TEXT"),
                ("command", "TEXT"), ("at", "DOUBLE PRECISION"), ("status", "TEXT"), ("payload", "TEXT")],
    "uploads": [("id", "{serial}"), ("machine_id", "TEXT"), ("at", "DOUBLE PRECISION"), ("path", "TEXT"),
                ("content_type", "TEXT"), ("size", "BIGINT")],
    "commands": [("id", "{serial}"), ("batch", "TEXT"), ("machine_id", "TEXT"), ("command", "TEXT"),
                 ("created", "DOUBLE PRECISION"), ("state", "TEXT"), ("instance", "TEXT"), ("request_id", "TEXT"),
                 ("payload", "TEXT"),
                 # Until when a command for a screen that is offline waits for it.
                 ("expires", "DOUBLE PRECISION")],
    "schedules": [("id", "TEXT PRIMARY KEY"), ("tags", "TEXT"), ("targets", "TEXT"), ("command", "TEXT"),
                  ("cron", "TEXT"), ("timezone", "TEXT"), ("expires_in", "DOUBLE PRECISION"),
                  ("created", "DOUBLE PRECISION"), ("created_by", "TEXT"), ("next_run", "DOUBLE PRECISION"),
                  ("last_run", "DOUBLE PRECISION"), ("last_batch", "TEXT")],
    # The console instances alive, each with its last heartbeat.
    "instances": [("id", "TEXT PRIMARY KEY"), ("beat", "DOUBLE PRECISION")],
    "users": [("name", "TEXT PRIMARY KEY"), ("role", "TEXT"), ("password_hash", "TEXT"), ("token_hash", "TEXT"),
              ("created", "DOUBLE PRECISION")],
    "sessions": [("id_hash", "TEXT PRIMARY KEY"), ("name", "TEXT"), ("expires", "DOUBLE PRECISION")],
    "enrollment_tokens": [("id", "TEXT PRIMARY KEY"), ("token_hash", "TEXT"), ("created", "DOUBLE PRECISION"),
                          ("created_by", "TEXT")],
    "audit": [("id", "{serial}"), ("at", "DOUBLE PRECISION"), ("who", "TEXT"), ("action", "TEXT"),
              ("targets", "TEXT"), ("outcome", "TEXT")],
}
INDEXES = [
    "CREATE INDEX IF NOT EXISTS events_by_screen ON events (machine_id, id)",
    "CREATE INDEX IF NOT EXISTS answers_by_screen ON answers (machine_id, id)",
    "CREATE INDEX IF NOT EXISTS uploads_by_screen ON uploads (machine_id, id)",
    "CREATE INDEX IF NOT EXISTS commands_by_batch ON commands (batch)",
    "CREATE INDEX IF NOT EXISTS commands_by_request ON commands (request_id)",
    "CREATE INDEX IF NOT EXISTS commands_pending ON commands (state, machine_id)",
    "CREATE INDEX IF NOT EXISTS users_by_token ON users (token_hash)",
    "CREATE INDEX IF NOT EXISTS audit_by_time ON audit (id)",
]


def _screen(row):
    screen = dict(zip(READ_COLUMNS, row))
    screen["online"] = bool(screen["online"])
    try:
        screen["last_state"] = json.loads(screen["last_state"]) if screen["last_state"] else None
    except ValueError:
        screen["last_state"] = None
    screen["tags"] = _tags(screen["tags"])
    return screen


def _tags(text):
    try:
        tags = json.loads(text) if text else []
    except ValueError:
        return []
    return [t for t in tags if isinstance(t, str)] if isinstance(tags, list) else []


class Store:
    """The interface; the two databases differ only in how they are spoken to."""

    serial = "INTEGER PRIMARY KEY AUTOINCREMENT"
    shared = False  # whether other console instances use the same database

    # -- to be provided --------------------------------------------------------------
    async def _execute(self, sql, params=()):
        raise NotImplementedError

    async def _fetch(self, sql, params=()):
        raise NotImplementedError

    async def _insert(self, sql, params):
        """Runs an INSERT and returns the new row's id."""
        raise NotImplementedError

    async def _execute_many(self, sql, rows):
        raise NotImplementedError

    async def _count(self, sql, params=()):
        """Runs an UPDATE and returns how many rows it changed."""
        raise NotImplementedError

    async def _columns(self, table):
        raise NotImplementedError

    async def notify_commands(self):
        """Tells the other instances that commands wait (a no-op for one)."""

    async def listen_commands(self, wake):
        """Calls `wake()` when another instance posted commands."""

    async def close(self):
        pass

    # -- the schema --------------------------------------------------------------------
    async def _create(self):
        for table, columns in TABLES.items():
            body = ", ".join(f"{name} {kind.format(serial=self.serial)}" for name, kind in columns)
            await self._execute(f"CREATE TABLE IF NOT EXISTS {table} ({body})")
            # A database of an earlier version gains the columns added since.
            have = await self._columns(table)
            for name, kind in columns:
                if name not in have:
                    await self._execute(f"ALTER TABLE {table} ADD COLUMN {name} {kind}")
        for statement in INDEXES:
            await self._execute(statement)

    # -- screens -----------------------------------------------------------------------
    async def screens(self):
        rows = await self._fetch(f"SELECT {', '.join(READ_COLUMNS)} FROM screens")
        return [_screen(r) for r in rows]

    async def screen(self, machine_id):
        rows = await self._fetch(f"SELECT {', '.join(READ_COLUMNS)} FROM screens WHERE machine_id = ?",
                                 (machine_id,))
        return _screen(rows[0]) if rows else None

    async def save_screens(self, screens):
        """Writes the screens given (dicts with SCREEN_COLUMNS), all in one go."""
        if not screens:
            return
        cols = ", ".join(SCREEN_COLUMNS)
        marks = ", ".join(["?"] * len(SCREEN_COLUMNS))
        updates = ", ".join(f"{c} = excluded.{c}" for c in SCREEN_COLUMNS[1:])
        sql = f"INSERT INTO screens ({cols}) VALUES ({marks}) ON CONFLICT (machine_id) DO UPDATE SET {updates}"
        rows = []
        for s in screens:
            row = [s.get(c) for c in SCREEN_COLUMNS]
            row[2] = 1 if s.get("online") else 0
            row[6] = json.dumps(s["last_state"], separators=(",", ":")) if s.get("last_state") is not None else None
            rows.append(tuple(row))
        await self._execute_many(sql, rows)

    async def set_tags(self, changes):
        """changes: {machine id: its tags}, written in one go."""
        if changes:
            await self._execute_many("UPDATE screens SET tags = ? WHERE machine_id = ?",
                                     [(json.dumps(tags), m) for m, tags in changes.items()])

    async def tags(self):
        """machine id -> tags, of every screen with any."""
        rows = await self._fetch("SELECT machine_id, tags FROM screens WHERE tags IS NOT NULL AND tags != '[]'")
        return {m: _tags(t) for m, t in rows}

    # -- instances ---------------------------------------------------------------------
    async def beat(self, instance, now):
        await self._execute("INSERT INTO instances (id, beat) VALUES (?, ?) ON CONFLICT (id) DO UPDATE SET "
                            "beat = excluded.beat", (instance, now))

    async def bury_silent_instances(self, now, silent_for):
        """The screens held by an instance that stopped beating are offline;
        the commands that waited on them for an answer wait for the screen
        again (or are not reached, when they may not wait). How many screens."""
        alive_since = now - silent_for
        await self._execute("DELETE FROM instances WHERE beat < ?", (alive_since,))
        count = await self._count("UPDATE screens SET online = 0, instance = NULL, since = ? WHERE online = 1 AND "
                                  "(instance IS NULL OR instance NOT IN (SELECT id FROM instances))", (now,))
        await self._execute("UPDATE commands SET state = CASE WHEN expires IS NOT NULL AND expires > ? THEN 'waiting' "
                            "ELSE 'not reached' END WHERE state = 'pending' AND machine_id IN "
                            "(SELECT machine_id FROM screens WHERE online = 0)", (now,))
        return count

    async def mark_offline(self, instance, now):
        """At the start of an instance: the screens it held (None: every
        screen) are not held any more."""
        if instance is None:
            await self._execute("UPDATE screens SET online = 0, instance = NULL, since = ? WHERE online = 1", (now,))
        else:
            await self._execute("UPDATE screens SET online = 0, instance = NULL, since = ? WHERE instance = ?",
                                (now, instance))

    async def binding(self, machine_id):
        """(bound token hash, pending token hash); (None, None) for a screen never bound."""
        rows = await self._fetch("SELECT token_hash, pending_hash FROM screens WHERE machine_id = ?", (machine_id,))
        return (rows[0][0], rows[0][1]) if rows else (None, None)

    async def set_binding(self, machine_id, token_hash, pending_hash):
        """Binds the screen to a token (or unbinds it, with None), creating its row if needed."""
        now = time.time()
        await self._execute(
            "INSERT INTO screens (machine_id, hostname, online, since, last_seen, first_seen, token_hash, "
            "pending_hash, bound_at) VALUES (?, '', 0, ?, ?, ?, ?, ?, ?) ON CONFLICT (machine_id) DO UPDATE SET "
            "token_hash = excluded.token_hash, pending_hash = excluded.pending_hash, bound_at = excluded.bound_at",
            (machine_id, now, now, now, token_hash, pending_hash, now if token_hash else None))

    # -- history -----------------------------------------------------------------------
    async def add_events(self, events):
        """events: (machine id, event, at), written in one go."""
        if events:
            await self._execute_many("INSERT INTO events (machine_id, event, at) VALUES (?, ?, ?)", events)

    async def trim_events(self, machine_id):
        await self._trim("events", machine_id, EVENTS_KEPT)

    async def events(self, machine_id, limit=EVENTS_KEPT):
        rows = await self._fetch("SELECT event, at FROM events WHERE machine_id = ? ORDER BY id DESC LIMIT ?",
                                 (machine_id, limit))
        return [{"event": e, "at": at} for e, at in rows]

    async def answers(self, machine_id, limit=ANSWERS_KEPT):
        rows = await self._fetch("SELECT batch, request_id, command, at, status, payload FROM answers "
                                 "WHERE machine_id = ? ORDER BY id DESC LIMIT ?", (machine_id, limit))
        return [{"batch": b, "request_id": r, "command": c, "at": at, "status": st, "payload": json.loads(p)}
                for b, r, c, at, st, p in rows]

    # -- uploads -------------------------------------------------------------------------
    async def add_upload(self, machine_id, at, path, content_type, size):
        """The new upload's id, and the paths of the uploads no longer kept."""
        upload_id = await self._insert("INSERT INTO uploads (machine_id, at, path, content_type, size) "
                                       "VALUES (?, ?, ?, ?, ?)", (machine_id, at, path, content_type, size))
        rows = await self._fetch("SELECT id, path FROM uploads WHERE machine_id = ? ORDER BY id DESC", (machine_id,))
        old = rows[UPLOADS_KEPT:]
        for row_id, _ in old:
            await self._execute("DELETE FROM uploads WHERE id = ?", (row_id,))
        return upload_id, [p for _, p in old]

    async def uploads(self, machine_id, limit=UPLOADS_KEPT):
        rows = await self._fetch("SELECT id, at, content_type FROM uploads WHERE machine_id = ? ORDER BY id DESC "
                                 "LIMIT ?", (machine_id, limit))
        return [{"id": i, "at": at, "content_type": ct} for i, at, ct in rows]

    async def upload(self, upload_id):
        rows = await self._fetch("SELECT path, content_type FROM uploads WHERE id = ?", (upload_id,))
        return tuple(rows[0]) if rows else None

    # -- commands to many ------------------------------------------------------------------
    async def add_commands(self, batch, rows):
        """rows: (machine_id, command dict, state, instance, expires)."""
        now = time.time()
        await self._execute_many("INSERT INTO commands (batch, machine_id, command, created, state, instance, expires) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 [(batch, m, json.dumps(c), now, state, inst, exp) for m, c, state, inst, exp in rows])
        await self._trim_batches()

    async def take_pending(self, machine_ids, instance, now=None):
        """The commands for screens this instance holds, that are to be sent
        or wait for the screen (and have not expired), now its to send:
        claimed a few hundred in one statement (another instance may claim
        the same rows; each is one instance's)."""
        if not machine_ids:
            return []
        now = time.time() if now is None else now
        rows = await self._fetch("SELECT id, machine_id, state, expires FROM commands "
                                 "WHERE state IN ('pending', 'waiting')")
        wanted = [row_id for row_id, machine_id, state, expires in rows
                  if machine_id in machine_ids and (state == "pending" or (expires or 0) > now)]
        taken = []
        for start in range(0, len(wanted), CLAIM_AT_ONCE):
            ids = wanted[start:start + CLAIM_AT_ONCE]
            claimed = await self._fetch(
                f"UPDATE commands SET state = 'sending', instance = ? WHERE id IN ({', '.join(['?'] * len(ids))}) "
                "AND (state = 'pending' OR (state = 'waiting' AND expires > ?)) "
                "RETURNING id, batch, machine_id, command", (instance, *ids, now))
            taken += [(row_id, batch, machine_id, json.loads(command)) for row_id, batch, machine_id, command in claimed]
        return taken

    async def commands_sent(self, sent):
        """sent: (row id, request id) of each command about to go out."""
        await self._execute_many("UPDATE commands SET state = 'sent', request_id = ? WHERE id = ?",
                                 [(rid, row_id) for row_id, rid in sent])

    async def commands_not_reached(self, row_ids):
        await self._execute_many("UPDATE commands SET state = 'not reached' WHERE id = ?", [(i,) for i in row_ids])

    async def expire_commands(self, now):
        """Commands that waited for their screen in vain; how many."""
        return await self._count("UPDATE commands SET state = 'expired' WHERE state = 'waiting' AND expires <= ?",
                                 (now,))

    async def command_answered(self, request_id, machine_id):
        """The batch and command a request went out with, or None: only an
        answer from the screen the request went to counts. (For an answer
        this instance did not send, or sent before it started.)"""
        rows = await self._fetch("SELECT batch, command FROM commands WHERE request_id = ? AND machine_id = ? "
                                 "AND state = 'sent'", (request_id, machine_id))
        return (rows[0][0], json.loads(rows[0][1])) if rows else None

    async def answers_came(self, answers):
        """answers: (request id, machine id, batch, command name, at, status,
        payload), written in one go: each command answered (once), each
        answer in its screen's history."""
        await self._execute_many("UPDATE commands SET state = 'answered', payload = ? WHERE request_id = ? AND "
                                 "machine_id = ? AND state = 'sent'",
                                 [(json.dumps(p), rid, mid) for rid, mid, _b, _c, _at, _st, p in answers])
        await self._execute_many("INSERT INTO answers (machine_id, batch, request_id, command, at, status, payload) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 [(mid, b, rid, c, at, st, json.dumps(p)) for rid, mid, b, c, at, st, p in answers])

    async def trim_answers(self, machine_id):
        await self._trim("answers", machine_id, ANSWERS_KEPT)

    async def batch(self, batch):
        rows = await self._fetch("SELECT machine_id, state, payload FROM commands WHERE batch = ?", (batch,))
        if not rows:
            return None
        return {m: (state, json.loads(p) if p else None) for m, state, p in rows}

    # -- schedules ------------------------------------------------------------------------------
    SCHEDULE_COLUMNS = ["id", "tags", "targets", "command", "cron", "timezone", "expires_in", "created", "created_by",
                        "next_run", "last_run", "last_batch"]
    JSON_COLUMNS = ("tags", "targets", "command")

    async def add_schedule(self, schedule):
        cols = self.SCHEDULE_COLUMNS
        row = [json.dumps(schedule.get(c)) if c in self.JSON_COLUMNS else schedule.get(c) for c in cols]
        await self._execute(f"INSERT INTO schedules ({', '.join(cols)}) VALUES ({', '.join(['?'] * len(cols))})", row)

    async def schedules(self):
        rows = await self._fetch(f"SELECT {', '.join(self.SCHEDULE_COLUMNS)} FROM schedules ORDER BY created")
        return [{c: json.loads(v) if c in self.JSON_COLUMNS and v else v for c, v in zip(self.SCHEDULE_COLUMNS, r)}
                for r in rows]

    async def remove_schedule(self, schedule_id):
        return await self._count("DELETE FROM schedules WHERE id = ?", (schedule_id,))

    async def claim_run(self, schedule_id, planned, next_run, now):
        """Takes the run planned for `planned` (one instance does), setting
        the next; whether it is this one's."""
        return bool(await self._count("UPDATE schedules SET next_run = ?, last_run = ? WHERE id = ? AND next_run = ?",
                                      (next_run, now, schedule_id, planned)))

    async def schedule_ran(self, schedule_id, batch):
        await self._execute("UPDATE schedules SET last_batch = ? WHERE id = ?", (batch, schedule_id))

    # -- users, sessions, enrollment tokens ----------------------------------------------------
    async def add_user(self, name, role, password_hash, token_hash):
        await self._execute("INSERT INTO users (name, role, password_hash, token_hash, created) VALUES (?, ?, ?, ?, ?)",
                            (name, role, password_hash, token_hash, time.time()))

    async def remove_user(self, name):
        await self._execute("DELETE FROM sessions WHERE name = ?", (name,))
        return await self._count("DELETE FROM users WHERE name = ?", (name,))

    async def user(self, name):
        rows = await self._fetch("SELECT name, role, password_hash FROM users WHERE name = ?", (name,))
        return tuple(rows[0]) if rows else None

    async def user_by_token(self, token_hash):
        rows = await self._fetch("SELECT name, role FROM users WHERE token_hash = ?", (token_hash,))
        return tuple(rows[0]) if rows else None

    async def users(self):
        rows = await self._fetch("SELECT name, role, created FROM users ORDER BY name")
        return [{"name": n, "role": r, "created": c} for n, r, c in rows]

    async def add_session(self, id_hash, name, expires):
        await self._execute("DELETE FROM sessions WHERE expires < ?", (time.time(),))
        await self._execute("INSERT INTO sessions (id_hash, name, expires) VALUES (?, ?, ?)", (id_hash, name, expires))

    async def session(self, id_hash):
        rows = await self._fetch("SELECT s.name, u.role, s.expires FROM sessions s JOIN users u ON u.name = s.name "
                                 "WHERE s.id_hash = ?", (id_hash,))
        return tuple(rows[0]) if rows else None

    async def remove_session(self, id_hash):
        await self._execute("DELETE FROM sessions WHERE id_hash = ?", (id_hash,))

    async def add_enrollment_token(self, token_id, token_hash, created_by):
        await self._execute("INSERT INTO enrollment_tokens (id, token_hash, created, created_by) VALUES (?, ?, ?, ?)",
                            (token_id, token_hash, time.time(), created_by))

    async def enrollment_tokens(self):
        rows = await self._fetch("SELECT id, token_hash, created, created_by FROM enrollment_tokens ORDER BY created")
        return [{"id": i, "token_hash": h, "created": c, "created_by": b} for i, h, c, b in rows]

    async def remove_enrollment_token(self, token_id):
        return await self._count("DELETE FROM enrollment_tokens WHERE id = ?", (token_id,))

    # -- the audit log ------------------------------------------------------------------------------
    async def add_audit(self, at, who, action, targets, outcome):
        await self._insert("INSERT INTO audit (at, who, action, targets, outcome) VALUES (?, ?, ?, ?, ?)",
                           (at, who, action, json.dumps(targets), outcome))

    async def audit(self, limit=200, who=None, action=None, target=None, before=None):
        where, params = [], []
        if who:
            where.append("who = ?")
            params.append(who)
        if action:
            where.append("action = ?")
            params.append(action)
        if target:
            where.append("targets LIKE ?")
            params.append("%" + json.dumps(target)[1:-1].replace("%", "").replace("_", "") + "%")
        if before:
            where.append("id < ?")
            params.append(before)
        sql = "SELECT id, at, who, action, targets, outcome FROM audit"
        if where:
            sql += " WHERE " + " AND ".join(where)
        rows = await self._fetch(sql + " ORDER BY id DESC LIMIT ?", (*params, limit))
        return [{"id": i, "at": at, "who": w, "action": a, "targets": json.loads(t), "outcome": o}
                for i, at, w, a, t, o in rows]

    async def trim_audit(self):
        rows = await self._fetch("SELECT id FROM audit ORDER BY id DESC LIMIT 1 OFFSET ?", (AUDIT_KEPT,))
        if rows:
            await self._execute("DELETE FROM audit WHERE id <= ?", (rows[0][0],))

    # -- bounds ----------------------------------------------------------------------------------------
    async def _trim(self, table, machine_id, keep):
        rows = await self._fetch(f"SELECT id FROM {table} WHERE machine_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?",
                                 (machine_id, keep))
        if rows:
            await self._execute(f"DELETE FROM {table} WHERE machine_id = ? AND id <= ?", (machine_id, rows[0][0]))

    async def _trim_batches(self):
        rows = await self._fetch("SELECT batch, MAX(created) AS c FROM commands GROUP BY batch ORDER BY c DESC "
                                 "LIMIT 1000 OFFSET ?", (BATCHES_KEPT,))
        for batch, _ in rows:
            await self._execute("DELETE FROM commands WHERE batch = ?", (batch,))
