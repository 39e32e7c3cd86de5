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
import re
import time

ANSWERS_KEPT = 50     # per screen
EVENTS_KEPT = 100     # connection history per screen
UPLOADS_KEPT = 20     # per screen (older files are deleted)
BATCHES_KEPT = 500
AUDIT_KEPT = 100_000

SCREEN_COLUMNS = ["machine_id", "hostname", "online", "since", "last_seen", "first_seen", "last_state", "last_error",
                  "last_error_at", "instance", "last_upload"]

TABLES = {
    "screens": [("machine_id", "TEXT PRIMARY KEY"), ("hostname", "TEXT"), ("online", "INTEGER"),
                ("since", "DOUBLE PRECISION"), ("last_seen", "DOUBLE PRECISION"), ("first_seen", "DOUBLE PRECISION"),
                ("last_state", "TEXT"), ("last_error", "TEXT"), ("last_error_at", "DOUBLE PRECISION"),
                ("instance", "TEXT"), ("last_upload", "BIGINT"),
                # The device token that binds the screen (its SHA-256), and
                # one sent to it but not yet confirmed.
                ("token_hash", "TEXT"), ("pending_hash", "TEXT"), ("bound_at", "DOUBLE PRECISION")],
    "events": [("id", "{serial}"), ("machine_id", "TEXT"), ("event", "TEXT"), ("at", "DOUBLE PRECISION")],
    "answers": [("id", "{serial}"), ("machine_id", "TEXT"), ("batch", "TEXT"), ("request_id", "TEXT"),
                ("command", "TEXT"), ("at", "DOUBLE PRECISION"), ("status", "TEXT"), ("payload", "TEXT")],
    "uploads": [("id", "{serial}"), ("machine_id", "TEXT"), ("at", "DOUBLE PRECISION"), ("path", "TEXT"),
                ("content_type", "TEXT"), ("size", "BIGINT")],
    "commands": [("id", "{serial}"), ("batch", "TEXT"), ("machine_id", "TEXT"), ("command", "TEXT"),
                 ("created", "DOUBLE PRECISION"), ("state", "TEXT"), ("instance", "TEXT"), ("request_id", "TEXT"),
                 ("payload", "TEXT")],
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
    screen = dict(zip(SCREEN_COLUMNS, row))
    screen["online"] = bool(screen["online"])
    try:
        screen["last_state"] = json.loads(screen["last_state"]) if screen["last_state"] else None
    except ValueError:
        screen["last_state"] = None
    return screen


class Store:
    """The interface; the two databases differ only in how they are spoken to."""

    serial = "INTEGER PRIMARY KEY AUTOINCREMENT"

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
        rows = await self._fetch(f"SELECT {', '.join(SCREEN_COLUMNS)} FROM screens")
        return [_screen(r) for r in rows]

    async def screen(self, machine_id):
        rows = await self._fetch(f"SELECT {', '.join(SCREEN_COLUMNS)} FROM screens WHERE machine_id = ?",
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

    async def mark_offline(self, instance):
        """At the start of an instance: the screens it held are not held any more."""
        await self._execute("UPDATE screens SET online = 0, instance = NULL, since = ? WHERE instance = ?",
                            (time.time(), instance))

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
    async def add_event(self, machine_id, event, at):
        await self._insert("INSERT INTO events (machine_id, event, at) VALUES (?, ?, ?)", (machine_id, event, at))
        await self._trim("events", machine_id, EVENTS_KEPT)

    async def events(self, machine_id, limit=EVENTS_KEPT):
        rows = await self._fetch("SELECT event, at FROM events WHERE machine_id = ? ORDER BY id DESC LIMIT ?",
                                 (machine_id, limit))
        return [{"event": e, "at": at} for e, at in rows]

    async def add_answer(self, machine_id, batch, request_id, command, at, status, payload):
        await self._insert("INSERT INTO answers (machine_id, batch, request_id, command, at, status, payload) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)",
                           (machine_id, batch, request_id, command, at, status, json.dumps(payload)))
        await self._trim("answers", machine_id, ANSWERS_KEPT)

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
        """rows: (machine_id, command dict, state, instance)."""
        now = time.time()
        await self._execute_many("INSERT INTO commands (batch, machine_id, command, created, state, instance) "
                                 "VALUES (?, ?, ?, ?, ?, ?)",
                                 [(batch, m, json.dumps(c), now, state, inst) for m, c, state, inst in rows])
        await self._trim_batches()

    async def take_pending(self, machine_ids, instance):
        """The commands waiting for screens this instance holds, now its to send."""
        if not machine_ids:
            return []
        taken = []
        rows = await self._fetch("SELECT id, batch, machine_id, command FROM commands WHERE state = 'pending'")
        for row_id, batch, machine_id, command in rows:
            if machine_id not in machine_ids:
                continue
            claimed = await self._count("UPDATE commands SET state = 'sending', instance = ? "
                                        "WHERE id = ? AND state = 'pending'", (instance, row_id))
            if claimed:
                taken.append((row_id, batch, machine_id, json.loads(command)))
        return taken

    async def command_sent(self, row_id, request_id):
        await self._execute("UPDATE commands SET state = 'sent', request_id = ? WHERE id = ?", (request_id, row_id))

    async def command_answered(self, request_id, machine_id, payload):
        """The batch and command the answer belongs to, or None: only an answer
        from the screen the request went to counts."""
        rows = await self._fetch("SELECT batch, command FROM commands WHERE request_id = ? AND machine_id = ? "
                                 "AND state = 'sent'", (request_id, machine_id))
        if not rows:
            return None
        await self._execute("UPDATE commands SET state = 'answered', payload = ? WHERE request_id = ?",
                            (json.dumps(payload), request_id))
        batch, command = rows[0]
        return batch, json.loads(command)

    async def command_not_reached(self, row_id):
        await self._execute("UPDATE commands SET state = 'not reached' WHERE id = ?", (row_id,))

    async def batch(self, batch):
        rows = await self._fetch("SELECT machine_id, state, payload FROM commands WHERE batch = ?", (batch,))
        if not rows:
            return None
        return {m: (state, json.loads(p) if p else None) for m, state, p in rows}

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


class SqliteStore(Store):
    async def open(self, path):
        import aiosqlite  # Debian's python3-aiosqlite
        self.db = await aiosqlite.connect(path, isolation_level=None)
        await self.db.execute("PRAGMA journal_mode=WAL")
        await self.db.execute("PRAGMA synchronous=NORMAL")
        await self._create()
        return self

    async def _execute(self, sql, params=()):
        await self.db.execute(sql, params)

    async def _fetch(self, sql, params=()):
        async with self.db.execute(sql, params) as cur:
            return await cur.fetchall()

    async def _count(self, sql, params=()):
        async with self.db.execute(sql, params) as cur:
            return cur.rowcount

    async def _insert(self, sql, params):
        async with self.db.execute(sql, params) as cur:
            return cur.lastrowid

    async def _execute_many(self, sql, rows):
        await self.db.execute("BEGIN")
        try:
            await self.db.executemany(sql, rows)
            await self.db.execute("COMMIT")
        except Exception:
            await self.db.execute("ROLLBACK")
            raise

    async def _columns(self, table):
        rows = await self._fetch(f"PRAGMA table_info({table})")
        return {r[1] for r in rows}

    async def close(self):
        await self.db.close()


_MARK = re.compile(r"\?")


def _numbered(sql):
    """? placeholders as PostgreSQL's $1, $2, …"""
    n = 0

    def next_mark(_):
        nonlocal n
        n += 1
        return f"${n}"
    return _MARK.sub(next_mark, sql)


class PostgresStore(Store):
    serial = "BIGSERIAL PRIMARY KEY"

    async def open(self, url):
        import asyncpg  # Debian's python3-asyncpg
        self.asyncpg = asyncpg
        self.url = url
        self.pool = await asyncpg.create_pool(url, min_size=1, max_size=8)
        self._listener = None
        async with self.pool.acquire() as conn:
            # Several instances may start at once: one creates the tables.
            await conn.execute("SELECT pg_advisory_lock(7263)")
            try:
                self._conn = conn
                await self._create()
            finally:
                self._conn = None
                await conn.execute("SELECT pg_advisory_unlock(7263)")
        return self

    def _on(self):
        return self._conn if getattr(self, "_conn", None) is not None else self.pool

    async def _execute(self, sql, params=()):
        await self._on().execute(_numbered(sql), *params)

    async def _fetch(self, sql, params=()):
        return await self._on().fetch(_numbered(sql), *params)

    async def _count(self, sql, params=()):
        status = await self._on().execute(_numbered(sql), *params)
        return int(status.split()[-1])

    async def _insert(self, sql, params):
        return await self._on().fetchval(_numbered(sql) + " RETURNING id", *params)

    async def _execute_many(self, sql, rows):
        async with self.pool.acquire() as conn:
            async with conn.transaction():
                await conn.executemany(_numbered(sql), rows)

    async def _columns(self, table):
        rows = await self._fetch("SELECT column_name FROM information_schema.columns WHERE table_name = ?", (table,))
        return {r[0] for r in rows}

    async def notify_commands(self):
        await self._execute("NOTIFY zendrix_commands")

    async def listen_commands(self, wake):
        """A connection of its own waits for NOTIFY."""
        self._listener = await self.asyncpg.connect(self.url)
        await self._listener.add_listener("zendrix_commands", lambda *args: wake())

    async def close(self):
        if self._listener is not None:
            await self._listener.close()
        await self.pool.close()


async def open_store(database):
    """A store for `database`: a postgresql:// URL, or the path of a SQLite file."""
    if database.startswith(("postgresql://", "postgres://")):
        return await PostgresStore().open(database)
    return await SqliteStore().open(database)
