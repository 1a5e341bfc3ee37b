#!/usr/bin/env python3
"""The program's whole download run against curl, with nginx on loopback.

    bench/segmented_download_vs_curl.py BUILD_DIR [--rate 8m] [--rounds N]

BUILD_DIR is a Linux build of the default (demo) release, Release and
without sanitizers for numbers that mean anything, e.g.
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \\
          -DQUELLMARK_SANITIZE=OFF -DQUELLMARK_BUILD_TESTS=OFF
    cmake --build build/release --target quellmark-download qm-platform
Writes the 61 MB demo payload, serves it with Debian's nginx over TLS 1.2 on
a loopback port (limit_rate RATE per connection; 0 for none) and times, in
turns, N rounds of:
    curl -o FILE; sha256sum FILE    a user's download and check
    curl | sha256sum                the same without the file
    quellmark-download              a fresh machine and cache each round:
                                    probe, four segments, merge, digest, rename
and prints the median wall time, the median CPU time of the client
processes, the program's peak resident set, and the ratios.
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = "releases.quellmark.test"
EVENT = "Local\\QuellmarkDownloadCancel-be9c"

NGINX_CONF = """
worker_processes 4;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name {host};
    ssl_certificate {work}/certs/server.pem;
    ssl_certificate_key {work}/certs/server.key;
    ssl_protocols TLSv1.2;
    limit_rate {rate};
    location = {path} {{ alias {work}/payload.7z; }}
  }}
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, process):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise SystemExit("nginx ended with exit code {}".format(process.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nginx is not listening")


def timed_shell(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    completed = subprocess.run(command, shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if completed.returncode != 0:
        raise SystemExit("failed: {}\n{}".format(command, completed.stderr.decode(errors="replace")))
    cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
    return wall, cpu, completed.stdout.decode(errors="replace")


def timed_program(build_dir, digest, env):
    """One download run on a fresh machine: (wall, CPU, peak RSS in KiB)."""
    machine = tempfile.mkdtemp(prefix="qm-bench-machine-", dir="/var/tmp")
    try:
        for folder in ("c/ProgramData", "c/Program Files", "c/Program Files (x86)", "events"):
            os.makedirs(os.path.join(machine, folder))
        env = dict(env, QM_PLATFORM_DRIVE_C=os.path.join(machine, "c"),
                   QM_PLATFORM_EVENT_DIR=os.path.join(machine, "events"))
        tool = os.path.join(build_dir, "platform", "linux", "qm-platform")
        subprocess.run([tool, "event", "create", EVENT], env=env, check=True)
        cache = "C:\\ProgramData\\Quellmark\\InstallerCache\\" + digest
        command = [os.path.join(build_dir, "quellmark-download"), "--cache-dir", cache,
                   "--status", cache + "\\status.txt", "--cancel-event", EVENT]
        with tempfile.TemporaryFile() as output:
            start = time.monotonic()
            program = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT)
            _, status, usage = os.wait4(program.pid, 0)
            wall = time.monotonic() - start
            program.returncode = os.waitstatus_to_exitcode(status)
            output.seek(0)
            lines = output.read().decode(errors="replace").splitlines()
        if program.returncode != 0 or not lines or not lines[-1].startswith("ZTR_PROGRESS|complete|"):
            raise SystemExit("the program failed ({}): {}".format(program.returncode, lines[-5:]))
        return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss
    finally:
        shutil.rmtree(machine, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rate", default="0", help="nginx limit_rate per connection, e.g. 8m (default: none)")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    if not shutil.which("nginx"):
        raise SystemExit("needs Debian's nginx")

    work = tempfile.mkdtemp(prefix="qm-bench-")
    # nginx's workers run as an unprivileged user and must read the payload.
    os.chmod(work, 0o755)
    nginx = None
    try:
        payload = os.path.join(work, "payload.7z")
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "demo_payload.py"), payload], check=True)
        digest = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "demo_payload.py"), "--sha256"],
                                stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "server", "make_certs.py"),
                        os.path.join(work, "certs"), HOST], check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        path = "/releases/Quellmark/0.13.1/{}.7z".format(digest)
        with open(os.path.join(work, "nginx.conf"), "w") as conf:
            conf.write(NGINX_CONF.format(work=work, port=port, host=HOST, rate=args.rate, path=path))
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf"), "-g", "daemon off;"])
        wait_for_port(port, nginx)

        ca = os.path.join(work, "certs", "ca.pem")
        route = "{}:443:127.0.0.1:{}".format(HOST, port)
        curl = "curl -s --fail --tlsv1.2 --tls-max 1.2 --cacert {} --connect-to {} https://{}{}".format(
            ca, route, HOST, path)
        received = os.path.join(work, "curl.out")
        env = dict(os.environ, QM_PLATFORM_CONNECT_TO=route, SSL_CERT_FILE=ca)
        names = ["curl -o FILE; sha256sum FILE", "curl | sha256sum", "quellmark-download"]
        wall = {name: [] for name in names}
        cpu = {name: [] for name in names}
        peaks = []
        for _ in range(args.rounds):
            for name, command in ((names[0], "{} -o {f} && sha256sum {f}".format(curl, f=received)),
                                  (names[1], curl + " | sha256sum")):
                seconds, cpu_seconds, output = timed_shell(command)
                if digest not in output:
                    raise SystemExit("curl's digest is wrong: " + output)
                wall[name].append(seconds)
                cpu[name].append(cpu_seconds)
                if os.path.exists(received):
                    os.remove(received)
            seconds, cpu_seconds, peak = timed_program(build_dir, digest, env)
            wall[names[2]].append(seconds)
            cpu[names[2]].append(cpu_seconds)
            peaks.append(peak)

        print("nginx limit_rate {}, {} rounds, medians".format(args.rate, args.rounds))
        print("{:<30} {:>8} {:>14}".format("", "wall s", "client CPU s"))
        median = {name: (statistics.median(wall[name]), statistics.median(cpu[name])) for name in names}
        for name in names:
            print("{:<30} {:>8.3f} {:>14.3f}".format(name, *median[name]))
        ours = median[names[2]]
        for theirs in names[:2]:
            print("quellmark-download / ({}): wall {:.2f}, CPU {:.2f}, speed-up {:.2f}".format(
                theirs, ours[0] / median[theirs][0], ours[1] / median[theirs][1], median[theirs][0] / ours[0]))
        print("quellmark-download peak resident set: {} KiB (median {} KiB)".format(max(peaks),
                                                                                  int(statistics.median(peaks))))
    finally:
        if nginx is not None and nginx.poll() is None:
            nginx.terminate()
            nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
