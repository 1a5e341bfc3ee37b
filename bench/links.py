#!/usr/bin/env python3
"""Benchmarks the program's download against curl, wget and aria2c over
emulated links: delay, loss and a capped bottleneck (bench/run --links).

    bench/run --links [--build] [--profiles clean-20ms,loss-80ms,loss-150ms,bbr-80ms]
                      [--sizes 16M,61M,256M] [--tools program,curl,wget,aria2-x4,aria2-x16]
                      [--rounds 3] [--slow-rounds 1] [--cc cubic] [--timeout 1500]
                      [--scratch /var/tmp] [--results DIR]

Each link is two network namespaces (a server and a client) whose tap
devices hang on a vde_switch each; one wirefilter joins the two switches
and adds the profile's delay, loss, bandwidth and queue (this kernel has no
netem; all three programs are Debian's vde2). Debian's nginx serves the
payloads over TLS in the server namespace; every client command runs in the
client namespace, which resolves the release host to the server through
/etc/netns/NAME/hosts (ip-netns(8)). The server's sockets use the profile's
congestion control, set as the route's `congctl` in the server namespace
(ip-route(8)): CUBIC (--cc) unless the profile names BBR.

Commands, each followed by `sha256sum` of its file except the program,
which checks the digest itself: curl -o, wget -O, aria2c -x4 -s4 -k1M and
aria2c -x16 -s16 -k1M, and the Release Linux program built for the payload
(build/release for 61 MB, build/bench-SIZE for the others; --build makes
them) on a fresh emulated machine.

Rounds are interleaved: round n runs every command of every profile and
size once, the commands in an order that turns by one each round, before
round n + 1. Cells marked slow (a single stream takes minutes there) run
--slow-rounds rounds. The load average is read before every command.

Per program run: the probe (nginx's log), each segment's first and last
byte on the client (inotify IN_MODIFY on segment-N.part, the program's own
writes; nothing is added to its requests or files) and on the server
(nginx's $msec, $request_time and Range), and the time after the last byte
split into merge, digest, rename and exit (progress lines, the rename of
payload.part).

Writes DIR/links.json after every command (a run cut short keeps what it
measured), then DIR/links.md and DIR/links-PROFILE.png (bench/links_report.py).
Needs root (namespaces) and the packages of bench/install-deps. Everything
it makes is torn down on exit, on SIGINT, SIGTERM and SIGHUP too:
namespaces, their /etc/netns entries, processes and the work directory;
helpers die with it (PR_SET_PDEATHSIG) should it be killed outright, and a
later run removes namespaces left by a run that no longer exists.
"""
import argparse
import ctypes
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)

import links_report  # noqa: E402
import measure  # noqa: E402
from measure import IN_MODIFY, IN_MOVED_FROM, Measured, run_command  # noqa: E402
from nginx_server import NGINX, Nginx  # noqa: E402


def load_bench_run():
    """bench/run as a module: its payloads, builds and program checks are the same here."""
    loader = importlib.machinery.SourceFileLoader("bench_run", os.path.join(BENCH, "run"))
    spec = importlib.util.spec_from_loader("bench_run", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


bench_run = load_bench_run()
HOST = bench_run.HOST
DEMO_SIZE = bench_run.DEMO_SIZE
SERVER_ADDRESS = "10.22.0.1"
CLIENT_ADDRESS = "10.22.0.2"
NAME_PREFIX = "qmlink"
ETC_NETNS = "/etc/netns"
TOOLS = {"vde_switch": "vde2", "wirefilter": "vde2", "ip": "iproute2", "wget": "wget", "aria2c": "aria2",
         "curl": "curl", "sha256sum": "coreutils", NGINX: "nginx", measure.GNU_TIME: "time"}


class Profile:
    def __init__(self, name, title, one_way_ms, loss, rate, queue, cc, sizes, slow):
        self.name = name
        self.title = title
        self.one_way_ms = one_way_ms    # wirefilter -d: each direction, so the RTT is twice this
        self.loss = loss                # percent, each direction
        self.rate = rate                # bytes per second, each direction, or None (no cap)
        self.queue = queue              # bytes, wirefilter -c, or None
        self.cc = cc                    # None: --cc
        self.sizes = sizes
        self.slow = slow                # sizes that run --slow-rounds rounds

    def wirefilter_args(self):
        args = ["-d", str(self.one_way_ms)]
        if self.loss:
            args += ["-l", str(self.loss)]
        if self.rate:
            args += ["-b", str(self.rate)]
        if self.queue:
            args += ["-c", str(self.queue)]
        return args

    def record(self, cc):
        return {"name": self.name, "title": self.title, "rtt_ms": 2 * self.one_way_ms, "loss_percent": self.loss,
                "rate_bytes": self.rate, "queue_bytes": self.queue, "cc": cc,
                "wirefilter": " ".join(self.wirefilter_args())}


PROFILES = [
    Profile("clean-20ms", "20 ms RTT, 200 Mbit/s, 500 KB queue", 10, 0, 25_000_000, 500_000, None,
            ("16M", "61M", "256M"), ()),
    Profile("loss-80ms", "80 ms RTT, 0.5 % loss", 40, 0.5, None, None, None, ("16M", "61M"), ("61M",)),
    Profile("loss-150ms", "150 ms RTT, 1 % loss, 50 Mbit/s, 500 KB queue", 75, 1, 6_250_000, 500_000, None,
            ("16M", "61M"), ("16M", "61M")),
    Profile("bbr-80ms", "80 ms RTT, 0.5 % loss, BBR sender", 40, 0.5, None, None, "bbr", ("16M", "61M", "256M"), ()),
]
TOOL_NAMES = ("program", "curl", "wget", "aria2-x4", "aria2-x16")
SEGMENT_FILES = bench_run.SEGMENT_FILES

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    """preexec_fn: the helper is killed when the bench's thread ends, even by SIGKILL."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def note(message):
    sys.stderr.write("bench/links: {}\n".format(message))


def ip(*args, check=True):
    return subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=check,
                          timeout=30).stdout.decode()


def namespace_pids(name):
    found = subprocess.run(["ip", "netns", "pids", name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           check=False, timeout=30).stdout.decode().split()
    return [int(pid) for pid in found if pid.isdigit()]


def remove_namespace(name):
    """Kills what runs in the namespace (by pid), deletes it and its /etc/netns entry."""
    for _ in range(3):
        pids = namespace_pids(name)
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.2)
    ip("netns", "delete", name, check=False)
    shutil.rmtree(os.path.join(ETC_NETNS, name), ignore_errors=True)


def remove_stale_namespaces():
    """Namespaces of an earlier run that was killed outright (its pid is in the name)."""
    listed = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, check=False).stdout.decode()
    for line in listed.splitlines():
        match = re.match(r"({}(\d+)-\d+[sc])\b".format(NAME_PREFIX), line)
        if match and not os.path.exists("/proc/{}".format(match.group(2))):
            note("removing {} of an earlier run".format(match.group(1)))
            remove_namespace(match.group(1))


class Helper:
    """A long-running helper (vde_switch, wirefilter) whose console is a pipe kept open."""

    def __init__(self, command, log):
        self.log = open(log, "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=die_with_parent)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdin.close()
        self.log.close()


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("{}: not within {} s".format(what, seconds))
        time.sleep(0.05)


class Link:
    """Two namespaces joined by vde_switch, wirefilter, vde_switch; nginx in the server one."""

    def __init__(self, index, profile, cc, work, www, certs):
        self.profile = profile
        self.cc = cc
        tag = "{}{}-{}".format(NAME_PREFIX, os.getpid(), index)
        self.server, self.client = tag + "s", tag + "c"
        self.directory = os.path.join(work, "link-{}".format(index))
        os.makedirs(self.directory)
        self.helpers = []
        self.namespaces = []
        self.nginx = None
        self.www, self.certs = www, certs

    def start(self):
        for name in (self.server, self.client):
            ip("netns", "add", name)
            self.namespaces.append(name)
            ip("-n", name, "link", "set", "lo", "up")
        switches = {}
        for name, side, address in ((self.server, "s", SERVER_ADDRESS), (self.client, "c", CLIENT_ADDRESS)):
            switch = os.path.join(self.directory, "switch-" + side)
            tap = "qm-" + side
            self.helpers.append(Helper(["ip", "netns", "exec", name, "vde_switch", "-s", switch, "-t", tap],
                                       os.path.join(self.directory, "switch-{}.log".format(side))))
            wait_for(lambda: os.path.exists(os.path.join(switch, "ctl")) and
                     subprocess.run(["ip", "-n", name, "link", "show", tap], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode == 0, 10, "vde_switch in " + name)
            ip("-n", name, "addr", "add", address + "/24", "dev", tap)
            ip("-n", name, "link", "set", tap, "up")
            switches[side] = switch
        # The server's congestion control, for every connection over this
        # route, accepted ones included (ip-route(8) congctl); a namespace's
        # own default may only be set to a non-restricted algorithm.
        ip("-n", self.server, "route", "replace", SERVER_ADDRESS.rsplit(".", 1)[0] + ".0/24", "dev", "qm-s",
           "src", SERVER_ADDRESS, "congctl", self.cc)
        # wirefilter's left side is the server: LR is the payload's direction.
        self.helpers.append(Helper(["ip", "netns", "exec", self.server, "wirefilter", "-v",
                                    "{}:{}".format(switches["s"], switches["c"]), *self.profile.wirefilter_args()],
                                   os.path.join(self.directory, "wirefilter.log")))
        etc = os.path.join(ETC_NETNS, self.client)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as hosts:
            hosts.write("127.0.0.1 localhost\n{} {}\n".format(SERVER_ADDRESS, HOST))
        self.nginx = Nginx(os.path.join(self.directory, "nginx"), self.www, self.certs, HOST, {"link": None},
                           address=SERVER_ADDRESS, ports={"link": 443},
                           launcher=["ip", "netns", "exec", self.server], listening=self.reaches)
        self.route = ip("-n", self.server, "route", "show").strip()
        self.tcp_settings = subprocess.run(
            ["ip", "netns", "exec", self.server, "sysctl", "net.ipv4.tcp_rmem", "net.ipv4.tcp_wmem"], stdout=subprocess.PIPE, check=False).stdout.decode().strip().splitlines()

    def reaches(self, address, port):
        """Whether a TCP connection from the client namespace gets through the link to nginx."""
        probe = "import socket; socket.create_connection(({!r}, {}), 2).close()".format(address, port)
        return subprocess.run(["ip", "netns", "exec", self.client, sys.executable, "-c", probe],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0

    def in_client(self, command):
        return ["ip", "netns", "exec", self.client, *command]

    def stop(self):
        # A command cut short by a signal first, so that nginx's graceful
        # stop has no connection to wait for.
        for pid in namespace_pids(self.client) if self.client in self.namespaces else []:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.nginx is not None:
            # SIGTERM, nginx's fast stop: the graceful one (SIGQUIT) waits
            # 10 s for a connection whose client was just killed.
            self.nginx.process.terminate()
            try:
                self.nginx.process.wait(5)
            except subprocess.TimeoutExpired:
                pass
            self.nginx.stop()
        for helper in reversed(self.helpers):
            helper.stop()
        for name in self.namespaces:
            remove_namespace(name)


class Payload:
    def __init__(self, size, sha, url_path, program, platform_tool, problem):
        self.size, self.sha, self.url_path = size, sha, url_path
        self.label = links_report.size_label(size)
        self.program, self.platform_tool, self.problem = program, platform_tool, problem


class LinkBench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.certs = os.path.join(work, "certs")
        subprocess.run([sys.executable, os.path.join(bench_run.REPO, "tests", "server", "make_certs.py"), self.certs,
                        HOST], check=True, stdout=subprocess.DEVNULL)
        self.ca = os.path.join(self.certs, "ca.pem")
        self.www = os.path.join(work, "www")
        directory = "/releases/Quellmark/{}/".format(bench_run.project_version())
        os.makedirs(self.www + directory)
        for depth in range(0, 4):
            os.chmod(os.path.join(self.www, *directory.split("/")[1:depth + 1]) if depth else self.www, 0o755)
        os.chmod(work, 0o755)
        self.payloads = {}
        for size in sorted({bench_run.parse_size(s) for p in args.profiles for s in p.sizes}):
            staging = os.path.join(work, "payload-{}".format(size))
            sha = bench_run.write_payload(size, staging)
            target = self.www + directory + sha + ".7z"
            os.rename(staging, target)
            os.chmod(target, 0o644)
            build = bench_run.build_directory(size)
            program = os.path.join(build, "quellmark-download")
            tool = os.path.join(build, "platform", "linux", "qm-platform")
            candidate = bench_run.Payload(size, sha, target, directory + sha + ".7z")
            if args.build:
                program = bench_run.build_for(candidate)
            candidate.program, candidate.platform_tool = program, tool
            problem = bench_run.product_problem(candidate)
            if problem:
                note("the program is skipped at {}: {}".format(links_report.size_label(size), problem))
            self.payloads[size] = Payload(size, sha, directory + sha + ".7z", program, tool, problem)
        self.links = []

    def start_links(self):
        for index, profile in enumerate(self.args.profiles):
            link = Link(index, profile, profile.cc or self.args.cc, self.work, self.www, self.certs)
            self.links.append(link)
            link.start()
            note("link {}: {} (wirefilter {}, server congestion control {})".format(
                profile.name, profile.title, " ".join(profile.wirefilter_args()), link.cc))

    def stop(self):
        for link in reversed(self.links):
            link.stop()

    def url(self, payload):
        return "https://{}{}".format(HOST, payload.url_path)

    def scratch(self, name):
        return tempfile.mkdtemp(prefix=name + "-", dir=self.work)

    # -- the commands; each fills a Measured --

    def digest_checked(self, measured, payload, file):
        """sha256sum of the tool's file, measured with the download (the program checks its own)."""
        listing = file + ".sha256"
        hashed = run_command(["sha256sum", file], output=listing, sample_seconds=0)
        measured.add(hashed)
        measured.extra["digest_wall"] = hashed.wall
        with open(listing) as text:
            found = text.read().split()[0] if hashed.code == 0 else ""
        if found != payload.sha:
            measured.error = "wrong digest"

    def run_tool(self, link, payload, name, measured):
        directory = self.scratch(name)
        file = os.path.join(directory, "payload.7z")
        url = self.url(payload)
        if name == "curl":
            command = ["curl", "-sS", "--fail", "--cacert", self.ca, "-o", file, url]
        elif name == "wget":
            command = ["wget", "-q", "--ca-certificate=" + self.ca, "-O", file, url]
        else:
            connections = name.split("-x")[1]
            # -k1M: with the default 20M minimum split, 61 MB would get only 3 connections.
            command = ["aria2c", "-x" + connections, "-s" + connections, "-k1M", "--ca-certificate=" + self.ca,
                       "-d", directory, "-o", "payload.7z", "--allow-overwrite=true", "--auto-file-renaming=false",
                       "--console-log-level=warn", "--summary-interval=0", "--download-result=hide", url]
        offset = link.nginx.log_size("link")
        downloaded = run_command(link.in_client(command), output=os.path.join(directory, "out"), sample_seconds=0)
        measured.add(downloaded)
        measured.extra["download_wall"] = downloaded.wall
        if downloaded.code != 0:
            with open(os.path.join(directory, "out"), "rb") as text:
                measured.error = "{} exit {}: {}".format(name, downloaded.code, text.read()[-200:].decode(errors="replace"))
        else:
            self.digest_checked(measured, payload, file)
        requests = link.nginx.requests_since("link", offset, expected=1 if name in ("curl", "wget") else None)
        measured.extra["requests"] = request_records(requests, downloaded.started)
        shutil.rmtree(directory)

    def machine(self, payload):
        """A fresh emulated machine, as tests/cli/harness.py builds one."""
        root = tempfile.mkdtemp(prefix="qm-links-machine-", dir=self.args.scratch)
        env = {k: v for k, v in os.environ.items() if not k.startswith("QM_PLATFORM_")}
        env["SSL_CERT_FILE"] = self.ca
        for step in (["machine", "new", root], ["event", "create", bench_run.CANCEL_EVENT]):
            created = subprocess.run([payload.platform_tool, *step], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, timeout=60, check=False)
            if created.returncode != 0:
                shutil.rmtree(root, ignore_errors=True)
                raise RuntimeError("qm-platform failed: {}".format(created.stderr.decode(errors="replace")))
            if step[0] == "machine":
                env.update(line.split("=", 1) for line in created.stdout.decode().splitlines())
        drive_c = env["QM_PLATFORM_DRIVE_C"]
        cache_windows = "C:\\ProgramData\\Quellmark\\InstallerCache\\" + payload.sha
        cache = os.path.join(drive_c, "ProgramData", "Quellmark", "InstallerCache", payload.sha)
        command = [payload.program, "--cache-dir", cache_windows, "--status", cache_windows + "\\status.txt",
                   "--cancel-event", bench_run.CANCEL_EVENT]
        return root, env, command, cache

    def run_program(self, link, payload, measured):
        if payload.problem:
            measured.error = "skipped: " + payload.problem
            return
        try:
            root, env, command, cache = self.machine(payload)
        except RuntimeError as error:
            measured.error = str(error)
            return
        offset = link.nginx.log_size("link")
        ran = run_command(link.in_client(command), env=env, lines=True, watch=lambda: cache, sample_seconds=0,
                          watch_mask=IN_MODIFY | IN_MOVED_FROM)
        measured.add(ran)
        # product_outcome uses nothing of its Bench: the same check as bench/run's.
        bench_run.Bench.product_outcome(None, measured, payload, ran, cache)
        requests = link.nginx.requests_since("link", offset, expected=None if measured.error else 5, settle=0.3)
        measured.extra["requests"] = request_records(requests, ran.started)
        measured.extra["retried"] = any(text.startswith("ZTR_PROGRESS|retrying|") for _, text in ran.lines)
        if not measured.error:
            measured.extra["timing"] = segment_timing(ran, requests)
        shutil.rmtree(root, ignore_errors=True)


def request_records(requests, started):
    """nginx's log entries, times from the command's start: [start, end, status, bytes, range]."""
    return [[round(r.start - started, 4), round(r.end - started, 4), r.status, r.sent, r.range]
            for r in sorted(requests, key=lambda r: r.start)]


def segment_timing(ran, requests):
    """Where one program run's time went, times in seconds from its "connecting".

    Client side: each segment file's first and last write (inotify
    IN_MODIFY, the program's own writes; a chunk is written as it is read,
    so these are the first and last body bytes on the client), the progress
    lines, and the rename of payload.part. Server side: nginx's start
    ($msec − $request_time) and end ($msec, the last byte handed to the
    socket) of the probe and of each segment request, matched to a segment by
    its Range.
    """
    lines = [(stamp, text.split("|")[1]) for stamp, text in ran.lines if text.startswith("ZTR_PROGRESS|")]

    def stamps(name):
        return [stamp for stamp, phase in lines if phase == name]

    if not stamps("connecting") or not stamps("complete"):
        return None
    zero = stamps("connecting")[0]
    writes = {}
    for stamp, mask, name in ran.events:
        if mask & IN_MODIFY and name in SEGMENT_FILES:
            first, last = writes.get(name, (stamp, stamp))
            writes[name] = (min(first, stamp), max(last, stamp))
    moved = [stamp for stamp, mask, name in ran.events if mask & IN_MOVED_FROM and name == "payload.part"]
    probes = [r for r in requests if r.range == "bytes=0-0"]
    ranged = sorted((r for r in requests if r.status == 206 and r.range != "bytes=0-0"),
                    key=lambda r: int(re.findall(r"\d+", r.range)[0]) if re.findall(r"\d+", r.range) else 0)
    segments = []
    for index, name in enumerate(SEGMENT_FILES):
        first, last = writes.get(name, (None, None))
        server = ranged[index] if len(ranged) == len(SEGMENT_FILES) else None
        segments.append({
            "first_byte": None if first is None else first - zero,
            "last_byte": None if last is None else last - zero,
            "server_start": None if server is None else server.start - zero,
            "server_end": None if server is None else server.end - zero,
            "bytes": None if server is None else server.sent,
            "range": None if server is None else server.range,
        })
    verifying, complete = stamps("verifying"), stamps("complete")[0]
    ends = [s["last_byte"] for s in segments if s["last_byte"] is not None]
    last_byte = zero + max(ends) if len(ends) == len(SEGMENT_FILES) else None
    renamed = moved[0] if moved else None
    ended = ran.started + ran.wall
    timing = {
        "start": zero - ran.started,
        "probe_request": None if not probes else [probes[0].start - zero, probes[0].duration],
        "downloading": stamps("downloading")[0] - zero if stamps("downloading") else None,
        "segments": segments,
        "last_byte": None if last_byte is None else last_byte - zero,
        "complete": complete - zero,
        "wall": ended - zero,
    }
    if last_byte is not None and verifying:
        timing["after_last_byte"] = {
            "to_merge": verifying[0] - last_byte,
            "merge": verifying[-1] - verifying[0],
            "digest": (renamed if renamed else complete) - verifying[-1],
            "rename": complete - renamed if renamed else None,
            "exit": ended - complete,
            "total": ended - last_byte,
        }
    return timing


class Cell:
    def __init__(self, link, payload, rounds):
        self.link, self.payload, self.rounds = link, payload, rounds


def run_rounds(bench, cells, tools, record, rounds):
    for number in range(rounds):
        note("round {} of {}".format(number + 1, rounds))
        for cell in cells:
            if number >= cell.rounds:
                continue
            turn = number % len(tools)
            for name in tools[turn:] + tools[:turn]:
                measured = Measured(number)
                measured.load = os.getloadavg()[0]
                measured.extra["loads"] = list(os.getloadavg())
                try:
                    if name == "program":
                        bench.run_program(cell.link, cell.payload, measured)
                    else:
                        bench.run_tool(cell.link, cell.payload, name, measured)
                except (OSError, subprocess.SubprocessError) as error:
                    measured.error = "{}: {}".format(type(error).__name__, error)
                record(cell, name, measured)
                timing = measured.extra.get("timing") or {}
                spread = ""
                if timing.get("segments") and all(s["last_byte"] is not None for s in timing["segments"]):
                    spread = ", segments end at " + " ".join(
                        "{:.1f}".format(s["last_byte"]) for s in timing["segments"])
                note("  {} {} {}: {:.2f} s, load {:.1f}{} [{}]".format(
                    cell.link.profile.name, cell.payload.label, name, measured.wall, measured.load, spread,
                    measured.error or "ok"))


def check_tools():
    missing = sorted({package for path, package in TOOLS.items() if not bench_run.which(path)})
    if missing:
        bench_run.fail("missing Debian packages: {} (run bench/install-deps)".format(" ".join(missing)))


def main(argv):
    parser = argparse.ArgumentParser(prog="bench/run --links", description=__doc__.split("\n")[0])
    parser.add_argument("--profiles", default=",".join(p.name for p in PROFILES))
    parser.add_argument("--sizes", default="16M,61M,256M", help="of each profile's sizes, these (default %(default)s)")
    parser.add_argument("--tools", default=",".join(TOOL_NAMES))
    parser.add_argument("--build", action="store_true", help="build the Release program for every size first")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--slow-rounds", type=int, default=1, help="rounds of the slow cells (default %(default)s)")
    parser.add_argument("--cc", default="cubic", help="the server's congestion control where the profile names none")
    parser.add_argument("--timeout", type=int, default=1500, help="seconds a command may take (default %(default)s)")
    parser.add_argument("--scratch", default="/var/tmp")
    parser.add_argument("--results", default=os.path.join(bench_run.REPO, "build", "bench-results"))
    args = parser.parse_args(argv)
    by_name = {p.name: p for p in PROFILES}
    try:
        args.profiles = [by_name[name] for name in args.profiles.split(",") if name]
        wanted = {bench_run.parse_size(token) for token in args.sizes.split(",") if token}
    except (KeyError, ValueError) as error:
        parser.error("unknown profile or size: {}".format(error))
    tools = [t for t in args.tools.split(",") if t]
    if not tools or any(t not in TOOL_NAMES for t in tools):
        parser.error("--tools: of {}".format(",".join(TOOL_NAMES)))
    if not 1 <= args.rounds <= 50 or not 1 <= args.slow_rounds <= 50 or not 10 <= args.timeout <= 7200:
        parser.error("--rounds, --slow-rounds: 1 to 50; --timeout: 10 to 7200")
    for profile in args.profiles:
        profile.sizes = [s for s in profile.sizes if bench_run.parse_size(s) in wanted]
    args.profiles = [p for p in args.profiles if p.sizes]
    if not args.profiles:
        parser.error("no profile has one of these sizes")
    if os.geteuid() != 0:
        bench_run.fail("--links needs root: it makes network namespaces")
    check_tools()
    measure.RUN_TIMEOUT_SECONDS = args.timeout
    def stopped(signum, frame):
        note("stopped by signal {}; tearing down".format(signum))
        sys.exit(128 + signum)

    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, stopped)
    remove_stale_namespaces()

    work = tempfile.mkdtemp(prefix="qm-links-", dir=args.scratch)
    etc_made = not os.path.exists(ETC_NETNS)
    bench = None
    os.makedirs(args.results, exist_ok=True)
    out_json = os.path.join(args.results, "links.json")
    try:
        bench = LinkBench(args, work)
        bench.start_links()
        cells = []
        for link in bench.links:
            for token in link.profile.sizes:
                size = bench_run.parse_size(token)
                slow = token in link.profile.slow
                cells.append(Cell(link, bench.payloads[size], args.slow_rounds if slow else args.rounds))
        data = {
            "machine": {"cores": os.cpu_count(), "load_start": list(os.getloadavg()), "kernel": os.uname().release,
                        "versions": bench_run.versions() + [" ".join(first_line(["wget", "--version"]).split()[:3]),
                                                            first_line(["vde_switch", "--version"])]},
            "settings": {"rounds": args.rounds, "slow_rounds": args.slow_rounds, "cc": args.cc, "tools": tools,
                         "scratch": args.scratch, "demo_size": DEMO_SIZE},
            "profiles": [dict(link.profile.record(link.cc), route=link.route, tcp=link.tcp_settings,
                              sizes=[bench_run.parse_size(s) for s in link.profile.sizes],
                              slow=[bench_run.parse_size(s) for s in link.profile.slow]) for link in bench.links],
            "runs": [],
        }
        started, busy_start = time.monotonic(), bench_run.busy_cores()

        def record(cell, name, measured):
            busy_now = bench_run.busy_cores()
            data["runs"].append({"profile": cell.link.profile.name, "size": cell.payload.size,
                                 "label": cell.payload.label, "command": name, **measured.record()})
            data["machine"].update({"load_end": list(os.getloadavg()), "seconds": time.monotonic() - started,
                                    "busy_cores": (busy_now[0] - busy_start[0]) / max(1, busy_now[1] - busy_start[1])
                                    * (os.cpu_count() or 1)})
            with open(out_json + ".new", "w") as out:
                json.dump(data, out, indent=1)
                out.write("\n")
            os.replace(out_json + ".new", out_json)

        run_rounds(bench, cells, tools, record, max(c.rounds for c in cells))
    finally:
        if bench is not None:
            bench.stop()
        measure.kill_command_of(os.getpid())
        shutil.rmtree(work, ignore_errors=True)
        if etc_made:
            try:
                os.rmdir(ETC_NETNS)
            except OSError:
                pass
    links_report.write(out_json, args.results)
    note("wrote {}".format(args.results))


def first_line(command):
    completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    return completed.stdout.decode(errors="replace").strip().splitlines()[0] if completed.stdout else command[0]


if __name__ == "__main__":
    main(sys.argv[1:])
