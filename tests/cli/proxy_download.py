"""The download behind a forward proxy and with a dead first address, as a
process, on both builds (run inside tests/server/with_server --netns, with a
program built for its payload).

Each row lays the machine's proxy settings down as an administrator or a
user would (`qm-platform proxy ...`; under Wine `qm-wine-machine.exe proxy
...`, in the prefix's registry), runs the program and reads what reached
each proxy from its own log: squid (Debian's, started here with its own
config and log) for tunnels, a proxy that asks for Basic credentials and the
bypass list; one_answer_proxy.py for the answers squid cannot be made to give
(403, 502 and 503 to CONNECT, a close after it, TLS with a certificate the
machine does not trust); a proxy port that is down.
A last row gives the release host two addresses, the first routed to
nowhere (its SYNs vanish), and no proxy. Figures per row (CONNECTs, seconds,
bytes a resume fetched) are printed at the end.
"""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
from typing import NamedTuple, Optional


from cli import harness
from cli.harness import ProgramTestCase
from cli.served_release import ServedRelease
from server import forward_proxies

EVENT = "Local\\QuellmarkDownloadCancel-9a0c"
WAIT_SECONDS = 60
# The program's connect timeout: a dead address costs a connection at most that.
CONNECT_TIMEOUT_SECONDS = 10
# An address whose SYNs vanish: routed to loopback, where nothing owns it.
DEAD_NETWORK = "10.78.77.0/24"
DEAD_ADDRESS = "10.78.77.2"
# Its source address, so that the name's two addresses tie on scope and the
# dead one comes first by precedence (glibc sorts by RFC 6724: with a
# loopback source it would put 127.0.0.1 first whatever /etc/hosts says).
DEAD_ROUTE_SOURCE = "10.78.0.1"
GAI_CONF = """\
precedence ::1/128 50
precedence ::/0 40
precedence 2002::/16 30
precedence ::/96 20
precedence ::ffff:0:0/96 10
precedence ::ffff:{}/120 45
""".format(DEAD_NETWORK.split("/")[0])
CACHE_FILES_OF_A_DOWNLOAD = {"payload.part", "payload.7z", "validator.txt", "segments.validator.txt",
                             "segment-0.part", "segment-1.part", "segment-2.part", "segment-3.part"}

squid = None
scripted = {}
served = None
figures = []


class Row(NamedTuple):
    label: str
    source: Optional[str]  # "machine" (netsh winhttp set proxy) or "user" (Internet Settings); None: no proxy
    proxy: Optional[str]   # "squid", "squid-auth", a scripted answer ("403" ...), "down"
    bypass: str
    exit_code: int
    phase: str
    code: int
    attempt: int
    connects: int          # CONNECTs at the proxy in the (last) run
    requests: int          # requests at the release server in the (last) run
    kill: bool = False     # SIGKILL a third of the way, then resume
    dead_first_address: bool = False
    wine_code: Optional[int] = None  # where Wine's WinHTTP gives another code than Windows


def rows(host):
    domain = host.split(".", 1)[1] if "." in host else host
    return [
        Row("through squid (netsh's settings): the probe and four segments, a tunnel each", "machine", "squid", "",
            0, "complete", 0, 1, 5, 5),
        Row("SIGKILL part way through squid (the user's settings), then a resume of the missing bytes", "user",
            "squid", "", 0, "complete", 0, 1, 5, 5, kill=True),
        Row("the bypass list sends the release host direct", "user", "squid", "<local>;*." + domain,
            0, "complete", 0, 1, 0, 5),
        Row("<local> alone does not: a dotted host still goes through squid", "machine", "squid", "<local>",
            0, "complete", 0, 1, 5, 5),
        Row("a proxy that asks for Basic credentials: 407 at once, no retry", "user", "squid-auth", "",
            3, "error", 100407, 1, 1, 0),
        Row("a proxy that refuses CONNECT (403): no retry", "machine", "403", "", 3, "error", 100403, 1, 1, 0),
        Row("502 to CONNECT: retried, three attempts", "machine", "502", "", 3, "error", 100502, 3, 3, 0),
        Row("503 to CONNECT: retried, three attempts", "machine", "503", "", 3, "error", 100503, 3, 3, 0),
        Row("a proxy that closes after CONNECT: 12030, retried", "machine", "close", "", 3, "error", 12030, 3, 3, 0),
        Row("a proxy that is down: 12029, retried", "machine", "down", "", 3, "error", 12029, 3, 0, 0),
        Row("a proxy that intercepts TLS with a CA the machine does not trust: 12175, retried", "machine",
            "intercept", "", 3, "error", 12175, 3, 3, 0, wine_code=12157),
        Row("no proxy, the release host's first address dead: the second serves", None, None, "",
            0, "complete", 0, 1, 0, 5, dead_first_address=True),
    ]


def setUpModule():
    global squid, served
    if os.environ.get("QM_TEST_SERVER_PORT") != "443":
        return  # the test skips, saying why
    served = ServedRelease.around_the_test()
    squid = forward_proxies.Squid()
    harness.print_on_failure("squid's access log", squid.log_text)
    harness.print_on_failure("squid's cache.log", squid.cache_log)
    for answer in ("403", "502", "503", "close"):
        scripted[answer] = forward_proxies.OneAnswerProxy(answer)
    scripted["intercept"] = forward_proxies.OneAnswerProxy("intercept", os.environ["QM_TEST_SERVER_HOST"])


def tearDownModule():
    if squid is not None:
        squid.stop()
    for proxy in scripted.values():
        proxy.stop()
    if figures:
        print("\nfigures ({}):".format("the Windows build under Wine" if harness.under_wine() else "the Linux build"))
        print("| row | CONNECTs | seconds | bytes fetched by the resume |")
        print("| --- | --- | --- | --- |")
        for line in figures:
            print(line)


def free_port():
    """A loopback port nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ProxyDownloadTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.require_private_pools()
        if squid is None:
            self.skipTest("needs the release server on port 443 in private namespaces, as root "
                          "(tests/server/with_server --netns), where squid runs beside it")
        if not self.tool_ok("proxy", "machine", "reset"):
            self.skipTest("the machine's tool lays no proxy settings down (under Wine: qm-wine-machine.exe "
                          "proxy, which comes with the Wine tier's WinHTTP that reads them)")
        with open(served.payload, "rb") as payload:
            self.payload = payload.read()
        self.host = os.environ["QM_TEST_SERVER_HOST"]
        self.set_script([])
        self.addCleanup(self.set_script, [])
        self.addCleanup(self.reset_proxies)
        self.cache_dir, self.cache_linux = harness.cache_paths(self.machine)
        self.args = ["--cache-dir", self.cache_dir, "--status", self.cache_dir + "\\status.txt", "--cancel-event", EVENT]
        self.create_event(EVENT)

    def tool_ok(self, *args):
        completed = subprocess.run(harness.tool_command(*args), env=self.machine.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=harness.RUN_TIMEOUT_SECONDS,
                                   check=False)
        return completed.returncode == 0

    def tool(self, *args):
        completed = subprocess.run(harness.tool_command(*args), env=self.machine.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=harness.RUN_TIMEOUT_SECONDS,
                                   check=False)
        self.assertEqual(completed.returncode, 0, "{}: {!r}".format(args, completed.stderr))

    def reset_proxies(self):
        self.tool("proxy", "machine", "reset")
        self.tool("proxy", "user", "reset")

    @staticmethod
    def set_script(entries):
        served.script(entries)

    def run_to_end(self):
        """The program from start to exit: (exit code, lines, seconds)."""
        start = time.monotonic()
        with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
            process = subprocess.Popen(harness.program_command(self.args), env=self.machine.env,
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=errors)
            code = process.wait(harness.RUN_TIMEOUT_SECONDS)
            seconds = time.monotonic() - start
            output.seek(0)
            errors.seek(0)
            self.stderr = errors.read()[-3000:].decode("utf-8", "replace")
            lines = harness.progress_lines(output.read())
        return code, lines, seconds

    def kill_part_way(self):
        """A run killed with SIGKILL once a third of the payload is on disk: the bytes it left."""
        self.set_script([{"rate": 1048576}] * 5)
        with tempfile.TemporaryFile() as output:
            process, _ = harness.start_in_background(self, harness.program_command(self.args), self.machine.env,
                                                     stdout=output)
            harness.wait_for_status(self, os.path.join(self.cache_linux, "status.txt"),
                                    lambda f: f["phase"] == "downloading" and f["done"] > len(self.payload) // 3,
                                    process, who="the run to be killed part way", seconds=WAIT_SECONDS)
            process.send_signal(signal.SIGKILL)
            process.wait(WAIT_SECONDS)
        self.set_script([])
        return harness.bytes_on_disk(self.cache_linux, harness.SEGMENT_FILES)

    def proxy_of(self, row):
        """(address for the settings, the port squid's log shows, the one-answer proxy) of a row."""
        if row.proxy == "squid":
            return "127.0.0.1:{}".format(forward_proxies.OPEN_PORT), forward_proxies.OPEN_PORT, None
        if row.proxy == "squid-auth":
            return "127.0.0.1:{}".format(forward_proxies.AUTH_PORT), forward_proxies.AUTH_PORT, None
        if row.proxy == "down":
            return "127.0.0.1:{}".format(free_port()), None, None
        return "127.0.0.1:{}".format(scripted[row.proxy].port), None, scripted[row.proxy]

    def give_the_host_a_dead_first_address(self):
        """The release host resolves to the dead address, then to the
        server's: /etc/hosts and /etc/gai.conf bind-mounted in with_server's
        mount namespace, the route in its network namespace (only this test
        sees them)."""
        subprocess.run(["ip", "addr", "replace", DEAD_ROUTE_SOURCE + "/32", "dev", "lo"], check=True)
        subprocess.run(["ip", "route", "replace", DEAD_NETWORK, "dev", "lo", "src", DEAD_ROUTE_SOURCE], check=True)
        directory = tempfile.mkdtemp(prefix="qm-names-")
        hosts = os.path.join(directory, "hosts")
        with open(hosts, "w") as out:
            out.write("127.0.0.1\tlocalhost\n{0}\t{1}\n127.0.0.1\t{1}\n".format(DEAD_ADDRESS, self.host))
        gai = os.path.join(directory, "gai.conf")
        with open(gai, "w") as out:
            out.write(GAI_CONF)
        for mine, system in ((hosts, "/etc/hosts"), (gai, "/etc/gai.conf")):
            subprocess.run(["mount", "--bind", mine, system], check=True)
            self.addCleanup(subprocess.run, ["umount", system], check=True)
        order = [entry[4][0] for entry in socket.getaddrinfo(self.host, 443, type=socket.SOCK_STREAM)]
        self.assertEqual(order, [DEAD_ADDRESS, "127.0.0.1"], "the dead address must come first")

    def test_each_proxy_and_address_case_ends_as_its_row_says(self):
        clean_seconds = None
        for row in rows(self.host):
            with self.subTest(row.label):
                if harness.under_wine():
                    self.machine.remove_product_folder()
                else:
                    self.clear_cache()
                self.reset_proxies()
                address, squid_port, scripted_proxy = (None, None, None) if row.proxy is None else self.proxy_of(row)
                if row.source is not None:
                    arguments = [address] + ([row.bypass] if row.bypass else [])
                    self.tool("proxy", row.source, "set", *arguments)
                if row.dead_first_address:
                    self.give_the_host_a_dead_first_address()
                resumed = None
                if row.kill:
                    before = squid.mark()
                    kept = self.kill_part_way()
                    self.assertGreater(kept, 0)
                    self.assertLess(kept, len(self.payload))
                    # squid logs a tunnel once it has closed: the killed run's
                    # five, before the resume's are counted.
                    self.assertEqual(len(squid.connects(before, squid_port, 5)), 5)
                mark = squid.mark()
                scripted_before = len(scripted_proxy.connects()) if scripted_proxy else 0
                moment = time.monotonic()
                code, lines, seconds = self.run_to_end()
                # The retries say what failed an attempt; the last lines how it ended.
                retried = [line for line in lines if line[1] == "retrying"]
                detail = "retries: {} last lines: {} stderr: {}".format(retried, lines[-6:], self.stderr)

                self.assertEqual(code, row.exit_code, detail)
                self.assertTrue(lines, detail)
                last = lines[-1]
                code_expected = row.wine_code if harness.under_wine() and row.wine_code else row.code
                self.assertEqual((last[1], int(last[6]), int(last[5])), (row.phase, code_expected, row.attempt), detail)
                requests = served.requests_begun_after(moment, row.requests)
                self.assertEqual(len(requests), row.requests, requests)
                if squid_port is not None:
                    connects = squid.connects(mark, squid_port, row.connects)
                    self.assertEqual(len(connects), row.connects, connects)
                    for _, target in connects:
                        self.assertEqual(target, "{}:443".format(self.host))
                    connect_count = len(connects)
                elif scripted_proxy is not None:
                    found = scripted_proxy.connects()[scripted_before:]
                    self.assertEqual(len(found), row.connects, found)
                    for entry in found:
                        self.assertEqual(json.loads(entry)["line"], "CONNECT {}:443 HTTP/1.1".format(self.host))
                    connect_count = len(found)
                else:
                    connect_count = 0
                if squid_port is None and row.proxy is not None:
                    # Nothing of it reached squid either.
                    self.assertEqual(squid.connects(mark, forward_proxies.OPEN_PORT, 0), [])

                if row.phase == "complete":
                    with open(os.path.join(self.cache_linux, "payload.7z"), "rb") as result:
                        self.assertTrue(result.read() == self.payload, "payload.7z is not the payload")
                    if row.requests:
                        segments = [r for r in requests if dict((n.lower(), v) for n, v in r["headers"]).get("range")
                                    != "bytes=0-0"]
                        fetched = sum(r["body_bytes"] for r in segments)
                        if row.kill:
                            resumed = fetched
                            self.assertEqual(fetched, len(self.payload) - kept, "the resume fetched other bytes")
                        else:
                            self.assertEqual(fetched, len(self.payload))
                else:
                    # A proxy's refusal stores nothing of the payload.
                    left = set(os.listdir(self.cache_linux)) if os.path.isdir(self.cache_linux) else set()
                    self.assertEqual(left & CACHE_FILES_OF_A_DOWNLOAD, set(), left)
                    retrying = [line for line in lines if line[1] == "retrying"]
                    self.assertEqual(len(retrying), row.attempt - 1, detail)

                if row.label.startswith("through squid"):
                    clean_seconds = seconds
                if row.dead_first_address and clean_seconds is not None:
                    # The probe, then the four segments at once, each pays the
                    # dead address at most the connect timeout; the clean run's
                    # time stands for the transfer itself, with 10 s to spare.
                    self.assertLessEqual(seconds - clean_seconds, 2 * CONNECT_TIMEOUT_SECONDS + 10, detail)
                figures.append("| {} | {} | {:.1f} | {} |".format(row.label, connect_count, seconds,
                                                                    "-" if resumed is None else resumed))

    def clear_cache(self):
        if os.path.isdir(self.cache_linux):
            for name in os.listdir(self.cache_linux):
                os.remove(os.path.join(self.cache_linux, name))


if __name__ == "__main__":
    harness.main()
