"""What may differ on another architecture, in one short run each: the
daemon as built for arm64 or armhf runs under qemu-user when ZD_EMULATOR
names it (scripts/test does so for the ARM builds), natively otherwise.
Sizes and bounds on a 32-bit size_t, numbers and their texts, the TLS
library, the time zone data, the system's counters read whole."""

import datetime
import os
import re
import subprocess
import zoneinfo
from pathlib import Path

import pytest

from conftest import PACKAGE_ARCHITECTURES, DevServer, debian_package, need_tool
from pki import make_local_ca  # noqa: E402 (tools/devserver, on the path by conftest)

MIB = 1024 * 1024
XRANDR = ("Screen 0: minimum 320 x 200, current 1920 x 1080, maximum 16384 x 16384\n"
          "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
          "   1920x1080     60.00*+\n")


def emulated():
    """The command line in front of the daemon: its emulator, if any."""
    emulator = os.environ.get("ZD_EMULATOR")
    if emulator:
        need_tool(emulator)
    return (emulator,) if emulator else ()


def test_commands_state_reports_and_bounds(server, start_daemon, fake_tools):
    fake_tools.add("xrandr", XRANDR)
    fake_tools.add("xgamma")
    d = start_daemon(f"http://127.0.0.1:{server.port}", wrapper=emulated(), PATH=fake_tools.path,
                     ZENDRIK_HEALTH="on")
    conn = server.wait_connections(1, timeout=60)

    def ask(command, timeout=60):
        return server.wait_response(server.request(command, conn=conn), timeout=timeout).envelope["payload"]["payload"]

    assert ask({"command": "list_display"}) == {
        "response": {"outputs": [{"connected": True, "name": "HDMI-1", "primary": True}]}, "status": "ok"}
    # Numbers keep their shortest text: the same file as on amd64.
    assert ask({"command": "set_gamma", "params": {"gamma": {"rgb": {"red": 1, "green": 0.9, "blue": 0.8}}}}) == {
        "response": "Set gamma to -rgamma 1 -ggamma 0.9 -bgamma 0.8", "status": "ok"}
    assert (d.workdir / "gamma-config.json").read_text() == \
        '{"gamma":{"rgb":{"red":1.0,"green":0.9,"blue":0.8}}}'
    assert ["xgamma", "-rgamma", "1", "-ggamma", "0.9", "-bgamma", "0.8"] in fake_tools.calls()

    # Reports every five seconds, with counters of 64 bits read whole: the
    # disk's size as the system says it (more than 4 GiB here).
    reports = server.wait_for(lambda: [r for r in server.envelopes("State")
                                       if "health" in r.envelope["payload"]], timeout=60)
    report = reports[-1].envelope["payload"]
    assert 0 < report["mem"] <= report["mem_max"]
    fs = os.statvfs(d.workdir)
    health = report["health"]
    assert health["disk_total_bytes"] == fs.f_blocks * fs.f_frsize, health
    with open("/proc/meminfo") as meminfo:
        total_kib = int(meminfo.readline().split()[1])
    assert health["mem_total_bytes"] == total_kib * 1024, health
    assert health["uptime_s"] > 0

    # Bounds of 16 and 32 MiB hold on a 32-bit size_t: a 12 MiB request is
    # read and answered (it is no command: list_display takes no text), a
    # message of 60 MiB is refused without a word to the server, and the
    # link stays.
    assert ask({"command": "list_display", "params": "x" * (12 * MIB)}, timeout=180) == {"error": "Invalid command"}
    server.send(b'{"kind":"State","payload":"' + b"x" * (60 * MIB) + b'"}', binary=True, conn=conn)
    d.wait_log("would take more than 32 MiB of memory when decoded", timeout=180)
    assert ask({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})["status"] == "ok"

    # The time zone data: the screenshot job's next target, in Zagreb's
    # time, is what Python's own data makes of the same minute.
    line = d.wait_log(r"Next target for screenshot: ", timeout=60)[0]
    shown = re.search(r"Next target for screenshot: (\S+)$", line).group(1)
    local, abbreviation = shown[:19], shown[19:]
    when = datetime.datetime.fromisoformat(local).replace(tzinfo=zoneinfo.ZoneInfo("Europe/Zagreb"))
    assert when.tzname() == abbreviation, shown
    now = datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(0) < when - now <= datetime.timedelta(minutes=5, seconds=5), (shown, now)


@pytest.mark.release_only  # the TLS library's own verdict
def test_the_tls_link(start_daemon, tmp_path):
    need_tool("openssl")
    make_local_ca(tmp_path, "zendrix test CA")
    server = DevServer(certfile=str(tmp_path / "server.pem"), keyfile=str(tmp_path / "server.key")).start()
    try:
        d = start_daemon(f"https://localhost:{server.port}", wrapper=emulated(),
                         ZENDRIK_CA_FILE=str(tmp_path / "ca.pem"))
        d.wait_log(r"WebSocket connected from daemon$", timeout=60)
        rid = server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
        assert server.wait_response(rid, timeout=60).envelope["payload"]["payload"]["status"] == "ok"
    finally:
        server.shutdown()


# ELF's machine numbers, by Debian architecture.
ELF_MACHINE = {"amd64": 62, "arm64": 183, "armhf": 40}
PROGRAMS = ["usr/bin/zendrix_daemon", "usr/lib/zendrix-daemon/zendrix-update",
            "usr/lib/zendrix-daemon/zendrix-wayland", "usr/lib/zendrix-daemon/zendrix_screen_sample",
            "usr/lib/zendrix-daemon/zendrix_screen_capture"]


@pytest.mark.release_only  # the package, not the program
def test_the_package_is_for_its_architecture_and_lintian_clean(daemon_binary, tmp_path):
    for tool in ("cpack", "dpkg-deb", "lintian"):
        need_tool(tool)
    arch = PACKAGE_ARCHITECTURES.get(Path(daemon_binary).resolve().parents[1].name)
    deb = str(debian_package(daemon_binary))
    assert deb.endswith(f"_{arch}.deb"), deb
    field = subprocess.run(["dpkg-deb", "-f", deb, "Architecture"], capture_output=True, text=True)
    assert field.stdout.strip() == arch, field.stdout
    lint = subprocess.run(["lintian", "--pedantic", deb], capture_output=True, text=True)
    assert not [line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")], lint.stdout
    # The same contents on every architecture, each program built for it.
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", deb, str(root)], check=True)
    assert (root / "etc/zendrix-daemon/env").is_file()
    assert (root / "usr/share/man/man8/zendrix_daemon.8.gz").is_file()
    for program in PROGRAMS:
        header = (root / program).read_bytes()[:20]
        assert header[:4] == b"\x7fELF", program
        assert int.from_bytes(header[18:20], "little") == ELF_MACHINE[arch], program
