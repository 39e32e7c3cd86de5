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


def run(payload, label, port, client, settings_dir=None, durable_beside=False):
    """With durable_beside, the bench writes a durable file of its own after
    each round trip, on the daemon's file system (see link_bench.cpp)."""
    with tempfile.TemporaryDirectory(dir=settings_dir) as work, \
            tempfile.TemporaryDirectory(dir=settings_dir) as beside:
        server = subprocess.Popen([*PIN, link, "serve", str(port), payload, label, *([beside] if durable_beside else [])],
                                  stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        if client == "echo":
            peer = subprocess.Popen([*PIN, link, "echo", str(port)])
        elif client == "python agent":
            agent = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_agent.py")
            peer = subprocess.Popen([*PIN, "/usr/bin/python3", agent, str(port)])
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
        run(app_vars, "daemon, set_app_vars", 18303, "daemon", durable_beside=True),
        # The same with the settings on tmpfs, where the flush to disk that
        # each answer waits for costs nothing: the daemon's own share.
        run(app_vars, "set_app_vars, tmpfs", 18304, "daemon", settings_dir="/dev/shm"),
        run(invalid, "python agent", 18305, "python agent")]


echo = rows[0]
for r in rows:
    p50_ratio = r["p50_us"] / echo["p50_us"]
    rate_ratio = r["per_second"] / echo["per_second"]
    goals = "  (goals: p50 <= 1.2, throughput >= 0.9)" if r["client"] == "daemon, invalid command" else ""
    print(f"{r['client']:24} p50 {r['p50_us']:8.1f} us  p99 {r['p99_us']:8.1f} us  {r['per_second']:8.0f}/s  "
          f"p50 ratio {p50_ratio:.2f}  throughput ratio {rate_ratio:.2f}{goals}")
agent = rows[4]
print(f"round trip vs a small Python agent: daemon p50 {rows[1]['p50_us']:.1f} us, agent {agent['p50_us']:.1f} us: "
      f"ratio {rows[1]['p50_us'] / agent['p50_us']:.2f} (goal <= 0.3)")
# Both measured in the same run, one after the other, on the same disk.
durable, fsyncs = rows[2]["p50_us"], rows[2]["durable_write_p50_us"]
print(f"set_app_vars p50 {durable:.1f} us, a durable write (two fsyncs) beside it {fsyncs:.1f} us: "
      f"ratio {durable / fsyncs:.2f} (goal <= 1.1)")
