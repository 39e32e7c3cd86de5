"""zendrix console: the fleet's web console and the screens' server.

Usage: python3 -m zendrix_console --port P --data DIR [options]

Screens (zendrix_daemon) connect to ws(s)://HOST:P/api/online; operators
open http(s)://HOST:P/ in a browser, or use the API under /api with a
user's token (Authorization: Bearer …). What the console keeps is in DIR
(a SQLite file and the screens' pictures), or in PostgreSQL
(--database postgresql://…), which several instances may share.

The first admin logs in with ZENDRIK_CONSOLE_TOKEN (or the token in
--token-file); without either, one is made and printed once. A screen is
admitted by a fleet enrollment token (POST /api/enrollment-tokens, given to
the device as ZENDRIK_ENROLL_TOKEN), by a client certificate of --client-ca,
or by anyone with --enroll open; it is then bound to a device token of its
own."""

import argparse
import asyncio
import ipaddress
import os
import resource
import signal
import ssl
import sys

from . import __version__
from .api import Api
from .app import Console, build
from .collector import keep_collections_short
from .guard import Guard, GuardedAppRunner
from .logs import log, setup
from .databases import open_store
from .updates import Shelf


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def raise_descriptor_limit():
    """As many descriptors as the system lets this process have: one per
    screen, and then some."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = 1 << 20
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def arguments(argv):
    env = os.environ.get
    p = argparse.ArgumentParser(prog="zendrix-console", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default=env("ZENDRIK_CONSOLE_HOST", "127.0.0.1"))
    p.add_argument("--port", type=int, default=int(env("ZENDRIK_CONSOLE_PORT", "8080")))
    p.add_argument("--data", default=env("ZENDRIK_CONSOLE_DATA", "."),
                   help="where the console keeps its database and the screens' pictures")
    p.add_argument("--database", default=env("ZENDRIK_CONSOLE_DATABASE"),
                   help="a postgresql:// URL, or a SQLite file (default: console.sqlite in --data)")
    p.add_argument("--cert", default=env("ZENDRIK_CONSOLE_CERT"), help="certificate chain (PEM) for https and wss")
    p.add_argument("--key", default=env("ZENDRIK_CONSOLE_KEY"), help="its private key (PEM)")
    p.add_argument("--client-ca", default=env("ZENDRIK_CONSOLE_CLIENT_CA"),
                   help="CA (PEM) whose client certificates admit a screen")
    p.add_argument("--enroll", choices=("token", "open"), default=env("ZENDRIK_CONSOLE_ENROLL", "token"),
                   help="token: a new screen needs an enrollment token (default); open: every screen is admitted")
    p.add_argument("--token-file", default=env("ZENDRIK_CONSOLE_TOKEN_FILE"),
                   help="a file holding the first admin's token (else ZENDRIK_CONSOLE_TOKEN)")
    p.add_argument("--alert-command", default=env("ZENDRIK_CONSOLE_ALERT_COMMAND"),
                   help="run with an event as JSON on its standard input when a screen goes offline, comes back, "
                        "or turns black")
    p.add_argument("--offline-after", type=float, default=float(env("ZENDRIK_CONSOLE_OFFLINE_AFTER", "300")),
                   help="seconds offline before the alert (default: 300)")
    p.add_argument("--update-key", default=env("ZENDRIK_CONSOLE_UPDATE_KEY"),
                   help="the private key (PEM) packages are signed with")
    p.add_argument("--packages", default=env("ZENDRIK_CONSOLE_PACKAGES"),
                   help="the directory of packages (.deb) that may be offered")
    p.add_argument("--version", action="version", version=f"zendrix-console {__version__}")
    args = p.parse_args(argv)
    if not is_loopback(args.host) and not args.cert:
        p.error("the console on another address than the loopback needs TLS: --cert and --key")
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    if args.client_ca and not args.cert:
        p.error("--client-ca needs TLS: --cert and --key")
    return args


def tls_context(args):
    if not args.cert:
        return None
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.load_verify_locations(args.client_ca)
        context.verify_mode = ssl.CERT_OPTIONAL
    return context


def console_token(args):
    token = os.environ.get("ZENDRIK_CONSOLE_TOKEN", "").strip()
    if args.token_file:
        with open(args.token_file, encoding="utf-8") as f:
            token = f.read().strip()
    return token or None


async def serve(args):
    os.makedirs(args.data, exist_ok=True)
    descriptors = raise_descriptor_limit()
    store = await open_store(args.database or os.path.join(args.data, "console.sqlite"))
    token = console_token(args)
    made = None
    if token is None and await store.user("admin") is None:
        from .auth import new_secret
        token = made = new_secret()
    shelf = Shelf(args.update_key, args.packages) if args.update_key or args.packages else None
    console = Console(store, args.data, tls=bool(args.cert), console_token=token, enroll_open=args.enroll == "open",
                      alert_command=args.alert_command, offline_after=args.offline_after, shelf=shelf)
    app = build(console, Api(console))
    guard = Guard(max_connections=max(128, descriptors - 64))
    runner = GuardedAppRunner(app, guard, access_log=None, keepalive_timeout=15, handle_signals=False)
    await runner.setup()
    site = web_site(runner, args)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    scheme = "https" if args.cert else "http"
    if made:
        print(f"the first admin's token (shown once): {made}", flush=True)
    if args.enroll == "open":
        log.warning("every screen that connects is admitted (--enroll open)")
    print(f"zendrix console {__version__} on {scheme}://{args.host}:{port}/ "
          f"(screens: {'wss' if args.cert else 'ws'}://{args.host}:{port}/api/online)", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    collector = loop.create_task(keep_collections_short())
    await stop.wait()
    collector.cancel()
    await runner.cleanup()


def web_site(runner, args):
    from aiohttp import web
    return web.TCPSite(runner, args.host, args.port, ssl_context=tls_context(args), backlog=1024,
                       reuse_address=True)


def main(argv=None):
    args = arguments(sys.argv[1:] if argv is None else argv)
    setup()
    try:
        # Debian's python3-uvloop, when installed: the same loop, in C, about
        # twice as fast for ten thousand screens' messages.
        import uvloop
        asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    except ImportError:
        pass
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
