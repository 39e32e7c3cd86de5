"""What the console keeps across restarts, behind one small interface:
screens, their last state, their last answers and connection history (each
bounded), the uploads' index, and the commands sent to many screens.

SQLite (Python's own) serves one console process. PostgreSQL serves several
console instances behind a load balancer: each sees every screen, and a
command posted to any of them is sent by the instance that holds the
screen's connection (it is told through LISTEN/NOTIFY, and looks now and
then in any case)."""

import json
import sqlite3
import threading
import time

ANSWERS_KEPT = 50     # per screen
EVENTS_KEPT = 100     # connection history per screen
UPLOADS_KEPT = 20     # per screen (older files are deleted)
BATCHES_KEPT = 500

SCHEMA = [
    """CREATE TABLE IF NOT EXISTS screens (
        machine_id TEXT PRIMARY KEY, hostname TEXT, online INTEGER, since DOUBLE PRECISION,
        last_seen DOUBLE PRECISION, first_seen DOUBLE PRECISION, last_state TEXT, last_error TEXT,
        last_error_at DOUBLE PRECISION, instance TEXT, last_upload INTEGER)""",
    """CREATE TABLE IF NOT EXISTS events (
        id {serial}, machine_id TEXT, event TEXT, at DOUBLE PRECISION)""",
    """CREATE TABLE IF NOT EXISTS answers (
        id {serial}, machine_id TEXT, batch TEXT, request_id TEXT, command TEXT, at DOUBLE PRECISION,
        status TEXT, payload TEXT)""",
    """CREATE TABLE IF NOT EXISTS uploads (
        id {serial}, machine_id TEXT, at DOUBLE PRECISION, path TEXT, content_type TEXT)""",
    """CREATE TABLE IF NOT EXISTS commands (
        id {serial}, batch TEXT, machine_id TEXT, command TEXT, created DOUBLE PRECISION, state TEXT,
        instance TEXT, request_id TEXT, payload TEXT)""",
    "CREATE INDEX IF NOT EXISTS events_by_screen ON events (machine_id, id)",
    "CREATE INDEX IF NOT EXISTS answers_by_screen ON answers (machine_id, id)",
    "CREATE INDEX IF NOT EXISTS uploads_by_screen ON uploads (machine_id, id)",
    "CREATE INDEX IF NOT EXISTS commands_by_batch ON commands (batch)",
    "CREATE INDEX IF NOT EXISTS commands_pending ON commands (state, machine_id)",
]

SCREEN_COLUMNS = ["machine_id", "hostname", "online", "since", "last_seen", "first_seen", "last_state", "last_error",
                  "last_error_at", "instance", "last_upload"]


def _screen(row):
    screen = dict(zip(SCREEN_COLUMNS, row))
    screen["online"] = bool(screen["online"])
    screen["last_state"] = json.loads(screen["last_state"]) if screen["last_state"] else None
    return screen


class Store:
    """The interface: everything the console keeps goes through these."""

    # Placeholders differ between the two databases.
    mark = "?"
    serial = "INTEGER PRIMARY KEY AUTOINCREMENT"

    def __init__(self):
        self.lock = threading.RLock()

    # -- to be provided ------------------------------------------------------
    def _execute(self, sql, params=(), fetch=False):
        raise NotImplementedError

    def _insert(self, sql, params):
        """Runs an INSERT and returns the new row's id."""
        raise NotImplementedError

    def notify_commands(self):
        """Tells the other instances that commands wait (a no-op for one)."""

    def listen_commands(self, wake):
        """Calls `wake()` when another instance posted commands."""

    def close(self):
        pass

    # -- the schema ------------------------------------------------------------
    def _create(self):
        for statement in SCHEMA:
            self._execute(statement.format(serial=self.serial))

    def _q(self, sql):
        return sql.replace("?", self.mark)

    # -- screens ---------------------------------------------------------------
    def screens(self):
        rows = self._execute(f"SELECT {', '.join(SCREEN_COLUMNS)} FROM screens", fetch=True)
        return [_screen(r) for r in rows]

    def screen(self, machine_id):
        rows = self._execute(self._q(f"SELECT {', '.join(SCREEN_COLUMNS)} FROM screens WHERE machine_id = ?"),
                             (machine_id,), fetch=True)
        return _screen(rows[0]) if rows else None

    def save_screens(self, screens):
        """Writes the screens given (dicts with SCREEN_COLUMNS), all in one go."""
        if not screens:
            return
        cols = ", ".join(SCREEN_COLUMNS)
        marks = ", ".join([self.mark] * len(SCREEN_COLUMNS))
        updates = ", ".join(f"{c} = excluded.{c}" for c in SCREEN_COLUMNS[1:])
        sql = f"INSERT INTO screens ({cols}) VALUES ({marks}) ON CONFLICT (machine_id) DO UPDATE SET {updates}"
        rows = []
        for s in screens:
            row = [s.get(c) for c in SCREEN_COLUMNS]
            row[2] = 1 if s.get("online") else 0
            row[6] = json.dumps(s["last_state"], separators=(",", ":")) if s.get("last_state") is not None else None
            rows.append(tuple(row))
        self._execute_many(sql, rows)

    def mark_offline(self, instance):
        """At the start of an instance: the screens it held are not held any more."""
        self._execute(self._q("UPDATE screens SET online = 0, instance = NULL, since = ? WHERE instance = ?"),
                      (time.time(), instance))

    # -- history ---------------------------------------------------------------
    def add_event(self, machine_id, event, at):
        self._insert(self._q("INSERT INTO events (machine_id, event, at) VALUES (?, ?, ?)"), (machine_id, event, at))
        self._trim("events", machine_id, EVENTS_KEPT)

    def events(self, machine_id, limit=EVENTS_KEPT):
        rows = self._execute(self._q("SELECT event, at FROM events WHERE machine_id = ? ORDER BY id DESC LIMIT ?"),
                             (machine_id, limit), fetch=True)
        return [{"event": e, "at": at} for e, at in rows]

    def add_answer(self, machine_id, batch, request_id, command, at, status, payload):
        self._insert(self._q("INSERT INTO answers (machine_id, batch, request_id, command, at, status, payload) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                     (machine_id, batch, request_id, command, at, status, json.dumps(payload)))
        self._trim("answers", machine_id, ANSWERS_KEPT)

    def answers(self, machine_id, limit=ANSWERS_KEPT):
        rows = self._execute(self._q("SELECT batch, request_id, command, at, status, payload FROM answers "
                                     "WHERE machine_id = ? ORDER BY id DESC LIMIT ?"), (machine_id, limit), fetch=True)
        return [{"batch": b, "request_id": r, "command": c, "at": at, "status": st, "payload": json.loads(p)}
                for b, r, c, at, st, p in rows]

    # -- uploads ---------------------------------------------------------------
    def add_upload(self, machine_id, at, path, content_type):
        """The new upload's id, and the paths of the uploads no longer kept."""
        upload_id = self._insert(self._q("INSERT INTO uploads (machine_id, at, path, content_type) VALUES (?, ?, ?, ?)"),
                                 (machine_id, at, path, content_type))
        old = self._execute(self._q("SELECT id, path FROM uploads WHERE machine_id = ? ORDER BY id DESC LIMIT -1 "
                                    "OFFSET ?") if self.mark == "?" else
                            self._q("SELECT id, path FROM uploads WHERE machine_id = ? ORDER BY id DESC OFFSET ?"),
                            (machine_id, UPLOADS_KEPT), fetch=True)
        for row_id, _ in old:
            self._execute(self._q("DELETE FROM uploads WHERE id = ?"), (row_id,))
        return upload_id, [p for _, p in old]

    def uploads(self, machine_id, limit=UPLOADS_KEPT):
        rows = self._execute(self._q("SELECT id, at, content_type FROM uploads WHERE machine_id = ? ORDER BY id DESC "
                                     "LIMIT ?"), (machine_id, limit), fetch=True)
        return [{"id": i, "at": at, "content_type": ct} for i, at, ct in rows]

    def upload(self, upload_id):
        rows = self._execute(self._q("SELECT path, content_type FROM uploads WHERE id = ?"), (upload_id,), fetch=True)
        return rows[0] if rows else None

    # -- commands to many ------------------------------------------------------
    def add_commands(self, batch, rows):
        """rows: (machine_id, command dict, state, instance)."""
        now = time.time()
        self._execute_many(self._q("INSERT INTO commands (batch, machine_id, command, created, state, instance) "
                                   "VALUES (?, ?, ?, ?, ?, ?)"),
                           [(batch, m, json.dumps(c), now, state, inst) for m, c, state, inst in rows])
        self._trim_batches()

    def take_pending(self, machine_ids, instance):
        """The commands waiting for screens this instance holds, now its to send."""
        if not machine_ids:
            return []
        taken = []
        with self.lock:
            rows = self._execute(self._q("SELECT id, batch, machine_id, command FROM commands WHERE state = 'pending'"),
                                 fetch=True)
            for row_id, batch, machine_id, command in rows:
                if machine_id not in machine_ids:
                    continue
                claimed = self._execute(self._q("UPDATE commands SET state = 'sending', instance = ? "
                                                "WHERE id = ? AND state = 'pending'"), (instance, row_id), count=True)
                if claimed:
                    taken.append((row_id, batch, machine_id, json.loads(command)))
        return taken

    def command_sent(self, row_id, request_id):
        self._execute(self._q("UPDATE commands SET state = 'sent', request_id = ? WHERE id = ?"), (request_id, row_id))

    def command_answered(self, request_id, payload):
        """The batch and screen the answer belongs to, or None."""
        rows = self._execute(self._q("SELECT batch, machine_id, command FROM commands WHERE request_id = ?"),
                             (request_id,), fetch=True)
        if not rows:
            return None
        self._execute(self._q("UPDATE commands SET state = 'answered', payload = ? WHERE request_id = ?"),
                      (json.dumps(payload), request_id))
        batch, machine_id, command = rows[0]
        return batch, machine_id, json.loads(command)

    def command_not_reached(self, row_id):
        self._execute(self._q("UPDATE commands SET state = 'not reached' WHERE id = ?"), (row_id,))

    def batch(self, batch):
        rows = self._execute(self._q("SELECT machine_id, state, payload FROM commands WHERE batch = ?"), (batch,),
                             fetch=True)
        if not rows:
            return None
        return {m: (state, json.loads(p) if p else None) for m, state, p in rows}

    # -- bounds ----------------------------------------------------------------
    def _trim(self, table, machine_id, keep):
        self._execute(self._q(f"DELETE FROM {table} WHERE machine_id = ? AND id <= "
                              f"(SELECT id FROM {table} WHERE machine_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?)"),
                      (machine_id, machine_id, keep))

    def _trim_batches(self):
        rows = self._execute("SELECT DISTINCT batch, created FROM commands ORDER BY created DESC", fetch=True)
        for batch, _ in rows[BATCHES_KEPT:]:
            self._execute(self._q("DELETE FROM commands WHERE batch = ?"), (batch,))


class SqliteStore(Store):
    def __init__(self, path):
        super().__init__()
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self._create()

    def _execute(self, sql, params=(), fetch=False, count=False):
        with self.lock:
            cur = self.db.execute(sql, params)
            if count:
                return cur.rowcount
            return cur.fetchall() if fetch else None

    def _execute_many(self, sql, rows):
        with self.lock:
            self.db.execute("BEGIN")
            try:
                self.db.executemany(sql, rows)
                self.db.execute("COMMIT")
            except Exception:
                self.db.execute("ROLLBACK")
                raise

    def _insert(self, sql, params):
        with self.lock:
            return self.db.execute(sql, params).lastrowid

    def close(self):
        with self.lock:
            self.db.close()


class PostgresStore(Store):
    mark = "%s"
    serial = "BIGSERIAL PRIMARY KEY"

    def __init__(self, url):
        super().__init__()
        import psycopg2  # Debian's python3-psycopg2; only this store needs it
        self.psycopg2 = psycopg2
        self.url = url
        self.db = psycopg2.connect(url)
        self.db.autocommit = True
        with self.lock:
            # Several instances may start at once: one creates the tables.
            with self.db.cursor() as cur:
                cur.execute("SELECT pg_advisory_lock(7263)")
            try:
                self._create()
            finally:
                with self.db.cursor() as cur:
                    cur.execute("SELECT pg_advisory_unlock(7263)")
        self._listener = None

    def _execute(self, sql, params=(), fetch=False, count=False):
        with self.lock:
            with self.db.cursor() as cur:
                cur.execute(sql, params)
                if count:
                    return cur.rowcount
                return cur.fetchall() if fetch else None

    def _execute_many(self, sql, rows):
        with self.lock:
            with self.db.cursor() as cur:
                cur.execute("BEGIN")
                try:
                    cur.executemany(sql, rows)
                    cur.execute("COMMIT")
                except Exception:
                    cur.execute("ROLLBACK")
                    raise

    def _insert(self, sql, params):
        with self.lock:
            with self.db.cursor() as cur:
                cur.execute(sql + " RETURNING id", params)
                return cur.fetchone()[0]

    def notify_commands(self):
        self._execute("NOTIFY zendrix_commands")

    def listen_commands(self, wake):
        """A connection of its own waits for NOTIFY on a thread of its own."""
        import select

        def run():
            conn = self.psycopg2.connect(self.url)
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute("LISTEN zendrix_commands")
            while not getattr(self, "_closed", False):
                if select.select([conn], [], [], 1.0) == ([], [], []):
                    continue
                conn.poll()
                if conn.notifies:
                    conn.notifies.clear()
                    wake()
            conn.close()
        self._listener = threading.Thread(target=run, daemon=True)
        self._listener.start()

    def close(self):
        self._closed = True
        with self.lock:
            self.db.close()


def open_store(database):
    """A store for `database`: a postgresql:// URL, or the path of a SQLite file."""
    if database.startswith(("postgresql://", "postgres://")):
        return PostgresStore(database)
    return SqliteStore(database)
