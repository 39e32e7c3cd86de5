"""The link benchmark: zd_bench_link serves requests to a bare echo client and
to the daemon, all pinned to one vCPU, and the figures are printed side by
side with the ratios to the echo's.

Usage: /usr/bin/python3 bench/link_pairs.py BUILD_DIR"""

import json
import os
import subprocess
import sys
import tempfile
import time

build = sys.argv[1]
link = os.path.join(build, "bench", "zd_bench_link")
daemon = os.path.abspath(os.path.join(build, "daemon", "zendrix_daemon"))
PIN = ["taskset", "-c", "0"]


def run(payload, label, port, client, settings_dir=None):
    server = subprocess.Popen([*PIN, link, "serve", str(port), payload, label], stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    with tempfile.TemporaryDirectory(dir=settings_dir) as work:
        if client == "echo":
            peer = subprocess.Popen([*PIN, link, "echo", str(port)])
        else:
            env = {"PATH": os.environ["PATH"], "ZENDRIK_LOG": "off", "ZENDRIK_SERVER": f"http://127.0.0.1:{port}"}
            peer = subprocess.Popen([*PIN, daemon], cwd=work, env=env, stderr=subprocess.DEVNULL)
        out, _ = server.communicate(timeout=300)
        peer.kill()
        peer.wait()
    return json.loads(out)


invalid = '{"command":"no_such_command"}'
app_vars = '{"command":"set_app_vars","params":{"camera":"c","kiosk_url":"k"}}'
rows = [run(invalid, "echo", 18301, "echo"), run(invalid, "daemon, invalid command", 18302, "daemon"),
        run(app_vars, "daemon, set_app_vars", 18303, "daemon"),
        # The same with the settings on tmpfs, where the flush to disk that
        # each answer waits for costs nothing: the daemon's own share.
        run(app_vars, "set_app_vars, tmpfs", 18304, "daemon", settings_dir="/dev/shm")]
echo = rows[0]
for r in rows:
    p50_ratio = r["p50_us"] / echo["p50_us"]
    rate_ratio = r["per_second"] / echo["per_second"]
    print(f"{r['client']:24} p50 {r['p50_us']:8.1f} us  p99 {r['p99_us']:8.1f} us  {r['per_second']:8.0f}/s  "
          f"p50 ratio {p50_ratio:.2f} (goal <= 2)  throughput ratio {rate_ratio:.2f} (goal >= 0.33)")
