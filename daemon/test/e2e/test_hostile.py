"""A hostile server: keys that are commands, floods of control frames, huge
messages. Memory stays bounded and comes back, log lines stay short, and no
key text runs anything. Run with -s to see the table of peak memory."""

import json
import os
import subprocess
import threading
import time
import uuid

import pytest

import xservers
from conftest import need_tool, plain_build

MIB = 1024 * 1024


def status(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def request_text(command):
    rid = str(uuid.uuid4())
    return rid, json.dumps({"kind": "Request", "payload": {"request_id": rid, "payload": command}},
                           separators=(",", ":"))


@pytest.fixture
def busy_daemon(server, start_daemon, fake_tools, daemon_binary):
    """A daemon whose xrandr takes 8 s, so that a list_display keeps the
    dispatch busy while the server floods it. Memory is judged on the release
    build only (the sanitizers hold freed memory back), so the floods are not
    sent to the others."""
    if not plain_build(daemon_binary):
        pytest.skip("memory is measured on the release build")
    fake_tools.add("xrandr", "Screen 0: minimum 1 x 1\n", snippet="sleep 8")
    fake_tools.add("xdotool")
    d = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path, ZENDRIK_LOG="warn")
    server.wait_connections(1)
    time.sleep(1.5)  # past the start
    return d


def flood_pings(server, count, seconds):
    """Sends up to `count` ping frames, each payload an envelope, for at most
    `seconds`; returns how many were sent."""
    ws = server.current().ws

    async def go():
        sent, end = 0, time.monotonic() + seconds
        while sent < count and time.monotonic() < end:
            try:
                await ws.ping(b'{"kind":"Ping","n":%d}' % sent)
            except Exception:
                break
            sent += 1
        return sent
    return server._call(go(), timeout=seconds + 30)


def send_in_background(server, texts):
    def go():
        for text in texts:
            try:
                server.send(text, binary=True)
            except Exception:
                return
    t = threading.Thread(target=go, daemon=True)
    t.start()
    return t


def measure(daemon, traffic, settle=4.0):
    """Peak RSS while `traffic()` runs and the daemon works through it, and RSS
    once it is idle again."""
    pid = daemon.proc.pid
    reset_peak(pid)
    peak = 0
    done = threading.Event()

    def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, status(pid, "VmRSS"))
            time.sleep(0.05)
    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        traffic()
    finally:
        done.set()
        sampler.join()
    time.sleep(settle)
    return max(peak, status(pid, "VmHWM")), status(pid, "VmRSS")


TABLE = []


def record(name, peak, after):
    TABLE.append((name, peak, after))
    print(f"\n{name}: peak RSS {peak / MIB:.1f} MiB, {after / MIB:.1f} MiB after")


def test_a_flood_of_control_frames_waits_in_the_socket(server, busy_daemon, daemon_binary):
    busy = server.request({"command": "list_display"})

    def traffic():
        sent = flood_pings(server, 300_000, 6)
        assert sent > 1000
        server.wait_response(busy, timeout=20)
    peak, after = measure(busy_daemon, traffic)
    record("300k ping frames of envelopes during an 8 s handler", peak, after)
    rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    server.wait_response(rid, timeout=60)
    if plain_build(daemon_binary):
        assert peak < 64 * MIB
        assert after < 16 * MIB


def test_big_requests_during_a_long_handler(server, busy_daemon, daemon_binary):
    busy = server.request({"command": "list_display"})
    texts = [request_text(["keyboard", "a" * (16 * MIB)])[1] for _ in range(40)]

    def traffic():
        sender = send_in_background(server, texts)
        server.wait_response(busy, timeout=30)
        sender.join(120)
        assert not sender.is_alive()
        server.wait_for(lambda: len(server.envelopes("Response")) >= 41, timeout=120)
    peak, after = measure(busy_daemon, traffic)
    record("40 requests of 16 MiB during an 8 s handler", peak, after)
    if plain_build(daemon_binary):
        assert peak < 256 * MIB
        assert after < 16 * MIB


HUGE = {
    "a State of 64 MiB of [{},{},...]": lambda: b'{"kind":"State","payload":[' + b"{}," * (64 * MIB // 3 - 20) + b'{}]}',
    "a 60 MiB string in a State": lambda: b'{"kind":"State","payload":"' + b"x" * (60 * MIB) + b'"}',
}


@pytest.mark.parametrize("name", list(HUGE))
def test_a_message_too_large_when_decoded_is_refused(server, busy_daemon, daemon_binary, name):
    error = "would take more than 32 MiB of memory when decoded"

    def traffic():
        server.send(HUGE[name](), binary=True)
        busy_daemon.wait_log(error, timeout=60)
    peak, after = measure(busy_daemon, traffic)
    record(name, peak, after)
    # The link is kept.
    rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    assert server.wait_response(rid, timeout=20).envelope["payload"]["payload"]["status"] == "ok"
    if plain_build(daemon_binary):
        assert peak < 256 * MIB
        assert after < 16 * MIB


def test_log_lines_stay_short(server, start_daemon, fake_tools):
    fake_tools.add("xdotool")
    d = start_daemon(f"http://127.0.0.1:{server.port}", PATH=fake_tools.path)
    server.wait_connections(1)
    rid, text = request_text(["keyboard", "k" * (16 * MIB)])
    server.send(text, binary=True)
    server.wait_response(rid, timeout=30)
    lines = d.wait_log(r"Received request Request", timeout=10)
    assert len(lines[0]) < 4200, len(lines[0])
    assert lines[0].endswith(" more bytes]")
    assert max(len(line) for line in d.log()) < 4200


@pytest.mark.release_only  # xdotool's own words
def test_every_xdotool_command_and_option_in_a_key_text_is_refused(server, start_daemon, tmp_path):
    """With the real xdotool: none of its command names (in any case) nor its
    options in the key text runs; each is refused, naming the word."""
    need_tool("Xvfb")
    need_tool("xdotool")
    x = xservers.xvfb()
    try:
        def output(*argv):
            out = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, DISPLAY=x.display))
            return (out.stdout + out.stderr).splitlines()
        commands = [line.strip() for line in output("xdotool", "help")[1:] if line.strip()]
        options = [line.split()[0] for line in output("xdotool", "key", "--help") if line.startswith("--")]
        assert "exec" in commands and "--delay" in options
        start_daemon(f"http://127.0.0.1:{server.port}", DISPLAY=x.display)
        server.wait_connections(1)
        pwned = tmp_path / "pwned"
        for word in commands + [c.upper() for c in commands] + options + ["-d", "--del"]:
            rid = server.request({"command": "keyboard", "params": f"shift {word} sh -c 'touch {pwned}'"})
            answer = server.wait_response(rid, timeout=10).envelope["payload"]["payload"]
            assert answer["status"] == "error", word
            assert f"'{word}'" in answer["response"], (word, answer)
        time.sleep(0.5)
        assert not pwned.exists()
        # Keys are still pressed.
        rid = server.request({"command": "keyboard", "params": "shift+a Return"})
        assert server.wait_response(rid).envelope["payload"]["payload"]["status"] == "ok"
    finally:
        x.stop()


def test_the_table(capsys):
    """Prints what the tests above measured (run with -s)."""
    if TABLE:
        with capsys.disabled():
            print("\n| hostile input | peak RSS | RSS after |\n|---|---|---|")
            for name, peak, after in TABLE:
                print(f"| {name} | {peak / MIB:.1f} MiB | {after / MIB:.1f} MiB |")
