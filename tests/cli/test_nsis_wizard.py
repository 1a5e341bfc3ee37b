"""The NSIS example installer as a person uses it: its wizard under Wine on
an X server of its own (Xvfb, with openbox as the window manager), clicked
with xdotool, against the release server over real TLS. Each case reads the
wizard's controls from inside the Wine prefix (tests/gui/installer_probe.cpp:
a Wine control is no X window) and takes screenshots of the download page,
kept in the directory the module names on its first line of output; the
bar's fill is compared in the pixels of the bar.

Cases: a full install; a Cancel confirmed part way, then a resume that
fetches only the missing bytes; a Cancel declined while the download
finishes; HTTP 503 in every attempt, then Retry; a refused folder.

Every wait is on the wizard's own state (its controls, read again) or the
downloader's status file, never on a sleep; the server's pace keeps the
download long enough to click in."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time


from cli import harness
from cli import download_case
from cli.download_case import is_probe
from gui import screen

WAIT_SECONDS = 120
DISPLAY = None
_x_processes = []
SHOTS = None

# nsDialogs numbers a page's controls from 1200 in the order the page
# creates them (examples/nsis-installer/installer.nsi, DownloadPageCreate).
STATUS, BAR, BYTES, SPEED, RETRY = 1200, 1201, 1202, 1203, 1204
NEXT, CANCEL, BACK = 1, 2, 3
IDYES, IDNO, IDOK = 6, 7, 1


def setUpModule():
    global DISPLAY, SHOTS
    download_case.setUpModule()
    if not harness.under_wine() or not all(shutil.which(tool) for tool in ("Xvfb", "openbox", "xdotool", "xwd")):
        return
    start_x()


def start_x():
    """Xvfb and openbox, before any Wine process of the prefix: the prefix's
    desktop process, which its first GUI-capable process starts, picks the
    graphics driver once, from the DISPLAY it sees (without one, every later
    window fails: "no driver could be loaded")."""
    global DISPLAY, SHOTS
    SHOTS = os.path.join(os.path.dirname(harness.options.program), "tests", "nsis-wizard-screenshots")
    shutil.rmtree(SHOTS, ignore_errors=True)
    os.makedirs(SHOTS)
    print(f"screenshots of the wizard: {SHOTS}", flush=True)
    # Xvfb picks a free display and writes its number once it accepts
    # connections (-displayfd); openbox runs --startup once it manages.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _x_processes.append(xvfb)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        DISPLAY = ":" + numbers.readline().strip()
    ready = tempfile.mkdtemp(prefix="qm-openbox-")
    marker = os.path.join(ready, "managing")
    env = dict(os.environ, DISPLAY=DISPLAY)
    _x_processes.append(subprocess.Popen(["openbox", "--startup", f"touch {marker}"], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
    deadline = time.monotonic() + WAIT_SECONDS
    while not os.path.exists(marker):
        if time.monotonic() > deadline or _x_processes[-1].poll() is not None:
            raise RuntimeError("openbox never started")
        time.sleep(0.05)
    shutil.rmtree(ready, ignore_errors=True)
    os.environ["DISPLAY"] = DISPLAY


def tearDownModule():
    os.environ.pop("DISPLAY", None)
    for process in reversed(_x_processes):
        process.terminate()
        process.wait(30)
    download_case.tearDownModule()


def installer_path():
    return os.path.join(os.path.dirname(harness.options.program), "examples", "nsis-installer",
                        "quellmark-installer.exe")


def probe_path():
    return os.path.join(os.path.dirname(harness.options.program), "tests", "qm-installer-probe.exe")


def control(window, ident, kind=None):
    for child in window["children"]:
        if child["id"] == ident and child["visible"] and (kind is None or child["class"] == kind):
            return child
    return None


def center(item):
    left, top, right, bottom = item["rect"]
    return (left + right) // 2, (top + bottom) // 2


def bar_fill(shot, bar):
    """The pixels of the bar's inside that are the fill's colour: Wine draws
    the fill in the highlight colour (blue), the rest in the window's."""
    left, top, right, bottom = bar["rect"]
    inside = shot.crop(left + 2, top + 2, right - 2, bottom - 2)
    return sum(1 for r, g, b in inside.pixels() if b > 96 and b > r + 48 and b > g + 16)


class Wizard:
    """One run of the installer with its windows in view."""

    def __init__(self, case, log):
        self.case = case
        self.log = log
        self.env = dict(case.machine.env, DISPLAY=DISPLAY)
        self.output = tempfile.TemporaryFile()
        case.addCleanup(self.output.close)
        self.process = subprocess.Popen(harness.command_for(installer_path(), ["/LOG=" + harness.program_path(log)]),
                                        env=self.env, stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=subprocess.STDOUT)
        case.addCleanup(lambda: self.process.poll() is None and self.process.kill())
        self.probe = subprocess.Popen(harness.command_for(probe_path(), ["watch"]), env=self.env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        case.addCleanup(self.close_probe)

    def close_probe(self):
        if self.probe.poll() is None:
            self.probe.stdin.close()
            self.probe.wait(WAIT_SECONDS)
        self.probe.stdout.close()

    def ask(self, command):
        self.probe.stdin.write(command.encode("ascii") + b"\n")
        self.probe.stdin.flush()
        answer = self.probe.stdout.readline()
        if not answer:
            self.case.fail(f"the probe ended ({self.probe.poll()})")
        return json.loads(answer)

    def windows(self):
        return self.ask("snap")

    def wizard(self, windows):
        """The wizard's window: the one with a Back button (a message box
        has none)."""
        found = [w for w in windows if w["text"].strip() == "Quellmark Setup" and any(c["id"] == BACK for c in w["children"])]
        return found[0] if found else None

    def message_box(self, windows):
        found = [w for w in windows if w["class"] == "#32770" and not any(c["id"] == BACK for c in w["children"])]
        return found[0] if found else None

    def logged(self, text):
        try:
            with open(self.log, encoding="ascii") as log:
                return text in log.read().splitlines()
        except OSError:
            return False

    def describe(self, windows):
        lines = []
        for w in windows:
            lines.append(f"window {w['text']!r} ({w['class']})")
            lines += [f"  {c['id']} {c['class']} {c['text']!r} visible={c['visible']} enabled={c['enabled']}"
                      for c in w["children"] if c["visible"]]
        return "\n".join(lines)

    def wait_for(self, what, predicate, status=None):
        """Snapshots until predicate(windows) gives something; its value.
        status: also a predicate on the downloader's status file."""
        deadline = time.monotonic() + WAIT_SECONDS
        windows = []
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.case.fail(f"the installer ended ({self.process.returncode}) while waiting for {what}; "
                               f"{self.log_tail()}")
            windows = self.windows()
            if windows is None:  # a window was busy: ask again
                windows = []
                continue
            found = predicate(windows)
            if found and (status is None or self.status_shows(status)):
                return found
            time.sleep(0.05)
        self.case.fail(f"never saw {what}; the windows:\n{self.describe(windows)}\n{self.log_tail()}")

    def status_shows(self, predicate):
        try:
            with open(self.case.cache_file("status.txt"), encoding="ascii") as status:
                return predicate(download_case.fields(status.read().strip()))
        except (OSError, ValueError, IndexError):
            return False

    def log_tail(self):
        try:
            with open(self.log, encoding="ascii") as log:
                lines = log.read().splitlines()
        except OSError:
            lines = []
        self.output.seek(0)
        wine = self.output.read().decode("utf-8", "replace")[-1500:]
        return (f"installer log {lines[-12:]!r}; server {download_case.served.requests()[-4:]!r}; "
                f"the installer's output (Wine's): {wine!r}")

    def click(self, item):
        x, y = center(item)
        # No --sync: it waits for the pointer to move, which it never does
        # when it is already there (Next stays in place from page to page;
        # measured: 15 s per click). The X server takes the move and the
        # click in order all the same.
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], env=self.env, check=True,
                       timeout=WAIT_SECONDS)

    def page(self, ident, kind=None):
        """The wizard while control ident of its page is visible."""
        def on_page(windows):
            wizard = self.wizard(windows)
            return wizard if wizard and control(wizard, ident, kind) else None
        return on_page

    def click_next(self, page_control, kind=None):
        wizard = self.wait_for(f"control {page_control} with Next enabled", lambda ws: (
            (w := self.page(page_control, kind)(ws)) and control(w, NEXT)["enabled"] and w))
        self.click(control(wizard, NEXT))

    def to_folder_page(self, folder=None):
        """Welcome, Next, then the folder typed in when given."""
        self.click_next(1201, "Static")      # the welcome page's title
        wizard = self.wait_for("the folder page", self.page(1019, "Edit"))
        if folder is not None:
            self.ask(f"settext {control(wizard, 1019, 'Edit')['hwnd']} {folder}")
            self.wait_for("the folder typed in", lambda ws: (
                (w := self.page(1019, "Edit")(ws)) and control(w, 1019, "Edit")["text"] == folder))

    def to_download_page(self):
        self.to_folder_page()
        self.click_next(1019, "Edit")

    def shot(self, name, window):
        """A screenshot of the window, kept; the whole screen's pixels. A
        window that has just appeared may not be painted yet (black under
        Xvfb): the shot is taken again until most of it is not."""
        left, top, right, bottom = window["rect"]
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            full = screen.Shot.take(DISPLAY, self.env)
            window_shot = full.crop(left, top, right, bottom)
            pixels = list(window_shot.pixels())
            if sum(1 for pixel in pixels if pixel != (0, 0, 0)) > len(pixels) // 2:
                break
            if time.monotonic() > deadline:
                self.case.fail(f"{name}: the window was never painted")
            time.sleep(0.05)
        window_shot.write_png(os.path.join(SHOTS, name + ".png"))
        return full

    def answer_box(self, words, button):
        # No screenshot of a box: under Xvfb Wine leaves a message box's
        # inside unpainted (black), with openbox and without.
        box = self.wait_for(f"a box saying {words!r}", lambda ws: (
            (b := self.message_box(ws)) and any(words in c["text"] for c in b["children"]) and b))
        self.click(control(box, button))
        self.wait_for("the box closed", lambda ws: self.message_box(ws) is None)

    def finish(self):
        """The finish page, then Finish; the installer's exit code."""
        wizard = self.wait_for("the finish page", lambda ws: (
            (w := self.wizard(ws)) and any("Completing" in c["text"] for c in w["children"]) and
            control(w, NEXT)["enabled"] and w))
        self.click(control(wizard, NEXT))
        return self.exit_code()

    def exit_code(self):
        return self.process.wait(WAIT_SECONDS)

    def outcome(self):
        with open(self.log, encoding="ascii") as log:
            lines = log.read().splitlines()
        outcomes = [line for line in lines if line.startswith("outcome: ")]
        self.case.assertEqual(len(outcomes), 1, lines[-12:])
        return outcomes[0].split(" ", 2)[2], harness.progress_lines(
            "\n".join(line for line in lines if line.startswith("ZTR_PROGRESS|")))


class NsisWizardTest(download_case.DownloadCase):
    def setUp(self):
        super().setUp()
        if not harness.under_wine():
            self.skipTest("the NSIS installer is a Windows program (Windows build only)")
        if DISPLAY is None:
            self.skipTest("no Xvfb, openbox, xdotool and xwd (tools/install-deps)")
        for path in (installer_path(), probe_path()):
            if not os.path.isfile(path):
                self.fail(f"not built: {path}")
        log_dir = tempfile.mkdtemp(prefix="qm-nsis-wizard-log-")
        self.addCleanup(shutil.rmtree, log_dir, True)
        self.log = os.path.join(log_dir, "installer.log")
        self.installed = os.path.join(self.machine.drive_c, "Program Files", "Quellmark")
        self.addCleanup(shutil.rmtree, self.installed, True)

    def wizard(self):
        if os.path.exists(self.log):
            os.remove(self.log)
        return Wizard(self, self.log)

    def installed_digest(self):
        with open(os.path.join(self.installed, "payload.7z"), "rb") as payload:
            return hashlib.sha256(payload.read()).hexdigest()

    def downloading(self, wizard, at_least):
        """The download page once its bar shows at least that many tenths
        of a percent."""
        return wizard.wait_for(f"the bar at {at_least / 10}%", lambda ws: (
            (w := wizard.page(BAR)(ws)) and control(w, BAR).get("pos", 0) >= at_least and w))

    def assertDownloadPage(self, page):
        """What a person sees while it downloads."""
        texts = {ident: control(page, ident)["text"] for ident in (STATUS, BYTES, SPEED)}
        self.assertRegex(texts[STATUS], r"^Downloading\. \(Attempt 1 of 3\)$", texts)
        self.assertRegex(texts[BYTES], r"^\d+\.\d MB of 61\.4 MB \(\d{1,2}%\)$", texts)
        self.assertRegex(texts[SPEED], r"^\d+\.\d MB/s, about \d+:\d\d left$", texts)
        self.assertFalse(control(page, NEXT)["enabled"], "Next while it downloads")
        self.assertFalse([c for c in page["children"] if c["id"] == BACK and c["enabled"]], "Back while it downloads")
        self.assertTrue(control(page, CANCEL)["enabled"], "Cancel while it downloads")
        self.assertIsNone(control(page, RETRY), "Retry while it downloads")

    def test_a_full_install_shows_the_download_growing(self):
        # 3 MB/s on each of the four connections: about 5 s to look at.
        download_case.served.script([{"rate": 3_000_000}] * 5)
        wizard = self.wizard()
        wizard.to_download_page()
        early = self.downloading(wizard, 100)
        first = wizard.shot("full-install-1-early", early)
        later = self.downloading(wizard, 500)
        second = wizard.shot("full-install-2-later", later)
        self.assertDownloadPage(later)
        bar = control(later, BAR)
        self.assertEqual(control(early, BAR)["rect"], bar["rect"])
        self.assertGreater(bar_fill(second, bar), bar_fill(first, bar), "the bar's fill did not grow on the screen")
        self.assertGreater(bar_fill(first, bar), 0, "no fill on the screen at 10%")
        self.assertEqual(wizard.finish(), 0, wizard.log_tail())
        self.assertEqual(wizard.outcome()[0], "The download is complete.")
        self.assertEqual(self.installed_digest(), self.digest)
        self.assertFalse(os.path.exists(self.cache_linux), "--cleanup did not run")

    def test_a_confirmed_cancel_keeps_the_bytes_and_the_next_run_resumes(self):
        download_case.served.script([{"rate": 1_500_000}] * 5)
        wizard = self.wizard()
        wizard.to_download_page()
        page = self.downloading(wizard, 150)
        wizard.click(control(page, CANCEL))
        wizard.answer_box("Stop the download?", IDYES)
        # One snapshot reads control after control while the page goes on:
        # the words and the button's new name are awaited together.
        page = wizard.wait_for("the words of a stopped download", lambda ws: (
            (w := wizard.page(STATUS)(ws)) and control(w, STATUS)["text"].startswith("The download was stopped.")
            and control(w, CANCEL)["text"] == "&Close" and w))
        wizard.shot("cancel-1-stopped", page)
        kept = self.on_disk()
        words = control(page, STATUS)["text"]
        self.assertRegex(words, r"^The download was stopped\. The \d+\.\d MB downloaded so far are kept: run Setup "
                                r"again and it resumes where it stopped\.$")
        self.assertEqual(control(page, CANCEL)["text"], "&Close")
        self.assertIsNone(control(page, RETRY))
        wizard.click(control(page, CANCEL))
        self.assertEqual(wizard.exit_code(), 2, wizard.log_tail())
        outcome, progress = wizard.outcome()
        self.assertEqual((progress[-1][1], progress[-1][6]), ("cancelled", "1223"))
        # The words give what the final line counts as kept.
        done = int(progress[-1][2])
        self.assertIn(f" {done // 1000000}.{done // 100000 % 10} MB ", words)
        self.assertGreater(kept, 0)
        self.assertFalse(os.path.exists(os.path.join(self.installed, "payload.7z")))

        download_case.served.script([])
        wizard = self.wizard()
        wizard.to_download_page()
        self.assertEqual(wizard.finish(), 0, wizard.log_tail())
        _, progress = wizard.outcome()
        self.assertEqual(int([line for line in progress if line[1] == "downloading"][0][2]), kept)
        transfers = [r for r in download_case.served.requests() if not is_probe(r)]
        self.assertEqual(sum(r["body_bytes"] for r in transfers), download_case.served.size - kept,
                         "the second run must fetch exactly the missing bytes")
        self.assertEqual(self.installed_digest(), self.digest)

    def test_a_declined_cancel_lets_the_download_finish(self):
        download_case.served.script([{"rate": 3_000_000}] * 5)
        wizard = self.wizard()
        wizard.to_download_page()
        page = self.downloading(wizard, 100)
        wizard.click(control(page, CANCEL))
        box = wizard.wait_for("the question", lambda ws: (
            (b := wizard.message_box(ws)) and any("Stop the download?" in c["text"] for c in b["children"]) and b))
        # The download ends while the box is open; the page sees that end
        # and waits for the answer before it moves on.
        wizard.wait_for("the download complete behind the box", lambda ws: ws,
                        status=lambda f: f["phase"] == "complete")
        windows = wizard.wait_for("the page waiting for the answer",
                                  lambda ws: wizard.logged("the download has ended: the end waits for the answer") and ws)
        self.assertIsNotNone(wizard.message_box(windows), "the box closed by itself")
        page = wizard.page(BAR)(windows)
        self.assertIsNotNone(page, "the page moved on under the box")
        wizard.shot("declined-1-a-finished-download-under-the-question", page)
        wizard.click(control(box, IDNO))
        self.assertEqual(wizard.finish(), 0, wizard.log_tail())
        self.assertEqual(wizard.outcome()[0], "The download is complete.")
        self.assertEqual(self.installed_digest(), self.digest)

    def test_a_server_that_answers_503_three_times_offers_retry(self):
        download_case.served.script([{"status": 503}] * 3)
        wizard = self.wizard()
        wizard.to_download_page()
        page = wizard.wait_for("Retry", lambda ws: (
            (w := wizard.page(RETRY)(ws)) and control(w, RETRY)["enabled"] and control(w, CANCEL)["text"] == "&Close"
            and w))
        wizard.shot("retry-1-server-busy", page)
        self.assertTrue(control(page, STATUS)["text"].startswith("The server refused the download (HTTP 503)."),
                        control(page, STATUS))
        self.assertEqual(control(page, CANCEL)["text"], "&Close")
        self.assertEqual(len(download_case.served.requests()), 3)
        download_case.served.script([])
        wizard.click(control(page, RETRY))
        self.assertEqual(wizard.finish(), 0, wizard.log_tail())
        self.assertEqual(self.installed_digest(), self.digest)

    def test_a_folder_outside_program_files_is_refused_on_its_page(self):
        wizard = self.wizard()
        folder = "C:\\Users\\Public\\Quellmark"
        wizard.to_folder_page(folder)
        wizard.click_next(1019, "Edit")
        wizard.answer_box(f"The folder {folder} cannot be used", IDOK)
        page = wizard.wait_for("the folder page again", wizard.page(1019, "Edit"))
        wizard.shot("folder-1-after-the-refusal", page)
        self.assertEqual(control(page, 1019, "Edit")["text"], folder)
        wizard.click(control(page, CANCEL))
        self.assertEqual(wizard.exit_code(), 2)
        self.assertEqual(download_case.served.requests(), [])
        self.assertFalse(os.path.exists(self.cache_linux))


if __name__ == "__main__":
    harness.main()
