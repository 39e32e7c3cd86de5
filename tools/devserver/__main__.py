"""zendrix devserver: a development management server for zendrix_daemon.

Usage: python3 tools/devserver [--host H] [--port P] [--cert CERT --key KEY]
                               [--requests FILE] [--show-pings]

Listens for daemons at /api/online and prints every envelope they send.
Type a command to send it as a request to the connected daemon:

    list_display
    set_gamma {"gamma":{"value":1}}
    raw {"kind":"Ping"}          (sends the text as it is)

Each answer is printed beside its request. With --requests, the lines of FILE
are sent one after another (each after the previous answer) once a daemon
connects; blank lines and lines starting with # are skipped. The server runs
until interrupted (Ctrl-C), also after its input has ended.
"""

import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server import DevServer, command_request  # noqa: E402


def short(value, limit=300):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} bytes)"


class Console:
    def __init__(self, show_pings):
        self.show_pings = show_pings
        self.pending = {}  # request id -> command text
        self.answered = threading.Condition()

    def event(self, kind, conn, item):
        if kind == "connected":
            print(f"+ daemon {conn.machine_id or '?'} connected: {conn.path} {conn.query}", flush=True)
        elif kind == "closed":
            print(f"- daemon {conn.machine_id or '?'} disconnected", flush=True)
        elif item.envelope is None:
            print(f"<- undecodable message: {item.raw!r}", flush=True)
        else:
            env = item.envelope
            what = env.get("kind") if isinstance(env, dict) else None
            if what == "Ping":
                if self.show_pings:
                    print("<- Ping", flush=True)
            elif what == "Response":
                rid = env["payload"]["request_id"]
                with self.answered:
                    asked = self.pending.pop(rid, None)
                    self.answered.notify_all()
                print(f"<- answer to {asked or rid}: {short(env['payload']['payload'])}", flush=True)
            else:
                print(f"<- {what}: {short(env.get('payload'))}", flush=True)

    def send(self, server, line):
        line = line.strip()
        if not line or line.startswith("#"):
            return None
        if line.startswith("raw "):
            server.send(line[4:])
            print(f"-> raw {line[4:]}", flush=True)
            return None
        command = command_request(line)
        rid = server.request(command)
        with self.answered:
            self.pending[rid] = line
        print(f"-> {line}  [{rid}]", flush=True)
        return rid

    def wait_answer(self, rid, timeout=60):
        with self.answered:
            self.answered.wait_for(lambda: rid not in self.pending, timeout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--cert", help="certificate chain (PEM) for wss")
    parser.add_argument("--key", help="private key (PEM) for wss")
    parser.add_argument("--requests", help="file with one request per line, sent once a daemon connects")
    parser.add_argument("--show-pings", action="store_true", help="also print every Ping")
    args = parser.parse_args()

    console = Console(args.show_pings)
    server = DevServer(args.host, args.port, args.cert, args.key, on_event=console.event).start()
    print(f"listening on {server.scheme}://{args.host}:{server.port}/api/online", flush=True)
    try:
        if args.requests:
            server.wait_connections(1, timeout=3600)
            with open(args.requests, encoding="utf-8") as f:
                for line in f:
                    rid = console.send(server, line)
                    if rid:
                        console.wait_answer(rid)
        for line in sys.stdin:
            try:
                console.send(server, line)
            except (ValueError, RuntimeError) as e:
                print(f"! {e}", flush=True)
        # Input has ended: go on serving until interrupted.
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
