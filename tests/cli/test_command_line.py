"""The command line as the installer meets it: exit codes, and silence on
standard output for every command line that is refused."""

import unittest


from cli import harness
from cli.harness import ProgramTestCase, under_wine

EXIT_OK = 0
EXIT_CANCELLED = 2
EXIT_SYSTEM = 5
EXIT_CONFIGURATION = 6

PREFIX = "Local\\QuellmarkDownloadCancel-"
HEX_64 = "0123456789abcdef" * 4


class Release:
    """The compiled-in release URL, taken apart into what the build set."""

    def __init__(self):
        self.url = harness.options.release_url
        self.host = harness.options.release_host
        scheme_and_host = "https://" + self.host
        assert self.url.startswith(scheme_and_host), (self.url, self.host)
        self.path = self.url[len(scheme_and_host):]
        # /releases/Quellmark/<version>/<digest>.7z
        _, self.releases, self.product, self.version, file_name = self.path.split("/")
        self.digest = file_name[: -len(".7z")]

    def path_with(self, version=None, digest=None, product=None):
        return "/{}/{}/{}/{}.7z".format(self.releases, product or self.product, version or self.version,
                                         digest or self.digest)

    def other_digest(self):
        return ("1" if self.digest[0] == "0" else "0") + self.digest[1:]


def cache_dir(release):
    return harness.INSTALLER_CACHE + "\\" + release.digest


def download_args(release, event=PREFIX + "00ff", **replace):
    """A well-formed download command line; replace={"--status": None} drops one."""
    options = {"--cache-dir": cache_dir(release), "--status": cache_dir(release) + "\\status.txt",
               "--cancel-event": event}
    options.update(replace)
    args = []
    for word, value in options.items():
        if value is not None:
            args += [word, value]
    return args


class CommandLineTest(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.release = Release()

    def assertNothingWritten(self, args):
        # A refused command line leaves no trace but the exit code; the stand-in
        # can show it (under Wine the prefix is shared with other tests).
        if not under_wine():
            self.assertEqual(self.machine.entries_under("ProgramData"), [], f"args={args!r}")

    def assertRefused(self, rows, code):
        for label, args in rows:
            with self.subTest(label):
                result = self.run_program(*args)
                self.assertOutcome(result, code, args)
                self.assertNothingWritten(args)

    def test_malformed_command_lines_are_refused(self):
        release = self.release
        base = download_args(release)
        rows = [
            ("no arguments", []),
            ("a single option word", ["--cache-dir"]),
            ("odd argument count", base[:-1]),
            ("option word without value at the end", base + ["--status"]),
            ("unknown option", ["--verbose", "1"] + base),
            ("option word in other case: --Cache-Dir", ["--Cache-Dir"] + base[1:]),
            ("option word in capitals: --STATUS", download_args(release, **{"--status": None})
             + ["--STATUS", cache_dir(release) + "\\status.txt"]),
            ("option word in other case: --Cancel-Event", download_args(release, **{"--cancel-event": None})
             + ["--Cancel-Event", PREFIX + "00ff"]),
            ("option and value joined", ["--cache-dir=" + cache_dir(release)] + base[2:]),
            ("--cache-dir missing", download_args(release, **{"--cache-dir": None})),
            ("--status missing", download_args(release, **{"--status": None})),
            ("--cancel-event missing", download_args(release, **{"--cancel-event": None})),
            ("--cache-dir empty", download_args(release, **{"--cache-dir": ""})),
            ("--status empty", download_args(release, **{"--status": ""})),
            ("--cancel-event empty", download_args(release, **{"--cancel-event": ""})),
            ("--cleanup with an extra argument", ["--cleanup", cache_dir(release), "extra"]),
            ("--cleanup alone", ["--cleanup"]),
            ("--validate-url-only alone", ["--validate-url-only"]),
            ("--validate-install-dir alone", ["--validate-install-dir"]),
            ("--validate-url-only with three more", ["--validate-url-only", release.url, "extra", "more"]),
            ("side-mode word among download options", base + ["--cleanup", cache_dir(release)]),
        ]
        self.assertRefused(rows, EXIT_SYSTEM)

    def test_rejected_cancel_event_names(self):
        names = [
            ("bare prefix", PREFIX),
            ("65 hex digits", PREFIX + HEX_64 + "0"),
            ("a character that is not hex", PREFIX + "00fg"),
            ("a trailing space", PREFIX + "00ff "),
            ("hex with 0x", PREFIX + "0x00ff"),
            ("prefix in lower case", PREFIX.lower() + "00ff"),
            ("Local in capitals", "LOCAL" + PREFIX[len("Local"):] + "00ff"),
            ("Global namespace", "Global\\QuellmarkDownloadCancel-00ff"),
            ("no namespace", "QuellmarkDownloadCancel-00ff"),
            ("forward slash", "Local/QuellmarkDownloadCancel-00ff"),
        ]
        for label, name in names:
            with self.subTest(label):
                # With the event in place only the name rule can refuse it.
                # Wine 8.0 finds the Local and Global directories only in
                # that case ("local\..." gives error 3): there such a name is
                # refused without an event to find.
                self.create_event(name, may_fail=under_wine())
                args = download_args(self.release, event=name)
                result = self.run_program(*args)
                self.assertOutcome(result, EXIT_SYSTEM, args)
                self.assertNothingWritten(args)

    def test_well_formed_name_without_event(self):
        rows = [
            ("one digit", download_args(self.release, event=PREFIX + "0")),
            ("64 digits", download_args(self.release, event=PREFIX + HEX_64)),
            ("mixed case", download_args(self.release, event=PREFIX + "00fF")),
        ]
        self.assertRefused(rows, EXIT_SYSTEM)

    def test_existing_event_starts_the_download_job(self):
        self.require_kept_security()
        for label, name in [("one digit", PREFIX + "0"), ("64 digits", PREFIX + HEX_64),
                            ("mixed case", PREFIX + "00fF")]:
            with self.subTest(label):
                self.create_event(name)
                # Signalled before the start: the job opens this very event,
                # prepares the cache, takes the lock, and stops at its first
                # cancellation probe without touching the network.
                harness.set_event(self.machine, name)
                args = download_args(self.release, event=name)
                result = self.run_program(*args)
                self.assertEqual(result.code, EXIT_CANCELLED, f"args={args!r}")
                last = result.stdout.splitlines()[-1] if result.stdout else b""
                self.assertEqual(harness.progress_parts(last)[1:2], [b"cancelled"], result.stdout)
                self.assertTrue(last.endswith(b"|1|1223"), result.stdout)
                self.assertIn("Quellmark", self.machine.entries_under("ProgramData"), f"args={args!r}")

    def test_url_check_accepts_the_compiled_in_url(self):
        args = ["--validate-url-only", self.release.url]
        result = self.run_program(*args)
        self.assertOutcome(result, EXIT_OK, args)
        self.assertNothingWritten(args)

    def test_url_check_rejects_every_other_url(self):
        r = self.release
        urls = [
            ("host in capitals", "https://" + r.host.upper() + r.path),
            ("scheme in capitals", "HTTPS://" + r.host + r.path),
            ("default port written out", "https://" + r.host + ":443" + r.path),
            ("query string", r.url + "?mirror=1"),
            ("fragment", r.url + "#part"),
            ("http scheme", "http://" + r.host + r.path),
            ("user name", "https://user@" + r.host + r.path),
            ("user name and password", "https://user:secret@" + r.host + r.path),
            ("password only", "https://:secret@" + r.host + r.path),
            ("another version", "https://" + r.host + r.path_with(version=r.version + ".1")),
            ("another digest", "https://" + r.host + r.path_with(digest=r.other_digest())),
            ("path in another case", "https://" + r.host + r.path_with(product=r.product.lower())),
            ("trailing slash", r.url + "/"),
            ("other host", "https://" + r.host + ".invalid" + r.path),
            ("not a url", "not a url"),
            ("empty", ""),
            ("ftp scheme", "ftp://h/x"),
        ]
        rows = []
        for label, url in urls:
            if url == r.url:  # a host without letters has no capitals
                continue
            rows.append((label, ["--validate-url-only", url]))
        self.assertRefused(rows, EXIT_CONFIGURATION)


if __name__ == "__main__":
    harness.main()
