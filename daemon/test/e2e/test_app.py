"""The app end to end: starts that cannot succeed are refused before the
running app is touched, nothing the app started outlives it, a transient
failure is retried, a burst of starts runs only the newest, and the daemon's
end stops the app."""

import os
import random
import re
import signal
import time

import pytest


def answer(server, command, timeout=15):
    rid = server.request(command)
    return server.wait_response(rid, timeout=timeout).envelope["payload"]["payload"]


def script(path, body):
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


def processes_running(marker):
    """The pids of live processes whose command line holds `marker` (the
    apps here sleep for a number of seconds unique to their test run)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cmdline = open(f"/proc/{entry}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
            state = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker in cmdline and state != "Z":
            found.append(int(entry))
    return found


def wait_until(condition, timeout=15, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def reported_app(server):
    states = server.envelopes("State")
    return states[-1].envelope["payload"]["app"] if states else None


@pytest.fixture
def mark():
    """A suffix that makes each test run's `sleep` commands its own, so that
    what another run left behind is never counted; whatever of this run is
    still there at the end is stopped (by pid)."""
    suffix = f".{os.getpid()}{random.randrange(10**6):06d}"
    yield suffix
    for pid in processes_running(suffix):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.fixture
def daemon_with_app(server, start_daemon, tmp_path, mark):
    """A daemon whose app (`keeper`) runs."""
    keeper = script(tmp_path / "keeper.sh", f"exec sleep 7760{mark}")
    d = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    assert answer(server, {"command": "set_app", "params": {"app": "keeper", "exe": keeper}})["status"] == "ok"
    assert wait_until(lambda: processes_running(f"sleep 7760{mark}"))
    return d


def test_a_start_that_cannot_succeed_is_refused_and_the_app_runs_on(server, daemon_with_app, tmp_path, mark):
    no_hash_bang = tmp_path / "plain-script"
    no_hash_bang.write_text("echo no interpreter line\n")
    no_hash_bang.chmod(0o755)
    python2 = script(tmp_path / "old.py", "")
    (tmp_path / "old.py").write_text("#!/usr/bin/python2-not-here\nprint 'x'\n")
    cases = [
        ({"exe": str(no_hash_bang)},
         "Executable cannot be run: it is neither a program nor a script with a #! line"),
        ({"exe": python2}, "Executable cannot be run: its interpreter /usr/bin/python2-not-here does not exist"),
        ({"exe": "/bin/true", "args": ["x" * 200_000]},
         "An argument of 200000 bytes is more than a program can be given (131071 bytes)"),
        ({"exe": "/bin/true", "env": {f"V{i}": "y" * 100_000 for i in range(30)}},
         "The arguments and environment take "),
    ]
    for params, error in cases:
        got = answer(server, {"command": "set_app", "params": {"app": "broken", **params}})
        assert got["status"] == "error" and got["response"].startswith(error), (params.get("exe"), got)
    # A variable no program could be given is not saved.
    got = answer(server, {"command": "set_app_vars", "params": {"camera": "c" * 200_000, "kiosk_url": "k"}})
    assert got == {"response": "The environment variable CAMERA of 200007 bytes is more than a program can be given "
                               "(131071 bytes)", "status": "error"}
    assert not (tmp_path / "work0" / "app-vars.json").exists()
    # The app that ran still runs, and nothing tried to stop it.
    assert processes_running(f"sleep 7760{mark}")
    assert not [line for line in daemon_with_app.log() if "Kill keeper" in line]
    server.wait_for(lambda: reported_app(server) == "keeper", timeout=8)


@pytest.mark.parametrize("policy, body, then", [
    # A launcher: starts the browser in the background and exits.
    ("always", "sleep 7771 &\nexit 0", "restart"),
    # A crasher that leaves a helper behind.
    ("on-failure", "sleep 7772 &\nexit 3", "restart"),
    # A grandchild that leaves the app's process group.
    ("never", "setsid sleep 7773 &\nexec sleep 7774", "switch"),
])
def test_nothing_the_app_started_outlives_it(server, start_daemon, tmp_path, mark, policy, body, then):
    body = re.sub(r"sleep (\d+)", rf"sleep \1{mark}", body)
    marker = body.split("&")[0].split("sleep ")[1].strip()
    app = script(tmp_path / "app.sh", f"echo $$ >> {tmp_path / 'starts'}\n{body}")
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_APP_RESTART=policy)
    server.wait_connections(1)
    answer(server, {"command": "set_app", "params": {"app": "app", "exe": app}})
    starts = tmp_path / "starts"
    if then == "restart":
        # Three starts: before each, what the previous one left is ended.
        assert wait_until(lambda: starts.exists() and len(starts.read_text().split()) >= 3, timeout=20), d.log()
        assert len(processes_running(f"sleep {marker}")) <= 1
    assert wait_until(lambda: processes_running(f"sleep {marker}"))
    other = script(tmp_path / "other.sh", f"exec sleep 7779{mark}")
    answer(server, {"command": "set_app", "params": {"app": "other", "exe": other}})
    assert wait_until(lambda: processes_running(f"sleep 7779{mark}"))
    assert wait_until(lambda: not processes_running(f"sleep {marker}"), timeout=10)
    assert not processes_running(f"sleep 7774{mark}")


def test_an_executable_missing_for_a_while_is_started_again(server, start_daemon, tmp_path):
    """An upgrade of the kiosk browser replaces its binary: a restart that
    finds it missing is retried with the same waits."""
    exe = tmp_path / "browser.sh"
    script(exe, f"echo $$ >> {tmp_path / 'starts'}\nsleep 0.3\nexit 1")
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_APP_RESTART="on-failure")
    server.wait_connections(1)
    answer(server, {"command": "set_app", "params": {"app": "browser", "exe": str(exe)}})
    d.wait_log(r"Process exited with exit status: 1$")
    exe.rename(tmp_path / "browser.old")
    d.wait_log(r"ERROR zendrix_daemon::command\] Cannot start browser \(.*\): No such file or directory", timeout=10)
    d.wait_log(r"INFO  zendrix_daemon::command\] Restarting browser in \d+ s: it could not be started: No such file "
               r"or directory", timeout=10)
    (tmp_path / "browser.old").rename(exe)
    starts = tmp_path / "starts"
    assert wait_until(lambda: len(starts.read_text().split()) >= 2, timeout=20), d.log()


def test_a_burst_of_starts_runs_the_newest(server, start_daemon, tmp_path, mark):
    app = script(tmp_path / "app.sh", f"echo \"$1\" >> {tmp_path / 'starts'}\nexec sleep 7780{mark}")
    d = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    ids = [server.request({"command": "set_app", "params": {"app": f"app{i}", "exe": app, "args": [str(i)]}})
           for i in range(60)]
    for rid in ids:
        assert server.wait_response(rid).envelope["payload"]["payload"]["status"] == "ok"
    server.wait_for(lambda: reported_app(server) == "app59", timeout=20)
    started = (tmp_path / "starts").read_text().split()
    assert started[-1] == "59"
    assert len(started) < 10, started  # those superseded before they began never began
    threads = len(os.listdir(f"/proc/{d.proc.pid}/task"))
    assert threads < 20, threads
    assert len(processes_running(f"sleep 7780{mark}")) == 1


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_the_daemons_end_stops_the_app(server, start_daemon, tmp_path, mark, sig):
    app = script(tmp_path / "app.sh", f"setsid sleep 7790{mark} &\nexec sleep 7791{mark}")
    d = start_daemon(f"http://127.0.0.1:{server.port}")
    server.wait_connections(1)
    answer(server, {"command": "set_app", "params": {"app": "app", "exe": app}})
    assert wait_until(lambda: processes_running(f"sleep 7790{mark}") and processes_running(f"sleep 7791{mark}"))
    d.proc.send_signal(sig)
    assert d.proc.wait(15) == 0
    d.wait_log(rf"INFO  zendrix_daemon\] Received {sig.name}: stopping the app and exiting$")
    assert not processes_running(f"sleep 7790{mark}") and not processes_running(f"sleep 7791{mark}")
