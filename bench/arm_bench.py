"""The arm64 build beside the amd64 one: the daemon's idle RSS (ws and wss)
and the size of its stripped program. The arm64 daemon runs under qemu-user;
its memory is read from the guest's part of the emulator's address space (the
amd64 daemon under qemu-x86_64 is measured the same way, beside its native
figure, to show what that reading is worth). qemu's speed says nothing of a
Pi's, so no time is reported.

Usage: /usr/bin/python3 bench/arm_bench.py AMD64_BUILD ARM64_BUILD [--idle-seconds N]"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from proc_stats import guest_rss_bytes, rss_bytes

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools" / "devserver"))
from pki import make_local_ca  # noqa: E402
from server import DevServer  # noqa: E402


def idle_rss(argv, seconds, emulated):
    """RSS of a daemon after `seconds` connected, over ws and over wss."""
    figures = {}
    with tempfile.TemporaryDirectory() as pki:
        make_local_ca(pki, "bench CA")
        for name, server, extra in [
                ("ws", DevServer(), {}),
                ("wss", DevServer(certfile=f"{pki}/server.pem", keyfile=f"{pki}/server.key"),
                 {"ZENDRIK_CA_FILE": f"{pki}/ca.pem"})]:
            server.start()
            scheme, host = ("https", "localhost") if server.certfile else ("http", "127.0.0.1")
            with tempfile.TemporaryDirectory() as work:
                env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ZENDRIK_LOG": "off",
                       "ZENDRIK_SERVER": f"{scheme}://{host}:{server.port}", **extra}
                p = subprocess.Popen(argv, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    server.wait_connections(1, timeout=60)
                    time.sleep(seconds)
                    figures[name] = guest_rss_bytes(p.pid) if emulated else rss_bytes(p.pid)
                finally:
                    os.killpg(p.pid, 9)
                    p.wait()
                    server.shutdown()
    return figures


def stripped_size(program, strip):
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run([strip, "-o", out.name, program], check=True)
        return os.path.getsize(out.name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("amd64_build")
    ap.add_argument("arm64_build")
    ap.add_argument("--idle-seconds", type=float, default=60)
    args = ap.parse_args()
    amd64 = str(Path(args.amd64_build, "daemon", "zendrix_daemon").resolve())
    arm64 = str(Path(args.arm64_build, "daemon", "zendrix_daemon").resolve())
    runs = [("amd64", [amd64], False),
            ("amd64 under qemu-x86_64 (the reading's check)", ["qemu-x86_64-static", amd64], True),
            ("arm64 under qemu-aarch64", ["qemu-aarch64-static", arm64], True)]
    print("| build | idle RSS, ws (MB) | idle RSS, wss (MB) |")
    print("|---|---|---|")
    for name, argv, emulated in runs:
        rss = idle_rss(argv, args.idle_seconds, emulated)
        print(f"| {name} | {rss['ws'] / 1e6:.2f} | {rss['wss'] / 1e6:.2f} |", flush=True)
    sizes = {"amd64": stripped_size(amd64, "strip"), "arm64": stripped_size(arm64, "aarch64-linux-gnu-strip")}
    print(f"| stripped zendrix_daemon | amd64 {sizes['amd64'] / 1e6:.2f} MB | "
          f"arm64 {sizes['arm64'] / 1e6:.2f} MB ({sizes['arm64'] / sizes['amd64']:.2f}x) |")


if __name__ == "__main__":
    main()
