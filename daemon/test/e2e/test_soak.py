"""Reconnect soak: the server drops the link in different ways, again and
again; the daemon reconnects each time and holds no more descriptors,
threads or memory than before. ZD_SOAK_CYCLES sets the number of cycles
(scripts/soak runs 180)."""

import os
import time
from pathlib import Path

from conftest import plain_build

WAYS = ["close", "reset", "cut", "refuse"]


def counts(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    rss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1]) * 1024
    return fds, threads, rss


def test_reconnect_soak(server, start_daemon, daemon_binary):
    cycles = int(os.environ.get("ZD_SOAK_CYCLES", "24"))
    daemon = start_daemon(f"http://127.0.0.1:{server.port}", ZENDRIK_LOG="info")
    conn = server.wait_connections(1)
    marks = {}

    def carry_a_message(conn, cycle):
        # A connection that carried a message from the server was up: the
        # next attempt after it ends comes within 1.5 s.
        server.send('{"kind":"Ping"}', conn)
        daemon.wait_log(r"Received request Ping$", count=cycle)
    delays = {how: [] for how in WAYS}
    for cycle in range(1, cycles + 1):
        carry_a_message(conn, cycle)
        how = WAYS[cycle % len(WAYS)]
        before = len(server.connections)
        dropped = time.monotonic()
        if how == "refuse":
            server.stop()
            time.sleep(1.2)
            server.start()
            dropped = time.monotonic()
        else:
            server.drop(how)
        try:
            conn = server.wait_connections(before + 1, timeout=35)
        except TimeoutError:
            raise AssertionError(f"cycle {cycle} ({how}): no reconnect; log:\n" + "\n".join(daemon.log()[-15:]))
        delays[how].append(conn.opened - dropped)
        # After a connection that was up, the first attempt comes within
        # 1.5 s; an attempt that fails (the server refusing, or still busy
        # with the connection it dropped) makes the next waits grow, never
        # beyond 30 s.
        assert conn.opened - dropped < 31, (cycle, how)
        if cycle in (cycles // 8 or 1, cycles):
            time.sleep(0.5)
            marks[cycle] = counts(daemon.proc.pid)
    print("reconnect after the drop, median / longest (s): " +
          ", ".join(f"{how} {sorted(d)[len(d) // 2]:.2f} / {max(d):.2f}" for how, d in delays.items() if d))
    (first, last) = (marks[min(marks)], marks[max(marks)])
    assert last[0] == first[0], f"descriptors {first[0]} -> {last[0]}"
    assert last[1] == first[1], f"threads {first[1]} -> {last[1]}"
    if plain_build(daemon_binary):
        assert last[2] - first[2] < 2 * 1024 * 1024, f"RSS {first[2]} -> {last[2]}"
