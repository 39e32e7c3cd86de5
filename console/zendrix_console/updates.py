"""Packages of zendrix-daemon offered to the daemons for update_daemon: each
is signed here with a private key (Ed25519 or ECDSA P-256, PEM), as
`openssl` signs, and served by this server at /updates/<random>/<file name>
for as long as it runs. The daemon checks the signature against the public
key it was given (ZENDRIK_UPDATE_KEY)."""

import base64
import hashlib
import os
import re
import secrets
import subprocess

PATH = re.compile(r"/updates/([0-9a-f]{32})/([^/]+)")
PACKAGE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]*\.deb")


class UpdateError(ValueError):
    pass


def sign(package, key):
    """The signature of the file `package` by the private key file `key`, as
    Base64: Ed25519 over the bytes, ECDSA over their SHA-256."""
    described = subprocess.run(["openssl", "pkey", "-in", key, "-noout", "-text"], capture_output=True, text=True)
    if described.returncode != 0:
        raise UpdateError(f"{key} is not a private key openssl can read: {described.stderr.strip()}")
    if described.stdout.startswith("ED25519"):
        command = ["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", package]
    else:
        command = ["openssl", "dgst", "-sha256", "-sign", key, package]
    signed = subprocess.run(command, capture_output=True)
    if signed.returncode != 0:
        raise UpdateError(f"openssl could not sign {package}: {signed.stderr.decode(errors='replace').strip()}")
    return base64.b64encode(signed.stdout).decode()


class Shelf:
    """What is offered, by the random part of its path."""

    def __init__(self, key=None, packages=None):
        self.key = key            # the private key, for the web console's offers
        self.packages = packages  # the directory whose packages the web console may offer
        self.offered = {}         # random part -> file

    def offer(self, package, key, base_url):
        """update_daemon's parameters for `package`, served under `base_url`."""
        if not os.path.isfile(package):
            raise UpdateError(f"{package} is not a file")
        with open(package, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        signature = sign(package, key)
        token = secrets.token_hex(16)
        self.offered[token] = package
        return {"url": f"{base_url}/updates/{token}/{os.path.basename(package)}", "sha256": digest,
                "signature": signature}

    def listing(self):
        """The packages the web console may offer: those in the directory."""
        if not self.packages or not os.path.isdir(self.packages):
            return []
        return sorted(n for n in os.listdir(self.packages)
                      if PACKAGE_NAME.fullmatch(n) and os.path.isfile(os.path.join(self.packages, n)))

    def offer_named(self, name, base_url):
        """An offer of a package of the directory, by its file name only."""
        if not self.key or not self.packages:
            raise UpdateError("updates need the console started with --update-key and --packages")
        if not PACKAGE_NAME.fullmatch(name or "") or name not in self.listing():
            raise UpdateError(f"{name!r} is not a package in {self.packages}")
        return self.offer(os.path.join(self.packages, name), self.key, base_url)

    def path_for(self, target):
        """The file of an offered package asked for at `target`, or None."""
        m = PATH.fullmatch(target.split("?", 1)[0])
        package = self.offered.get(m.group(1)) if m else None
        if package is None or os.path.basename(package) != m.group(2) or not os.path.isfile(package):
            return None
        return package

    def serve(self, method, target):
        """(status, bytes) for a request of an offered package; None for any
        other request."""
        m = PATH.fullmatch(target.split("?", 1)[0])
        if not m:
            return None
        package = self.offered.get(m.group(1))
        if method != "GET" or package is None or os.path.basename(package) != m.group(2):
            return "404 Not Found", b"no such package"
        with open(package, "rb") as f:
            return "200 OK", f.read()


def base_url(conn, tls):
    """How the daemon on `conn` reaches this server, by the host it named."""
    host = dict((k.lower(), v) for k, v in conn.headers).get("host", "127.0.0.1")
    return f"{'https' if tls else 'http'}://{host}"


def make_key_pair(directory, kind="ed25519"):
    """A key pair for tests and trials: (private, public) PEM files."""
    private, public = os.path.join(directory, f"{kind}.key"), os.path.join(directory, f"{kind}.pub")
    algorithm = ["-algorithm", "ED25519"] if kind == "ed25519" else \
        ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(["openssl", "genpkey", *algorithm, "-out", private], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public], check=True, capture_output=True)
    return private, public

