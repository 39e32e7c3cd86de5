"""The console's own log: one line per record on standard error (the journal
under systemd), each line at most 500 characters with control characters
escaped (a host name cannot forge a line), and at most a few lines a second
in all: a flood (thousands of refused connections) is summed up in one line
instead of filling the disk."""

import logging
import sys
import time

LINE_LIMIT = 500
RATE = 20.0    # lines a second, on average
BURST = 200    # lines at once


def clean(text, limit=LINE_LIMIT):
    out = []
    for ch in str(text):
        if ch == "\n":
            out.append("\\n")
        elif ord(ch) < 32 or ord(ch) == 127:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
        if len(out) >= limit:
            out.append(" …")
            break
    return "".join(out)


class Bounded(logging.Filter):
    def __init__(self, rate=RATE, burst=BURST, clock=time.monotonic):
        super().__init__()
        self.rate, self.burst, self.clock = rate, burst, clock
        self.tokens = float(burst)
        self.stamp = clock()
        self.dropped = 0

    def filter(self, record):
        now = self.clock()
        self.tokens = min(self.burst, self.tokens + (now - self.stamp) * self.rate)
        self.stamp = now
        if self.tokens < 1:
            self.dropped += 1
            return False
        self.tokens -= 1
        message = clean(record.getMessage())
        if self.dropped:
            message = f"({self.dropped} log lines left out before this one) {message}"
            self.dropped = 0
        record.msg, record.args = message, None
        record.exc_info, record.exc_text, record.stack_info = None, None, None
        return True


def setup(level=logging.INFO):
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
    handler.addFilter(Bounded())
    root = logging.getLogger()
    root.handlers[:] = [handler]
    root.setLevel(level)
    # The web framework's own lines about clients that misbehave (bad
    # requests, closed connections) say nothing the console does not.
    logging.getLogger("aiohttp.access").setLevel(logging.WARNING)
    logging.getLogger("aiohttp.server").setLevel(logging.CRITICAL)
    logging.getLogger("aiohttp.websocket").setLevel(logging.CRITICAL)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)


log = logging.getLogger("zendrix_console")
