#!/usr/bin/env python3
"""make_certs.py: the signature check that keeps Wine able to trust the test
CA, the signing loop around it, and a real CA and server certificate."""
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_certs  # noqa: E402


def der(tag, content):
    length = len(content)
    if length < 0x80:
        head = bytes([length])
    else:
        size = length.to_bytes((length.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + head + content


def integer(magnitude):
    # DER adds a zero byte where the top bit would read as a sign.
    return der(0x02, (b"\0" if magnitude[0] & 0x80 else b"") + magnitude)


def certificate(r, s, tbs_size=10):
    signature = der(0x30, integer(r) + integer(s))
    return der(0x30, der(0x30, b"\x01" * tbs_size) + der(0x30, b"\x06\x00") + der(0x03, b"\0" + signature))


def pem(certificate_der):
    text = base64.encodebytes(certificate_der).decode("ascii")
    return "-----BEGIN CERTIFICATE-----\n{}-----END CERTIFICATE-----\n".format(text).encode("ascii")


FULL_HIGH = b"\x80" + b"\x11" * 31
FULL_LOW = b"\x7f" + b"\x22" * 31
SHORT = b"\x33" * 31


class SignatureNumbersTest(unittest.TestCase):
    def test_full_and_short_numbers(self):
        rows = [
            ("both 32 bytes, each with a sign byte", FULL_HIGH, FULL_HIGH, 200, True),
            ("both 32 bytes, no sign byte", FULL_LOW, FULL_LOW, 10, True),
            ("r one byte short", SHORT, FULL_HIGH, 10, False),
            ("s one byte short", FULL_LOW, SHORT, 300, False),
            ("r short behind a sign byte", b"\x80" + b"\x44" * 30, FULL_LOW, 10, False),
        ]
        for name, r, s, tbs_size, full in rows:
            with self.subTest(name):
                der_bytes = certificate(r, s, tbs_size)
                self.assertEqual(make_certs.signature_numbers(der_bytes), (r, s))
                with tempfile.NamedTemporaryFile(suffix=".pem") as file:
                    file.write(pem(der_bytes))
                    file.flush()
                    self.assertEqual(make_certs.full_length_signature(file.name), full)

    def test_a_certificate_with_anything_after_the_signature_is_refused(self):
        good = certificate(FULL_LOW, FULL_LOW)
        rows = [
            ("an element after the bit string", der(0x30, good[2:] + der(0x05, b""))),
            ("a third integer", der(0x30, der(0x30, b"\x01") + der(0x30, b"")
                                    + der(0x03, b"\0" + der(0x30, integer(FULL_LOW) * 3)))),
            ("a length past the end", good[:-1]),
        ]
        for name, bad in rows:
            with self.subTest(name), self.assertRaises((ValueError, IndexError)):
                make_certs.signature_numbers(bad)


class SignUntilFullLengthTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qm-certs-test-")
        self.path = os.path.join(self.work, "cert.pem")

    def tearDown(self):
        shutil.rmtree(self.work)

    def signer(self, outcomes):
        calls = []

        def sign():
            r = SHORT if outcomes[len(calls)] == "short" else FULL_HIGH
            calls.append(outcomes[len(calls)])
            with open(self.path, "wb") as out:
                out.write(pem(certificate(r, FULL_LOW)))
        return sign, calls

    def test_signs_again_until_the_signature_is_full(self):
        sign, calls = self.signer(["short", "short", "full", "full"])
        make_certs.sign_until_full_length(sign, self.path)
        self.assertEqual(calls, ["short", "short", "full"])

    def test_gives_up_after_its_tries(self):
        sign, calls = self.signer(["short"] * 3)
        with self.assertRaisesRegex(RuntimeError, "3 tries"):
            make_certs.sign_until_full_length(sign, self.path, tries=3)
        self.assertEqual(len(calls), 3)


class MakeCertsTest(unittest.TestCase):
    def test_makes_a_ca_and_a_server_certificate_that_it_verifies(self):
        work = tempfile.mkdtemp(prefix="qm-certs-test-")
        try:
            make_certs.make_certs(work, "releases.quellmark.test")
            self.assertEqual(sorted(os.listdir(work)), ["ca.pem", "server.key", "server.pem"])
            for name in ("ca.pem", "server.pem"):
                self.assertTrue(make_certs.full_length_signature(os.path.join(work, name)), name)
            verified = subprocess.run(["openssl", "verify", "-CAfile", "ca.pem", "server.pem"], cwd=work,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
            self.assertEqual(verified.returncode, 0, verified.stdout.decode(errors="replace"))
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    unittest.main()
