"""Bounds on HTTP connections, below the web framework: each request's header
must arrive whole within a few seconds, and each address may hold only a
limited number of connections whose header is slow to come (more than a
second). A slow or half-open client (slowloris) thus holds a few
descriptors for a few seconds, not all of them for ever, while a burst of
screens connecting at once from one address (a site behind one router,
after a restart of the console) is never refused for being many.

It hooks into aiohttp 3.8's request handler (Debian 12's), whose parser
state it reads: RequestHandler._messages (requests parsed, not yet
handled), _current_request and _upgrade."""

import collections

from aiohttp import web, web_protocol, web_server

from .logs import log

HEADER_SECONDS = 10.0
SLOW_AFTER = 1.0
PER_ADDRESS = 64


class Guard:
    def __init__(self, per_address=PER_ADDRESS, header_seconds=HEADER_SECONDS, slow_after=SLOW_AFTER,
                 max_connections=None):
        self.per_address = per_address
        self.header_seconds = header_seconds
        self.slow_after = slow_after
        self.max_connections = max_connections
        self.slow = collections.Counter()  # address -> connections whose header is slow
        self.total = 0
        self.refused = 0

    def note_refused(self, address, why):
        self.refused += 1
        if self.refused in (1, 10, 100) or self.refused % 1000 == 0:
            log.warning("closed a connection from %s: %s (%d in all)", address, why, self.refused)


class GuardedServer(web_server.Server):
    """The framework's server, whose connections are guarded."""

    def __init__(self, *args, guard, **kwargs):
        super().__init__(*args, **kwargs)
        self.guard = guard

    def __call__(self):
        return GuardedHandler(self, loop=self._loop, **self._kwargs)


class GuardedHandler(web_protocol.RequestHandler):
    _zd_address = None
    _zd_admitted = False
    _zd_slow = False
    _zd_timers = ()

    def connection_made(self, transport):
        guard = self._manager.guard
        peer = transport.get_extra_info("peername")
        self._zd_address = peer[0] if isinstance(peer, tuple) else str(peer)
        if guard.max_connections is not None and guard.total >= guard.max_connections:
            guard.note_refused(self._zd_address, "too many connections")
            transport.abort()
            return
        self._zd_admitted = True
        guard.total += 1
        super().connection_made(transport)
        self._zd_header_started()

    def _zd_header_started(self):
        if self._zd_timers:
            return
        guard = self._manager.guard
        self._zd_timers = (self._loop.call_later(guard.slow_after, self._zd_slow_now),
                           self._loop.call_later(guard.header_seconds, self._zd_late))

    def _zd_header_done(self):
        for timer in self._zd_timers:
            timer.cancel()
        self._zd_timers = ()
        self._zd_unmark()

    def _zd_waiting_for_header(self):
        return self._current_request is None and not self._messages and not self._upgrade

    def _zd_slow_now(self):
        if not self._zd_waiting_for_header() or self._manager is None:
            return
        guard = self._manager.guard
        if guard.slow[self._zd_address] >= guard.per_address:
            guard.note_refused(self._zd_address, "too many slow requests from there")
            self._zd_header_done()
            self.force_close()
            return
        guard.slow[self._zd_address] += 1
        self._zd_slow = True

    def _zd_late(self):
        if self._zd_waiting_for_header():
            self._zd_header_done()
            self.force_close()

    def _zd_unmark(self):
        if self._zd_slow and self._manager is not None:
            guard = self._manager.guard
            guard.slow[self._zd_address] -= 1
            if guard.slow[self._zd_address] <= 0:
                del guard.slow[self._zd_address]
        self._zd_slow = False

    def data_received(self, data):
        super().data_received(data)
        if self._zd_waiting_for_header():
            # Part of a request's header: it must be whole in time.
            self._zd_header_started()
        else:
            self._zd_header_done()

    def connection_lost(self, exc):
        if not self._zd_admitted:
            return  # refused: the framework never saw it
        self._zd_admitted = False
        self._zd_header_done()
        if self._manager is not None:
            self._manager.guard.total = max(0, self._manager.guard.total - 1)
        super().connection_lost(exc)


class GuardedAppRunner(web.AppRunner):
    """The framework's runner, whose server guards its connections."""

    def __init__(self, app, guard, **kwargs):
        super().__init__(app, **kwargs)
        self.guard = guard

    async def _make_server(self):
        server = await super()._make_server()
        return GuardedServer(server.request_handler, request_factory=server.request_factory, loop=server._loop,
                             guard=self.guard, **server._kwargs)
