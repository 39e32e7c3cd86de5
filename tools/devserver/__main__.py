"""zendrix devserver: a development management server and operator console
for zendrix_daemon.

Usage: python3 tools/devserver [--host H] [--port P] [--cert CERT --key KEY]
                               [--uploads DIR] [--requests FILE]
                               [--show-pings] [--show-states]

Daemons connect to ws://H:P/api/online (wss with --cert/--key); their
screenshot uploads (POST /api/online/app_host/<machine id>/screenshot) are
saved in DIR with their time. Type at the prompt (Tab completes):

    list_display                          a command without parameters
    set_gamma {"gamma":{"value":1}}       a command and its parameters (JSON)
    keyboard "ctrl+r"
    daemons                               the connected daemons
    use <host name or machine id prefix>  send to this daemon (default: the newest)
    all <command>                         send a command to every connected daemon
    state                                 the selected daemon's latest state report
    raw {"kind":"Ping"}                   send a text as it is
    update PACKAGE KEY                    update the daemon to a package (.deb) of
                                          zendrix-daemon: signed here with the private
                                          key file KEY and served by this server
    all update PACKAGE KEY                the same to every connected daemon
    help, quit

The fleet's web console is a service of its own: console/ (python3 -m
zendrix_console); this server is for development and the daemon's tests.

Every answer is printed beside its request, with the daemon it came from. A
command whose parameters do not fit the catalogue is refused before it is
sent, naming the field. The server keeps the last envelopes of each daemon,
not every one ever received. With --requests, the lines of
FILE are sent one after another (each after the previous answer) once a
daemon connects; blank lines and lines starting with # are skipped. The
server runs until interrupted (Ctrl-C or quit), also after its input ended.
"""

import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "console"))
from server import DevServer, command_request  # noqa: E402
from zendrix_console.catalogue import COMMANDS, check  # noqa: E402
from zendrix_console.updates import Shelf, UpdateError, base_url  # noqa: E402

VERBS = ["daemons", "use", "all", "state", "raw", "update", "help", "quit"]


def short(value, limit=300):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} bytes)"


class Console:
    def __init__(self, server_holder, show_pings, show_states, shelf=None):
        self.server_holder = server_holder
        self.shelf = shelf or Shelf()
        self.show_pings, self.show_states = show_pings, show_states
        self.pending = {}  # request id -> command text
        self.latest_state = {}  # machine id -> report
        self.selected = None  # machine id
        self.answered = threading.Condition()

    @property
    def server(self):
        return self.server_holder[0]

    def event(self, kind, conn, item):
        who = conn.machine_id if conn else ""
        if kind == "connected":
            print(f"+ daemon {who or '?'} connected: {conn.path} {conn.query}", flush=True)
        elif kind == "closed":
            print(f"- daemon {who or '?'} disconnected", flush=True)
        elif kind == "upload":
            print(f"<- screenshot from {item.machine_id}: {len(item.data)} bytes, saved to {item.saved_to}", flush=True)
        elif item.envelope is None:
            print(f"<- [{who}] undecodable message: {item.raw!r}", flush=True)
        else:
            env = item.envelope
            what = env.get("kind") if isinstance(env, dict) else None
            if what == "Ping":
                if self.show_pings:
                    print(f"<- [{who}] Ping", flush=True)
            elif what == "State":
                self.latest_state[who] = env.get("payload")
                if self.show_states:
                    print(f"<- [{who}] State: {short(env.get('payload'))}", flush=True)
            elif what == "Response":
                rid = env["payload"]["request_id"]
                with self.answered:
                    asked = self.pending.pop(rid, None)
                    self.answered.notify_all()
                print(f"<- [{who}] answer to {asked or rid}: {short(env['payload']['payload'])}", flush=True)
            else:
                print(f"<- [{who}] {what}: {short(env.get('payload'))}", flush=True)

    def live(self):
        return [c for c in self.server.connections if c.closed is None]

    def choose(self, name):
        """The machine id of the one connected daemon whose host name is
        `name` or whose machine id starts with it."""
        ids = {c.machine_id for c in self.live() if c.query.get("hostname") == name}
        if not ids:
            ids = {c.machine_id for c in self.live() if c.machine_id.startswith(name)}
        if not ids:
            raise RuntimeError(f"no connected daemon has the host name or a machine id starting with {name!r}")
        if len(ids) > 1:
            raise RuntimeError(f"{name!r} names {len(ids)} daemons: {', '.join(sorted(ids))}")
        return ids.pop()

    def update(self, rest, conn):
        """update PACKAGE KEY: update_daemon with the package signed and served here."""
        words = rest.split()
        if len(words) != 2:
            raise ValueError("update PACKAGE KEY: the package file and the private key file")
        try:
            params = self.shelf.offer(words[0], words[1], base_url(conn, bool(self.server.certfile)))
        except UpdateError as e:
            raise ValueError(str(e)) from None
        return self.request("update_daemon " + json.dumps(params), conn)

    def request(self, line, conn):
        command = command_request(line)
        error = check(command)
        if error:
            raise ValueError(error)
        rid = self.server.request(command, conn=conn)
        with self.answered:
            self.pending[rid] = line
        print(f"-> [{conn.machine_id}] {line}  [{rid}]", flush=True)
        return rid

    def target(self):
        live = self.live()
        if self.selected:
            for c in reversed(live):
                if c.machine_id == self.selected:
                    return c
            raise RuntimeError(f"daemon {self.selected} is not connected")
        if not live:
            raise RuntimeError("no daemon is connected")
        return live[-1]

    def send(self, line):
        line = line.strip()
        if not line or line.startswith("#"):
            return None
        verb, _, rest = line.partition(" ")
        if verb == "help":
            print(__doc__)
        elif verb == "daemons":
            for c in self.server.connections:
                if c.closed is None:
                    mark = "*" if c.machine_id == self.selected else " "
                    print(f"{mark} {c.machine_id}  {c.query.get('hostname', '')}", flush=True)
        elif verb == "use":
            self.selected = self.choose(rest.strip()) if rest.strip() else None
            print(f"sending to {self.selected or 'the newest daemon'}", flush=True)
        elif verb == "all":
            live = self.live()
            if not live:
                raise RuntimeError("no daemon is connected")
            for conn in live:
                if rest.startswith("update "):
                    self.update(rest[len("update "):], conn)
                else:
                    self.request(rest, conn)
        elif verb == "state":
            conn = self.target()
            print(json.dumps(self.latest_state.get(conn.machine_id), indent=2, ensure_ascii=False), flush=True)
        elif verb == "raw":
            self.server.send(rest, conn=self.target())
            print(f"-> raw {rest}", flush=True)
        elif verb == "update":
            return self.update(rest, self.target())
        elif verb == "quit":
            raise KeyboardInterrupt
        else:
            return self.request(line, self.target())
        return None

    def wait_answer(self, rid, timeout=120):
        with self.answered:
            self.answered.wait_for(lambda: rid not in self.pending, timeout)


def enable_completion(console):
    try:
        import readline
    except ImportError:
        return
    words = COMMANDS + VERBS

    def complete(text, state):
        line = readline.get_line_buffer()
        if line.startswith("use "):
            names = set()
            for c in console.live():
                names.add(c.machine_id)
                if c.query.get("hostname"):
                    names.add(c.query["hostname"])
            candidates = sorted(names)
        elif line.startswith("all "):
            candidates = COMMANDS
        else:
            candidates = words
        matches = [w + " " for w in candidates if w.startswith(text)]
        return matches[state] if state < len(matches) else None

    readline.set_completer(complete)
    readline.parse_and_bind("tab: complete")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--cert", help="certificate chain (PEM) for wss and https")
    parser.add_argument("--key", help="private key (PEM) for wss and https")
    parser.add_argument("--uploads", default="uploads", help="where uploaded screenshots are saved (default: uploads)")
    parser.add_argument("--requests", help="file with one request per line, sent once a daemon connects")
    parser.add_argument("--show-pings", action="store_true", help="also print every Ping")
    parser.add_argument("--show-states", action="store_true", help="also print every state report")
    parser.add_argument("--keep", type=int, default=200, help="envelopes kept per daemon (default: 200)")
    args = parser.parse_args()
    shelf = Shelf()

    holder = [None]
    console = Console(holder, args.show_pings, args.show_states, shelf)

    server = DevServer(args.host, args.port, args.cert, args.key, on_event=console.event, upload_dir=args.uploads,
                       keep=args.keep, shelf=shelf).start()
    holder[0] = server
    print(f"listening on {server.scheme}://{args.host}:{server.port}/api/online", flush=True)
    try:
        if args.requests:
            server.wait_connections(1, timeout=3600)
            with open(args.requests, encoding="utf-8") as f:
                for line in f:
                    rid = console.send(line)
                    if rid:
                        console.wait_answer(rid)
        interactive = sys.stdin.isatty()
        if interactive:
            enable_completion(console)
        while True:
            try:
                line = input("> ") if interactive else sys.stdin.readline()
            except EOFError:
                break
            if not interactive and not line:
                break
            try:
                console.send(line)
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
