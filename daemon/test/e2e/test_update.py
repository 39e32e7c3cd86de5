"""update_daemon: packages built here from the tree, signed with keys made
here, served by the development server (or by an awkward one), checked by
the daemon and installed with the real dpkg by the helper, which takes back
an update whose daemon does not connect."""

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

from conftest import IN_CI, Daemon, debian_package, need_tool
from updates import Shelf, make_key_pair, sign  # the development server's (harness puts it on the path)

pytestmark = [pytest.mark.release_only,  # the package; the checks' code runs under the sanitizers in the unit tests
              pytest.mark.xdist_group("dpkg")]


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def installed_version():
    out = run("dpkg-query", "-W", "-f", "${Status} ${Version}", "zendrix-daemon")
    return out.stdout.split()[-1] if out.returncode == 0 and "installed" in out.stdout.split()[:3] else None


def variant(base, work, version, name="zendrix-daemon", broken=False):
    """The package `base` as another version (the version inside the daemon
    too), under another name, or with a daemon that exits at once."""
    root = work / f"{name}-{version}{'-broken' if broken else ''}"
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
        assert len(old) == len(version)
        data = exe.read_bytes()
        assert data.count(old.encode() + b"\0") >= 1
        data = data.replace(old.encode() + b"\0", version.encode() + b"\0")
    exe.write_bytes(data)
    md5sums = root / "DEBIAN" / "md5sums"
    md5sums.write_text(re.sub(r"^\S+(  usr/bin/zendrix_daemon)$", hashlib.md5(data).hexdigest() + r"\1",
                              md5sums.read_text(), flags=re.M))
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
    up, broken_version = f"{major}.{int(minor) + 1}.{patch}", f"{major}.{int(minor) + 2}.{patch}"
    keys = {kind: make_key_pair(str(work), kind) for kind in ("ed25519", "ecdsa")}
    return {
        "current": current, "up": up, "broken_version": broken_version, "keys": keys, "base": base,
        "next": variant(base, work, up),
        "broken": variant(base, work, broken_version, broken=True),
        "other": variant(base, work, up, name="zendrix-other"),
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
    before = installed_version()
    d = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_UPDATE_KEY=public, ZD_TEST_UPDATE_STALL="2")
    server.wait_connections(1)
    good = offer(server, packages["next"], private)
    wrong_sum = hashlib.sha256(b"other bytes").hexdigest()
    signature = sign(str(packages["base"]), private)  # any valid one: the size comes first
    cases = [
        ("wrong SHA-256", {**good, "sha256": wrong_sum},
         f"the package's SHA-256 is {good['sha256']}, not {wrong_sum}"),
        ("signed by another key", offer(server, packages["next"], other_private),
         "the package's signature does not match ZENDRIK_UPDATE_KEY"),
        ("not Base64", {**good, "signature": "%%%"}, "the signature is not Base64"),
        ("another package", offer(server, packages["other"], private),
         "the package is zendrix-other, not zendrix-daemon"),
        ("the running version", offer(server, packages["base"], private),
         f"the package's version {packages['current']} is the one that runs"),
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
        assert sorted(p.name for p in (d.workdir / "update").iterdir()) == ["update.lock"], name
    assert installed_version() == before


def test_with_an_ecdsa_key(server, start_daemon, packages):
    private, public = packages["keys"]["ecdsa"]
    start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_UPDATE_KEY=public)
    server.wait_connections(1)
    # The signature passes; the name is the next check.
    assert answer(server, offer(server, packages["other"], private)) == {
        "response": "the package is zendrix-other, not zendrix-daemon", "status": "error"}
    assert answer(server, offer(server, packages["other"], packages["keys"]["ed25519"][0])) == {
        "response": "the package's signature does not match ZENDRIK_UPDATE_KEY", "status": "error"}


def need_root():
    if os.geteuid() != 0:
        if IN_CI:
            pytest.fail("this test needs root")
        pytest.skip("this test needs root")


def test_under_systemd_the_helper_gets_a_unit_of_its_own(server, start_daemon, packages, fake_tools, daemon_binary):
    """Where systemd runs (here: a /run of the daemon's own with the marker
    systemd leaves), the helper is started through systemd-run."""
    need_root()
    private, public = packages["keys"]["ed25519"]
    fake_tools.add("systemd-run")
    wrapper = ("unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec "$@"', "sh")
    d = start_daemon(f"http://127.0.0.1:{server.port}", wrapper=wrapper, ZENDRIK_UPDATE_KEY=public,
                     ZENDRIK_UPDATE_CONFIRM="77", PATH=fake_tools.path)
    server.wait_connections(1)
    assert answer(server, offer(server, packages["next"], private)) == {
        "response": f"Updating to {packages['up']}", "status": "ok"}
    [call] = [c for c in fake_tools.calls() if c[0] == "systemd-run"]
    assert call == ["systemd-run", "--unit", "zendrix-daemon-update", "--collect", "--quiet", "--no-block",
                    "--property=TimeoutStartSec=infinity", str(Path(daemon_binary).parent / "zendrix-update"),
                    str(d.workdir), str(d.workdir / "update" / "download.deb"), packages["current"], packages["up"],
                    "77"]
    assert json.loads((d.workdir / "update" / "pending.json").read_text()) == {"from": packages["current"],
                                                                                 "to": packages["up"]}


def stop_detached(state):
    """Stops what the update started outside the test's processes: the daemon
    the helper started (a session of its own, its pid in the lock it holds)
    and the helper (its pid in the update's lock)."""
    for lock in (state / "update" / "update.lock", state / "zendrix_daemon.lock"):
        if not lock.exists() or run("flock", "-n", str(lock), "true").returncode == 0:
            continue  # nobody holds it
        pid = int(re.sub(r"\D", "", lock.read_text()) or 0)
        if pid:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def wait_report(server, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for s in reversed(server.envelopes("State")):
            if predicate(s.envelope["payload"]):
                return s.envelope["payload"]
        time.sleep(0.2)
    reports = [s.envelope["payload"] for s in server.envelopes("State")][-3:]
    raise AssertionError(f"no such state report; the last ones: {reports}")


def test_an_update_installs_and_one_that_does_not_come_up_is_taken_back(server, packages, tmp_path):
    need_root()
    for tool in ("dpkg", "dpkg-repack", "flock"):
        need_tool(tool)
    private, public = packages["keys"]["ed25519"]
    current, up = packages["current"], packages["up"]
    state = tmp_path / "state"
    state.mkdir()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}",
           "ZENDRIK_UPDATE_KEY": public, "ZENDRIK_UPDATE_CONFIRM": "15", "ZENDRIK_LOG_STYLE": "never"}
    first = None
    try:
        install = run("dpkg", "-i", str(packages["base"]))
        assert install.returncode == 0, install.stdout + install.stderr
        first = Daemon("/usr/bin/zendrix_daemon", state, env)
        assert wait_report(server, lambda p: True, 30)["version"] == current

        # A good update: the helper installs it, the new daemon connects and says so.
        assert answer(server, offer(server, packages["next"], private)) == {"response": f"Updating to {up}",
                                                                            "status": "ok"}
        report = wait_report(server, lambda p: p.get("version") == up and "update" in p, 90)
        assert report["update"] == {"from": current, "to": up, "result": "ok", "reason": f"{up} is up"}
        assert installed_version() == up
        assert first.proc.wait(10) == 0  # stopped by the helper with SIGTERM

        # A daemon that exits at once: the version before it is installed again.
        broken = packages["broken_version"]
        assert answer(server, offer(server, packages["broken"], private)) == {"response": f"Updating to {broken}",
                                                                              "status": "ok"}
        report = wait_report(server, lambda p: p.get("update", {}).get("to") == broken, 120)
        assert report["version"] == up
        assert report["update"] == {"from": up, "to": broken, "result": "rolled back",
                                    "reason": f"{broken} did not connect to its server within 15 s"}
        assert installed_version() == up
        log = (state / "update" / "update.log").read_text()
        assert f"{broken} did not connect within 15 s; installing {up} again" in log
    finally:
        stop_detached(state)
        if first:
            first.stop()
        purge = run("dpkg", "-P", "zendrix-daemon")
    assert purge.returncode == 0, purge.stdout + purge.stderr
