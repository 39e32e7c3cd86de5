"""A screen's state report, checked before it is stored or shown: the shape
the daemon sends, members of the right types, and 64 KiB at most. One
screen's odd report never reaches another screen's row, the page or the
store; members the console does not know are left out (a newer daemon may
send more)."""

import json
import math

from .catalogue import PARAMS, _check

MAX_STATE_BYTES = 64 << 10


class StateError(ValueError):
    pass


def _text_or_null(value, name):
    if value is not None and not isinstance(value, str):
        raise StateError(f"{name} must be a string or null")


def _number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _flat_object(value, name, kinds):
    """An object whose members are all of `kinds` (or null)."""
    if not isinstance(value, dict):
        raise StateError(f"{name} must be an object")
    for key, member in value.items():
        if member is None:
            continue
        ok = any(k(member) for k in kinds)
        if not ok:
            raise StateError(f"{name}.{key} has the wrong type")


def _record(value, name, command):
    """An object of the shape of a command's parameters (the record the
    daemon saved), or null."""
    if value is None:
        return
    error = _check(value, PARAMS[command], name)
    if error:
        raise StateError(error)


def _is_text(v):
    return isinstance(v, str)


def _is_bool(v):
    return isinstance(v, bool)


def _number_or_null(value, name):
    if value is not None and not _number(value):
        raise StateError(f"{name} must be a number or null")


MEMBERS = {
    "app": _text_or_null,
    "app_config": lambda v, name: _record(v, name, "set_app"),
    "app_vars": lambda v, name: _record(v, name, "set_app_vars"),
    "cpu": _number_or_null,
    "current_input": _text_or_null,
    "device_time": _text_or_null,
    "mem": _number_or_null,
    "mem_max": _number_or_null,
    "display_power": _text_or_null,
    "health": lambda v, name: _flat_object(v, name, [_number]),
    "screen": lambda v, name: _flat_object(v, name, [_number, _is_bool, _is_text]),
    "update": lambda v, name: _flat_object(v, name, [_is_text]),
    "version": _text_or_null,
    "xinput": lambda v, name: _record(v, name, "set_xinput_transform"),
    "xrandr": lambda v, name: _record(v, name, "set_xrandr_rotation"),
}


def checked_state(raw):
    """The report as it may be stored: `raw` is the message's text (bytes or
    str). Raises StateError naming what is wrong."""
    if len(raw) > MAX_STATE_BYTES:
        raise StateError(f"the report is larger than {MAX_STATE_BYTES >> 10} KiB")
    try:
        envelope = json.loads(raw)
    except ValueError as e:
        raise StateError(f"not JSON: {e}") from None
    report = envelope.get("payload") if isinstance(envelope, dict) else None
    if not isinstance(report, dict):
        raise StateError("the report is not an object")
    kept = {}
    for name, check in MEMBERS.items():
        if name in report:
            check(report[name], name)
            kept[name] = report[name]
    return kept
