"""The development server as an operator's console."""

import socket
import subprocess
import threading
import time

from conftest import ROOT


def test_console_sends_typed_requests_and_shows_answers_and_state(start_daemon, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    console = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools" / "devserver"), "--port", str(port),
                                "--uploads", str(tmp_path / "uploads")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    seen = threading.Condition()

    def read():
        for line in console.stdout:
            with seen:
                lines.append(line.rstrip("\n"))
                seen.notify_all()

    threading.Thread(target=read, daemon=True).start()

    def wait_line(text, timeout=15):
        with seen:
            assert seen.wait_for(lambda: any(text in line for line in lines), timeout), "\n".join(lines)

    try:
        wait_line("listening on ws://127.0.0.1:")
        start_daemon(f"http://127.0.0.1:{port}")
        wait_line("+ daemon ")
        console.stdin.write('set_app_vars {"camera":"c","kiosk_url":"k"}\nbogus\ndaemons\n')
        console.stdin.flush()
        wait_line('answer to set_app_vars {"camera":"c","kiosk_url":"k"}: {"response":"App vars set","status":"ok"}')
        wait_line('answer to bogus: {"error":"Invalid command"}')
        time.sleep(6.5)  # a state report arrives
        console.stdin.write("state\n")
        console.stdin.flush()
        wait_line('"kiosk_url": "k"')
    finally:
        console.terminate()
        console.wait(5)


def test_the_catalogue_names_the_malformed_field():
    import sys
    sys.path.insert(0, str(ROOT / "tools" / "devserver"))
    from catalogue import check
    cases = [
        ({"command": "list_display"}, None),
        ({"command": "list_display", "params": 5}, "list_display takes no parameters"),
        ({"command": "set_gamma"}, "set_gamma needs parameters"),
        ({"command": "set_gamma", "params": {"gamma": {"valu": 1}}}, "set_gamma: params.gamma must be"),
        ({"command": "set_gamma", "params": {"gamma": {"rgb": {"red": 1, "green": "x", "blue": 1}}}},
         "set_gamma: params.gamma.rgb.green must be a number"),
        ({"command": "set_xrandr_rotation", "params": {"screen": "HDMI-1", "orientation": "up"}},
         "set_xrandr_rotation: params.orientation must be one of normal, inverted, left, right"),
        ({"command": "set_app", "params": {"app": "k", "exe": "/bin/k", "args": ["-a", 1]}},
         "set_app: params.args[1] must be a string"),
        ({"command": "set_app", "params": {"app": "k"}}, "set_app: params.exe is missing"),
        ({"command": "keyboard", "params": "ctrl+r"}, None),
        ({"command": "not_in_the_catalogue"}, None),
    ]
    for command, error in cases:
        got = check(command)
        assert (got is None) == (error is None) and (error is None or got.startswith(error)), (command, got)


def test_use_and_all(start_daemon, tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    console = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools" / "devserver"), "--port", str(port),
                                "--uploads", str(tmp_path / "uploads")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    seen = threading.Condition()

    def read():
        for line in console.stdout:
            with seen:
                lines.append(line.rstrip("\n"))
                seen.notify_all()
    threading.Thread(target=read, daemon=True).start()

    def wait_line(text, count=1, timeout=15):
        with seen:
            assert seen.wait_for(lambda: sum(text in line for line in lines) >= count, timeout), "\n".join(lines)

    try:
        wait_line("listening on ws://127.0.0.1:")
        start_daemon(f"http://127.0.0.1:{port}")
        wait_line("+ daemon ")
        machine_id = open("/etc/machine-id").read().strip()
        console.stdin.write(f"use {machine_id[:6]}\nuse nosuchdaemon\n"
                            'set_gamma {"gamma":{"valu":1}}\nall set_app_vars {"camera":"c","kiosk_url":"k"}\n')
        console.stdin.flush()
        wait_line(f"sending to {machine_id}")
        wait_line("! no connected daemon has the host name or a machine id starting with 'nosuchdaemon'")
        wait_line("! set_gamma: params.gamma must be")
        wait_line(f'<- [{machine_id}] answer to set_app_vars {{"camera":"c","kiosk_url":"k"}}: '
                  '{"response":"App vars set","status":"ok"}')
    finally:
        console.terminate()
        console.wait(5)
