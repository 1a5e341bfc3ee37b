"""The integration guide (docs/integration.md) against the program's source.

The guide's tables are the data: its failure-code table must hold exactly the
codes src/ raises by name (each under the kind it travels as) and a row for
every kind that passes a failing call's code on; its phase, field, exit-code,
cache-file and constant tables must match the words, the line format, the
failure kinds, the file names and the values in src/; its command lines the
program's option words; its release-description table the keys of the file
the build wrote, whose values must be this build's (and whose URL the
program must take for its own). ERROR_* names, in src/
and in the guide, are resolved by error_names, a program built from this
build's headers (the SDK's for the Windows build, the stand-in's for the
Linux one), so both builds pin the guide's numbers.

    test_integration_guide.py --guide FILE --src DIR --error-names PROGRAM [--wine RUNNER]
        [--release-description INI --program PATH --version V --host H --sha256 HEX --size N]
"""

import argparse
import configparser
import os
import re
import subprocess
import sys
import tempfile
import unittest

options = None
guide = None
source = None
error_values = None

KINDS_WITHOUT_FAILURE = {"success": 0}
# Code cells that stand for more than one number.
HTTP_STATUS_PATTERN = "100000+s"
ANY_OTHER = "other"


# --- C++ source, as far as this test needs to read it --------------------

def strip_comments(text):
    """The text with comments blanked out; string and character literals kept."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = len(text) if end < 0 else end + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def balanced_end(text, open_index):
    """Index just past the bracket that closes the one at open_index."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = []
    i = open_index
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
            if not stack:
                return i + 1
        i += 1
    raise ValueError(f"unbalanced bracket at {open_index}")


def split_arguments(inner):
    """Top-level comma-separated pieces of an argument list."""
    pieces, depth, start = [], 0, 0
    for i, c in enumerate(inner):
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
        elif c == "," and depth == 0:
            pieces.append(inner[start:i].strip())
            start = i + 1
    tail = inner[start:].strip()
    if tail:
        pieces.append(tail)
    return pieces


def calls(text, name, opener="("):
    """(position, arguments) of every use of name followed by the opener,
    leaving out declarations and definitions (a type word right before it)."""
    pattern = re.compile(r"(\w+\s+)?\b" + re.escape(name) + r"\s*" + re.escape(opener))
    for match in pattern.finditer(text):
        before = (match.group(1) or "").strip()
        if before in ("void", "int", "int32_t", "uint32_t", "bool", "struct", "class"):
            continue
        open_index = match.end() - 1
        end = balanced_end(text, open_index)
        yield match.start(), split_arguments(text[open_index + 1:end - 1])


class Source:
    """What src/ says: its constants, kinds, phases, files and raise sites."""

    def __init__(self, root):
        self.files = {}
        for directory, _, names in os.walk(root):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    path = os.path.join(directory, name)
                    with open(path, encoding="utf-8") as text:
                        self.files[os.path.relpath(path, root)] = strip_comments(text.read())
        failure_h = self.files[os.path.join("core", "failure.h")]
        self.kinds = {name: int(value) for name, value in
                      re.findall(r"(\w+)\s*=\s*(\d+)\s*,", self.block(failure_h, "enum class FailureKind"))}
        failure_codes = self.block(failure_h, "namespace failureCode")
        self.failure_codes = {name: int(value) for name, value in
                              re.findall(r"constexpr\s+uint32_t\s+(\w+)\s*=\s*(\d+)\s*;", failure_codes)}
        self.http_status_base = int(re.search(r"httpStatus\s*\(\s*uint32_t\s+\w+\s*\)\s*\{\s*return\s+(\d+)\s*\+",
                                              failure_codes).group(1))
        self.constants = {}
        for text in self.files.values():
            for name, value in re.findall(r"constexpr\s+[\w:]+(?:\s+[\w:]+)*\s+(\w+)\s*=\s*([\w]+)\s*;", text):
                self.constants[name] = value
        progress_h = self.files[os.path.join("report", "progress.h")]
        self.phases = set(re.findall(r'constexpr\s+const\s+char\s*\*\s*\w+\s*=\s*"([^"]+)"',
                                     self.block(progress_h, "namespace phase")))
        progress_cpp = self.files[os.path.join("report", "progress.cpp")]
        self.line_format = re.search(r'"(ZTR_PROGRESS[^"]*)"', progress_cpp).group(1)
        self.cache_files = set(re.findall(r'L"([^"]+)"', self.files[os.path.join("core", "cache_files.h")]))
        self.option_words = set(re.findall(r'L"(--[a-z-]+)"', self.files[os.path.join("app", "command_line.cpp")]))

    def status_retryable(self, status):
        """statusFailure's rule, read from its body: retryable for the statuses
        it names (status == N) and from the one it bounds (status >= N)."""
        text = self.files[os.path.join("transfer", "request_layer.cpp")]
        body = self.block(text, "void statusFailure(")
        equal = {int(n) for n in re.findall(r"status\s*==\s*(\d+)", body)}
        at_least = [int(n) for n in re.findall(r"status\s*>=\s*(\d+)", body)]
        if not equal and not at_least:
            raise AssertionError("statusFailure names no retryable status")
        return status in equal or any(status >= n for n in at_least)

    @staticmethod
    def block(text, opening):
        start = text.index(opening)
        brace = text.index("{", start)
        return text[brace:balanced_end(text, brace)]

    def integer(self, expression):
        """The number an expression names, or None when it is not a constant."""
        expression = expression.strip()
        literal = re.fullmatch(r"(\d+)[uUlL]*", expression)
        if literal:
            return int(literal.group(1))
        if re.fullmatch(r"ERROR_\w+", expression):
            value = error_values.get(expression)
            if value is None:
                raise AssertionError(f"src/ raises {expression}, which error_names does not know")
            return value
        status = re.fullmatch(r"failureCode::httpStatus\((.*)\)", expression)
        if status:
            inner = self.integer(status.group(1))
            return None if inner is None else self.http_status_base + inner
        named = re.fullmatch(r"failureCode::(\w+)", expression)
        if named:
            return self.failure_codes[named.group(1)]
        if re.fullmatch(r"\w+", expression) and expression in self.constants:
            return self.integer(self.constants[expression])
        return None

    def classify(self, expression):
        """A raised code as the guide writes it: a number, the HTTP status
        pattern, or "other" for a code a failing call hands over."""
        value = self.integer(expression)
        if value is not None:
            return value
        if re.fullmatch(r"failureCode::httpStatus\(.*\)", expression.strip()):
            return HTTP_STATUS_PATTERN
        return ANY_OTHER

    def forwarders(self):
        """Functions of one code parameter that raise it (or the HTTP code of
        it): name -> (kind, wraps in httpStatus, file, body span, parameter)."""
        found = {}
        definition = re.compile(
            r"\b(\w+)\s*\(\s*(?:const\s+)?(?:uint32_t|DWORD|unsigned)\s+(\w+)\s*\)\s*(?:const\s*)?(?:noexcept\s*)?\{")
        changed = True
        while changed:
            changed = False
            for path, text in self.files.items():
                for match in definition.finditer(text):
                    name, parameter = match.group(1), match.group(2)
                    if name in found:
                        continue
                    brace = match.end() - 1
                    span = (brace, balanced_end(text, brace))
                    body = text[span[0]:span[1]]
                    for kind, _, code in self.raises_at(body, found):
                        wrapped = code == f"failureCode::httpStatus({parameter})"
                        if code == parameter or wrapped:
                            found[name] = (kind, wrapped, path, span, parameter)
                            changed = True
                            break
        return found

    def raised(self):
        """{(kind, code)}: every code src/ raises, as the guide writes it."""
        forwarders = self.forwarders()
        found = set()
        for path, text in self.files.items():
            inside = [(span, parameter) for (_, _, where, span, parameter) in forwarders.values() if where == path]
            for kind, position, expression in self.raises_at(text, forwarders):
                if any(span[0] <= position < span[1] and re.search(r"\b" + parameter + r"\b", expression)
                       for span, parameter in inside):
                    continue  # the forwarder's own parameter: its callers say what it is
                found.add((kind, self.classify(expression)))
        return found

    def raises_at(self, text, forwarders):
        """(kind, position, code expression) of every raise in the text."""
        for opener in ("raiseFailure", "Failure"):
            for position, arguments in calls(text, opener, "(" if opener == "raiseFailure" else "{"):
                if len(arguments) >= 2 and arguments[0].startswith("FailureKind::"):
                    yield arguments[0].split("::")[1], position, arguments[1]
        for name, (kind, wrapped, _, _, _) in forwarders.items():
            for position, arguments in calls(text, name):
                if len(arguments) == 1:
                    code = f"failureCode::httpStatus({arguments[0]})" if wrapped else arguments[0]
                    yield kind, position, code

    def reported_codes(self):
        """Constant codes written straight into a line (not through a raise)."""
        found = set()
        for text in self.files.values():
            for name in ("report", "reportAt", "reportFinalLine"):
                for _, arguments in calls(text, name):
                    for phase, code in zip(arguments, arguments[1:]):
                        if phase.startswith("phase::"):
                            value = self.integer(code)
                            if value:
                                found.add(value)
        return found


# --- the guide's tables ----------------------------------------------------

def cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


def plain(cell):
    return cell.replace("`", "").strip()


def tables(text):
    """Every markdown table: (header, rows), each row a dict by header."""
    found = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and re.fullmatch(r"\|[\s\-:|]+\|", lines[i + 1].strip()):
            header = tuple(cells(lines[i]))
            rows = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(dict(zip(header, cells(lines[i]))))
                i += 1
            found.append((header, rows))
        else:
            i += 1
    return found


def guide_table(header):
    matching = [rows for found, rows in tables(guide) if found == header]
    if len(matching) != 1:
        raise AssertionError(f"the guide must hold one table with the header {header!r}; found {len(matching)}")
    return matching[0]


FAILURE_HEADER = ("Kind", "Exit", "Code", "Name", "From", "Seen", "Cause", "What the installer should do")
PHASE_HEADER = ("Phase", "Forced", "When it appears")
FIELD_HEADER = ("#", "Field", "Meaning")
EXIT_HEADER = ("Exit code", "Kind", "Meaning")
FILE_HEADER = ("File", "Written by", "What it is for")
CONSTANT_HEADER = ("Constant", "Milliseconds", "What it bounds")
RELEASE_HEADER = ("Key", "Example", "What it is")
PROXY_HEADER = ("Proxy failure", "Code", "Exit", "How long", "What to tell the user")


def guide_code(cell):
    cell = plain(cell)
    return int(cell) if cell.isdigit() else cell


def status_instances(rows, fixed):
    """(kind, code) of the failure-table rows for one HTTP status that src/
    does not raise by name (100407): the status as statusFailure passes it on."""
    return sorted({(plain(row["Kind"]), guide_code(row["Code"])) for row in rows
                   if plain(row["Name"]) == "failureCode::httpStatus" and isinstance(guide_code(row["Code"]), int)
                   and (plain(row["Kind"]), guide_code(row["Code"])) not in fixed})


def says_retried(cause):
    """Whether a failure-table Cause marks the failure retried ("; retried")."""
    return re.search(r"(?<!not )\bretried\b", cause) is not None


# --- the tests ---------------------------------------------------------------

class FailureCodeTable(unittest.TestCase):
    def setUp(self):
        self.rows = guide_table(FAILURE_HEADER)
        self.raised = source.raised()
        self.raised_kinds = {kind for kind, _ in self.raised}

    def test_every_code_src_raises_by_name_has_its_row_and_no_other_does(self):
        fixed = {(kind, code) for kind, code in self.raised if code != ANY_OTHER}
        named = {(plain(row["Kind"]), guide_code(row["Code"])) for row in self.rows if plain(row["From"]) == "program"}
        # A row for one status of the 100000+s family (100407) stands for
        # that status as the pattern's raise site passes it on.
        instances = {(kind, code) for kind, code in status_instances(self.rows, fixed)}
        for kind, code in sorted(instances):
            with self.subTest(kind=kind, code=code):
                self.assertIn((kind, HTTP_STATUS_PATTERN), self.raised, "no raise site passes HTTP statuses on")
        named -= instances
        self.assertEqual(sorted(fixed - named, key=str), [], "raised in src/ but not in the guide's table as program")
        self.assertEqual(sorted(named - fixed, key=str), [], "in the guide's table as program but not raised in src/")

    def test_a_status_row_says_retried_exactly_when_status_failure_retries_it(self):
        fixed = {(kind, code) for kind, code in self.raised if code != ANY_OTHER}
        for kind, code in status_instances(self.rows, fixed):
            row = next(r for r in self.rows if (plain(r["Kind"]), guide_code(r["Code"])) == (kind, code))
            with self.subTest(code=code):
                self.assertEqual(says_retried(row["Cause"]), source.status_retryable(code - source.http_status_base),
                                 row["Cause"])

    def test_codes_passed_on_from_calls_belong_to_a_kind_that_passes_codes_on(self):
        passing = {kind for kind, code in self.raised if code == ANY_OTHER}
        with_other_row = {plain(row["Kind"]) for row in self.rows if guide_code(row["Code"]) == ANY_OTHER}
        self.assertEqual(with_other_row, passing, "each kind that passes a call's code on needs one 'other' row")
        for row in self.rows:
            if plain(row["From"]) != "call":
                continue
            kind, code = plain(row["Kind"]), guide_code(row["Code"])
            with self.subTest(kind=kind, code=code):
                self.assertIn(kind, passing, "no call's code travels as this kind")
                if code != ANY_OTHER:
                    self.assertNotIn((kind, code), self.raised, "src/ raises this code itself: mark it program")

    def test_each_row_is_one_kind_and_code_with_the_kinds_exit_code(self):
        seen = set()
        for row in self.rows:
            kind, code = plain(row["Kind"]), guide_code(row["Code"])
            with self.subTest(kind=kind, code=code):
                self.assertNotIn((kind, code), seen, "two rows for one code of one kind")
                seen.add((kind, code))
                self.assertIn(kind, source.kinds)
                self.assertEqual(int(row["Exit"]), source.kinds[kind])
                self.assertIn(plain(row["From"]), ("program", "call"))
                self.assertIn(plain(row["Seen"]), ("line", "exit only", "both"))

    def test_each_name_is_its_code(self):
        unknown_here = []
        for row in self.rows:
            name, code = plain(row["Name"]), guide_code(row["Code"])
            with self.subTest(name=name, code=code):
                if code == ANY_OTHER:
                    self.assertEqual(name, "—")
                elif name == "failureCode::httpStatus":
                    self.assertTrue(code == HTTP_STATUS_PATTERN or code > source.http_status_base, code)
                elif name.startswith("ERROR_"):
                    value = error_values.get(name)
                    if value is None and not options.wine:
                        unknown_here.append(name)  # the stand-in lacks it; the Windows build checks it
                        continue
                    self.assertEqual(value, code, f"{name} is {value} in this build's headers")
                else:
                    self.assertEqual(source.integer(name), code)
        if unknown_here:
            print(f"left to the Windows build, whose SDK names them: {', '.join(sorted(unknown_here))}")

    def test_a_code_written_straight_into_a_line_is_in_the_table(self):
        codes = {guide_code(row["Code"]) for row in self.rows}
        for code in sorted(source.reported_codes()):
            with self.subTest(code=code):
                self.assertIn(code, codes)

    def test_codes_named_in_the_prose_are_what_the_headers_say(self):
        # "12005 `ERROR_WINHTTP_INVALID_URL`" or "`ERROR_ALREADY_EXISTS` (183)".
        pairs = re.findall(r"\b(\d+) `(ERROR_\w+)`", guide)
        pairs += [(number, name) for name, number in re.findall(r"`(ERROR_\w+)` \((\d+)\)", guide)]
        for number, name in pairs:
            with self.subTest(name=name):
                value = error_values.get(name)
                if value is None and not options.wine:
                    continue
                self.assertEqual(value, int(number))


class ProxyTable(unittest.TestCase):
    """"Behind a proxy": each failure's code has its row in the failure
    table, of kind network; the exit code is that kind's; "three attempts"
    exactly for a code the failure table (and for a status, statusFailure)
    retries, "at once" for one it does not."""

    def test_each_proxy_failure_is_a_network_code_of_the_failure_table_retried_as_it_says(self):
        failures = {guide_code(row["Code"]): row for row in guide_table(FAILURE_HEADER)
                    if plain(row["Kind"]) == "network"}
        fixed = {(kind, code) for kind, code in source.raised() if code != ANY_OTHER}
        rows = guide_table(PROXY_HEADER)
        self.assertTrue(rows)
        for row in rows:
            codes = [int(code) for code in re.findall(r"\b\d{5,6}\b", row["Code"])]
            with self.subTest(failure=row["Proxy failure"]):
                self.assertTrue(codes, "no code")
                self.assertEqual(int(row["Exit"]), source.kinds["network"])
                for code in codes:
                    status = code > source.http_status_base and ("network", code) not in fixed
                    if status:
                        # Its own row (100407) or the 100000+s row: statusFailure decides.
                        self.assertIn(HTTP_STATUS_PATTERN, failures)
                        retried = source.status_retryable(code - source.http_status_base)
                        if code in failures:
                            self.assertEqual(says_retried(failures[code]["Cause"]), retried)
                    else:
                        self.assertIn(code, failures, f"{code} is not a network row of the failure table")
                        retried = says_retried(failures[code]["Cause"])
                    self.assertEqual("three attempts" in row["How long"], retried, row["How long"])
                    self.assertEqual("at once" in row["How long"], not retried, row["How long"])
        # The failure table points proxy users here from these rows.
        for code in (12002, 12007, 12029, 100407):
            with self.subTest(code=code):
                self.assertIn("proxy", failures[code]["Cause"] + failures[code]["What the installer should do"])


class LineTables(unittest.TestCase):
    def test_the_phases_are_the_programs_phase_words(self):
        phases = {plain(row["Phase"]) for row in guide_table(PHASE_HEADER)}
        self.assertEqual(phases, source.phases)

    def test_the_fields_are_the_fields_of_the_line(self):
        rows = guide_table(FIELD_HEADER)
        fields = source.line_format.removesuffix("\\n").split("|")
        self.assertEqual([int(row["#"]) for row in rows], list(range(1, len(fields) + 1)))
        self.assertIn(fields[0], rows[0]["Meaning"])

    def test_the_exit_codes_are_the_failure_kinds(self):
        rows = {(int(row["Exit code"]), plain(row["Kind"])) for row in guide_table(EXIT_HEADER)}
        expected = {(value, kind) for kind, value in {**KINDS_WITHOUT_FAILURE, **source.kinds}.items()}
        self.assertEqual(rows, expected)


class CacheAndTimingTables(unittest.TestCase):
    def test_the_cache_files_are_the_programs_file_names(self):
        files = {plain(row["File"]) for row in guide_table(FILE_HEADER)}
        self.assertEqual(files, source.cache_files)

    def test_each_constant_has_its_value_in_src(self):
        for row in guide_table(CONSTANT_HEADER):
            name = plain(row["Constant"])
            with self.subTest(name=name):
                self.assertIn(name, source.constants, "no such constant in src/")
                self.assertEqual(source.integer(name), int(row["Milliseconds"]))


class CommandLineAndRelease(unittest.TestCase):
    def test_the_command_lines_name_the_programs_option_words(self):
        block = re.search(r"## The command line\n\n```\n(.*?)```", guide, re.S)
        self.assertIsNotNone(block, "no command-line block under \"## The command line\"")
        self.assertEqual(set(re.findall(r"--[a-z-]+", block.group(1))), source.option_words)

    def test_the_files_it_points_to_exist(self):
        root = os.path.dirname(os.path.abspath(options.src))
        named = set(re.findall(r"`((?:examples|tests|src)/[\w./-]+)`", guide))
        self.assertTrue(named)
        for path in sorted(named):
            with self.subTest(path):
                self.assertTrue(os.path.exists(os.path.join(root, path)), f"the guide names {path}")

    def description(self):
        if not options.release_description:
            self.skipTest("no --release-description given")
        parser = configparser.ConfigParser(interpolation=None)
        # Keys as written: the guide names them in upper case.
        parser.optionxform = str
        with open(options.release_description, encoding="ascii", newline="") as text:
            raw = text.read()
        parser.read_string(raw)
        return raw, parser

    def test_the_release_description_has_the_guides_keys_and_this_builds_values(self):
        raw, parser = self.description()
        self.assertIn(f"`{os.path.basename(options.release_description)}`", guide)
        self.assertEqual(parser.sections(), ["QUELLMARK_RELEASE"])
        # CRLF throughout, as Windows' own INI files.
        self.assertNotIn("\n", raw.replace("\r\n", ""))
        section = parser["QUELLMARK_RELEASE"]
        self.assertEqual([plain(row["Key"]) for row in guide_table(RELEASE_HEADER)], list(section))
        url = f"https://{options.host}/releases/Quellmark/{options.version}/{options.sha256}.7z"
        expected = {"VERSION": options.version, "HOST": options.host, "URL": url, "SIZE": options.size,
                    "SHA256": options.sha256,
                    "CACHE_DIR_IN_PROGRAMDATA": "Quellmark\\InstallerCache\\" + options.sha256}
        self.assertEqual(dict(section), expected)
        # The guide's example has the file's section and keys, in its order.
        example = re.search(r"## The release description\n.*?```\n(.*?)```", guide, re.S)
        self.assertIsNotNone(example, "no example under \"## The release description\"")
        shown = configparser.ConfigParser(interpolation=None)
        shown.optionxform = str
        shown.read_string(example.group(1))
        self.assertEqual(shown.sections(), ["QUELLMARK_RELEASE"])
        self.assertEqual(list(shown["QUELLMARK_RELEASE"]), list(section))

    def test_the_program_takes_the_descriptions_url_for_its_own(self):
        _, parser = self.description()
        url = parser["QUELLMARK_RELEASE"]["URL"]
        rows = [("the description's URL", url, 0), ("one character changed", url[:-1] + "Z", 6)]
        for label, candidate, code in rows:
            with self.subTest(label):
                command = [options.program, "--validate-url-only", candidate]
                completed = subprocess.run([options.wine, *command] if options.wine else command,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, timeout=300, check=False)
                self.assertEqual(completed.returncode, code)


def read_error_values(program, wine):
    command = [wine, program] if wine else [program]
    # A file, not a pipe: under Wine a pipe stays open for seconds after exit.
    with tempfile.TemporaryFile() as out:
        subprocess.run(command, stdout=out, stdin=subprocess.DEVNULL, check=True, timeout=300)
        out.seek(0)
        values = {}
        for line in out.read().decode("ascii").splitlines():
            name, value = line.split()
            values[name] = None if value == "-" else int(value)
    return values


def main():
    global options, guide, source, error_values
    parser = argparse.ArgumentParser()
    parser.add_argument("--guide", required=True)
    parser.add_argument("--src", required=True)
    parser.add_argument("--error-names", required=True)
    parser.add_argument("--wine")
    # The release description the build wrote, the program beside it, and
    # the build's release settings it must state.
    parser.add_argument("--release-description")
    parser.add_argument("--program")
    for setting in ("--version", "--host", "--sha256", "--size"):
        parser.add_argument(setting)
    options, rest = parser.parse_known_args()
    with open(options.guide, encoding="utf-8") as text:
        guide = text.read()
    error_values = read_error_values(options.error_names, options.wine)
    source = Source(options.src)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
