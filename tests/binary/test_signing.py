#!/usr/bin/env python3
"""Authenticode signing of the Windows program, offline, with throwaway
certificates made here by openssl: cmake/sign-windows-program.cmake on
copies of the built program (the settings that sign, and those that must
stop the build and leave no unsigned program behind), the binary check on
good and bad signatures, and a build configured with QUELLMARK_SIGN_* that
signs after its link, next to one without that says it does not sign.

usage: test_signing.py --program EXE --objdump PATH --osslsigncode PATH
           --version V --cmake PATH --source-dir DIR --toolchain FILE
           --generator NAME --build-dir DIR [unittest options]"""
import argparse
import http.server
import os
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from typing import NamedTuple, Optional

import check_windows_binary
import pe_image

options = None
# The build of the program in --build-dir compiles the product once (about
# 20 s with 4 jobs) and then only links; a hang must still end the test.
BUILD_TIMEOUT_SECONDS = 600


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def write_secret(path, text):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as file:
        file.write(text + "\n")


class Pki(NamedTuple):
    ca: str
    pkcs12: str
    password_file: Optional[str]


def make_pki(directory, name, password=True):
    """A CA and a code-signing certificate it issued, as a PKCS#12 file with
    the chain, protected by a random password kept in a mode-600 file."""
    os.makedirs(directory)

    def path(leaf):
        return os.path.join(directory, leaf)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    subprocess.run(["openssl", "req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.crt"), "-days", "2",
                    "-subj", f"/CN={name} throwaway CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign"], check=True, capture_output=True)
    subprocess.run(["openssl", "req", *ec, "-keyout", path("signer.key"), "-out", path("signer.csr"),
                    "-subj", f"/CN={name} throwaway signer"], check=True, capture_output=True)
    with open(path("signer.ext"), "w") as file:
        file.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    subprocess.run(["openssl", "x509", "-req", "-in", path("signer.csr"), "-CA", path("ca.crt"), "-CAkey",
                    path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("signer.ext"),
                    "-out", path("signer.crt")], check=True, capture_output=True)
    # A time-stamping authority under the same CA, for a local RFC 3161 server.
    subprocess.run(["openssl", "req", *ec, "-keyout", path("tsa.key"), "-out", path("tsa.csr"),
                    "-subj", f"/CN={name} throwaway TSA"], check=True, capture_output=True)
    with open(path("tsa.ext"), "w") as file:
        file.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                   "extendedKeyUsage=critical,timeStamping\n")
    subprocess.run(["openssl", "x509", "-req", "-in", path("tsa.csr"), "-CA", path("ca.crt"), "-CAkey",
                    path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("tsa.ext"),
                    "-out", path("tsa.crt")], check=True, capture_output=True)
    password_file = None
    passout = "pass:"
    if password:
        password_file = path("password")
        write_secret(password_file, secrets.token_urlsafe(24))
        passout = "file:" + password_file
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", path("signer.key"), "-in", path("signer.crt"),
                    "-certfile", path("ca.crt"), "-passout", passout, "-out", path("signer.p12")],
                   check=True, capture_output=True)
    return Pki(ca=path("ca.crt"), pkcs12=path("signer.p12"), password_file=password_file)


TSA_CONFIG = """[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {directory}
serial = $dir/tsa.serial
signer_cert = $dir/tsa.crt
signer_key = $dir/tsa.key
certs = $dir/ca.crt
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class TimeStampingServer:
    """An RFC 3161 server on loopback: openssl ts -reply answers each query,
    with the TSA certificate that make_pki issued in `directory`."""

    def __init__(self, directory):
        with open(os.path.join(directory, "tsa.cnf"), "w") as file:
            file.write(TSA_CONFIG.format(directory=directory))
        with open(os.path.join(directory, "tsa.serial"), "w") as file:
            file.write("01\n")
        self.queries = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                server.queries += 1
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with tempfile.TemporaryDirectory(dir=directory) as work:
                    query_file, reply_file = os.path.join(work, "query.tsq"), os.path.join(work, "reply.tsr")
                    with open(query_file, "wb") as file:
                        file.write(query)
                    answered = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(directory, "tsa.cnf"),
                                               "-queryfile", query_file, "-out", reply_file], capture_output=True)
                    if answered.returncode != 0:
                        self.send_error(500, answered.stderr.decode(errors="replace")[:200])
                        return
                    with open(reply_file, "rb") as file:
                        reply = file.read()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def sign(program, pkcs12, password_file=None, timestamp_url=None, ca=None):
    """Runs the build's signing step on program."""
    settings = {"PROGRAM": program, "OSSLSIGNCODE": options.osslsigncode, "PKCS12": pkcs12,
                "DESCRIPTION": "Quellmark payload downloader", "PASSWORD_FILE": password_file or "",
                "TIMESTAMP_URL": timestamp_url or "", "CAFILE": ca or ""}
    script = os.path.join(options.source_dir, "cmake", "sign-windows-program.cmake")
    # Loopback only, whatever proxy the environment names.
    environment = dict(os.environ, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
    return run([options.cmake, *(f"-D{key}={value}" for key, value in settings.items()), "-P", script],
               env=environment)


def check(program, signed, ca=None):
    failures, _ = check_windows_binary.check(program, options.objdump, options.version, signed=signed,
                                             osslsigncode=options.osslsigncode, ca=ca)
    return failures


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qm-signing-")
        cls.trusted = make_pki(os.path.join(cls.work, "trusted"), "Quellmark test")
        cls.stranger = make_pki(os.path.join(cls.work, "stranger"), "Unknown")
        cls.open_pkcs12 = make_pki(os.path.join(cls.work, "open"), "Quellmark test", password=False)
        cls.wrong_password = os.path.join(cls.work, "wrong-password")
        write_secret(cls.wrong_password, "not-the-password")
        cls.readable_password = os.path.join(cls.work, "readable-password")
        shutil.copy(cls.trusted.password_file, cls.readable_password)
        os.chmod(cls.readable_password, 0o644)
        # Bound but not listening: a connection to it is refused at once.
        cls.closed_port = socket.socket()
        cls.closed_port.bind(("127.0.0.1", 0))
        cls.time_stamping = TimeStampingServer(os.path.join(cls.work, "trusted"))
        cls.stranger_time_stamping = TimeStampingServer(os.path.join(cls.work, "stranger"))
        cls.both_cas = os.path.join(cls.work, "both-cas.crt")
        with open(cls.both_cas, "w") as bundle:
            for ca in (cls.trusted.ca, cls.stranger.ca):
                with open(ca) as file:
                    bundle.write(file.read())

    @classmethod
    def tearDownClass(cls):
        cls.time_stamping.close()
        cls.stranger_time_stamping.close()
        cls.closed_port.close()
        shutil.rmtree(cls.work)

    def copy_of_program(self, name):
        """The program as linked, without the signature of a build that signs."""
        path = os.path.join(self.work, name + ".exe")
        with open(options.program, "rb") as file:
            data = pe_image.PeImage(file.read()).without_signature()
        with open(path, "wb") as file:
            file.write(data)
        return path


class SignStep(NamedTuple):
    label: str
    pki: str        # a Pki of the fixture: "trusted", "stranger", "open_pkcs12"
    password: str   # "own" (the Pki's file), "none", "wrong", "readable" (mode 644)
    signed: bool
    # What the build prints, its lines joined (CMake wraps a message's lines).
    says: str
    # "" none, "local" the trusted CA's server, "stranger" the other CA's,
    # "unreachable" a refused port
    timestamp: str = ""
    anchors: str = "own"  # the trust anchors of the check after signing: the Pki's CA, or "trusted"'s


SIGN_STEPS = [
    SignStep(label="certificate with a password in a mode-600 file", pki="trusted", password="own", signed=True,
             says="Signed program.exe as /CN=Quellmark test throwaway signer, no timestamp; the signature verifies"),
    SignStep(label="certificate without a password", pki="open_pkcs12", password="none", signed=True,
             says="the signature verifies"),
    SignStep(label="wrong password", pki="trusted", password="wrong", signed=False,
             says="osslsigncode could not sign"),
    SignStep(label="password file that others can read", pki="trusted", password="readable", signed=False,
             says="can be read by group or others (mode 644)"),
    SignStep(label="signer that the trust anchors do not vouch for", pki="stranger", password="own", signed=False,
             says="does not verify", anchors="trusted"),
    SignStep(label="timestamped by a time-stamping server", pki="trusted", password="own", signed=True,
             says="Signed program.exe as /CN=Quellmark test throwaway signer, timestamped by http://127.0.0.1:",
             timestamp="local"),
    SignStep(label="timestamp by an authority that the trust anchors do not vouch for", pki="trusted",
             password="own", signed=False, says="The timestamp of", timestamp="stranger"),
    SignStep(label="time-stamping server that cannot be reached", pki="trusted", password="own", signed=False,
             says="osslsigncode could not sign", timestamp="unreachable"),
]


class BadSignature(NamedTuple):
    label: str
    program: str
    signed: bool            # what the check is told to expect
    ca: Optional[str]       # the check's trust anchors
    want: str               # among its failures


class SignScript(Fixture):
    def test_sign_steps(self):
        for step in SIGN_STEPS:
            with self.subTest(step.label):
                program = self.copy_of_program("program")
                pki = getattr(self, step.pki)
                password_file = {"own": pki.password_file, "none": None, "wrong": self.wrong_password,
                                 "readable": self.readable_password}[step.password]
                url = {"": None, "local": self.time_stamping.url, "stranger": self.stranger_time_stamping.url,
                       "unreachable": f"http://127.0.0.1:{self.closed_port.getsockname()[1]}/"}[step.timestamp]
                queries = self.time_stamping.queries
                anchors = pki.ca if step.anchors == "own" else self.trusted.ca
                result = sign(program, pki.pkcs12, password_file, url, ca=anchors)
                output = result.stdout + result.stderr
                self.assertIn(step.says, " ".join(output.split()), output)
                self.assertFalse(os.path.exists(program + ".signing"), "the signing step left its work file")
                if step.signed:
                    self.assertEqual(result.returncode, 0, output)
                    self.assertEqual(check(program, signed=True, ca=anchors), [])
                    self.assertEqual(self.time_stamping.queries - queries, 1 if step.timestamp == "local" else 0)
                else:
                    self.assertNotEqual(result.returncode, 0, output)
                    self.assertFalse(os.path.exists(program), "an unsigned program was left behind")

    def test_check_rejects_what_is_not_a_good_signature(self):
        signed = self.copy_of_program("signed")
        result = sign(signed, self.trusted.pkcs12, self.trusted.password_file, ca=self.trusted.ca)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        tampered = self.copy_of_program("tampered")
        with open(signed, "rb") as file:
            data = bytearray(file.read())
        # A byte of code changed after signing.
        text = next(section for section in pe_image.PeImage(data).sections if section[0] == ".text")
        data[text[3] + 0x40] ^= 0xFF
        with open(tampered, "wb") as file:
            file.write(data)
        unsigned = self.copy_of_program("unsigned")
        foreign_timestamp = self.copy_of_program("foreign-timestamp")
        result = sign(foreign_timestamp, self.trusted.pkcs12, self.trusted.password_file,
                      self.stranger_time_stamping.url, ca=self.both_cas)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        cases = [
            BadSignature(label="timestamp from a TSA not trusted", program=foreign_timestamp, signed=True,
                         ca=self.trusted.ca, want="the signature's timestamp does not verify"),
            BadSignature(label="code changed after signing", program=tampered, signed=True, ca=self.trusted.ca,
                         want="osslsigncode verify fails"),
            BadSignature(label="signature from a CA not trusted", program=signed, signed=True, ca=self.stranger.ca,
                         want="osslsigncode verify fails"),
            BadSignature(label="signature where the build signs nothing", program=signed, signed=False, ca=None,
                         want="the build signs nothing"),
            BadSignature(label="no signature where the build signs", program=unsigned, signed=True,
                         ca=self.trusted.ca, want="not signed"),
        ]
        for case in cases:
            with self.subTest(case.label):
                failures = check(case.program, signed=case.signed, ca=case.ca)
                self.assertTrue(any(case.want in failure for failure in failures),
                                f"wanted {case.want!r} among {failures}")


class SignedBuild(Fixture):
    def build(self, *settings):
        configure = run([options.cmake, "-S", options.source_dir, "-B", options.build_dir, "-G", options.generator,
                         f"-DCMAKE_TOOLCHAIN_FILE={options.toolchain}", "-DCMAKE_BUILD_TYPE=Release",
                         "-DQUELLMARK_BUILD_TESTS=OFF", "-DQUELLMARK_WERROR=ON", *settings],
                        timeout=BUILD_TIMEOUT_SECONDS)
        self.assertEqual(configure.returncode, 0, configure.stdout + configure.stderr)
        build = run([options.cmake, "--build", options.build_dir, "--target", "quellmark-download", "--parallel", "4"],
                    timeout=BUILD_TIMEOUT_SECONDS)
        self.assertEqual(build.returncode, 0, build.stdout + build.stderr)
        return configure.stdout + build.stdout, os.path.join(options.build_dir, "quellmark-download.exe")

    def test_build_signs_when_configured_and_says_so_when_not(self):
        # The build directory is kept between runs, so a run compiles once;
        # a change of these settings changes the link step, so each build
        # links (and signs) again.
        output, program = self.build("-DQUELLMARK_SIGN_PKCS12=", "-DQUELLMARK_SIGN_PASSWORD_FILE=",
                                     "-DQUELLMARK_SIGN_CAFILE=")
        self.assertIn("Windows program: not signed (QUELLMARK_SIGN_PKCS12 is not set)", output)
        self.assertIn("quellmark-download.exe is not signed: QUELLMARK_SIGN_PKCS12 is not set", output)
        self.assertEqual(check(program, signed=False), [])

        output, program = self.build(f"-DQUELLMARK_SIGN_PKCS12={self.trusted.pkcs12}",
                                     f"-DQUELLMARK_SIGN_PASSWORD_FILE={self.trusted.password_file}",
                                     f"-DQUELLMARK_SIGN_CAFILE={self.trusted.ca}")
        self.assertIn(f"Windows program: signed with {self.trusted.pkcs12} after each link", output)
        self.assertIn("Signed quellmark-download.exe as /CN=Quellmark test throwaway signer", output)
        self.assertEqual(check(program, signed=True, ca=self.trusted.ca), [])
        with open(self.trusted.password_file) as file:
            password = file.read().strip()
        with open(os.path.join(options.build_dir, "CMakeCache.txt")) as file:
            self.assertNotIn(password, file.read(), "the password reached the CMake cache")


def main():
    global options
    parser = argparse.ArgumentParser()
    for name in ["program", "objdump", "osslsigncode", "version", "cmake", "source-dir", "toolchain", "generator",
                 "build-dir"]:
        parser.add_argument("--" + name, required=True)
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
