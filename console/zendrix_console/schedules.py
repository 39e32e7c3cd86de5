"""Commands the console sends by the clock: a schedule names screens (by
tags, or by machine id), a command, and when, as a cron line in a time
zone ("0 4 * * *" in Europe/Berlin: every day at 4:00 there). Each run is a
batch of its own, in the history and the audit log. With several instances
on one database, one of them takes each run.

The clock is a function the scheduler is given, so that a test can move it."""

import asyncio
import datetime
import time
import uuid
import zoneinfo

from .logs import clean, log

FIELDS = [("minute", 0, 59), ("hour", 0, 23), ("day of month", 1, 31), ("month", 1, 12), ("day of week", 0, 7)]
NAMES = {
    3: {n: i + 1 for i, n in enumerate("jan feb mar apr may jun jul aug sep oct nov dec".split())},
    4: {n: i for i, n in enumerate("sun mon tue wed thu fri sat".split())},
}
LOOK_AHEAD_DAYS = 366 * 5  # 29 February falls on a Monday once in 28 years: the search gives up before
MOST_SCHEDULES = 1000


class CronError(ValueError):
    pass


def _value(text, field):
    name, low, high = FIELDS[field]
    names = NAMES.get(field, {})
    if text.lower() in names:
        return names[text.lower()]
    if not text.isdigit():
        raise CronError(f"the {name} field has '{text}', not a number from {low} to {high}")
    n = int(text)
    if not low <= n <= high:
        raise CronError(f"the {name} field has {n}, not a number from {low} to {high}")
    return n


def _field(text, field):
    """The set of values one field allows."""
    name, low, high = FIELDS[field]
    allowed = set()
    for part in text.split(","):
        step = 1
        if "/" in part:
            part, step_text = part.split("/", 1)
            if not step_text.isdigit() or int(step_text) == 0:
                raise CronError(f"the {name} field has a step '{step_text}', not a whole number above 0")
            step = int(step_text)
        if part == "*":
            first, last = low, high
        elif "-" in part:
            a, b = part.split("-", 1)
            first, last = _value(a, field), _value(b, field)
            if first > last:
                raise CronError(f"the {name} field has the range {part}, which runs backwards")
        else:
            first = _value(part, field)
            last = high if step > 1 else first
        allowed.update(range(first, last + 1, step))
    return allowed


class Cron:
    """A five-field cron line: minute, hour, day of month, month, day of
    week (0 or 7 is Sunday; names of months and days in English). As in
    cron, when both days are restricted, a day matching either runs."""

    def __init__(self, line):
        if not isinstance(line, str):
            raise CronError("cron must be a text of five fields")
        parts = line.split()
        if len(parts) != 5:
            raise CronError(f"cron must have five fields (minute hour day month weekday), not {len(parts)}")
        self.line = " ".join(parts)
        self.minutes, self.hours, self.days, self.months, weekdays = (_field(p, i) for i, p in enumerate(parts))
        self.weekdays = {d % 7 for d in weekdays}
        self.any_day = parts[2] == "*"
        self.any_weekday = parts[4] == "*"

    def _day_matches(self, date):
        if date.month not in self.months:
            return False
        weekday = (date.weekday() + 1) % 7  # Python's Monday is 0; cron's Sunday is
        if self.any_day or self.any_weekday:
            return date.day in self.days and weekday in self.weekdays
        return date.day in self.days or weekday in self.weekdays

    def next_after(self, after, zone):
        """The first time (seconds since the epoch) strictly after `after`
        that the line names in `zone`. A time the clocks skip (the change
        to summer time) is not run; a time they pass twice runs once."""
        start = datetime.datetime.fromtimestamp(after, zone).replace(tzinfo=None, second=0, microsecond=0)
        date = start.date()
        for _ in range(LOOK_AHEAD_DAYS):
            if self._day_matches(date):
                for hour in sorted(self.hours):
                    for minute in sorted(self.minutes):
                        local = datetime.datetime.combine(date, datetime.time(hour, minute))
                        if local < start:
                            continue
                        at = local.replace(tzinfo=zone)
                        # A local time that does not exist comes back changed.
                        if at.astimezone(datetime.timezone.utc).astimezone(zone).replace(tzinfo=None) != local:
                            continue
                        when = at.timestamp()
                        if when > after:
                            return when
            date += datetime.timedelta(days=1)
        raise CronError(f"'{self.line}' names no time in the next {LOOK_AHEAD_DAYS // 366} years")


def time_zone(name):
    if not isinstance(name, str) or not name or len(name) > 64:
        raise CronError("timezone must name a time zone, such as Europe/Berlin")
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError):
        raise CronError(f"no time zone is called '{name}'") from None


class Scheduler:
    """Runs the schedules that are due, once a second (by `clock`)."""

    def __init__(self, store, fleet, audit, clock=time.time, tick=1.0):
        self.store = store
        self.fleet = fleet
        self.audit = audit
        self.clock = clock
        self.tick = tick
        self.task = None

    async def add(self, body, who):
        """A new schedule from the API's body; it, or raises ValueError."""
        from .commands import checked_tags
        unknown = set(body) - {"tags", "targets", "command", "cron", "timezone", "expires_in"}
        if unknown:
            raise ValueError(f"a schedule has no {', '.join(sorted(unknown))}")
        tags, targets = body.get("tags"), body.get("targets")
        if (tags is None) == (targets is None):
            raise ValueError("a schedule names tags or targets (one of the two)")
        if tags is not None:
            tags = checked_tags(tags)
            if not tags:
                raise ValueError("tags must name at least one tag")
        elif not isinstance(targets, list) or not targets or len(targets) > 100_000 or \
                not all(isinstance(t, str) for t in targets):
            raise ValueError("targets must be a list of machine ids")
        command = body.get("command")
        # The command is checked now, as a post would check it.
        self.fleet.check_command(command)
        cron = Cron(body.get("cron"))
        zone_name = body.get("timezone", "UTC")
        zone = time_zone(zone_name)
        expires_in = body.get("expires_in", 3600)
        if isinstance(expires_in, bool) or not isinstance(expires_in, (int, float)) or \
                not 0 <= expires_in <= 30 * 86400:
            raise ValueError("expires_in must be a number of seconds from 0 to 2592000 (30 days)")
        if len(await self.store.schedules()) >= MOST_SCHEDULES:
            raise ValueError(f"there are {MOST_SCHEDULES} schedules already")
        now = self.clock()
        schedule = {"id": uuid.uuid4().hex[:16], "tags": tags, "targets": targets, "command": command,
                    "cron": cron.line, "timezone": zone_name, "expires_in": expires_in, "created": now,
                    "created_by": who, "next_run": cron.next_after(now, zone), "last_run": None, "last_batch": None}
        await self.store.add_schedule(schedule)
        return schedule

    def start(self):
        self.task = asyncio.get_running_loop().create_task(self._run())

    async def close(self):
        if self.task is not None:
            self.task.cancel()
            await asyncio.gather(self.task, return_exceptions=True)

    async def _run(self):
        while True:
            try:
                await self.run_due()
            except Exception as e:  # noqa: BLE001 - the next tick tries again
                log.warning("cannot run the schedules: %s", clean(e))
            await asyncio.sleep(self.tick)

    async def run_due(self):
        """Runs each schedule whose time came (once, however many times were
        missed while no console ran); the batches started."""
        now = self.clock()
        started = []
        for s in await self.store.schedules():
            if s["next_run"] is None or s["next_run"] > now:
                continue
            try:
                next_run = Cron(s["cron"]).next_after(now, time_zone(s["timezone"]))
            except CronError:
                next_run = None
            if not await self.store.claim_run(s["id"], s["next_run"], next_run, now):
                continue  # another instance took it
            who = f"schedule {s['id']}"
            name = s["command"].get("command", "") if isinstance(s["command"], dict) else ""
            try:
                batch = await self.fleet.post(s["targets"], s["command"], tags=s["tags"],
                                              expires_in=s["expires_in"])
            except ValueError as e:
                await self.audit(who, "scheduled command", s["targets"] or [], f"{name}: not sent: {e}")
                continue
            await self.store.schedule_ran(s["id"], batch)
            await self.audit(who, "scheduled command", s["targets"] or s["tags"], f"{name}: batch {batch}")
            started.append(batch)
        return started
