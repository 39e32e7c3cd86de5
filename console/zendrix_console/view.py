"""What the pages and the API show of a screen, and the screens' table:
filtered, sorted and paged on the server, so that a page costs the same at
ten thousand screens as at ten."""

import math

PER_PAGE = 50
MOST_PER_PAGE = 500


def as_object(value):
    """A JSON object, or an empty one for anything else a screen sent."""
    return value if isinstance(value, dict) else {}


def attention(screen, now):
    """Why this screen needs a look, in words; empty when it is well."""
    reasons = []
    if not screen["online"]:
        reasons.append("offline")
    state = as_object(screen.get("last_state"))
    scr = as_object(state.get("screen"))
    if scr.get("black") is True:
        reasons.append("screen black")
    if "error" in scr:
        reasons.append("screen cannot be read")
    if state.get("app_config") and state.get("app") is None and screen["online"]:
        reasons.append("app not running")
    health = as_object(state.get("health"))
    total, free = health.get("disk_total_bytes"), health.get("disk_free_bytes")
    if isinstance(total, (int, float)) and isinstance(free, (int, float)) and total and free < 0.05 * total:
        reasons.append("disk nearly full")
    if screen.get("last_error") and now - (screen.get("last_error_at") or 0) < 3600:
        reasons.append("a command failed")
    if screen.get("refused_state"):
        reasons.append("a state report was refused")
    return reasons


def public(s, now):
    state = as_object(s.get("last_state"))
    return {
        "machine_id": s["machine_id"], "hostname": s.get("hostname") or "", "online": bool(s["online"]),
        "since": s.get("since"), "last_seen": s.get("last_seen"), "first_seen": s.get("first_seen"),
        "app": state.get("app"), "app_config": as_object(state.get("app_config")).get("app"),
        "rotation": as_object(state.get("xrandr")).get("orientation"), "screen": state.get("screen"),
        "display_power": state.get("display_power"), "health": state.get("health"),
        "version": state.get("version"),
        "last_error": s.get("last_error"), "last_error_at": s.get("last_error_at"),
        "picture": s.get("last_upload"), "attention": attention(s, now), "tags": s.get("tags") or [],
    }


def _name(s):
    return ((s.get("hostname") or "") + "\0" + s["machine_id"]).lower()


def _state(s):
    return as_object(s.get("last_state"))


# The columns the table sorts by, each as a key of the screen's record.
SORTS = {
    "name": _name,
    "state": lambda s: (not s["online"], s.get("since") or 0),
    "last_seen": lambda s: s.get("last_seen") or 0,
    "app": lambda s: str(_state(s).get("app") or ""),
    "version": lambda s: str(_state(s).get("version") or ""),
    "tags": lambda s: ",".join(sorted(s.get("tags") or [])),
}


class ViewError(ValueError):
    pass


def _whole(query, name, default, low, high):
    text = query.get(name)
    if text is None or text == "":
        return default
    if not text.isdigit() or not low <= int(text) <= high:
        raise ViewError(f"{name} must be a whole number from {low} to {high}")
    return int(text)


def screen_view(records, query, now, public):
    """One page of the screens: query holds page (from 1), per_page, sort
    (name, state, last_seen, app, version, tags, attention), order (asc,
    desc), tag (each given: screens with all of them), q (a part of the name
    or machine id), online (1 or 0), attention (1: only those that need a
    look). Raises ViewError naming a malformed parameter."""
    page = _whole(query, "page", 1, 1, 10 ** 6)
    per_page = _whole(query, "per_page", PER_PAGE, 1, MOST_PER_PAGE)
    sort, order = query.get("sort") or "name", query.get("order") or "asc"
    if sort not in SORTS and sort != "attention":
        raise ViewError(f"sort must be one of {', '.join([*SORTS, 'attention'])}")
    if order not in ("asc", "desc"):
        raise ViewError("order must be asc or desc")
    tags = set(query.getall("tag", [])) if hasattr(query, "getall") else set(query.get("tag") or [])
    text = (query.get("q") or "").strip().lower()
    online = query.get("online")
    if online not in (None, "", "1", "0"):
        raise ViewError("online must be 1 or 0")
    only_attention = query.get("attention") == "1"
    all_tags = {}
    rows = []
    for s in records:
        for t in s.get("tags") or []:
            all_tags[t] = all_tags.get(t, 0) + 1
        if tags and not tags <= set(s.get("tags") or []):
            continue
        if text and text not in (s.get("hostname") or "").lower() and text not in s["machine_id"].lower():
            continue
        if online in ("1", "0") and s["online"] != (online == "1"):
            continue
        if only_attention or sort == "attention":
            reasons = attention(s, now)
            if only_attention and not reasons:
                continue
            rows.append((len(reasons), s))
        else:
            rows.append((0, s))
    # By name, then (stably) by the column: equals stay in name order either way.
    rows.sort(key=lambda r: _name(r[1]))
    if sort == "attention":
        rows.sort(key=lambda r: r[0], reverse=order == "desc")
    elif sort != "name" or order == "desc":
        key = SORTS[sort]
        rows.sort(key=lambda r: key(r[1]), reverse=order == "desc")
    total = len(rows)
    start = (page - 1) * per_page
    return {"screens": [public(s, now) for _, s in rows[start:start + per_page]], "total": total, "page": page,
            "per_page": per_page, "pages": max(1, math.ceil(total / per_page)), "sort": sort, "order": order,
            "tags": dict(sorted(all_tags.items()))}


def fleet_counts(records, now):
    """How many screens there are, are online and need attention."""
    return {"all": len(records), "online": sum(1 for s in records if s["online"]),
            "attention": sum(1 for s in records if attention(s, now))}
