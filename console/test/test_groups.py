"""Screens in groups: tags, commands aimed at tags, commands that wait for a
screen that is offline (sent once, or expired), schedules, and the table's
pages. The console as a process, with small screens of the protocol."""

import json
import time
import urllib.parse

import pytest

from conftest import STATE, wait


def connected(console, screens, mid, hostname=None, **kwargs):
    s = screens(console, mid, hostname or mid, **kwargs)
    assert s.connect()
    wait(lambda: console.api(f"/api/screens/{mid}")["online"])
    return s


def sent(screen):
    """What a screen was sent, besides the device token given to it."""
    return [r for r in screen.requests if r.get("command") != "set_device_token"]


def answered(console, batch, count):
    return wait(lambda: (lambda b: b if sum(st == "answered" for st in b["states"].values()) >= count else None)(
        console.api(f"/api/commands/{batch}")))


def test_tags_are_set_filtered_and_aim_commands(start_console, screens):
    console = start_console("--enroll", "open")
    a, b, c = (connected(console, screens, m) for m in ("screen-a", "screen-b", "screen-c"))
    assert console.api("/api/screens/screen-a", {"tags": ["lobby", "floor-2"]}, method="PATCH") == \
        {"screens": {"screen-a": ["lobby", "floor-2"]}}
    # Several at once: added to each screen's own, and taken away.
    console.api("/api/screens", {"targets": ["screen-b", "screen-c", "nobody"], "add": ["lobby"]}, method="PATCH")
    changed = console.api("/api/screens", {"targets": ["screen-a", "screen-c"], "remove": ["lobby"], "add": ["x"]},
                          method="PATCH")
    assert changed == {"screens": {"screen-a": ["floor-2", "x"], "screen-c": ["x"]}}
    tags = {s["machine_id"]: s["tags"] for s in console.api("/api/screens")}
    assert tags == {"screen-a": ["floor-2", "x"], "screen-b": ["lobby"], "screen-c": ["x"]}
    page = console.api("/api/screens?page=1&tag=x&tag=floor-2")
    assert [s["machine_id"] for s in page["screens"]] == ["screen-a"]
    assert page["tags"] == {"floor-2": 1, "lobby": 1, "x": 2}

    # A command to the screens with any of the tags: the batch meant those.
    batch = console.api("/api/commands", {"tags": ["lobby", "floor-2"], "command": {"command": "list_display"}})["batch"]
    result = answered(console, batch, 2)
    assert sorted(result["states"]) == ["screen-a", "screen-b"]
    assert result["answers"]["screen-b"] == {"response": "done", "status": "ok"}
    assert not sent(c) and sent(a) == sent(b) == [{"command": "list_display"}]

    refused = [  # (path, body, status, what the answer says)
        ("/api/screens/screen-a", {"tags": ["no spaces"]}, 400, "tags must be a list of names"),
        ("/api/screens/screen-a", {"tags": "lobby"}, 400, "tags must be a list of names"),
        ("/api/screens/screen-a", {"tags": [f"t{i}" for i in range(21)]}, 400, "at most 20 tags"),
        ("/api/screens/screen-a", {"tags": ["a"], "add": ["b"]}, 400, "not both"),
        ("/api/screens/screen-a", {"targets": ["screen-b"], "tags": []}, 400, "has no targets"),
        ("/api/screens/nobody", {"tags": ["a"]}, 404, "no such screen"),
        ("/api/screens/..%2Fx", {"tags": ["a"]}, 400, "not a machine id"),
    ]
    for path, body, status, said in refused:
        got, answer = console.request(path, body, method="PATCH")
        assert (got, said in answer.get("error", "")) == (status, True), (path, body, answer)
    for body, said in [({"tags": ["nowhere"], "command": {"command": "list_display"}}, "no screen has any"),
                       ({"tags": ["x"], "targets": ["screen-a"], "command": {"command": "list_display"}}, "not both"),
                       ({"tags": [], "command": {"command": "list_display"}}, "at least one tag")]:
        got, answer = console.request("/api/commands", body)
        assert (got, said in answer["error"]) == (400, True), (body, answer)
    assert any(e["action"] == "tags" for e in console.api("/api/audit")["entries"])


def test_a_command_waits_for_an_offline_screen_and_is_sent_once(start_console, screens):
    console = start_console("--enroll", "open")
    late = connected(console, screens, "late-screen")
    late.close()
    wait(lambda: not console.api("/api/screens/late-screen")["online"])
    command = {"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}}
    batch = console.api("/api/commands", {"targets": ["late-screen", "never-seen"], "command": command})["batch"]
    assert console.api(f"/api/commands/{batch}")["states"] == {"late-screen": "waiting", "never-seen": "waiting"}

    again = screens(console, "late-screen", "late-screen", token=late.token)
    assert again.connect()
    result = answered(console, batch, 1)
    assert result["states"] == {"late-screen": "answered", "never-seen": "waiting"}
    # Answered is done: a new connection gets nothing again.
    again.close()
    wait(lambda: not console.api("/api/screens/late-screen")["online"])
    third = screens(console, "late-screen", "late-screen", token=late.token)
    assert third.connect()
    marker = console.api("/api/commands", {"targets": ["late-screen"], "command": {"command": "list_display"}})
    answered(console, marker["batch"], 1)
    assert sent(third) == [{"command": "list_display"}]
    assert sent(again) == [command]

    # A command that may not wait is not reached; one that may wait a
    # second expires.
    third.close()
    wait(lambda: not console.api("/api/screens/late-screen")["online"])
    for expires_in, state in [(0, "not reached"), (1, "expired")]:
        b = console.api("/api/commands", {"targets": ["late-screen"], "command": command,
                                          "expires_in": expires_in})["batch"]
        wait(lambda: console.api(f"/api/commands/{b}")["states"] == {"late-screen": state}, timeout=30)
    for expires_in in (-1, "1", True, 30 * 86400 + 1):
        got, answer = console.request("/api/commands", {"targets": ["late-screen"], "command": command,
                                                        "expires_in": expires_in})
        assert got == 400 and "expires_in" in answer["error"], expires_in


def test_the_table_is_paged_sorted_and_filtered_on_the_server(start_console, screens):
    console = start_console("--enroll", "open")
    names = [f"kiosk-{i:02}" for i in range(12)]
    for i, name in enumerate(names):
        s = connected(console, screens, f"m{i:02}", hostname=name)
        if i % 3 == 0:
            s.state({**STATE, "screen": {"black": True, "unchanged_s": 1}})
        if i >= 10:
            s.close()
    wait(lambda: console.api("/api/screens?page=1&attention=1")["total"] == 6)  # 4 black, 2 offline ones

    def ids(query):
        return [s["hostname"] for s in console.api("/api/screens?" + query)["screens"]]
    cases = [  # (query, host names shown)
        ("page=1&per_page=5", names[:5]),
        ("page=3&per_page=5", names[10:]),
        ("page=1&per_page=3&order=desc", names[:-4:-1]),
        ("page=1&q=KIOSK-0", names[:10]),
        ("page=1&online=0", names[10:]),
        ("page=1&attention=1&per_page=2", ["kiosk-00", "kiosk-03"]),
        ("page=1&sort=attention&order=desc&per_page=1", ["kiosk-00"]),
        ("page=9", []),
    ]
    for query, shown in cases:
        assert ids(query) == shown, query
    page = console.api("/api/screens?page=2&per_page=5")
    assert (page["total"], page["pages"], page["page"]) == (12, 3, 2)
    for query in ("page=0", "per_page=501", "sort=secret", "order=up", "online=yes", "page=x"):
        status, answer = console.request("/api/screens?" + query)
        assert status == 400 and "error" in answer, query


def test_schedules_are_kept_listed_and_removed(start_console, screens):
    console = start_console("--enroll", "open")
    body = {"tags": ["lobby"], "command": {"command": "force_restart"}, "cron": "0 4 * * *",
            "timezone": "Europe/Berlin"}
    made = console.request("/api/schedules", body)
    assert made[0] == 201, made
    schedule = made[1]
    assert schedule["next_run"] > time.time()
    assert time.strftime("%H:%M", time.gmtime(schedule["next_run"])) in ("02:00", "03:00")  # 4:00 in Berlin
    assert [s["id"] for s in console.api("/api/schedules")["schedules"]] == [schedule["id"]]
    refused = [  # (change to the body, status, what the answer says)
        ({"cron": "0 4 * *"}, 400, "five fields"),
        ({"cron": "61 4 * * *"}, 400, "the minute field has 61"),
        ({"cron": "0 4 * * */0"}, 400, "a step"),
        ({"timezone": "Mars/Olympus"}, 400, "no time zone is called"),
        ({"tags": None}, 400, "tags or targets"),
        ({"targets": ["a"]}, 400, "tags or targets"),
        ({"command": {"command": "set_gamma"}}, 400, "set_gamma needs parameters"),
        ({"command": {"command": "update_daemon", "params": {}}}, 403, "sent by the console itself"),
        ({"when": "now"}, 400, "has no when"),
    ]
    for change, status, said in refused:
        got, answer = console.request("/api/schedules", {k: v for k, v in {**body, **change}.items() if v is not None})
        assert (got, said in answer.get("error", "")) == (status, True), (change, answer)
    assert console.request(f"/api/schedules/{schedule['id']}", method="DELETE") == (200, {"removed": True})
    assert console.request(f"/api/schedules/{schedule['id']}", method="DELETE")[0] == 404
    actions = [e["action"] for e in console.api("/api/audit")["entries"]]
    assert "schedule created" in actions and "schedule removed" in actions


@pytest.mark.parametrize("quoted", [True, False])
def test_the_view_parameters_survive_any_text(start_console, quoted):
    console = start_console()
    text = "'; DROP TABLE screens; --" if quoted else "%00\u202e"
    status, answer = console.request("/api/screens?page=1&q=" + urllib.parse.quote(text) + "&tag=" +
                                     urllib.parse.quote(text))
    assert status == 200 and answer["total"] == 0, answer
    assert json.dumps(console.api("/api/screens")) == "[]"
