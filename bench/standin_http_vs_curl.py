#!/usr/bin/env python3
"""How fast the Linux stand-in's WinHTTP downloads, next to curl.

    bench/standin_http_vs_curl.py BUILD_DIR [--rounds N]

BUILD_DIR is a Linux build (a Release one, without sanitizers, for numbers
that mean anything) holding bench/standin_http_download. Writes the 61 MB
demo payload, starts the test release server (tests/server/with_server) and
times, in turns, N rounds of each of:
    curl -o /dev/null              the tool a user would pick
    curl | sha256sum               the same with the digest the program takes
    stand-in                       64 KiB WinHttpReadData calls, as the program reads
    stand-in + CNG SHA-256         the same, hashing each chunk
all over TLS 1.2 on loopback, and prints the median wall time and the median
CPU time of the client processes (the server, in Python, often sets the
wall time), and the stand-in's medians over curl's.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, shell=False):
    """(wall seconds, CPU seconds of the client processes, stdout)."""
    cpu = cpu_of_children()
    start = time.monotonic()
    completed = subprocess.run(command, shell=shell, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    seconds = time.monotonic() - start
    if completed.returncode != 0:
        raise SystemExit("failed: {}\n{}".format(command, completed.stderr.decode(errors="replace")))
    return seconds, cpu_of_children() - cpu, completed.stdout.decode(errors="replace")


def release_path(build_dir):
    """The demo release's path, with the version of the build (its one home)."""
    version = None
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                version = line.split("=", 1)[1].strip()
    digest = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "demo_payload.py"), "--sha256"],
                            stdout=subprocess.PIPE, check=True).stdout.decode().strip()
    return "/releases/Quellmark/{}/{}.7z".format(version, digest)


def measure(build_dir, rounds):
    """Runs inside with_server."""
    host = os.environ["QM_TEST_SERVER_HOST"]
    ca = os.environ["SSL_CERT_FILE"]
    route = os.environ["QM_PLATFORM_CONNECT_TO"]
    url = "https://{}{}".format(host, os.environ["QM_TEST_SERVER_PATH"])
    curl = "curl -s --fail --tlsv1.2 --tls-max 1.2 --cacert {} --connect-to {} {}".format(ca, route, url)
    tool = os.path.join(build_dir, "bench", "standin_http_download")
    cases = [
        ("curl -o /dev/null", lambda: timed(curl + " -o /dev/null", shell=True)),
        ("curl | sha256sum", lambda: timed(curl + " | sha256sum", shell=True)),
        ("stand-in", lambda: timed([tool, url])),
        ("stand-in + CNG SHA-256", lambda: timed([tool, url, "--sha256"])),
    ]
    wall = {name: [] for name, _ in cases}
    cpu = {name: [] for name, _ in cases}
    for _ in range(rounds):
        for name, run in cases:
            seconds, cpu_seconds, output = run()
            if name == "stand-in + CNG SHA-256" and digest not in output:
                raise SystemExit("the stand-in's digest is wrong: " + output)
            wall[name].append(seconds)
            cpu[name].append(cpu_seconds)
    wall_median = {name: statistics.median(values) for name, values in wall.items()}
    cpu_median = {name: statistics.median(values) for name, values in cpu.items()}
    print("{:<24} {:>10} {:>10}".format("", "wall s", "client CPU s"))
    for name, _ in cases:
        print("{:<24} {:>10.3f} {:>10.3f}".format(name, wall_median[name], cpu_median[name]))
    for ours, theirs in (("stand-in", "curl -o /dev/null"), ("stand-in + CNG SHA-256", "curl | sha256sum")):
        print("{} / {}: wall {:.2f}, CPU {:.2f}".format(ours, theirs, wall_median[ours] / wall_median[theirs],
                                                      cpu_median[ours] / cpu_median[theirs]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    if args.inside:
        measure(build_dir, args.rounds)
        return 0
    work = tempfile.mkdtemp(prefix="qm-bench-")
    try:
        payload = os.path.join(work, "payload.7z")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "demo_payload.py"), payload], check=True)
        return subprocess.run([sys.executable, os.path.join(ROOT, "tests", "server", "with_server"),
                               "--payload", payload, "--path", release_path(build_dir), "--", sys.executable, os.path.abspath(__file__),
                               build_dir, "--rounds", str(args.rounds), "--inside"], check=False).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
