#!/usr/bin/env python3
"""What the example installer costs, and how fast it stops on Ctrl+C.

    bench/installer_driver.py BUILD_DIR [--rounds N]

BUILD_DIR is a Linux build of the default (demo) release with the targets
quellmark-download, installer-driver and qm-platform (build/release for
figures that mean anything; tools/build release). Serves the demo payload
with the bundled release server over TLS on loopback and times, in turns,
N rounds of:
    quellmark-download            alone, as the tests start it
    installer-driver              the same download through the installer
    installer-driver + Ctrl+C     paced at 4 MB/s a connection, SIGINT once
                                  20 MB are on disk: the time from the
                                  signal to the installer's end
each on a fresh machine, and prints the medians (wall time, CPU time of the
client processes) and the ratio of the installer's run to the program's.
"""
import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The tests' support code, imported as packages of tests/.
sys.path.insert(0, os.path.join(ROOT, "tests"))

from cli.served_release import ServedRelease, demo_payload  # noqa: E402

HOST = "releases.quellmark.test"
EVENT = "Local\\QuellmarkDownloadCancel-be9c"


def setting(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    raise SystemExit("{} is not set in {}".format(name, build))


class Machine:
    def __init__(self, tool, settings):
        self.root = tempfile.mkdtemp(prefix="qm-bench-driver-", dir="/var/tmp")
        made = subprocess.run([tool, "machine", "new", self.root], stdout=subprocess.PIPE, text=True, check=True)
        machine = dict(line.split("=", 1) for line in made.stdout.splitlines())
        self.env = dict(os.environ, **machine, **settings)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def timed(command, env):
    """Wall and CPU seconds of one run, which must succeed."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def cancel_latency(driver, args, env, status_path):
    """Seconds from SIGINT to the installer's end; it must end cancelled."""
    process = subprocess.Popen([driver, *args], env=env, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        try:
            with open(status_path) as status:
                if int(status.read().split("|")[2]) > 20_000_000:
                    break
        except (OSError, IndexError, ValueError):
            pass
        time.sleep(0.01)
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    code = process.wait(timeout=120)
    if code != 2:
        raise SystemExit("the cancelled installer ended with {}".format(code))
    return time.monotonic() - sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    program = os.path.join(build, "quellmark-download")
    driver = os.path.join(build, "examples", "installer-driver", "installer-driver")
    tool = os.path.join(build, "platform", "linux", "qm-platform")
    digest = setting(build, "QUELLMARK_RELEASE_SHA256")
    path = "/releases/Quellmark/{}/{}.7z".format(setting(build, "CMAKE_PROJECT_VERSION"), digest)
    payload = demo_payload(digest)
    if payload is None:
        raise SystemExit("this build does not fetch the demo payload")
    served = ServedRelease(payload, setting(build, "QUELLMARK_RELEASE_HOST"), path)
    cache = "C:\\ProgramData\\Quellmark\\InstallerCache\\" + digest
    rows = {"quellmark-download": [], "installer-driver": [], "cancel": []}
    try:
        for _ in range(options.rounds):
            for name in ("quellmark-download", "installer-driver", "cancel"):
                machine = Machine(tool, served.settings())
                try:
                    served.script([{"rate": 4_000_000}] * 5 if name == "cancel" else [])
                    if name == "quellmark-download":
                        subprocess.run([tool, "event", "create", EVENT], env=machine.env, check=True)
                        rows[name].append(timed([program, "--cache-dir", cache, "--status", cache + "\\status.txt",
                                                 "--cancel-event", EVENT], machine.env))
                    elif name == "installer-driver":
                        rows[name].append(timed([driver, "--downloader", program, "--cache-dir", cache],
                                                machine.env))
                    else:
                        status = os.path.join(machine.root, "c", "ProgramData", "Quellmark", "InstallerCache",
                                              digest, "status.txt")
                        rows[name].append(cancel_latency(driver, ["--downloader", program, "--cache-dir", cache],
                                                         machine.env, status))
                finally:
                    machine.close()
    finally:
        served.close()
    wall = {name: statistics.median(run[0] for run in rows[name]) for name in ("quellmark-download",
                                                                                "installer-driver")}
    cpu = {name: statistics.median(run[1] for run in rows[name]) for name in wall}
    print("| run | median wall s | median CPU s |")
    print("| --- | --- | --- |")
    for name in wall:
        print("| {} | {:.2f} | {:.2f} |".format(name, wall[name], cpu[name]))
    print("installer / program: wall {:.3f}, CPU {:.3f} ({} rounds)".format(
        wall["installer-driver"] / wall["quellmark-download"], cpu["installer-driver"] / cpu["quellmark-download"],
        options.rounds))
    print("Ctrl+C to the installer's end: median {:.0f} ms (range {:.0f} to {:.0f})".format(
        statistics.median(rows["cancel"]) * 1000, min(rows["cancel"]) * 1000, max(rows["cancel"]) * 1000))


if __name__ == "__main__":
    main()
