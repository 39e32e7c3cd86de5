"""The two databases the store speaks: SQLite (aiosqlite) for one console
process, PostgreSQL (asyncpg) for several instances on one database."""

import re

from .store import Store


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
    shared = True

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
