"""When schedules run: the cron line's next time in its zone (a table), and
the scheduler run by a clock the test moves, against a real store."""

import asyncio
import datetime
import zoneinfo

import pytest

from zendrix_console.databases import SqliteStore
from zendrix_console.fleet import Fleet
from zendrix_console.schedules import Cron, CronError, Scheduler

BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")


def at(text, zone=BERLIN):
    return datetime.datetime.fromisoformat(text).replace(tzinfo=zone).timestamp()


def shown(when, zone=BERLIN):
    return datetime.datetime.fromtimestamp(when, zone).strftime("%Y-%m-%d %H:%M %a")


@pytest.mark.parametrize("line, after, expected", [
    ("0 4 * * *", "2026-12-17 03:59", "2026-12-17 04:00 Thu"),
    ("0 4 * * *", "2026-12-17 04:00", "2026-12-18 04:00 Fri"),  # strictly after
    ("*/15 * * * *", "2026-12-17 10:07", "2026-12-17 10:15 Thu"),
    ("0 22 * * 1-5", "2026-12-18 23:00", "2026-12-21 22:00 Mon"),  # Friday night: next Monday
    ("0 9 * * sun", "2026-12-17 00:00", "2026-12-20 09:00 Sun"),
    ("0 9 * * 7", "2026-12-17 00:00", "2026-12-20 09:00 Sun"),
    ("0 0 1 * 1", "2027-01-30 12:00", "2027-02-01 00:00 Mon"),  # day of month or weekday
    ("0 0 29 feb *", "2026-03-01 00:00", "2028-02-29 00:00 Tue"),
    ("30 2 * * *", "2026-03-28 12:00", "2026-03-30 02:30 Mon"),  # 2:30 does not exist on the 29th
    ("30 2 * * *", "2026-10-24 12:00", "2026-10-25 02:30 Sun"),  # twice that night: run once
    ("0 12 1-7 * 1", "2026-12-17 00:00", "2026-12-21 12:00 Mon"),
])
def test_the_next_time_of_a_line(line, after, expected):
    assert shown(Cron(line).next_after(at(after), BERLIN)) == expected


def test_the_hour_that_repeats_runs_once():
    cron = Cron("30 2 * * *")
    first = cron.next_after(at("2026-10-24 12:00"), BERLIN)
    assert shown(cron.next_after(first, BERLIN)) == "2026-10-26 02:30 Mon"


@pytest.mark.parametrize("line, said", [
    ("0 4 * *", "five fields"),
    ("x 4 * * *", "the minute field has 'x'"),
    ("0 24 * * *", "the hour field has 24"),
    ("0 4 0 * *", "the day of month field has 0"),
    ("0 4 * 13 *", "the month field has 13"),
    ("0 4 * * 8", "the day of week field has 8"),
    ("5-1 * * * *", "runs backwards"),
    ("*/0 * * * *", "a step"),
    ("0 0 31 2 *", "names no time"),
])
def test_lines_that_are_refused(line, said):
    with pytest.raises(CronError, match=said):
        Cron(line).next_after(at("2026-12-17 00:00"), BERLIN)


def test_a_schedule_runs_at_its_times_once_each(tmp_path):
    async def go():
        store = await SqliteStore().open(str(tmp_path / "console.sqlite"))
        audit = []

        async def record(who, action, targets, outcome):
            audit.append((who, action, outcome))
        fleet = Fleet(store, str(tmp_path / "uploads"), record)
        fleet.screens["lobby-1"] = {**fleet._screen("lobby-1", 0), "tags": ["lobby"]}
        now = [at("2026-12-17 03:00")]
        scheduler = Scheduler(store, fleet, record, clock=lambda: now[0])
        schedule = await scheduler.add({"tags": ["lobby"], "command": {"command": "force_restart"},
                                        "cron": "0 4 * * *", "timezone": "Europe/Berlin"}, "otto")
        assert shown(schedule["next_run"]) == "2026-12-17 04:00 Thu"
        assert await scheduler.run_due() == []
        now[0] = at("2026-12-17 04:00")
        batches = await scheduler.run_due()
        assert len(batches) == 1 and await scheduler.run_due() == []
        # The screen is offline: the command waits for it (an hour, by default).
        assert await store.batch(batches[0]) == {"lobby-1": ("waiting", None)}
        # Three days without a console: one run, then the next 4:00.
        now[0] = at("2026-12-20 11:00")
        assert len(await scheduler.run_due()) == 1
        (kept,) = await store.schedules()
        assert shown(kept["next_run"]) == "2026-12-21 04:00 Mon" and kept["last_batch"] not in batches
        # A schedule whose tags no screen has any more runs and says so.
        fleet.screens["lobby-1"]["tags"] = []
        now[0] = at("2026-12-21 04:00")
        assert await scheduler.run_due() == []
        assert {(who, action) for who, action, _ in audit} == {("schedule " + schedule["id"], "scheduled command")}
        assert [outcome for _, _, outcome in audit] == [f"force_restart: batch {batches[0]}",
                                                        f"force_restart: batch {kept['last_batch']}",
                                                        "force_restart: not sent: no screen has any of these tags"]
        await store.close()
    asyncio.run(go())
