"""Short pauses of the garbage collector at ten thousand screens. Every
state report leaves a few objects that live until the next one, so full
collections come every few seconds, and each looks at every object of the
console (half a second at ten thousand screens: every request waits). The
objects alive now and then are frozen: a full collection then looks only at
what came since. Once an hour everything is looked at once, so that cycles
that died while frozen are not kept longer."""

import asyncio
import gc

FREEZE_EVERY = 10.0       # seconds
THAW_EVERY = 360          # freezes: an hour


async def keep_collections_short():
    frozen = 0
    while True:
        gc.freeze()
        await asyncio.sleep(FREEZE_EVERY)
        frozen += 1
        if frozen % THAW_EVERY == 0:
            gc.unfreeze()
            gc.collect()
