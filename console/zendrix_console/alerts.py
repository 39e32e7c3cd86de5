"""The operator's alert command: run with the alert as JSON on its input,
given 30 s."""

import asyncio
import json
import shlex

from .logs import clean, log


async def run_alert(command, data):
    try:
        proc = await asyncio.create_subprocess_exec(*shlex.split(command), stdin=asyncio.subprocess.PIPE,
                                                    stdout=asyncio.subprocess.DEVNULL,
                                                    stderr=asyncio.subprocess.DEVNULL)
        try:
            await asyncio.wait_for(proc.communicate(json.dumps(data).encode()), timeout=30)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()
    except OSError as e:
        log.warning("the alert command failed: %s", clean(e))
