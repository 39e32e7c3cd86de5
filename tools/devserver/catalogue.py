"""The daemon's command catalogue, to check a command's parameters before it
is sent: a malformed one is refused here, naming the field, instead of coming
back as a bare "Invalid command"."""

ORIENTATIONS = ["normal", "inverted", "left", "right"]
XINPUTS = ["zytronic", "usbest", "silicon", "vantrel", "other", "another"]


def _string(v, where):
    return None if isinstance(v, str) else f"{where} must be a string"


def _number(v, where):
    return None if isinstance(v, (int, float)) and not isinstance(v, bool) else f"{where} must be a number"


def _record(v, where, fields, optional=()):
    """`fields`: name -> check; members not named are ignored, as the daemon does."""
    if not isinstance(v, dict):
        return f"{where} must be an object with {', '.join(fields)}"
    for name, check in fields.items():
        if name not in v:
            if name in optional:
                continue
            return f"{where}.{name} is missing"
        error = check(v[name], f"{where}.{name}")
        if error:
            return error
    return None


def _one_of(names):
    def check(v, where):
        return None if v in names else f"{where} must be one of {', '.join(names)}"
    return check


def _xinput(v, where):
    if isinstance(v, str):
        return _one_of(XINPUTS)(v, where)
    if isinstance(v, dict) and list(v) == ["custom"]:
        return _record(v["custom"], f"{where}.custom", {"name": _string, "transform": _string})
    return f"{where} must be one of {', '.join(XINPUTS)} or {{\"custom\":{{\"name\":…,\"transform\":…}}}}"


def _gamma(v, where):
    if isinstance(v, dict) and list(v) == ["value"]:
        return _number(v["value"], f"{where}.value")
    if isinstance(v, dict) and list(v) == ["rgb"]:
        return _record(v["rgb"], f"{where}.rgb", {"red": _number, "green": _number, "blue": _number})
    return f"{where} must be {{\"value\":N}} or {{\"rgb\":{{\"red\":N,\"green\":N,\"blue\":N}}}}"


def _strings(v, where):
    if not isinstance(v, list):
        return f"{where} must be a list of strings"
    return next((e for e in (_string(x, f"{where}[{i}]") for i, x in enumerate(v)) if e), None)


def _string_map(v, where):
    if not isinstance(v, dict):
        return f"{where} must be an object of strings"
    return next((e for e in (_string(x, f"{where}.{k}") for k, x in v.items()) if e), None)


NONE = None
PARAMS = {
    "list_display": NONE,
    "set_xrandr_rotation": lambda p: _record(p, "params", {"screen": _string, "orientation": _one_of(ORIENTATIONS)}),
    "list_xinput": NONE,
    "set_default_xinputs": NONE,
    "set_xinput_transform": lambda p: _record(p, "params", {"xinput": _xinput}),
    "set_gamma": lambda p: _record(p, "params", {"gamma": _gamma}),
    "keyboard": lambda p: _string(p, "params"),
    "force_restart": NONE,
    "update_screenshot": NONE,
    "take_screenshot": NONE,
    "take_rtsp_screenshot": lambda p: _record(p, "params", {"rtsp": _string}),
    "set_app": lambda p: _record(p, "params", {"app": _string, "exe": _string, "args": _strings, "env": _string_map},
                                 optional=("args", "env")),
    "set_app_vars": lambda p: _record(p, "params", {"camera": _string, "kiosk_url": _string}),
}
COMMANDS = list(PARAMS)


def check(command):
    """Why `command` ({"command": name, "params": p}) is malformed, or None.
    A name outside the catalogue is not checked: the daemon answers it."""
    name = command.get("command")
    if name not in PARAMS:
        return None
    check_params = PARAMS[name]
    params = command.get("params")
    if check_params is NONE:
        return None if params is None else f"{name} takes no parameters"
    if "params" not in command:
        return f"{name} needs parameters"
    error = check_params(params)
    return f"{name}: {error}" if error else None
