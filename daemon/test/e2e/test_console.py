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
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

import xservers
from conftest import IN_CI, ROOT, FakeTools, foreign_package, identity, need_tool

TOKEN = "console-test-token"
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
            ["/usr/bin/python3", str(ROOT / "tools" / "devserver"), "--web", "--port", str(port),
             "--uploads", str(workdir / "uploads"), "--alert-command", str(alert),
             "--offline-after", str(offline_after), *(["--database", database] if database else []), *extra],
            env=dict(os.environ, ZENDRIK_CONSOLE_TOKEN=TOKEN), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.monotonic() + 15
        while not any("web console on" in line for line in self.lines):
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
        os.killpg(self.proc.pid, 9)
        self.proc.wait(5)


def need_browser():
    for tool in ("chromium", "chromedriver"):
        need_tool(tool)
    try:
        import selenium  # noqa: F401
    except ImportError:
        if IN_CI:
            pytest.fail("python3-selenium is not installed")
        pytest.skip("python3-selenium is not installed")


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1400,1000"):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def wait(condition, timeout=20, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = condition()
        except Exception:  # noqa: BLE001 - the page may be between two renderings
            value = None
        if value:
            return value
        time.sleep(step)
    raise AssertionError("condition not met in time")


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
        daemons, tools = {}, {}
        for name in ("kiosk-a", "kiosk-b", "hostile"):
            tools[name] = tools_for(tmp_path / name, jpeg, HOSTILE_ERROR if name == "hostile" else None)
            hostname = HOSTILE_NAME if name == "hostile" else name
            daemons[name] = start_daemon(url, wrapper=identity(tmp_path, IDS[name], hostname), PATH=tools[name].path)
        daemons["desktop"] = start_daemon(url, wrapper=identity(tmp_path, IDS["desktop"], "desktop"),
                                          DISPLAY=x.display)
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
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        assert "/login" in driver.current_url
        driver.find_element(By.NAME, "token").send_keys(TOKEN)
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait(lambda: driver.current_url == url + "/")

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

        # The page as the README shows it: into the tree only when asked.
        shot = ROOT / "docs" / "console.png" if os.environ.get("ZD_REFRESH_DOCS") == "1" else tmp_path / "console.png"
        assert driver.save_screenshot(str(shot))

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
        import psycopg2  # noqa: F401
    except ImportError:
        if IN_CI:
            pytest.fail("python3-psycopg2 is not installed")
        pytest.skip("python3-psycopg2 is not installed")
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
    first = ConsoleProcess(tmp_path / "first", database=postgres)
    second = ConsoleProcess(tmp_path / "second", database=postgres)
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


def test_the_console_guards_its_api_and_serves_only_pictures(start_daemon, tmp_path):
    """No session, no answer; the session cookie is HttpOnly and SameSite;
    a state-changing request with the cookie must come from the console's own
    page; an upload that is not a picture is never served."""
    console = ConsoleProcess(tmp_path / "console")
    try:
        url = console.url
        request = urllib.request.Request(url + "/login", data=f"token={TOKEN}".encode(), method="POST")
        opener = urllib.request.build_opener(NoRedirect)
        with pytest.raises(urllib.error.HTTPError) as logged_in:
            opener.open(request)
        cookie = logged_in.value.headers["Set-Cookie"]
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie and "Secure" not in cookie
        session = cookie.split(";")[0]
        assert logged_in.value.headers["Content-Security-Policy"].startswith("default-src 'none'; script-src 'self'")

        def post(origin):
            headers = {"Cookie": session, "Content-Type": "application/json"}
            if origin:
                headers["Origin"] = origin
            r = urllib.request.Request(url + "/api/commands", method="POST", headers=headers,
                                       data=b'{"targets":["x"],"command":{"command":"list_display"}}')
            try:
                with urllib.request.urlopen(r) as response:
                    return response.status
            except urllib.error.HTTPError as e:
                return e.code
        assert post(None) == 403
        assert post("http://evil.example") == 403
        assert post(url) == 200

        # A daemon that uploads HTML: not kept, not served.
        html = b"<html><script>alert(1)</script></html>"
        body = (b"--b\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"screen.jpg\"\r\n"
                b"Content-Type: image/jpeg\r\n\r\n" + html + b"\r\n--b--\r\n")
        r = urllib.request.Request(url + f"/api/online/app_host/{IDS['kiosk-a']}/screenshot", data=body,
                                   headers={"Content-Type": "multipart/form-data; boundary=b"})
        urllib.request.urlopen(r).read()
        wait(lambda: any("is not an image" in line for line in console.lines))
        assert not list((tmp_path / "console" / "uploads").glob("*")) if (tmp_path / "console" / "uploads").exists() \
            else True
        with pytest.raises(urllib.error.HTTPError) as missing:
            console.api("/uploads/1")
        assert missing.value.code == 404
    finally:
        console.stop()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def test_the_console_offers_signed_packages(start_daemon, tmp_path):
    """A package of the console's directory goes to the screens signed with
    its key and served by the console; only a package of the directory, named
    by its file name, can be offered."""
    from updates import make_key_pair
    need_tool("openssl")
    private, public = make_key_pair(str(tmp_path))
    packages = tmp_path / "packages"
    packages.mkdir()
    foreign_package(packages)
    console = ConsoleProcess(tmp_path / "console", extra=("--update-key", private, "--packages", str(packages)))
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
