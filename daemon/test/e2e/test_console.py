"""The web console in a real browser (Debian's Chromium, driven by Selenium)
against real daemons, each with a machine id of its own: the login, the
screens with their pictures, one command to a selection, a screen going
offline and the alert, hostile texts shown as text, and what is kept across
a restart of the console."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

import xservers
from conftest import IN_CI, ROOT, Daemon, FakeTools, foreign_package, identity, need_tool

sys.path.insert(0, str(ROOT / "console" / "test"))
from browser import browser, need_browser, wait  # noqa: E402 - the console's page tests' helpers
from dpkg_sandbox import dpkg_sandbox  # noqa: F401 - a fixture

TOKEN = "console-test-token-0123456789"
HOSTILE_NAME = "<img src=x onerror=alert(1)>"
HOSTILE_ERROR = "<script>document.title='pwned'</script>"
IDS = {"kiosk-a": "a" * 32, "kiosk-b": "b" * 32, "hostile": "c" * 32, "desktop": "d" * 32}


class ConsoleProcess:
    def __init__(self, workdir, port=None, offline_after=2, database=None, extra=()):
        workdir.mkdir(parents=True, exist_ok=True)
        if port is None:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        self.port, self.workdir = port, workdir
        alert = workdir / "alert.sh"
        alert.write_text(f"#!/bin/sh\ncat >> '{workdir / 'alerts.jsonl'}'\necho >> '{workdir / 'alerts.jsonl'}'\n")
        alert.chmod(0o755)
        self.lines = []
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "zendrix_console", "--port", str(port), "--data", str(workdir),
             "--alert-command", str(alert), "--offline-after", str(offline_after),
             *(["--database", database] if database else []), *extra],
            cwd=ROOT / "console", env=dict(os.environ, ZENDRIK_CONSOLE_TOKEN=TOKEN), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 15
        while not any(" on http" in line for line in self.lines):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("the console did not start:\n" + "\n".join(self.lines))
            time.sleep(0.05)
        self.url = f"http://127.0.0.1:{port}"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def api(self, path, body=None, token=TOKEN):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode() if body is not None else None,
                                         headers={"Authorization": f"Bearer {token}"} if token else {})
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def alerts(self):
        path = self.workdir / "alerts.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()] if path.exists() else []

    def stop(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass  # stopped already
        self.proc.wait(5)


def tools_for(root, jpeg, xgamma_error=None):
    tools = FakeTools(root)
    tools.add("import", snippet="touch screen.png")
    tools.add("convert", snippet=f"cp '{jpeg}' screen.jpg")
    tools.add("xgamma", err=(xgamma_error + "\n") if xgamma_error else "", code=1 if xgamma_error else 0)
    for name in ("xrandr", "xinput", "xdotool"):
        tools.add(name)
    return tools


def test_the_console_in_a_browser(start_daemon, tmp_path):
    need_browser()
    for tool in ("unshare", "convert", "Xvfb", "xdpyinfo", "xsetroot", "import"):
        need_tool(tool)
    jpeg = tmp_path / "picture.jpg"
    subprocess.run(["convert", "-size", "160x100", "xc:teal", f"jpg:{jpeg}"], check=True)
    console = ConsoleProcess(tmp_path)
    x = xservers.xvfb()
    driver = None
    try:
        x.run("xsetroot", "-solid", "#c04020")
        url = console.url
        enroll = console.api("/api/enrollment-tokens", {})["token"]
        daemons, tools = {}, {}
        for name in ("kiosk-a", "kiosk-b", "hostile"):
            tools[name] = tools_for(tmp_path / name, jpeg, HOSTILE_ERROR if name == "hostile" else None)
            hostname = HOSTILE_NAME if name == "hostile" else name
            daemons[name] = start_daemon(url, wrapper=identity(tmp_path, IDS[name], hostname), PATH=tools[name].path,
                                         ZENDRIK_ENROLL_TOKEN=enroll)
        daemons["desktop"] = start_daemon(url, wrapper=identity(tmp_path, IDS["desktop"], "desktop"),
                                          DISPLAY=x.display, ZENDRIK_ENROLL_TOKEN=enroll)
        wait(lambda: len([s for s in console.api("/api/screens") if s["online"]]) == 4)

        # Without a session or the token, nothing answers but the login.
        for path in ("/api/screens", f"/api/screens/{IDS['kiosk-a']}", "/api/commands/00", "/uploads/1"):
            with pytest.raises(urllib.error.HTTPError) as refused:
                console.api(path, token=None)
            assert refused.value.code == 401, path
        with pytest.raises(urllib.error.HTTPError) as refused:
            console.api("/api/screens", token="wrong")
        assert refused.value.code == 401

        # Pictures: the three upload theirs; the hostile one fails a command
        # with a hostile text.
        batch = console.api("/api/commands", {"targets": [IDS["kiosk-a"], IDS["kiosk-b"], IDS["hostile"]],
                                              "command": {"command": "update_screenshot"}})["batch"]
        wait(lambda: all(a is not None for a in console.api(f"/api/commands/{batch}")["answers"].values()))
        batch = console.api("/api/commands", {"targets": [IDS["hostile"]],
                                              "command": {"command": "set_gamma", "params": {"gamma": {"value": 1}}}})
        wait(lambda: console.api(f"/api/commands/{batch['batch']}")["answers"][IDS["hostile"]])
        for t in tools.values():
            t.clear_calls()

        from selenium.common.exceptions import NoAlertPresentException
        from selenium.webdriver.common.by import By
        driver = browser()
        driver.get(url + "/")
        assert driver.current_url.endswith("/login")
        driver.find_element(By.NAME, "token").send_keys("not the token")
        driver.find_element(By.ID, "token-login").click()
        assert "/login" in driver.current_url
        assert driver.find_element(By.ID, "message").text == "Wrong name, password or token."
        driver.find_element(By.NAME, "token").send_keys(TOKEN)
        driver.find_element(By.ID, "token-login").click()
        wait(lambda: driver.current_url == url + "/")
        # The table first; the pictures are the other view, kept in the address.
        wait(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#table tr.row")) == 4)
        driver.find_element(By.ID, "view-wall").click()
        wait(lambda: driver.current_url == url + "/?view=wall")

        def card(name):
            return driver.find_element(By.CSS_SELECTOR, f'.card[data-machine-id="{IDS[name]}"]')

        wait(lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 4)
        assert wait(lambda: driver.find_element(By.ID, "summary").text.startswith("4 of 4 online"))
        # The three pictures, loaded as images.
        for name in ("kiosk-a", "kiosk-b", "hostile"):
            wait(lambda: driver.execute_script("return arguments[0].naturalWidth",
                                               card(name).find_element(By.TAG_NAME, "img")) == 160)
        # The desktop's picture, asked for by its refresh button (a real screenshot of Xvfb).
        card("desktop").find_element(By.XPATH, ".//button[text()='refresh picture']").click()
        wait(lambda: driver.execute_script("return arguments[0].naturalWidth",
                                           card("desktop").find_element(By.TAG_NAME, "img")) == 320, timeout=30)

        # The hostile texts are text: nothing ran.
        assert card("hostile").find_element(By.CSS_SELECTOR, ".name").text == HOSTILE_NAME
        assert HOSTILE_ERROR in card("hostile").text
        with pytest.raises(NoAlertPresentException):
            driver.switch_to.alert.text
        assert driver.title == "zendrix console"

        # One command to two selected screens; the others are left alone.
        for name in ("kiosk-a", "kiosk-b"):
            card(name).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        from selenium.webdriver.support.ui import Select
        Select(driver.find_element(By.ID, "command-name")).select_by_value("set_gamma")
        gamma = driver.find_element(By.CSS_SELECTOR, 'input[data-field="value"]')
        gamma.send_keys("0.9")
        driver.find_element(By.ID, "send").click()
        for name in ("kiosk-a", "kiosk-b"):
            wait(lambda: card(name).find_element(By.CSS_SELECTOR, ".answer").text == "ok: Set gamma to -gamma 0.9")
        assert [c for c in tools["kiosk-a"].calls() if c[0] == "xgamma"] == [["xgamma", "-gamma", "0.9"]]
        assert not [c for c in tools["hostile"].calls() if c[0] == "xgamma"]
        assert not card("hostile").find_elements(By.CSS_SELECTOR, ".answer")
        # A malformed field is named before anything is sent.
        driver.find_element(By.CSS_SELECTOR, 'input[data-field="value"]').clear()
        driver.find_element(By.ID, "send").click()
        wait(lambda: "must be a number" in driver.find_element(By.ID, "command-error").text)

        assert driver.save_screenshot(str(tmp_path / "console.png"))  # for a look when it fails

        # A screen that stops is offline on the page within the refresh, and alerted.
        daemons["kiosk-b"].stop()
        wait(lambda: "offline" in card("kiosk-b").find_element(By.CSS_SELECTOR, ".status").text, timeout=15)
        wait(lambda: [a for a in console.alerts() if a["event"] == "offline" and a["machine_id"] == IDS["kiosk-b"]],
             timeout=15)
        assert any("alert: offline" in line for line in console.lines)

        # A restart of the console keeps the history.
        console.stop()
        console = ConsoleProcess(tmp_path, port=console.port)
        driver.get(f"{url}/screen/{IDS['kiosk-a']}")
        wait(lambda: "set_gamma" in driver.find_element(By.ID, "screen-answers").text)
        history = driver.find_element(By.ID, "screen-history").text
        assert "connected" in history
        assert driver.find_elements(By.CSS_SELECTOR, "#screen-uploads img")
        # The daemon's own log, asked for on its page, and a picture it
        # answers shown as a picture.
        wait(lambda: console.api(f"/api/screens/{IDS['desktop']}")["online"], timeout=60)
        driver.get(f"{url}/screen/{IDS['desktop']}")
        wait(lambda: driver.find_element(By.ID, "screen-log-refresh").is_displayed())
        driver.find_element(By.ID, "screen-log-refresh").click()
        wait(lambda: "Got command GetLog(LogLines { lines: 100 })" in driver.find_element(By.ID, "screen-log").text)
        Select(driver.find_element(By.ID, "screen-command-name")).select_by_value("take_screenshot")
        driver.find_element(By.ID, "screen-send").click()
        wait(lambda: driver.execute_script(
            "return arguments[0].naturalWidth",
            driver.find_element(By.CSS_SELECTOR, "#screen-command-answer img.answer-picture")) == 320, timeout=30)
    finally:
        if driver:
            driver.quit()
        console.stop()
        x.stop()


# --- several console instances sharing PostgreSQL ------------------------------

@pytest.fixture
def postgres(tmp_path):
    """A PostgreSQL server of the test's own on a loopback port (run as the
    postgres user, which the package makes), removed afterwards."""
    bindir = sorted(Path("/usr/lib/postgresql").glob("*/bin"))
    if not bindir:
        if IN_CI:
            pytest.fail("postgresql is not installed")
        pytest.skip("postgresql is not installed")
    try:
        import asyncpg  # noqa: F401
    except ImportError:
        if IN_CI:
            pytest.fail("python3-asyncpg is not installed")
        pytest.skip("python3-asyncpg is not installed")
    bindir = bindir[-1]
    # Outside pytest's own directories, which only root may enter.
    data = Path(tempfile.mkdtemp(prefix="zendrix-pg."))
    shutil.chown(data, "postgres", "postgres")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]

    def as_postgres(*argv):
        subprocess.run(["runuser", "-u", "postgres", "--", *argv], check=True, capture_output=True, cwd="/")
    as_postgres(str(bindir / "initdb"), "-D", str(data), "-A", "trust", "-U", "postgres")
    as_postgres(str(bindir / "pg_ctl"), "-D", str(data), "-l", str(data / "log"), "-w", "-o",
                f"-p {port} -k {data} -c listen_addresses=127.0.0.1", "start")
    try:
        as_postgres(str(bindir / "createdb"), "-h", "127.0.0.1", "-p", str(port), "zendrix")
        yield f"postgresql://postgres@127.0.0.1:{port}/zendrix"
    finally:
        subprocess.run(["runuser", "-u", "postgres", "--", str(bindir / "pg_ctl"), "-D", str(data), "-m", "immediate",
                        "stop"], capture_output=True, cwd="/")
        shutil.rmtree(data, ignore_errors=True)


def test_two_instances_share_the_fleet(postgres, start_daemon, tmp_path):
    """A command posted to the instance that does not hold the screen's
    connection reaches it through the one that does."""
    first = ConsoleProcess(tmp_path / "first", database=postgres, extra=("--enroll", "open"))
    second = ConsoleProcess(tmp_path / "second", database=postgres, extra=("--enroll", "open"))
    try:
        start_daemon(first.url, wrapper=identity(tmp_path, IDS["kiosk-a"], "kiosk-a"))
        # Every instance sees every screen.
        wait(lambda: [s for s in second.api("/api/screens") if s["machine_id"] == IDS["kiosk-a"] and s["online"]])
        batch = second.api("/api/commands", {"targets": [IDS["kiosk-a"]], "command": {
            "command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}}})["batch"]
        answers = wait(lambda: second.api(f"/api/commands/{batch}")["answers"][IDS["kiosk-a"]])
        assert answers == {"response": "App vars set", "status": "ok"}
        assert first.api(f"/api/commands/{batch}")["answers"][IDS["kiosk-a"]] == answers
    finally:
        first.stop()
        second.stop()


def test_the_screens_of_a_stopped_instance_go_offline_and_their_commands_wait(postgres, start_daemon, tmp_path):
    """An instance killed without a word: the other one shows its screens
    offline within 30 s (the heartbeat), a command to them waits for them,
    and the screen gets it when it is back (on the instance restarted)."""
    first = ConsoleProcess(tmp_path / "first", database=postgres, extra=("--enroll", "open"))
    second = ConsoleProcess(tmp_path / "second", database=postgres, extra=("--enroll", "open"))
    try:
        start_daemon(second.url, wrapper=identity(tmp_path, IDS["kiosk-b"], "kiosk-b"))
        screen = f"/api/screens/{IDS['kiosk-b']}"
        wait(lambda: first.api(screen)["online"])
        second.stop()
        killed = time.monotonic()
        wait(lambda: not first.api(screen)["online"], timeout=60)
        assert time.monotonic() - killed <= 40  # 20 s of silence, a beat of 5 s, a read of 2 s, and slack
        command = {"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}}
        now = first.api("/api/commands", {"targets": [IDS["kiosk-b"]], "command": command, "expires_in": 0})["batch"]
        later = first.api("/api/commands", {"targets": [IDS["kiosk-b"]], "command": command})["batch"]
        assert first.api(f"/api/commands/{now}")["states"] == {IDS["kiosk-b"]: "not reached"}
        assert first.api(f"/api/commands/{later}")["states"] == {IDS["kiosk-b"]: "waiting"}
        second = ConsoleProcess(tmp_path / "second", port=second.port, database=postgres, extra=("--enroll", "open"))
        answers = wait(lambda: first.api(f"/api/commands/{later}")["answers"][IDS["kiosk-b"]], timeout=60)
        assert answers == {"response": "App vars set", "status": "ok"}
    finally:
        first.stop()
        second.stop()


def test_the_console_offers_signed_packages(start_daemon, tmp_path):
    """A package of the console's directory goes to the screens signed with
    its key and served by the console; only a package of the directory, named
    by its file name, can be offered."""
    from zendrix_console.updates import make_key_pair
    need_tool("openssl")
    private, public = make_key_pair(str(tmp_path))
    packages = tmp_path / "packages"
    packages.mkdir()
    foreign_package(packages)
    console = ConsoleProcess(tmp_path / "console", extra=("--update-key", private, "--packages", str(packages),
                                                          "--enroll", "open"))
    try:
        start_daemon(console.url, ZENDRIK_UPDATE_KEY=public)
        [screen] = wait(lambda: [s for s in console.api("/api/screens") if s["online"]])
        assert console.api("/api/updates") == {"packages": ["zendrix-other_9.9.9_all.deb"]}
        for name in ("../console/alert.sh", "other.deb", None):
            with pytest.raises(urllib.error.HTTPError) as refused:
                console.api("/api/updates", {"targets": [screen["machine_id"]], "package": name})
            assert refused.value.code == 400, name
        batch = console.api("/api/updates", {"targets": [screen["machine_id"]],
                                             "package": "zendrix-other_9.9.9_all.deb"})["batch"]
        # Downloaded from the console, the signature passed: the name is what the daemon refuses.
        assert wait(lambda: console.api(f"/api/commands/{batch}")["answers"][screen["machine_id"]]) == {
            "response": "the package is zendrix-other, not zendrix-daemon", "status": "error"}
    finally:
        console.stop()


def test_a_real_daemon_enrolls_and_keeps_its_token(start_daemon, tmp_path):
    """The enrollment token admits the daemon once; it keeps the device
    token it is given (mode 0600, never logged) and comes back with it after
    a restart without the enrollment token; a second daemon claiming its
    machine id is refused and changes nothing of it."""
    console = ConsoleProcess(tmp_path / "console")
    try:
        enroll = console.api("/api/enrollment-tokens", {})["token"]
        first = start_daemon(console.url, wrapper=identity(tmp_path, IDS["kiosk-a"], "kiosk-a"),
                             ZENDRIK_ENROLL_TOKEN=enroll)
        wait(lambda: [e for e in console.api("/api/audit")["entries"] if e["action"] == "screen enrolled"])
        kept = first.workdir / "device-token"
        wait(lambda: kept.exists())
        assert kept.stat().st_mode & 0o777 == 0o600
        token = kept.read_text().strip()
        assert all(token not in line and enroll not in line for line in first.log())
        first.stop()
        wait(lambda: not [s for s in console.api("/api/screens") if s["online"]])

        # The same device after a restart, its enrollment token gone.
        again = Daemon(first.proc.args[-1], first.workdir, {**os.environ, "ZENDRIK_SERVER": console.url,
                                                           "ZENDRIK_LOG_STYLE": "never"},
                       identity(tmp_path, IDS["kiosk-a"], "kiosk-a"))
        try:
            wait(lambda: [s for s in console.api("/api/screens") if s["online"]])
            # An impostor with the fleet's token: refused, the screen untouched.
            impostor = start_daemon(console.url, wrapper=identity(tmp_path, IDS["kiosk-a"], "impostor"),
                                    ZENDRIK_ENROLL_TOKEN=enroll)
            impostor.wait_log("the server declined the WebSocket upgrade: HTTP 403", timeout=20)
            [screen] = console.api("/api/screens")
            assert (screen["hostname"], screen["online"]) == ("kiosk-a", True)
            refused = [e for e in console.api("/api/audit")["entries"] if e["action"] == "screen refused"]
            assert refused and refused[0]["targets"] == [IDS["kiosk-a"]]
        finally:
            again.stop()
    finally:
        console.stop()


@pytest.mark.release_only  # the package, not the program
def test_the_console_package_installs_runs_and_purges(dpkg_sandbox, tmp_path):
    """scripts/package console: lintian-clean, a hardened unit, and with real
    dpkg (in a sandbox): a system user, the first admin's token kept
    privately, the console runs as that user, and a purge leaves nothing."""
    for tool in ("dpkg", "lintian", "systemd-analyze", "runuser"):
        need_tool(tool)
    made = subprocess.run([str(ROOT / "scripts" / "package"), "console"], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    deb = made.stdout.strip().splitlines()[-1]
    assert Path(deb).name == "zendrix-console_0.2.0_all.deb"
    lint = subprocess.run(["lintian", "--pedantic", deb], capture_output=True, text=True)
    assert not [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")], lint.stdout
    security = subprocess.run(["systemd-analyze", "security", "--offline=true",
                               str(ROOT / "packaging" / "console" / "zendrix-console.service")],
                              capture_output=True, text=True)
    exposure = float(security.stdout.split("Overall exposure level for zendrix-console.service: ")[1].split()[0])
    assert exposure <= 3.0, security.stdout

    box = dpkg_sandbox
    install = box.run("dpkg", "-i", deb)
    assert install.returncode == 0, install.stdout + install.stderr
    assert box.run("getent", "passwd", "zendrix-console").returncode == 0
    token_file = box.path("/etc/zendrix-console/admin-token")
    assert token_file.stat().st_mode & 0o777 == 0o640
    token = token_file.read_text().strip()
    assert len(token) >= 32
    verify = box.run("systemd-analyze", "verify", "/lib/systemd/system/zendrix-console.service")
    assert not [line for line in verify.stderr.splitlines() if "zendrix-console.service:" in line], verify.stderr

    # As the service would run it: its user, its settings, its state directory.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    state = box.path("/var/lib/zendrix-console")
    state.mkdir(mode=0o750)
    shutil.chown(state, "root", "root")
    box.run("chown", "zendrix-console:zendrix-console", "/var/lib/zendrix-console")
    console = subprocess.Popen(
        [*box.enter(), "runuser", "-u", "zendrix-console", "--", "env", "ZENDRIK_CONSOLE_TOKEN_FILE=/etc/zendrix-console/"
         "admin-token", f"ZENDRIK_CONSOLE_PORT={port}", "/usr/bin/zendrix-console", "--data", "/var/lib/zendrix-console"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        def whoami():
            request = urllib.request.Request(f"http://127.0.0.1:{port}/api/whoami",
                                             headers={"Authorization": f"Bearer {token}"})
            with urllib.request.urlopen(request, timeout=5) as r:
                return json.loads(r.read())
        assert wait(whoami)["role"] == "admin"
        assert box.path("/var/lib/zendrix-console/console.sqlite").exists()
    finally:
        os.killpg(console.pid, 9)
        console.wait(5)

    purge = box.run("dpkg", "-P", "zendrix-console")
    assert purge.returncode == 0, purge.stdout + purge.stderr
    left = [p for p in ("/etc/zendrix-console", "/var/lib/zendrix-console", "/usr/share/zendrix-console",
                        "/usr/bin/zendrix-console", "/lib/systemd/system/zendrix-console.service")
            if box.path(p).exists()]
    assert not left, left
    assert box.run("getent", "passwd", "zendrix-console").returncode != 0
