"""update_daemon: packages built here from the tree, signed with keys made
here, served by the development server (or by an awkward one), checked by
the daemon and installed with the real dpkg by the helper, inside a sandbox
of the package manager's own (dpkg_sandbox), which takes back an update
whose daemon does not connect, and finishes one that a kill or a power cut
interrupted."""

import hashlib
import http.server
import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import Daemon, debian_package, need_tool
from dpkg_sandbox import dpkg_sandbox  # noqa: F401 - a fixture
from zendrix_console.updates import Shelf, make_key_pair, sign  # the console's (harness puts it on the path)

pytestmark = pytest.mark.release_only  # the package; the checks' code runs under the sanitizers in the unit tests

CONFIRM = 10  # seconds an updated daemon has to connect


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def variant(base, work, version, name="zendrix-daemon", broken=False, preinst=None):
    """The package `base` as another version (the version inside the daemon
    too, its upstream part), under another name, with a daemon that exits at
    once, or with a pre-installation script of its own."""
    root = work / f"{name}-{version}{'-broken' if broken else ''}{'-preinst' if preinst else ''}"
    subprocess.run(["dpkg-deb", "-R", str(base), str(root)], check=True)
    control = root / "DEBIAN" / "control"
    text = control.read_text()
    old = re.search(r"^Version: (.+)$", text, re.M).group(1)
    text = re.sub(r"^Version: .+$", f"Version: {version}", text, flags=re.M)
    control.write_text(re.sub(r"^Package: .+$", f"Package: {name}", text, flags=re.M))
    exe = root / "usr" / "bin" / "zendrix_daemon"
    if broken:
        data = b"#!/bin/sh\nexit 1\n"
    else:
        upstream = version.split(":")[-1].rsplit("-", 1)[0]
        assert len(old) == len(upstream)
        data = exe.read_bytes()
        assert data.count(old.encode() + b"\0") >= 1
        data = data.replace(old.encode() + b"\0", upstream.encode() + b"\0")
    exe.write_bytes(data)
    md5sums = root / "DEBIAN" / "md5sums"
    md5sums.write_text(re.sub(r"^\S+(  usr/bin/zendrix_daemon)$", hashlib.md5(data).hexdigest() + r"\1",
                              md5sums.read_text(), flags=re.M))
    if preinst:
        script = root / "DEBIAN" / "preinst"
        script.write_text(preinst)
        script.chmod(0o755)
    out = work / f"{root.name}.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(root), str(out)], check=True, capture_output=True)
    return out


@pytest.fixture(scope="module")
def packages(daemon_binary, tmp_path_factory):
    for tool in ("dpkg-deb", "openssl"):
        need_tool(tool)
    work = tmp_path_factory.mktemp("packages")
    base = debian_package(daemon_binary)
    current = run("dpkg-deb", "-f", str(base), "Version").stdout.strip()
    major, minor, patch = current.split(".")

    def v(step):
        return f"{major}.{int(minor) + step}.{patch}"

    keys = {kind: make_key_pair(str(work), kind) for kind in ("ed25519", "ecdsa")}
    # A pre-installation script that holds dpkg until the test lets it go.
    hold = work / "hold"
    held = f"#!/bin/sh\ntouch {work}/preinst-started\nwhile [ -e {hold} ]; do sleep 0.05; done\nexit 0\n"
    return {
        "current": current, "keys": keys, "base": base, "work": work, "hold": hold,
        "older": variant(base, work, v(-1)),
        "next": variant(base, work, v(1)),
        "broken": variant(base, work, v(2), broken=True),
        "held": variant(base, work, v(3), preinst=held),
        "later": variant(base, work, v(4)),
        "revision": variant(base, work, v(5) + "-1"),
        "other": variant(base, work, v(1), name="zendrix-other"),
        "version": v,
    }


def answer(server, params, timeout=60):
    rid = server.request({"command": "update_daemon", "params": params})
    return server.wait_response(rid, timeout=timeout).envelope["payload"]["payload"]


def offer(server, package, key):
    shelf = server.shelf = server.shelf or Shelf()
    return shelf.offer(str(package), key, f"http://127.0.0.1:{server.port}")


class Awkward(http.server.BaseHTTPRequestHandler):
    """A server that announces too much, streams too much, or stalls."""

    def do_GET(self):  # noqa: N802 - the library's name
        self.send_response(200)
        if self.path.startswith("/announced"):
            self.send_header("Content-Length", str(70 << 20))
            self.end_headers()
        elif self.path.startswith("/streamed"):
            self.end_headers()
            try:
                for _ in range(70):
                    self.wfile.write(b"\0" * (1 << 20))
            except OSError:
                pass
        else:
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            self.server.release.wait(120)

    def log_message(self, *args):
        pass


@pytest.fixture
def awkward():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Awkward)
    httpd.daemon_threads = True
    httpd.release = threading.Event()
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.release.set()
    httpd.shutdown()
    httpd.server_close()


def test_refused_updates_leave_nothing(server, start_daemon, packages, awkward):
    private, public = packages["keys"]["ed25519"]
    other_private, _ = packages["keys"]["ecdsa"]
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_UPDATE_KEY=public, ZD_TEST_UPDATE_STALL="2")
    server.wait_connections(1)
    good = offer(server, packages["next"], private)
    wrong_sum = hashlib.sha256(b"other bytes").hexdigest()
    signature = sign(str(packages["base"]), private)  # any valid one: the size comes first
    cases = [
        ("wrong SHA-256", {**good, "sha256": wrong_sum},
         f"the package's SHA-256 is {good['sha256']}, not {wrong_sum}"),
        ("signed by a key not in the file", offer(server, packages["next"], other_private),
         "the package's signature does not match ZENDRIK_UPDATE_KEY"),
        ("not Base64", {**good, "signature": "%%%"}, "the signature is not Base64"),
        ("another package", offer(server, packages["other"], private),
         "the package is zendrix-other, not zendrix-daemon"),
        ("the running version", offer(server, packages["base"], private),
         f"the package's version {packages['current']} is the one that runs"),
        ("an older version", offer(server, packages["older"], private),
         f"the package's version {packages['version'](-1)} is older than {packages['current']}"),
        ("a length over 64 MiB", {"url": f"{awkward}/announced.deb", "sha256": wrong_sum, "signature": signature},
         "the package is larger than 64 MiB"),
        ("a stream over 64 MiB", {"url": f"{awkward}/streamed.deb", "sha256": wrong_sum, "signature": signature},
         "the package is larger than 64 MiB"),
        ("a stalled download", {"url": f"{awkward}/stalled.deb", "sha256": wrong_sum, "signature": signature},
         "the download stalled (nothing for 2 s) or took longer than 10 min"),
        ("a missing package", {**good, "url": good["url"] + "x"},
         "the package could not be downloaded: curl: (22) The requested URL returned error: 404"),
    ]
    for name, params, text in cases:
        got = answer(server, params)
        assert got == {"response": text, "status": "error"}, name
        # The version that runs is recorded as the lowest an update may bring.
        assert sorted(p.name for p in (d.workdir / "update").iterdir()) == ["highest", "update.lock"], name


def test_with_an_ecdsa_key_among_others(server, start_daemon, packages, tmp_path):
    ecdsa_private, ecdsa_public = packages["keys"]["ecdsa"]
    ed_private, ed_public = packages["keys"]["ed25519"]
    # A key file with two keys, as when the signing key is being replaced.
    both = tmp_path / "keys.pem"
    both.write_text(Path(ed_public).read_text() + Path(ecdsa_public).read_text())
    start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_UPDATE_KEY=str(both))
    server.wait_connections(1)
    # The signature passes either way; the name is the next check.
    for key in (ecdsa_private, ed_private):
        assert answer(server, offer(server, packages["other"], key)) == {
            "response": "the package is zendrix-other, not zendrix-daemon", "status": "error"}


def curls_for(url):
    """The pids of the processes fetching `url`."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if url.encode() in f.read():
                    pids.append(int(entry))
        except (OSError, ValueError):
            pass
    return pids


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_download_ends_with_the_daemon(server, start_daemon, packages, awkward, sig):
    """A daemon stopped during a download takes its curl with it, and the next
    start removes what was fetched and says the update failed."""
    private, public = packages["keys"]["ed25519"]
    env = {"ZENDRIK_UPDATE_KEY": public}
    d = start_daemon(f"http://127.0.0.1:{server.port}", **env)
    server.wait_connections(1)
    url = f"{awkward}/stalled-{sig.name}.deb"
    server.request({"command": "update_daemon", "params": {"url": url, "sha256": "a" * 64, "signature": "c2ln"}})
    wait_until(lambda: curls_for(url), 20, "the download")
    os.kill(d.proc.pid, sig)
    d.proc.wait(10)
    wait_until(lambda: not curls_for(url), 10, "curl to end with the daemon")

    again = Daemon(d.proc.args[-1], d.workdir, {**os.environ, "ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}",
                                                "ZENDRIK_LOG_STYLE": "never", **env})
    try:
        again.wait_log("The download of an update was cut short")
        wait_until(lambda: not list((d.workdir / "update").glob("package-*.deb")), 10, "the download to be removed")
        result = json.loads((d.workdir / "update" / "result.json").read_text())
        assert result["result"] == "failed"
        assert result["reason"] == "the daemon stopped during the download; nothing was installed"
    finally:
        again.stop()


def need_root():
    if os.geteuid() != 0:
        from conftest import IN_CI
        if IN_CI:
            pytest.fail("this test needs root")
        pytest.skip("this test needs root")


def wait_report(server, predicate, timeout, device=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for s in reversed(server.envelopes("State")):
            if predicate(s.envelope["payload"]):
                return s.envelope["payload"]
        time.sleep(0.2)
    reports = [s.envelope["payload"] for s in server.envelopes("State")][-3:]
    logs = f"\nthe daemons' logs:\n{device.logs()}\nthe update's log:\n{device.log()}" if device else ""
    raise AssertionError(f"no such state report; the last ones: {reports}{logs}")


class Device:
    """A device in a package sandbox: the daemon's package installed, its
    state directory, and the daemon started as the service would start it."""

    def __init__(self, sandbox, server, packages, state, **extra):
        for tool in ("dpkg", "dpkg-repack", "nsenter"):
            need_tool(tool)
        self.box, self.server, self.packages, self.state = sandbox, server, packages, state
        state.mkdir(exist_ok=True)
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}",
                    "ZENDRIK_UPDATE_KEY": packages["keys"]["ed25519"][1], "ZENDRIK_UPDATE_CONFIRM": str(CONFIRM),
                    "ZENDRIK_LOG_STYLE": "never", **extra}
        self.daemons = []

    def install(self, package):
        out = self.box.run("dpkg", "-i", str(package))
        assert out.returncode == 0, out.stdout + out.stderr

    def start(self, wrapper=(), **extra):
        d = Daemon("/usr/bin/zendrix_daemon", self.state, {**self.env, **extra}, (*self.box.enter(self.state), *wrapper))
        self.daemons.append(d)
        return d

    def resume_as_the_service_does(self):
        """The unit's ExecStartPre: an update cut short goes on, whatever
        the daemon installed can do."""
        out = self.box.run("/usr/lib/zendrix-daemon/zendrix-update", "resume", str(self.state), env=self.env)
        assert out.returncode == 0, out.stdout + out.stderr

    def offer(self, package):
        return answer(self.server, offer(self.server, package, self.packages["keys"]["ed25519"][0]))

    def record(self):
        try:
            return json.loads((self.state / "update" / "state.json").read_text())
        except (OSError, ValueError):
            return None

    def log(self):
        path = self.state / "update" / "update.log"
        return path.read_text() if path.exists() else ""

    def logs(self):
        """The daemons' logs, for a failure's message."""
        return "\n".join(line for d in self.daemons for line in d.log())

    def sound(self, version):
        """The device ends on a version that runs, and dpkg is content."""
        assert self.box.installed_version() == version
        assert self.box.audit() == ""
        wait_report(self.server, lambda p: p.get("version") == version.split("-")[0], 60)


@pytest.fixture
def device(dpkg_sandbox, server, packages, tmp_path):  # noqa: F811 - the sandbox fixture
    d = Device(dpkg_sandbox, server, packages, tmp_path / "state")
    d.install(packages["base"])
    return d


def test_an_update_installs_and_one_that_does_not_come_up_is_taken_back(device, server, packages):
    current, up = packages["current"], packages["version"](1)
    first = device.start()
    assert wait_report(server, lambda p: True, 30, device)["version"] == current

    # A good update: the helper installs it, the new daemon connects and says so.
    assert device.offer(packages["next"]) == {"response": f"Updating to {up}", "status": "ok"}
    report = wait_report(server, lambda p: p.get("version") == up and "update" in p, 90)
    assert report["update"] == {"from": current, "to": up, "result": "ok", "reason": f"{up} is up"}
    assert first.proc.wait(10) == 0  # stopped by the helper with SIGTERM
    device.sound(up)
    assert device.record()["step"] == "confirmed"

    # A daemon that exits at once: the version before it is installed again.
    broken = packages["version"](2)
    assert device.offer(packages["broken"]) == {"response": f"Updating to {broken}", "status": "ok"}
    report = wait_report(server, lambda p: p.get("update", {}).get("to") == broken, 120)
    assert report["version"] == up
    assert report["update"] == {"from": up, "to": broken, "result": "rolled back",
                                "reason": f"{broken} did not connect to its server within {CONFIRM} s"}
    device.sound(up)
    assert f"{broken} did not connect to its server within {CONFIRM} s; installing {up} again" in device.log()

    # What was accepted once is never taken again, nor anything older; a
    # version with a Debian revision is confirmed by its daemon.
    assert device.offer(packages["broken"]) == {
        "response": f"the package's version {broken} is not newer than {broken}", "status": "error"}
    older = packages["version"](-1)
    assert device.offer(packages["older"]) == {
        "response": f"the package's version {older} is older than {broken}", "status": "error"}
    revision = packages["version"](5) + "-1"
    assert device.offer(packages["revision"]) == {"response": f"Updating to {revision}", "status": "ok"}
    report = wait_report(server, lambda p: p.get("update", {}).get("to") == revision, 90)
    assert report["update"]["result"] == "ok"
    device.sound(revision)


def test_the_helper_installs_exactly_what_was_checked(device, server, packages, fake_tools):
    """A stand-in systemd-run that starts the helper late: the second request
    meanwhile is refused, and bytes changed after the check never reach
    dpkg."""
    fake_tools.add("systemd-run")
    systemd = ("unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"', "sh")
    current, up, later = packages["current"], packages["version"](1), packages["version"](4)
    device.start(wrapper=systemd, PATH=f"{fake_tools.path}:/usr/sbin:/sbin")
    server.wait_connections(1)

    assert device.offer(packages["next"]) == {"response": f"Updating to {up}", "status": "ok"}
    assert device.offer(packages["later"]) == {"response": "An update is already running", "status": "error"}
    [call] = [c for c in fake_tools.calls() if c[0] == "systemd-run"]
    helper = call[call.index("--property=TimeoutStartSec=infinity") + 1:]
    assert call[:call.index(helper[0])] == ["systemd-run", "--unit", "zendrix-daemon-update", "--collect", "--quiet",
                                            "--no-block", "--property=TimeoutStartSec=infinity"]
    assert helper[1:] == ["run", str(device.state)]
    record = device.record()
    assert (record["step"], record["from"], record["to"]) == ("pending", current, up)

    # The checked file is replaced before the helper gets to it.
    package = device.state / record["package"]
    package.write_bytes(packages["broken"].read_bytes())
    out = device.box.run(*helper, env=device.env)
    assert out.returncode == 1, out.stdout + out.stderr
    result = json.loads((device.state / "update" / "result.json").read_text())
    assert result["result"] == "failed"
    assert result["reason"].startswith("the package changed after it was checked: its SHA-256 is ")
    assert device.box.installed_version() == current and device.box.audit() == ""
    assert not package.exists()

    # Once that one ended, the next is taken, and what the helper installs is it.
    assert device.offer(packages["later"]) == {"response": f"Updating to {later}", "status": "ok"}
    call = [c for c in fake_tools.calls() if c[0] == "systemd-run"][-1]
    helper = call[call.index("--property=TimeoutStartSec=infinity") + 1:]
    out = device.box.run(*helper, env=device.env)
    assert device.box.installed_version() == later, out.stdout + out.stderr + device.log()


@pytest.mark.parametrize("cut", ["after the download", "during dpkg -i", "during the wait",
                                 "during the wait, a daemon that cannot run"])
def test_a_cut_at_any_step_is_finished_at_the_next_start(device, server, packages, cut):
    """A kill -9 of the daemon and the helper (with dpkg and its scripts: a
    power cut), then a new start: the device ends on a version that runs,
    dpkg is content, and the report says what happened."""
    current = packages["current"]
    pause = {"after the download": "pending", "during the wait": "installed"}.get(cut)
    package = {"during dpkg -i": "held", "during the wait, a daemon that cannot run": "broken"}.get(cut, "next")
    to = {"held": packages["version"](3), "broken": packages["version"](2)}.get(package, packages["version"](1))
    if package == "held":
        packages["hold"].touch()
        (packages["work"] / "preinst-started").unlink(missing_ok=True)
    device.start(**({"ZD_TEST_UPDATE_PAUSE": pause} if pause else {}))
    server.wait_connections(1)
    assert device.offer(packages[package]) == {"response": f"Updating to {to}", "status": "ok"}
    if pause:
        wait_until(lambda: f"pausing before '{pause}'" in device.log(), 60, f"the helper at '{pause}'")
    elif package == "held":
        wait_until(lambda: (packages["work"] / "preinst-started").exists(), 60, "dpkg -i")
    else:
        # Half of the wait has passed (and been written down).
        wait_until(lambda: (device.record() or {}).get("waited", 0) >= CONFIRM // 2, 60, "half of the wait")
    device.box.power_cut()
    packages["hold"].unlink(missing_ok=True)
    if package == "held":
        assert device.box.audit() != ""  # dpkg was interrupted

    if package == "broken":
        # The service's start resumes it before its daemon, which exits.
        device.resume_as_the_service_does()
    device.start()
    expected = {
        "after the download": ("ok", f"{to} is up", to),
        "during dpkg -i": ("rolled back", f"the install of {to} was cut short", current),
        "during the wait": ("ok", f"{to} is up", to),
        "during the wait, a daemon that cannot run": (
            "rolled back", f"{to} did not connect to its server within {CONFIRM} s", current),
    }[cut]
    report = wait_report(server, lambda p: p.get("update", {}).get("to") == to, 120)
    assert report["update"] == {"from": current, "to": to, "result": expected[0], "reason": expected[1]}
    device.sound(expected[2])
    if package == "broken":
        # The clock went on from where it stopped: the resumed wait had half
        # of it left at most.
        left = [int(n) for n in re.findall(r"waiting for \S+ to connect: (\d+) of \d+ s left", device.log())]
        assert left[0] == CONFIRM and left[-1] <= CONFIRM - CONFIRM // 2, device.log()
