"""The development server as an operator's console."""

import socket
import subprocess
import threading
import time

import pytest

from conftest import ROOT, foreign_package, need_tool


class Console:
    """The console as a process: lines typed in, lines seen."""

    def __init__(self, uploads):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tools" / "devserver"), "--port", str(self.port),
                                      "--uploads", str(uploads)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.seen = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.seen:
                self.lines.append(line.rstrip("\n"))
                self.seen.notify_all()

    def wait_line(self, text, timeout=15):
        with self.seen:
            assert self.seen.wait_for(lambda: any(text in line for line in self.lines), timeout), "\n".join(self.lines)

    def type(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)


@pytest.fixture
def console(tmp_path):
    c = Console(tmp_path / "uploads")
    c.wait_line("listening on ws://127.0.0.1:")
    yield c
    c.stop()


def test_console_sends_typed_requests_and_shows_answers_and_state(start_daemon, console):
    start_daemon(f"http://127.0.0.1:{console.port}")
    console.wait_line("+ daemon ")
    console.type('set_app_vars {"camera":"c","kiosk_url":"k"}\nbogus\ndaemons\n')
    console.wait_line('answer to set_app_vars {"camera":"c","kiosk_url":"k"}: {"response":"App vars set","status":"ok"}')
    console.wait_line('answer to bogus: {"error":"Invalid command"}')
    time.sleep(6.5)  # a state report arrives
    console.type("state\n")
    console.wait_line('"kiosk_url": "k"')


@pytest.mark.release_only  # the development server alone
def test_the_catalogue_names_the_malformed_field():
    import sys
    sys.path.insert(0, str(ROOT / "tools" / "devserver"))
    from zendrix_console.catalogue import check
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


def test_use_and_all(start_daemon, console):
    start_daemon(f"http://127.0.0.1:{console.port}")
    console.wait_line("+ daemon ")
    machine_id = open("/etc/machine-id").read().strip()
    console.type(f"use {machine_id[:6]}\nuse nosuchdaemon\n"
                 'set_gamma {"gamma":{"valu":1}}\nall set_app_vars {"camera":"c","kiosk_url":"k"}\n')
    console.wait_line(f"sending to {machine_id}")
    console.wait_line("! no connected daemon has the host name or a machine id starting with 'nosuchdaemon'")
    console.wait_line("! set_gamma: params.gamma must be")
    console.wait_line(f'<- [{machine_id}] answer to set_app_vars {{"camera":"c","kiosk_url":"k"}}: '
                      '{"response":"App vars set","status":"ok"}')


def test_update_signs_and_serves_a_package(start_daemon, console, tmp_path):
    from zendrix_console.updates import make_key_pair
    need_tool("openssl")
    private, public = make_key_pair(str(tmp_path))
    package = foreign_package(tmp_path)
    start_daemon(f"http://127.0.0.1:{console.port}", ZENDRIK_UPDATE_KEY=public)
    console.wait_line("+ daemon ")
    console.type(f"update {package}\nupdate {package} {private}\n")
    console.wait_line("! update PACKAGE KEY: the package file and the private key file")
    # Fetched from the console, its signature good: refused for its name only.
    console.wait_line('{"response":"the package is zendrix-other, not zendrix-daemon","status":"error"}')
