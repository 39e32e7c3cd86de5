"""A machine of its own for the package manager: a private mount namespace in
which /usr, /etc and /var are overlays on the machine's own directories.
Whatever dpkg installs, configures or removes in it (the daemon's package,
its helper's work, a power cut in the middle) stays in the overlays and
goes with them; the machine that runs the suite is never touched, and
several sandboxes can install side by side."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

OVERLAID = ("usr", "etc", "var")


class DpkgSandbox:
    def __init__(self, directory):
        self.dir = Path(directory)
        mounts = []
        for name in OVERLAID:
            upper, work = self.dir / "upper" / name, self.dir / "work" / name
            upper.mkdir(parents=True)
            work.mkdir(parents=True)
            mounts.append(f"mount -t overlay overlay -o lowerdir=/{name},upperdir={upper},workdir={work} /{name}")
        script = " && ".join(mounts) + " && echo ready && exec sleep infinity"
        # The holder keeps the namespace alive; everything else enters it.
        self.holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       start_new_session=True)
        line = self.holder.stdout.readline()
        if line.strip() != "ready":
            self.holder.kill()
            raise RuntimeError(f"no sandbox: {self.holder.stderr.read()}")
        self.namespace = os.readlink(f"/proc/{self.holder.pid}/ns/mnt")

    def enter(self, directory="/"):
        """A wrapper that runs a command inside, in `directory`."""
        return ("nsenter", "-t", str(self.holder.pid), "-m", f"--wd={directory}", "--")

    def path(self, inside):
        """A path inside, as the test can read and write it."""
        return Path(f"/proc/{self.holder.pid}/root") / str(inside).lstrip("/")

    def run(self, *argv, **kw):
        return subprocess.run([*self.enter(), *argv], capture_output=True, text=True, **kw)

    def installed_version(self):
        out = self.run("dpkg-query", "-W", "-f", "${Status} ${Version}", "zendrix-daemon")
        words = out.stdout.split()
        return words[-1] if out.returncode == 0 and words[:3] == ["install", "ok", "installed"] else None

    def audit(self):
        """What `dpkg --audit` finds wrong (nothing on a sound system)."""
        return self.run("dpkg", "--audit").stdout.strip()

    def members(self):
        """The processes inside, but the holder."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.holder.pid:
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/mnt") == self.namespace:
                    pids.append(int(entry))
            except OSError:
                pass
        return pids

    def power_cut(self):
        """Every process inside ends at once, as in a power cut; what they
        wrote to disk stays."""
        deadline = time.monotonic() + 10
        while (pids := self.members()) and time.monotonic() < deadline:
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        assert not self.members(), "processes survived the cut"

    def close(self):
        self.power_cut()
        self.holder.kill()
        self.holder.wait(10)


@pytest.fixture
def dpkg_sandbox(tmp_path):
    if os.geteuid() != 0:
        from conftest import IN_CI
        if IN_CI:
            pytest.fail("the package sandbox needs root")
        pytest.skip("the package sandbox needs root")
    box = DpkgSandbox(tmp_path / "sandbox")
    yield box
    box.close()
