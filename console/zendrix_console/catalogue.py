"""The daemon's command catalogue, to check a command's parameters before it
is sent: a malformed one is refused here, naming the field, instead of coming
back as a bare "Invalid command".

The catalogue is the daemon's own: catalogue.json beside this file is what
`zendrix_daemon --catalogue` prints (a test compares the two), so a command
added to the daemon is known here without a second copy. Refresh it with
    build/release/daemon/zendrix_daemon --catalogue > console/zendrix_console/catalogue.json
"""

import json
import os

CATALOGUE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "catalogue.json")


def load(path=CATALOGUE_FILE):
    """name -> the shape of its parameters (None for a command without)."""
    with open(path, encoding="utf-8") as f:
        return {c["name"]: c["params"] for c in json.load(f)["commands"]}


PARAMS = load()
COMMANDS = list(PARAMS)


# --- how a shape is named in an error -----------------------------------------

def _sketch(shape):
    """A short picture of a value of this shape: N, …, {"red":N,...}."""
    if shape in ("number", "integer"):
        return "N"
    if isinstance(shape, dict) and "record" in shape:
        return "{" + ",".join(f'"{f["name"]}":{_sketch(f["shape"])}' for f in shape["fields"]) + "}"
    return "…"


def _plural(shape):
    return {"string": "strings", "number": "numbers", "integer": "whole numbers", "boolean": "booleans"}.get(shape,
                                                                                                      "values")


def _enum_forms(shape):
    units = [v["name"] for v in shape["variants"] if "data" not in v]
    forms = [f'{{"{v["name"]}":{_sketch(v["data"])}}}' for v in shape["variants"] if "data" in v]
    if units:
        forms.insert(0, "one of " + ", ".join(units))
    return " or ".join(forms)


# --- checking a value against a shape ---------------------------------------------

def _check(value, shape, where):
    """Why `value` does not fit `shape`, naming the place; None when it fits."""
    if shape == "string":
        return None if isinstance(value, str) else f"{where} must be a string"
    if shape == "number":
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        return None if ok else f"{where} must be a number"
    if shape == "integer":
        ok = isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2 ** 32
        return None if ok else f"{where} must be a whole number from 0"
    if shape == "boolean":
        return None if isinstance(value, bool) else f"{where} must be true or false"
    if "list" in shape:
        if not isinstance(value, list):
            return f"{where} must be a list of {_plural(shape['list'])}"
        return next((e for e in (_check(x, shape["list"], f"{where}[{i}]") for i, x in enumerate(value)) if e), None)
    if "map" in shape:
        if not isinstance(value, dict):
            return f"{where} must be an object of {_plural(shape['map'])}"
        return next((e for e in (_check(x, shape["map"], f"{where}.{k}") for k, x in value.items()) if e), None)
    if "record" in shape:
        if not isinstance(value, dict):
            return f"{where} must be an object with {', '.join(f['name'] for f in shape['fields'])}"
        for f in shape["fields"]:
            if f["name"] not in value:
                if f["optional"]:
                    continue
                return f"{where}.{f['name']} is missing"
            error = _check(value[f["name"]], f["shape"], f"{where}.{f['name']}")
            if error:
                return error
        return None  # members not named are ignored, as the daemon does
    if "enum" in shape:
        variants = {v["name"]: v.get("data") for v in shape["variants"]}
        if isinstance(value, str) and value in variants and variants[value] is None:
            return None
        if isinstance(value, dict) and len(value) == 1:
            (name, data), = value.items()
            if name in variants:
                if variants[name] is None:
                    return None if data is None else f"{where}.{name} takes no value"
                return _check(data, variants[name], f"{where}.{name}")
        return f"{where} must be {_enum_forms(shape)}"
    raise ValueError(f"unknown shape {shape!r}")


def check(command):
    """Why `command` ({"command": name, "params": p}) is malformed, or None.
    A name outside the catalogue is not checked: the daemon answers it."""
    name = command.get("command")
    if name not in PARAMS:
        return None
    shape = PARAMS[name]
    params = command.get("params")
    if shape is None:
        return None if params is None else f"{name} takes no parameters"
    if "params" not in command:
        return f"{name} needs parameters"
    error = _check(params, shape, "params")
    return f"{name}: {error}" if error else None
