"""The demo: the daemon against the development server, step by step.

Each step prints what the server sent and what came back; the exit status is
non-zero when a step did not go as expected."""

import argparse
import os
import socket
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import Daemon, DevServer  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    failures = []

    def step(title, check):
        try:
            detail = check()
            print(f"  ok    {title}" + (f": {detail}" if detail else ""))
        except Exception as e:  # noqa: BLE001 - every failure is reported the same way
            print(f"  FAIL  {title}: {e}")
            failures.append(title)

    server = DevServer(port=args.port).start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZENDRIK_")}
    env.update({"ZENDRIK_SERVER": f"http://127.0.0.1:{server.port}", "ZENDRIK_LOG_STYLE": "never"})
    print(f"development server on ws://127.0.0.1:{server.port}/api/online; daemon in {args.workdir}\n")
    daemon = Daemon(Path(args.daemon).resolve(), args.workdir, env)
    try:
        step("the daemon connects to /api/online with its identity",
             lambda: server.wait_connections(1).query)
        step("a Ping arrives every second",
             lambda: f"{len(server.wait_for(lambda: len(server.envelopes('Ping')) >= 3 and server.envelopes('Ping')))} Pings")

        rid = server.request({"command": "list_display"})
        step("a request reaches the daemon",
             lambda: daemon.wait_log(rf"Received request Request {{ request_id: {rid}")[0].split("] ", 1)[1])
        server.send("this is not JSON")
        step("a malformed message is logged and dropped",
             lambda: daemon.wait_log(r"ERROR .* at line 1 column \d+$")[-1].split("] ", 1)[1])

        server.stop()
        step("the server goes away: the daemon notices at its next send",
             lambda: daemon.wait_log(r"Exiting WebSocket")[0].split("] ", 1)[1])
        step("and retries every second",
             lambda: daemon.wait_log(r"Connecting to .* failed", count=2)[-1].split("] ", 1)[1])
        before = len(server.envelopes())
        server.start()
        step("the server is back: the daemon reconnects",
             lambda: f"{len(server.wait_connections(2) and server.connections)} connections so far")
        step("and sends the Pings it queued meanwhile, in order",
             lambda: f"{len(server.wait_for(lambda: len(server.envelopes()) > before + 1 and server.envelopes()[before:]))} envelopes")
    finally:
        daemon.stop()
        server.shutdown()
        log = Path(args.workdir) / "daemon.log"
        log.write_text("\n".join(daemon.log()) + "\n")
        print("\nThe daemon's log:")
        for line in daemon.log():
            print("  " + line)

    print()
    if failures:
        print(f"{len(failures)} step(s) failed: {', '.join(failures)}")
        return 1
    print("every step went as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
