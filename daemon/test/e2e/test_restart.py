"""force_restart, in a private mount namespace whose kernel files are stand-ins:
the real reboot files are never written."""

import shutil
import subprocess

import pytest

from conftest import IN_CI


def namespace(setup):
    """Runs the daemon (the script's last argument) in a private mount
    namespace after `setup`; any failing step stops before the daemon runs."""
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        if IN_CI:
            pytest.fail("cannot make a mount namespace")
        pytest.skip("cannot make a mount namespace")
    script = "set -e\n" + setup + '\nfor last; do :; done\nexec "$last"\n'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"]


# Whatever this kernel has, the trigger file is made read-only before the
# daemon starts (where it does not exist, it cannot be created either).
GUARD_TRIGGER = """
if [ -e /proc/sysrq-trigger ]; then
  t=$(mktemp)
  mount --bind -o ro "$t" /proc/sysrq-trigger
fi
"""


def test_enabling_refused_gives_one_error_and_no_notice(server, start_daemon):
    daemon = start_daemon(f"http://127.0.0.1:{server.port}",
                          wrapper=namespace("mount -t tmpfs -o ro tmpfs /proc/sys/kernel" + GUARD_TRIGGER))
    server.wait_connections(1)
    rid = server.request({"command": "force_restart"})
    answer = server.wait_response(rid).envelope["payload"]["payload"]
    assert answer["status"] == "error"
    assert "/proc/sys/kernel/sysrq" in answer["response"] and "Read-only file system" in answer["response"]
    daemon.wait_log(r"ERROR zendrix_daemon::ws\] .*/proc/sys/kernel/sysrq")
    server.request({"command": "set_app_vars", "params": {"camera": "c", "kiosk_url": "k"}})
    server.wait_for(lambda: len(server.envelopes("Response")) >= 2)
    assert [r.envelope["payload"]["request_id"] for r in server.envelopes("Response")].count(rid) == 1


def test_triggering_refused_gives_the_notice_then_an_error(server, start_daemon):
    setup = "mount -t tmpfs tmpfs /proc/sys/kernel\necho 0 > /proc/sys/kernel/sysrq" + GUARD_TRIGGER
    start_daemon(f"http://127.0.0.1:{server.port}", wrapper=namespace(setup))
    server.wait_connections(1)
    rid = server.request({"command": "force_restart"})
    answers = server.wait_for(lambda: len(server.envelopes("Response")) >= 2 and server.envelopes("Response"))
    assert [a.envelope["payload"]["request_id"] for a in answers] == [rid, rid]
    assert answers[0].raw == ('{"kind":"Response","payload":{"request_id":"%s","payload":"Trying to force restart"}}'
                              % rid).encode()
    error = answers[1].envelope["payload"]["payload"]
    assert error["status"] == "error" and "/proc/sysrq-trigger" in error["response"]
