"""A private CA and a certificate for localhost signed by it, minted with the
openssl tool, for serving wss on 127.0.0.1."""

import subprocess
from pathlib import Path


def make_local_ca(d, ca_name="local test CA"):
    """Writes ca.pem/ca.key and server.pem/server.key (P-256, valid two days,
    subjectAltName DNS:localhost) into the directory `d`."""
    d = Path(d)

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
        "-subj", f"/CN={ca_name}", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server.key", "-out", "server.csr")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "ext.cnf", "-out", "server.pem")
