#!/usr/bin/python3
"""Makes a throw-away certificate authority and one server certificate for the test fixtures.

Everything is generated at test time into a folder the caller owns (a build or temporary
folder); no key is ever committed. The server certificate names the host names given, so one
fake server can answer for every school host under a domain ("*.<domain>") and for the central
host at once.

    python3 testing/test_ca.py OUT_DIR DNS_NAME [DNS_NAME ...]

writes OUT_DIR/ca.pem (trust this), OUT_DIR/server.pem and OUT_DIR/server.key.
"""

import ipaddress
import os
import subprocess
import sys
import tempfile

CA_FILE = "ca.pem"
CERT_FILE = "server.pem"
KEY_FILE = "server.key"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _san_entry(name):
    try:
        ipaddress.ip_address(name)
        return "IP:" + name
    except ValueError:
        return "DNS:" + name


def make_test_ca(out_dir, names):
    """Writes ca.pem, server.pem and server.key into out_dir; returns their paths."""
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out_dir) as work:
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
                 "-subj", "/CN=Quillmar School Desktop test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
        _openssl("req", "-new", *ec, "-keyout", "server.key", "-out", "server.csr",
                 "-subj", "/CN=fake school", cwd=work)
        with open(os.path.join(work, "server.ext"), "w", encoding="ascii") as ext:
            ext.write("basicConstraints=CA:FALSE\n")
            ext.write("keyUsage=critical,digitalSignature\n")
            ext.write("extendedKeyUsage=serverAuth\n")
            ext.write("subjectAltName=" + ",".join(_san_entry(n) for n in names) + "\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "3",
                 "-extfile", "server.ext", cwd=work)
        for name in (CA_FILE, CERT_FILE, KEY_FILE):
            os.replace(os.path.join(work, name), os.path.join(out_dir, name))
    return tuple(os.path.join(out_dir, n) for n in (CA_FILE, CERT_FILE, KEY_FILE))


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    make_test_ca(argv[1], argv[2:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
