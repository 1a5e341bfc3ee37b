"""tools/check-layers on small made-up src/ trees: what it must accept and
every line it must report."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-layers")

# A clean tree in the layered layout; each case adds or replaces files.
CLEAN = {
    "core/win32.h": "#pragma once\n#include <windows.h>\n#include <winhttp.h>\n",
    "core/failure.h": '#pragma once\n#include <cstdint>\n#include "core/win32.h"\n',
    "core/release_info.h": '#pragma once\n#include <string_view>\n#include "release_config.h"\n',
    "core/release_config.h.in": "#pragma once\n#define QM_RELEASE_HOST L\"@QUELLMARK_RELEASE_HOST@\"\n",
    "storage/file.h": '#pragma once\n#include "core/failure.h"\n',
    "storage/file.cpp": '#include "storage/file.h"\n\n#include <vector>\n#include "core/win32.h"\n',
    "report/progress.cpp": '#include "storage/file.h"\n#include "core/failure.h"\n',
    "transfer/request.h": '#pragma once\n#include "report/progress.h"\n',
    "transfer/request.cpp": '#include "transfer/request.h"\n#include "core/release_info.h"\n',
    "segmented/coordinator.cpp": '#include "transfer/request.h"\n#include <thread>\n',
    "app/main.cpp": '#include "segmented/coordinator.h"\n#include "storage/file.h"\n',
    "app/resources.rc.in": "#include <winver.h>\n",
}
for header in ("report/progress.h", "segmented/coordinator.h"):
    CLEAN.setdefault(header, "#pragma once\n")


class CheckIncludesTest(unittest.TestCase):
    def run_check(self, files):
        root = tempfile.mkdtemp(prefix="qm-check-layers-")
        self.addCleanup(shutil.rmtree, root)
        src = os.path.join(root, "src")
        for path, text in files.items():
            if text is None:
                continue
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as out:
                out.write(text)
        completed = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True, check=False,
                                   cwd=root)
        reported = {line.split(": ", 1)[0].removeprefix("src/") for line in completed.stdout.splitlines()
                    if line.startswith("src/")}
        return completed.returncode, reported, completed.stdout

    def test_a_clean_tree_passes(self):
        code, reported, output = self.run_check(CLEAN)
        self.assertEqual((code, reported), (0, set()), output)

    def test_every_offending_line_is_reported(self):
        rows = [
            ("storage includes app", {"storage/file.cpp": '#include <vector>\n#include "app/cleanup.h"\n',
                                      "app/cleanup.h": "#pragma once\n"}, {"storage/file.cpp:2"}),
            ("a layer to the right", {"transfer/request.cpp": '#include "segmented/coordinator.h"\n'},
             {"transfer/request.cpp:1"}),
            ("two offenders in one file",
             {"core/failure.h": '#pragma once\n#include "storage/file.h"\n\n#include "app/main.h"\n',
              "app/main.h": "#pragma once\n"},
             {"core/failure.h:2", "core/failure.h:4"}),
            ("an SDK header outside win32.h", {"storage/file.cpp": "#include <windows.h>\n"}, {"storage/file.cpp:1"}),
            ("a C header", {"report/progress.cpp": "#include <stdio.h>\n"}, {"report/progress.cpp:1"}),
            ("a library header", {"app/main.cpp": "#include <curl/curl.h>\n"}, {"app/main.cpp:1"}),
            ("release_config.h outside core", {"transfer/request.cpp": '#include "release_config.h"\n'},
             {"transfer/request.cpp:1"}),
            ("a bare win32.h in the layered layout", {"storage/file.cpp": '#include "win32.h"\n'},
             {"storage/file.cpp:1"}),
            ("a path relative to the file", {"storage/file.cpp": '#include "file.h"\n'}, {"storage/file.cpp:1"}),
            ("a header that does not exist", {"app/main.cpp": '#include "core/nothing.h"\n'}, {"app/main.cpp:1"}),
            ("a folder outside the layers", {"net/socket.cpp": '#include "core/failure.h"\n'}, {"net/socket.cpp:1"}),
            ("a file at the top of src/", {"win32.h": "#pragma once\n#include <windows.h>\n"},
             {"win32.h:1", "win32.h:2"}),
            ("spaces after the hash", {"app/main.cpp": '#  include   <windows.h>\n'}, {"app/main.cpp:1"}),
        ]
        for label, changes, expected in rows:
            with self.subTest(label):
                code, reported, output = self.run_check({**CLEAN, **changes})
                self.assertEqual(code, 1, output)
                self.assertEqual(reported, expected, output)


if __name__ == "__main__":
    unittest.main()
