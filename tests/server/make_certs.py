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

Each signature is made again until both of its numbers are full length (see
full_length_signature): Wine cannot check the others.
"""
import base64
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

# Bytes of each of r and s in a P-256 signature.
P256_NUMBER_BYTES = 32
# A signature has a short number with odds of about 1 in 128, so a run of
# this many is never seen unless something else is wrong.
SIGNING_TRIES = 20


def _der_element(data, start):
    """(tag, content start, content end) of the DER element at start."""
    tag, length = data[start], data[start + 1]
    start += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    if start + length > len(data):
        raise ValueError("DER element runs past its container")
    return tag, start, start + length


def signature_numbers(certificate_der):
    """The ECDSA signature's r and s of a DER certificate, without sign bytes."""
    _, start, end = _der_element(certificate_der, 0)
    _, _, after_tbs = _der_element(certificate_der, start)
    _, _, after_algorithm = _der_element(certificate_der, after_tbs)
    tag, bits, bits_end = _der_element(certificate_der, after_algorithm)
    if tag != 0x03 or bits_end != end or certificate_der[bits] != 0:
        raise ValueError("no signature bit string at the certificate's end")
    _, position, sequence_end = _der_element(certificate_der, bits + 1)
    numbers = []
    for _ in range(2):
        tag, number_start, number_end = _der_element(certificate_der, position)
        if tag != 0x02:
            raise ValueError("the signature is not two integers")
        numbers.append(certificate_der[number_start:number_end].lstrip(b"\0"))
        position = number_end
    if position != sequence_end:
        raise ValueError("the signature has more than two integers")
    return numbers[0], numbers[1]


def full_length_signature(pem_path):
    """Whether the certificate's r and s are both 32 bytes long.

    Wine 8.0's crypt32 (CNG_PrepareSignatureECC in dlls/crypt32/cert.c)
    joins r and s without padding either to the curve's size, so bcrypt
    refuses a signature whose r or s is shorter (STATUS_INVALID_SIGNATURE,
    logged as "CNG_VerifySignature Failed to verify signature: c000a000"),
    the chain is untrusted, and WinHTTP fails every handshake with this
    server as 12157 without sending a request. Windows pads them.
    """
    with open(pem_path, "rb") as pem:
        text = pem.read().decode("ascii")
    body = text.split("-----BEGIN CERTIFICATE-----", 1)[1].split("-----END CERTIFICATE-----", 1)[0]
    r, s = signature_numbers(base64.b64decode("".join(body.split())))
    return len(r) == P256_NUMBER_BYTES and len(s) == P256_NUMBER_BYTES


def sign_until_full_length(sign, pem_path, tries=SIGNING_TRIES):
    """Calls sign() until pem_path's signature is full length."""
    for _ in range(tries):
        sign()
        if full_length_signature(pem_path):
            return
    raise RuntimeError("{} tries gave no certificate with a full-length signature".format(tries))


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
        # ECDSA signatures are random, so signing again gives another.
        sign_until_full_length(
            lambda: openssl("req", "-x509", *NEW_KEY, "-days", VALID_DAYS, "-keyout", "ca.key", "-out", "ca.pem",
                            "-subj", "/CN=Quellmark test CA",
                            "-addext", "basicConstraints=critical,CA:TRUE",
                            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                            "-addext", "subjectKeyIdentifier=hash", cwd=work),
            os.path.join(work, "ca.pem"))
        openssl("req", *NEW_KEY, "-keyout", "server.key", "-out", "server.csr",
                "-subj", "/CN={}".format(host), cwd=work)
        sign_until_full_length(
            lambda: openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                            "-CAcreateserial", "-sha256", "-days", VALID_DAYS, "-extfile", "server.ext",
                            "-out", "server.pem", cwd=work),
            os.path.join(work, "server.pem"))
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
