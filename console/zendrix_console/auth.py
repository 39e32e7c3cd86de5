"""Who may do what: operators with a role, their passwords (scrypt) and API
tokens (kept as their SHA-256: a token is long and random), sessions kept
in the store (so that a logout ends them everywhere), and one limiter for
every way of guessing a credential, per address and per user name."""

import base64
import hashlib
import hmac
import secrets
import time

ROLES = ("viewer", "operator", "admin")
SESSION_SECONDS = 12 * 3600
# How long a session and a token stay known here without asking the store
# again (a logout on this instance ends the session at once).
CACHE_SECONDS = 5.0
ADMIN = "admin"  # the user ZENDRIK_CONSOLE_TOKEN logs in as


def rank(role):
    return ROLES.index(role) if role in ROLES else -1


def new_secret():
    return secrets.token_urlsafe(32)


def digest(secret):
    """How a token is kept: its SHA-256."""
    return hashlib.sha256(secret.encode("utf-8", "surrogateescape")).hexdigest()


def hash_password(password):
    salt = secrets.token_bytes(16)
    key = hashlib.scrypt(password.encode(), salt=salt, n=1 << 14, r=8, p=1, dklen=32)
    return "scrypt$16384$8$1$" + base64.b64encode(salt).decode() + "$" + base64.b64encode(key).decode()


def password_matches(password, stored):
    try:
        kind, n, r, p, salt, key = stored.split("$")
        if kind != "scrypt":
            return False
        got = hashlib.scrypt(password.encode(), salt=base64.b64decode(salt), n=int(n), r=int(r), p=int(p),
                             dklen=len(base64.b64decode(key)))
        return hmac.compare_digest(got, base64.b64decode(key))
    except (ValueError, TypeError):
        return False


class Limiter:
    """Failed attempts at a credential, per address and per user name: once
    one of them has `limit` failures within `window` seconds, every further
    attempt is refused unchecked until the oldest failure leaves the window
    (parallel guesses are refused too, not just slowed)."""

    def __init__(self, limit=10, window=60.0, clock=time.monotonic):
        self.limit, self.window, self.clock = limit, window, clock
        self.failures = {}  # key -> times of failures, oldest first

    def _recent(self, key):
        times = self.failures.get(key)
        if not times:
            return []
        cutoff = self.clock() - self.window
        while times and times[0] < cutoff:
            times.pop(0)
        if not times:
            del self.failures[key]
        return times

    def blocked(self, address, name=None):
        """Seconds until attempts are taken again; 0 when they are."""
        wait = 0.0
        for key in (("address", address), ("user", name)):
            if key[1] is None:
                continue
            times = self._recent(key)
            if len(times) >= self.limit:
                wait = max(wait, times[0] + self.window - self.clock())
        return wait

    def failed(self, address, name=None):
        now = self.clock()
        for key in (("address", address), ("user", name)):
            if key[1] is None:
                continue
            times = self.failures.setdefault(key, [])
            times.append(now)
            del times[:-self.limit]
        if len(self.failures) > 100_000:
            # Bounded: the oldest keys go first.
            for key in list(self.failures)[:50_000]:
                del self.failures[key]


class Auth:
    def __init__(self, store, console_token=None):
        self.store = store
        self.console_token = console_token
        self.limiter = Limiter()
        self._sessions = {}  # id hash -> (name, role, expires, checked)
        self._tokens = {}    # token hash -> (name, role, checked)

    async def start(self):
        """The first admin: ZENDRIK_CONSOLE_TOKEN is its token."""
        if not self.console_token:
            return
        existing = await self.store.user(ADMIN)
        if existing is None:
            await self.store.add_user(ADMIN, "admin", None, digest(self.console_token))
        else:
            await self.store._execute("UPDATE users SET token_hash = ?, role = 'admin' WHERE name = ?",
                                      (digest(self.console_token), ADMIN))

    # -- credentials --------------------------------------------------------------
    async def by_token(self, token):
        """(name, role) of the user whose API token this is, or None."""
        key = digest(token)
        cached = self._tokens.get(key)
        now = time.monotonic()
        if cached and now - cached[2] < CACHE_SECONDS:
            return cached[:2]
        found = await self.store.user_by_token(key)
        if found is None:
            self._tokens.pop(key, None)
            return None
        if len(self._tokens) > 10_000:
            self._tokens.clear()
        self._tokens[key] = (found[0], found[1], now)
        return found

    async def by_password(self, name, password):
        found = await self.store.user(name)
        if found is None or not found[2]:
            # As long as a real check, so that a name cannot be told by the time.
            password_matches(password, "scrypt$16384$8$1$AAAAAAAAAAAAAAAAAAAAAA==$" + "A" * 44)
            return None
        return (found[0], found[1]) if password_matches(password, found[2]) else None

    async def by_session(self, session_id):
        key = digest(session_id)
        now = time.monotonic()
        cached = self._sessions.get(key)
        if cached and now - cached[3] < CACHE_SECONDS:
            return cached[:2] if cached[2] > time.time() else None
        found = await self.store.session(key)
        if found is None or found[2] <= time.time():
            self._sessions.pop(key, None)
            return None
        if len(self._sessions) > 10_000:
            self._sessions.clear()
        self._sessions[key] = (found[0], found[1], found[2], now)
        return found[0], found[1]

    async def new_session(self, name):
        session_id = new_secret()
        await self.store.add_session(digest(session_id), name, time.time() + SESSION_SECONDS)
        return session_id

    async def end_session(self, session_id):
        key = digest(session_id)
        self._sessions.pop(key, None)
        await self.store.remove_session(key)

    async def add_user(self, name, role, password):
        token = new_secret()
        await self.store.add_user(name, role, hash_password(password) if password else None, digest(token))
        return token

    async def remove_user(self, name):
        self._tokens.clear()
        self._sessions.clear()
        return await self.store.remove_user(name)
