"""The two side modes that answer with the exit code alone: --cleanup removes
what a download left in the one allowed cache directory, and
--validate-install-dir judges a proposed installation directory. Neither
prints anything."""

import os
import shutil
import subprocess


from cli import harness
from cli.harness import ProgramTestCase, under_wine

EXIT_OK = 0
EXIT_SYSTEM = 5

CACHE_FILES = ["segment-0.part", "segment-1.part", "segment-2.part", "segment-3.part", "segments.validator.txt",
               "payload.7z", "payload.bin", "payload.part", "validator.txt", "status.txt", "status.tmp",
               "cancel.flag", "download.lock"]

CACHE_SDDL = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
USERS_WRITE_SDDL = CACHE_SDDL + "(A;OICI;FW;;;BU)"
USER_OWNED_SDDL = "O:S-1-5-21-1-2-3-1001G:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
# What a folder carries that an elevated installer made inside Program Files:
# owner Administrators, and the ACEs it inherits from Program Files.
INSTALLED_FOLDER_SDDL = (f"O:BAG:SYD:AI(A;ID;FA;;;{TRUSTED_INSTALLER})(A;CIIOID;GA;;;{TRUSTED_INSTALLER})"
                         "(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)"
                         "(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)(A;OICIIOID;GA;;;CO)")

PROGRAM_FILES = "C:\\Program Files"
PROGRAM_FILES_X86 = "C:\\Program Files (x86)"
MAX_INSTALL_PATH = 169


def path_of_length(units):
    path = PROGRAM_FILES + "\\"
    return path + "a" * (units - len(path))


class SideModeTestCase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.digest = harness.options.release_digest
        self.product = "C:\\ProgramData\\Quellmark"
        self.root = self.product + "\\InstallerCache"
        self.cache = self.root + "\\" + self.digest

    def linux(self, windows_path):
        """The Linux form of a path on drive C: of the emulated machine."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.machine.drive_c, *windows_path[3:].split("\\"))

    def plant_descriptor(self, windows_path, sddl):
        completed = subprocess.run(harness.tool_command("sd", "set", windows_path, sddl), env=self.machine.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=harness.RUN_TIMEOUT_SECONDS, check=False)
        self.assertEqual(completed.returncode, 0, f"sd set failed: {completed.stderr!r}")

    def assertSilentOutcome(self, result, code, args):
        self.assertOutcome(result, code, args)
        # Wine itself may write to standard error; the program never does.
        if not under_wine():
            self.assertEqual(result.stderr, b"", f"args={list(args)!r}")

    def make_cache(self, files=CACHE_FILES, directory=None):
        """The cache directory as a download leaves it: the levels the program
        made carry the descriptor it gives them (a look-alike elsewhere is
        left as made)."""
        levels = [self.product, self.root, self.cache] if directory is None else []
        directory = directory or self.linux(self.cache)
        os.makedirs(directory, exist_ok=True)
        for level in levels:
            self.plant_descriptor(level, CACHE_SDDL)
        for name in files:
            with open(os.path.join(directory, name), "wb") as planted:
                planted.write(b"left by a download")
        return directory


class CleanupTest(SideModeTestCase):
    def test_removes_every_listed_file_and_the_directory(self):
        self.require_kept_security()
        rows = [
            # First, on the fresh machine: cleanup makes the levels, then removes the last.
            ("not created yet", None, self.cache),
            ("every file a download leaves", CACHE_FILES, self.cache),
            ("empty", [], self.cache),
            ("the path in other ASCII case", CACHE_FILES, self.cache.upper()),
        ]
        for label, files, argument in rows:
            with self.subTest(label):
                if files is not None:
                    self.make_cache(files)
                args = ["--cleanup", argument]
                self.assertSilentOutcome(self.run_program(*args), EXIT_OK, args)
                self.assertFalse(os.path.lexists(self.linux(self.cache)))
                # The parents stay for the next download.
                self.assertTrue(os.path.isdir(self.linux(self.root)))

    def test_an_unlisted_entry_keeps_the_directory(self):
        self.require_kept_security()
        for label, make_extra in [("an extra file", lambda path: open(path, "wb").close()),
                                  ("a subdirectory", os.mkdir)]:
            with self.subTest(label):
                directory = self.make_cache()
                extra = os.path.join(directory, "notes")
                make_extra(extra)
                args = ["--cleanup", self.cache]
                self.assertSilentOutcome(self.run_program(*args), EXIT_SYSTEM, args)
                self.assertEqual(os.listdir(directory), ["notes"])
                if os.path.isdir(extra):
                    os.rmdir(extra)
                else:
                    os.remove(extra)

    def test_deletes_nothing_outside_the_allowed_cache_directory(self):
        lookalike = "C:\\Elsewhere\\" + self.digest
        if harness.keeps_security():
            self.make_cache(directory=self.linux(lookalike))
            self.addCleanup(shutil.rmtree, self.linux("C:\\Elsewhere"), True)
            self.make_cache()
        rows = [
            ("a look-alike elsewhere", lookalike),
            ("trailing backslash", self.cache + "\\"),
            ("the cache root", self.root),
            ("the product folder", self.product),
            ("another digest", self.root + "\\" + ("0" if self.digest[0] != "0" else "1") + self.digest[1:]),
            ("alternate stream", self.cache + ":x"),
        ]
        for label, argument in rows:
            with self.subTest(label):
                args = ["--cleanup", argument]
                self.assertSilentOutcome(self.run_program(*args), EXIT_SYSTEM, args)
                if harness.keeps_security():
                    self.assertEqual(sorted(os.listdir(self.linux(lookalike))), sorted(CACHE_FILES))
                    self.assertEqual(sorted(os.listdir(self.linux(self.cache))), sorted(CACHE_FILES))

    def test_deletes_nothing_under_an_untrusted_level(self):
        self.require_kept_security()
        directory = self.make_cache()
        rows = [
            ("product folder writable by Users", self.product, USERS_WRITE_SDDL),
            ("cache root owned by a user", self.root, USER_OWNED_SDDL),
            ("cache directory writable by Users", self.cache, USERS_WRITE_SDDL),
        ]
        for label, level, sddl in rows:
            with self.subTest(label):
                self.plant_descriptor(level, sddl)
                args = ["--cleanup", self.cache]
                self.assertSilentOutcome(self.run_program(*args), EXIT_SYSTEM, args)
                self.assertEqual(sorted(os.listdir(directory)), sorted(CACHE_FILES))
                self.plant_descriptor(level, CACHE_SDDL)

    def test_where_descriptors_are_not_kept_the_cache_is_refused(self):
        if harness.keeps_security():
            self.skipTest("stock Wine's verdict on the directories its CreateDirectoryW makes "
                          "(QM_WINE_STOCK=1 tools/test)")
        # Stock Wine's CreateDirectoryW drops the descriptor and reports an
        # ordinary user as owner, so the product folder it has just made is
        # refused.
        args = ["--cleanup", self.cache]
        self.assertSilentOutcome(self.run_program(*args), EXIT_SYSTEM, args)


class InstallDirectoryTest(SideModeTestCase):
    def assertVerdicts(self, rows):
        for label, path, code in rows:
            with self.subTest(label):
                args = ["--validate-install-dir", path]
                self.assertSilentOutcome(self.run_program(*args), code, args)
                if not under_wine():
                    self.assertEqual(self.machine.entries_under("ProgramData"), [])

    def test_path_rules(self):
        # Stock Wine reports an ordinary user as owner of its own Program
        # Files, so a path that passes the text rules is refused there.
        accepted = EXIT_OK if harness.keeps_security() else EXIT_SYSTEM
        self.assertVerdicts([
            ("not yet existing, 64-bit folder", PROGRAM_FILES + "\\Quellmark", accepted),
            ("not yet existing, 32-bit folder", PROGRAM_FILES_X86 + "\\Quellmark\\", accepted),
            ("folder in other ASCII case", "c:\\PROGRAM FILES\\Quellmark", accepted),
            ("169 characters", path_of_length(MAX_INSTALL_PATH), accepted),
            ("169 characters and trailing backslashes", path_of_length(MAX_INSTALL_PATH) + "\\\\", accepted),
            ("170 characters", path_of_length(MAX_INSTALL_PATH + 1), EXIT_SYSTEM),
            ("the folder itself", PROGRAM_FILES, EXIT_SYSTEM),
            ("the folder with a backslash", PROGRAM_FILES + "\\", EXIT_SYSTEM),
            ("only a shared prefix", PROGRAM_FILES + "x\\a", EXIT_SYSTEM),
            ("alternate stream", PROGRAM_FILES + "\\Quellmark:stream", EXIT_SYSTEM),
            ("dot segments leading out", PROGRAM_FILES + "\\Quellmark\\..\\..\\Windows", EXIT_SYSTEM),
            ("program data", "C:\\ProgramData\\Quellmark", EXIT_SYSTEM),
        ])
        if not under_wine():
            self.assertEqual(self.machine.entries_under("Program Files"), [])

    def reset_program_files(self):
        """Program Files as a fresh installation has it. Under Wine it holds
        Wine's own programs: only what these rows make goes."""
        if not under_wine():
            shutil.rmtree(self.linux(PROGRAM_FILES))
        for name in ("Vendor", "Elsewhere"):
            made = self.linux(PROGRAM_FILES + "\\" + name)
            if os.path.isdir(made) and not os.path.islink(made):
                shutil.rmtree(made)
            elif os.path.lexists(made):
                os.remove(made)
        self.machine.restore_default_folders()

    def test_existing_levels(self):
        self.require_kept_security()
        if under_wine():
            self.addCleanup(self.reset_program_files)
        vendor = PROGRAM_FILES + "\\Vendor"
        app = vendor + "\\Quellmark"
        trusted_installer_owned = (f"O:{TRUSTED_INSTALLER}G:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                                   f"(A;OICI;FA;;;{TRUSTED_INSTALLER})(A;OICI;FRFX;;;BU)")

        def planted(sddl):
            def plant():
                os.makedirs(self.linux(app))
                self.plant_descriptor(app, INSTALLED_FOLDER_SDDL)
                self.plant_descriptor(vendor, sddl)
            return plant

        def linked():
            os.makedirs(self.linux(PROGRAM_FILES + "\\Elsewhere"))
            os.makedirs(self.linux(vendor))
            self.plant_descriptor(PROGRAM_FILES + "\\Elsewhere", INSTALLED_FOLDER_SDDL)
            self.plant_descriptor(vendor, INSTALLED_FOLDER_SDDL)
            os.symlink(self.linux(PROGRAM_FILES + "\\Elsewhere"), self.linux(app))

        def file_in_place():
            open(self.linux(vendor), "wb").close()

        rows = [
            ("plain directories", planted(CACHE_SDDL), app + "\\bin", EXIT_OK),
            ("TrustedInstaller owner and writers", planted(trusted_installer_owned), app, EXIT_OK),
            ("CREATOR OWNER full control, inherit-only", planted(CACHE_SDDL + "(A;OICIIO;FA;;;CO)"), app, EXIT_OK),
            ("Users modify", planted(CACHE_SDDL + "(A;OICI;0x1301bf;;;BU)"), app, EXIT_SYSTEM),
            ("owner an ordinary user", planted(USER_OWNED_SDDL), app + "\\bin", EXIT_SYSTEM),
            ("the candidate is a link", linked, app, EXIT_SYSTEM),
            ("a file in place of a level", file_in_place, app, EXIT_SYSTEM),
        ]
        for label, make, path, code in rows:
            with self.subTest(label):
                self.reset_program_files()
                make()
                args = ["--validate-install-dir", path]
                self.assertSilentOutcome(self.run_program(*args), code, args)


if __name__ == "__main__":
    harness.main()
