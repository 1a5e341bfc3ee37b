"""The NSIS example installer (examples/nsis-installer), built by the Windows
build, run silently (/S) under Wine against the release server over real
TLS: a download that ends installed with the right digest and the cache
removed, a cancel part way and a run that fetches only the missing bytes,
server failures in words, an installation folder refused before any
request, and a killed installer whose job object ends the downloader;
the guide's check for another instance, as the installer applies it; and
release descriptions that break the guide's rule, each refused with its
first fault named before anything starts. Its outcome is read from its exit
code and from the log it writes (/LOG=), which also holds the downloader's
raw lines."""

import concurrent.futures
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import time


from cli import harness
from cli import download_case
from cli.download_case import is_probe, setUpModule, tearDownModule  # noqa: F401

# Slow enough that a cancel at 20 MB lands in the middle of the transfer.
SLOW = [{"rate": 12_000_000}] * 5


def wine_processes(name):
    """The pids of this prefix's Wine processes that run the program name:
    Wine gives each the Windows command line as its own."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as environ:
                prefix = b"WINEPREFIX=" + os.environ["QM_WINEPREFIX"].encode()
                here = prefix in environ.read().split(b"\0")
        except OSError:
            continue
        if here and words and words[0].lower().endswith(name.lower().encode()):
            found.append(int(pid))
    return found


HERE = os.path.dirname(os.path.abspath(__file__))
INSTALLER_SOURCE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples", "nsis-installer", "installer.nsi")


def probe_path():
    return os.path.join(os.path.dirname(harness.options.program), "tests", "qm-installer-probe.exe")


def installer_path():
    """The build puts it below the program's directory."""
    return os.path.join(os.path.dirname(harness.options.program), "examples", "nsis-installer",
                        "quellmark-installer.exe")


class NsisInstallerTest(download_case.DownloadCase):
    def setUp(self):
        super().setUp()
        if not harness.under_wine():
            self.skipTest("the NSIS installer is a Windows program (Windows build only)")
        if not os.path.isfile(installer_path()):
            self.fail(f"not built: {installer_path()}")
        log_dir = tempfile.mkdtemp(prefix="qm-nsis-log-")
        self.addCleanup(shutil.rmtree, log_dir, True)
        self.log = os.path.join(log_dir, "installer.log")
        self.installed = os.path.join(self.machine.drive_c, "Program Files", "Quellmark")
        self.addCleanup(shutil.rmtree, self.installed, True)

    def install(self, *options, install_dir=None):
        """Runs the installer silently; (exit code, outcome words, progress
        lines of this run). Without install_dir, into its default folder,
        C:\\Program Files\\Quellmark."""
        if os.path.exists(self.log):
            os.remove(self.log)
        # NSIS takes /D= only last and unquoted, so a folder with a space
        # cannot be given through Wine, which quotes such an argument.
        assert install_dir is None or " " not in install_dir, install_dir
        args = ["/S", "/LOG=" + harness.program_path(self.log), *options]
        args += ["/D=" + install_dir] if install_dir else []
        result = harness.run_program(self.machine, args, program=installer_path())
        if not os.path.exists(self.log):
            self.fail(f"no log: exit {result.code}, stdout {result.stdout[-500:]!r}, stderr {result.stderr[-1500:]!r}")
        with open(self.log, encoding="ascii") as log:
            lines = log.read().splitlines()
        outcomes = [line for line in lines if line.startswith("outcome: ")]
        detail = f"exit {result.code}, log {lines[-12:]!r}, server {download_case.served.requests()[-3:]!r}"
        self.assertEqual(len(outcomes), 1, detail)
        self.assertEqual(outcomes[0].split(" ")[1], str(result.code), detail)
        progress = harness.progress_lines("\n".join(line for line in lines if line.startswith("ZTR_PROGRESS|")))
        return result.code, outcomes[0].split(" ", 2)[2], progress, detail

    def build_installer(self, description, directory):
        """The example installer with another release description beside
        the same program, built as the Windows build does."""
        os.makedirs(directory)
        shutil.copy(harness.options.program, directory)
        with open(os.path.join(directory, "quellmark-release.ini"), "wb") as ini:
            ini.write(description)
        out = os.path.join(directory, "quellmark-installer.exe")
        subprocess.run(["makensis", "-V2", "-WX", "-DPROGRAM_DIR=" + directory, "-DOUTFILE=" + out,
                        INSTALLER_SOURCE], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, check=True, timeout=harness.RUN_TIMEOUT_SECONDS)
        return out

    def installed_digest(self):
        with open(os.path.join(self.installed, "payload.7z"), "rb") as payload:
            return hashlib.sha256(payload.read()).hexdigest()

    def test_a_download_installs_the_payload_and_removes_the_cache(self):
        download_case.served.script([])
        code, outcome, progress, detail = self.install()
        self.assertEqual((code, outcome), (0, "The download is complete."), detail)
        self.assertEqual(progress[-1][1], "complete", detail)
        self.assertEqual(self.installed_digest(), self.digest)
        # --cleanup ran: the cache directory is gone, and so is the
        # downloader the installer unpacked for the run.
        self.assertFalse(os.path.exists(self.cache_linux), detail)
        self.assertFalse(os.path.exists(os.path.join(self.machine.drive_c, "Program Files", "Quellmark Setup")))

    def test_a_cancel_part_way_keeps_the_bytes_and_the_next_run_fetches_the_rest(self):
        download_case.served.script(SLOW)
        code, outcome, progress, detail = self.install("/CANCELAFTER=20000000")
        self.assertEqual(code, 2, detail)
        self.assertEqual(outcome, "The download was cancelled. Run the installer again to resume where it stopped.")
        self.assertEqual((progress[-1][1], progress[-1][6]), ("cancelled", "1223"), detail)
        kept = self.on_disk()
        self.assertGreaterEqual(kept, 20_000_000, detail)
        self.assertFalse(os.path.exists(os.path.join(self.installed, "payload.7z")))

        download_case.served.script([])
        code, outcome, progress, detail = self.install()
        self.assertEqual((code, outcome), (0, "The download is complete."), detail)
        downloading = [line for line in progress if line[1] == "downloading"]
        self.assertEqual(int(downloading[0][2]), kept, detail)
        transfers = [r for r in download_case.served.requests() if not is_probe(r)]
        self.assertEqual(sum(r["body_bytes"] for r in transfers), download_case.served.size - kept,
                         "the second run must fetch exactly the missing bytes")
        self.assertEqual(self.installed_digest(), self.digest)

    def test_a_killed_installer_takes_the_downloader_with_it(self):
        # The job object the installer put the downloader in ends it when
        # the installer's handle to the job goes, with the installer. At
        # 2 MB/s the download would take half a minute: a downloader that
        # went on alone would leave payload.7z behind.
        download_case.served.script([{"rate": 2_000_000}] * 5)
        installer = subprocess.Popen(harness.command_for(installer_path(), ["/S"]), env=self.machine.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: installer.poll() is None and installer.kill())
        self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > 0, installer)
        killed = wine_processes("quellmark-installer.exe")
        self.assertEqual(len(killed), 1, "the installer's Wine process")
        self.assertTrue(wine_processes("quellmark-download.exe"), "the downloader's Wine process")
        os.kill(killed[0], signal.SIGKILL)
        installer.wait(harness.RUN_TIMEOUT_SECONDS)
        deadline = time.monotonic() + harness.RUN_TIMEOUT_SECONDS
        while wine_processes("quellmark-download.exe"):
            self.assertLess(time.monotonic(), deadline, "the downloader outlived its installer")
            time.sleep(0.05)
        kept = self.on_disk()
        self.assertFalse(os.path.exists(self.cache_file("payload.7z")), "the downloader went on alone")

        download_case.served.script([])
        code, outcome, progress, detail = self.install()
        self.assertEqual((code, outcome), (0, "The download is complete."), detail)
        self.assertGreaterEqual(int([line for line in progress if line[1] == "downloading"][0][2]), kept, detail)
        self.assertEqual(self.installed_digest(), self.digest)

    def test_a_failure_ends_in_words_and_installs_nothing(self):
        rows = [
            # (label, server script, install folder, exit code, words, requests)
            ("HTTP 404", [{"status": 404}], None, 3, "The server refused the download (HTTP 404).", None),
            ("HTTP 503 in every attempt", [{"status": 503}] * 3, None, 3,
             "The server refused the download (HTTP 503).", None),
            ("an installation folder outside Program Files", [], "C:\\Users\\Public\\Quellmark", 5,
             "The installation folder C:\\Users\\Public\\Quellmark cannot be used", 0),
        ]
        for label, script, install_dir, exit_code, words, requests in rows:
            with self.subTest(label):
                download_case.served.script(script)
                code, outcome, _, detail = self.install(install_dir=install_dir)
                self.assertEqual(code, exit_code, detail)
                self.assertTrue(outcome.startswith(words), detail)
                self.assertFalse(os.path.exists(os.path.join(self.installed, "payload.7z")))
                if requests is not None:
                    self.assertEqual(len(download_case.served.requests()), requests)

    def test_the_guides_lock_check_tells_another_download_only_with_read_access(self):
        # Another instance: the program itself, downloading slowly, holds
        # download.lock while the check runs.
        download_case.served.script([{"rate": 2_000_000}] * 5)
        other, _ = self.start()
        self.wait_for_status(lambda f: f["phase"] == "downloading" and f["done"] > 0, other)
        lock = self.cache + "\\download.lock"
        rows = [
            # (label, access, the error the open gives)
            ("GENERIC_READ, the guide's: 32, another instance", "0x80000000", "32"),
            # No access asked, no part in the sharing check: it opens.
            ("access 0: it opens, and cannot tell", "0", "0"),
        ]
        for label, access, error in rows:
            with self.subTest(label):
                result = harness.run_program(self.machine, ["lock-check", lock, access], program=probe_path())
                self.assertEqual((result.code, result.stdout.decode().strip()), (0, error), result)
        code, outcome, _, detail = self.install()
        self.assertEqual((code, outcome), (5, "Another installer is downloading this file. Try again once it has "
                                              "finished."), detail)
        harness.set_event(self.machine, download_case.EVENT)
        self.assertEqual(other.wait(harness.RUN_TIMEOUT_SECONDS), 2)

    def test_a_release_description_that_breaks_the_rule_is_refused_by_its_first_fault(self):
        with open(os.path.join(os.path.dirname(harness.options.program), "quellmark-release.ini"), "rb") as ini:
            good = ini.read()
        lines = good.split(b"\r\n")
        header = lines.index(b"[QUELLMARK_RELEASE]")
        at = {line.split(b"=", 1)[0]: i for i, line in enumerate(lines) if b"=" in line}
        number = {key: i + 1 for key, i in at.items()}  # 1-based, as the message counts

        def edit(key, value):
            changed = list(lines)
            changed[at[key]] = key + b"=" + value
            return b"\r\n".join(changed)

        def insert(index, line):
            return b"\r\n".join(lines[:index] + [line] + lines[index:])

        other = "0" * 64
        another_build = edit(b"SHA256", other.encode())
        another_build = b"\r\n".join(
            line.replace(harness.options.release_digest.encode(), other.encode()) for line in another_build.split(b"\r\n"))
        rows = [
            # (label, description, the fault named)
            ("a byte-order mark", b"\xef\xbb\xbf" + good, "line 1 holds a byte that is not printable ASCII (0xEF)"),
            ("a NUL in a value", edit(b"HOST", b"releases\0.quellmark.test"),
             f"line {number[b'HOST']} holds a byte that is not printable ASCII (0x00)"),
            ("CR CR LF", good.replace(b"\r\nHOST=", b"\r\r\nHOST=", 1),
             f"line {number[b'VERSION']} holds a carriage return that does not end it"),
            ("a stray CR inside a line", edit(b"HOST", b"releases.quellmark\r.test"),
             f"line {number[b'HOST']} holds a carriage return that does not end it"),
            ("spaces around =", good.replace(b"SIZE=", b"SIZE = ", 1),
             f"line {number[b'SIZE']} is neither empty, a comment, the header nor KEY=VALUE"),
            ("a lower-case key", good.replace(b"SIZE=", b"Size=", 1),
             f"line {number[b'SIZE']} is neither empty, a comment, the header nor KEY=VALUE"),
            ("a second header", insert(len(lines) - 1, b"[QUELLMARK_RELEASE]"),
             f"line {len(lines)} is a second [QUELLMARK_RELEASE] header"),
            ("a key before the header", insert(header, b"SIZE=1"),
             f"line {header + 1}: a key before the [QUELLMARK_RELEASE] header"),
            ("a key twice", insert(len(lines) - 1, b"SHA256=" + harness.options.release_digest.encode()),
             f"line {len(lines)}: SHA256 a second time"),
            ("a key missing", b"\r\n".join(l for i, l in enumerate(lines) if i != at[b"CACHE_DIR_IN_PROGRAMDATA"]),
             "CACHE_DIR_IN_PROGRAMDATA is missing"),
            ("no header", b"\r\n".join(l for i, l in enumerate(lines) if i != header),
             f"line {number[b'VERSION'] - 1}: a key before the [QUELLMARK_RELEASE] header"),
            ("a value of 1 MiB", edit(b"VERSION", b"1" * (1 << 20)), "it is larger than 16 KiB"),
            ("an upper-case digest", edit(b"SHA256", harness.options.release_digest.upper().encode()),
             f"line {number[b'SHA256']}: SHA256 is not 64 lower-case hexadecimal digits"),
            ("a size with a leading zero", edit(b"SIZE", b"061477609"),
             f"line {number[b'SIZE']}: SIZE is not a decimal number of at most 20 digits without a leading zero"),
            ("a version with a space", edit(b"VERSION", b"0.13 .1"),
             f"line {number[b'VERSION']}: VERSION is empty or holds a space"),
            ("a URL of another path", edit(b"URL", b"https://releases.quellmark.test/x.7z"),
             "URL is not https://HOST/releases/Quellmark/VERSION/SHA256.7z"),
            ("a cache path of another digest", edit(b"CACHE_DIR_IN_PROGRAMDATA", b"Quellmark\\InstallerCache\\" + other.encode()),
             "CACHE_DIR_IN_PROGRAMDATA is not Quellmark\\InstallerCache\\SHA256"),
            ("another build's, consistent in itself", another_build,
             "the program beside it refuses its URL (exit code 6): it describes another build"),
        ]
        scratch = tempfile.mkdtemp(prefix="qm-nsis-descriptions-")
        self.addCleanup(shutil.rmtree, scratch, True)
        # makensis builds them all at once; the installers then run in turn.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            built = list(pool.map(lambda row: self.build_installer(row[1][1], os.path.join(scratch, str(row[0]))),
                                  enumerate(rows)))
        for (label, _, fault), installer in zip(rows, built):
            with self.subTest(label):
                if os.path.exists(self.log):
                    os.remove(self.log)
                result = harness.run_program(self.machine, ["/S", "/LOG=" + harness.program_path(self.log)],
                                             program=installer)
                with open(self.log, encoding="ascii") as log:
                    logged = log.read().splitlines()
                self.assertEqual(result.code, 1, logged)
                self.assertEqual(logged, [f"outcome: 1 The release description quellmark-release.ini cannot be "
                                          f"used: {fault}. This installer is configured wrongly: please report "
                                          f"this to Quellmark support."])
                self.assertEqual(download_case.served.requests(), [])
                self.assertFalse(os.path.exists(self.cache_linux))
                self.assertFalse(os.path.exists(os.path.join(self.machine.drive_c, "Program Files",
                                                             "Quellmark Setup")))
        # The rule's other side: line feeds alone and a last line without
        # one are a description like the build's (the server's 404 shows
        # that the download started).
        installer = self.build_installer(good.replace(b"\r\n", b"\n").rstrip(b"\n"), os.path.join(scratch, "lf"))
        download_case.served.script([{"status": 404}])
        result = harness.run_program(self.machine, ["/S", "/LOG=" + harness.program_path(self.log)], program=installer)
        self.assertEqual(result.code, 3)


if __name__ == "__main__":
    harness.main()
