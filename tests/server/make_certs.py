#!/usr/bin/env python3
"""Makes a throwaway CA and a server certificate for the release host.

    make_certs.py DIR HOST   ->   DIR/ca.pem, DIR/server.pem, DIR/server.key

The server certificate names HOST, localhost and 127.0.0.1, so a client may
reach the server by the release host (through a connect-to mapping or an
/etc/hosts entry) or by the loopback address. The CA's private key is
deleted once the server certificate is signed: nothing else can ever be
signed by a CA that a test has told its client to trust.

Uses Debian's `openssl` command. The three files appear only when all of them
are complete, so a reader never finds a certificate without its key.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# A month is far beyond any test run, short enough that a leaked bundle goes stale.
VALID_DAYS = "30"

NEW_KEY = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-sha256")

HOST_NAME = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")


def openssl(*args, cwd):
    completed = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               check=False)
    if completed.returncode != 0:
        raise RuntimeError("openssl {} failed: {}".format(args[0], completed.stderr.decode(errors="replace")))


def make_certs(directory, host):
    # The host goes into an openssl config file; a name with other characters
    # could add directives there, so only DNS names are taken.
    if not HOST_NAME.match(host):
        raise ValueError("not a DNS host name: {!r}".format(host))
    os.makedirs(directory, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".certs-", dir=directory)
    try:
        with open(os.path.join(work, "server.ext"), "w") as ext:
            ext.write("basicConstraints = critical, CA:FALSE\n"
                      "keyUsage = critical, digitalSignature\n"
                      "extendedKeyUsage = serverAuth\n"
                      "subjectKeyIdentifier = hash\n"
                      "authorityKeyIdentifier = keyid\n"
                      "subjectAltName = DNS:{}, DNS:localhost, IP:127.0.0.1\n".format(host))
        # P-256 keys: every TLS stack in play (OpenSSL under libcurl, GnuTLS
        # under Wine's schannel, Python's ssl) takes them, and making them
        # costs milliseconds where two RSA-2048 keys took 2.3 s here.
        openssl("req", "-x509", *NEW_KEY, "-days", VALID_DAYS, "-keyout", "ca.key", "-out", "ca.pem",
                "-subj", "/CN=Quellmark test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-addext", "subjectKeyIdentifier=hash", cwd=work)
        openssl("req", *NEW_KEY, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN={}".format(host), cwd=work)
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-sha256", "-days", VALID_DAYS, "-extfile", "server.ext", "-out", "server.pem", cwd=work)
        os.chmod(os.path.join(work, "server.key"), 0o600)
        # Key and certificate first, the CA last: release_server.py takes the
        # presence of all three as "done".
        for name in ("server.key", "server.pem", "ca.pem"):
            os.replace(os.path.join(work, name), os.path.join(directory, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: make_certs.py DIR HOST\n")
        return 2
    try:
        make_certs(argv[1], argv[2])
    except (OSError, RuntimeError, ValueError) as error:
        sys.stderr.write("make_certs.py: {}\n".format(error))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
