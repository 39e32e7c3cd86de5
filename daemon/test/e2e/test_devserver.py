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
