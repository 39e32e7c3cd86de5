"""Screens in groups and commands to many: tags, a batch of one command to
the screens named or tagged (each one's answer kept; a screen that is
offline gets it when it connects, within the time the command may wait),
and the sending of what waits for the screens this instance holds. A part
of the fleet (Fleet takes it in)."""

import asyncio
import base64
import json
import re
import time
import uuid

from .catalogue import check
from .logs import log

EXPIRES_IN = 86400  # seconds a command for an offline screen waits, unless told
ANSWERS_EVERY = 0.2  # seconds answers gather before they are written together
TRIM_AFTER = 10      # answers kept for a screen before its history is trimmed to its bound
IN_FLIGHT_FOR = 3600.0  # seconds a sent request is remembered in memory
TAG = re.compile(r"[A-Za-z0-9][A-Za-z0-9._:-]{0,39}")
MAX_TAGS = 20


def checked_tags(tags):
    """The tags, each checked, without repeats; or raises ValueError."""
    if not isinstance(tags, list) or not all(isinstance(t, str) and TAG.fullmatch(t) for t in tags):
        raise ValueError("tags must be a list of names of 1 to 40 letters, digits or . _ : - "
                         "(starting with a letter or digit)")
    tags = list(dict.fromkeys(tags))
    if len(tags) > MAX_TAGS:
        raise ValueError(f"at most {MAX_TAGS} tags")
    return tags


class Commands:
    # -- tags --------------------------------------------------------------------------------
    async def edit_tags(self, machine_ids, tags=None, add=None, remove=None):
        """Gives the screens these tags in place of theirs, or adds and
        removes some; {machine id: its tags now} of the screens found, or
        raises ValueError naming what is malformed."""
        if not isinstance(machine_ids, list) or not machine_ids or len(machine_ids) > 100_000 or \
                not all(isinstance(m, str) for m in machine_ids):
            raise ValueError("targets must be a list of machine ids")
        if tags is None and add is None and remove is None:
            raise ValueError("give tags (in place of the screens' own), or add and remove")
        if tags is not None and (add is not None or remove is not None):
            raise ValueError("give tags, or add and remove, not both")
        tags = checked_tags(tags) if tags is not None else None
        add = checked_tags(add) if add is not None else []
        remove = set(checked_tags(remove)) if remove is not None else set()
        records = await self._records()
        changed = {}
        for mid in dict.fromkeys(machine_ids):
            screen = records.get(mid)
            if screen is None:
                continue
            new = tags if tags is not None else [t for t in (screen.get("tags") or []) + add if t not in remove]
            new = list(dict.fromkeys(new))
            if len(new) > MAX_TAGS:
                raise ValueError(f"a screen has at most {MAX_TAGS} tags ({mid} would have {len(new)})")
            changed[mid] = new
        await self.store.set_tags(changed)
        for mid, new in changed.items():
            if mid in self.screens:
                self.screens[mid]["tags"] = new
        self._stored = None
        return changed

    async def tagged(self, tags):
        """The machine ids of the screens with any of these tags."""
        wanted = set(checked_tags(tags))
        if not wanted:
            raise ValueError("tags must name at least one tag")
        return sorted(mid for mid, s in (await self._records()).items() if wanted & set(s.get("tags") or []))

    # -- commands to many ---------------------------------------------------------------
    @staticmethod
    def check_command(command):
        """Raises ValueError unless the command is one of the catalogue, in its form."""
        if not isinstance(command, dict) or not isinstance(command.get("command"), str):
            raise ValueError("the command must be an object with a name: {\"command\": …, \"params\": …}")
        error = check(command)
        if error:
            raise ValueError(error)

    async def post(self, targets, command, tags=None, expires_in=None):
        """A batch of one command to many screens (named, or those with any
        of the tags): its id, or raises ValueError naming what is malformed
        (nothing is sent then). A screen that is offline gets the command
        when it connects within `expires_in` seconds."""
        self.check_command(command)
        expires_in = EXPIRES_IN if expires_in is None else expires_in
        if isinstance(expires_in, bool) or not isinstance(expires_in, (int, float)) or not 0 <= expires_in <= 30 * 86400:
            raise ValueError("expires_in must be a number of seconds from 0 to 2592000 (30 days)")
        if targets is None and tags is not None:
            targets = await self.tagged(tags)
            if not targets:
                raise ValueError("no screen has any of these tags")
        elif tags is not None:
            raise ValueError("give targets or tags, not both")
        if not isinstance(targets, list) or not targets or not all(isinstance(t, str) for t in targets):
            raise ValueError("targets must be a list of machine ids")
        if len(targets) > 100_000:
            raise ValueError("at most 100000 targets")
        batch = uuid.uuid4().hex
        now = time.time()
        records = await self._records()
        rows = []
        for mid in dict.fromkeys(targets):
            screen = records.get(mid)
            if screen is not None and screen["online"]:
                rows.append((mid, command, "pending", None, now + expires_in))
            elif expires_in > 0:
                rows.append((mid, command, "waiting", None, now + expires_in))
            else:
                rows.append((mid, command, "not reached", None, None))
        await self.store.add_commands(batch, rows)
        self._wake.set()
        await self.store.notify_commands()
        return batch

    async def _sender(self):
        while not self._stopping:
            try:
                await asyncio.wait_for(self._wake.wait(), timeout=2.0)
            except asyncio.TimeoutError:
                pass
            self._wake.clear()
            try:
                await self.send_pending()
            except Exception as e:  # noqa: BLE001 - the next turn tries again
                log.warning("cannot send the commands that wait: %s", e)

    async def send_pending(self):
        """Sends the commands that wait for screens held here: claimed,
        noted as sent (the answer may come back at once) and sent, each
        step for all of them in one go."""
        held = dict(self.links)
        taken = await self.store.take_pending(set(held), self.instance)
        if not taken:
            return
        now = time.time()
        out = []
        for row_id, batch, mid, command in taken:
            rid = str(uuid.uuid4())
            self.in_flight[rid] = (mid, batch, command.get("command", ""), now)
            out.append((row_id, rid, mid, command))
        await self.store.commands_sent([(row_id, rid) for row_id, rid, _, _ in out])
        failed = []
        for row_id, rid, mid, command in out:
            envelope = json.dumps({"kind": "Request", "payload": {"request_id": rid, "payload": command}},
                                  separators=(",", ":"))
            try:
                await held[mid].ws.send_str(envelope)
            except (ConnectionError, RuntimeError):
                self.in_flight.pop(rid, None)
                failed.append(row_id)
        if failed:
            await self.store.commands_not_reached(failed)

    async def answered(self, mid, rid, answer):
        """A screen's answer to a command of a batch: kept (written with the
        others that came meanwhile), once."""
        if not isinstance(rid, str) or rid in self.answering:
            return
        now = time.time()
        flight = self.in_flight.get(rid)
        if flight is not None and flight[0] == mid:
            del self.in_flight[rid]
            _, batch, name, _ = flight
        else:
            found = await self.store.command_answered(rid, mid)
            if not found or rid in self.answering:
                return
            batch, name = found[0], found[1].get("command", "")
        status = answer.get("status") if isinstance(answer, dict) else None
        if not isinstance(status, str):
            status = "invalid" if isinstance(answer, dict) and "error" in answer else "?"
        self.answering.add(rid)
        self.answer_queue.append((rid, mid, batch, name, now, status[:20], answer))
        self._answers_wake.set()
        screen = self.screens.get(mid)
        if screen is not None and status == "error":
            response = answer.get("response")
            screen["last_error"] = (response if isinstance(response, str) else json.dumps(response))[:1000]
            screen["last_error_at"] = now
            self.dirty.add(mid)
        # A screenshot asked for by "refresh" becomes the screen's picture.
        if name == "take_screenshot" and status == "ok" and isinstance(answer.get("response"), str):
            try:
                data = base64.b64decode(answer["response"], validate=True)
            except ValueError:
                return
            await self.upload(mid, data)

    async def _answer_writer(self):
        while not self._stopping:
            await self._answers_wake.wait()
            self._answers_wake.clear()
            await asyncio.sleep(ANSWERS_EVERY)  # the answers that come meanwhile go with these
            await self.write_answers()

    async def write_answers(self):
        queue, self.answer_queue = self.answer_queue, []
        if not queue:
            return
        try:
            await self.store.answers_came(queue)
        except Exception as e:  # noqa: BLE001 - the next turn tries again
            log.warning("cannot write the answers: %s", e)
            self.answer_queue = queue + self.answer_queue
            self._answers_wake.set()
            return
        self.answering.difference_update(rid for rid, *_ in queue)
        for _, mid, *_ in queue:
            self.untrimmed[mid] = self.untrimmed.get(mid, 0) + 1
            if self.untrimmed[mid] >= TRIM_AFTER:
                del self.untrimmed[mid]
                await self.store.trim_answers(mid)

    def forget_old_requests(self, now):
        """Requests unanswered for long are looked up in the store if their
        answer ever comes."""
        for rid in [r for r, (_, _, _, sent) in self.in_flight.items() if now - sent > IN_FLIGHT_FOR]:
            del self.in_flight[rid]

    async def request(self, mid, command):
        """Sends one command to a screen held here, outside any batch; its
        request id, or None when the screen is not held here."""
        link = self.links.get(mid)
        if link is None:
            return None
        rid = str(uuid.uuid4())
        envelope = json.dumps({"kind": "Request", "payload": {"request_id": rid, "payload": command}},
                              separators=(",", ":"))
        await link.ws.send_str(envelope)
        return rid

    async def batch(self, batch):
        """Each screen the batch meant with where its command stands:
        pending or sending (to a screen online), sent (no answer yet),
        answered, waiting (for an offline screen), expired, not reached."""
        rows = await self.store.batch(batch)
        if rows is None:
            return None
        states = {m: ("answered" if state == "answered" else state) for m, (state, _) in rows.items()}
        return {"answers": {m: p for m, (state, p) in rows.items()}, "states": states,
                "not_reached": sorted(m for m, state in states.items() if state == "not reached"),
                "waiting": sorted(m for m, state in states.items() if state == "waiting"),
                "expired": sorted(m for m, state in states.items() if state == "expired")}
