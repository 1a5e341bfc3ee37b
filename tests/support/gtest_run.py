#!/usr/bin/env python3
"""Runs a GoogleTest binary as one ctest test and reports its skipped cases.

Used under Wine, where each test binary is a single ctest test: ctest alone
would show a binary with skipped cases as passed. This prints the binary's
output as it comes, then "skipped: N (names)" and each case's reason; a binary
whose every case skipped exits with the skip code (ctest SKIP_RETURN_CODE).
With QM_TEST_SKIP_LOG set, each skipped case is also appended to that file as
one line, so tools/test can list the skips of a whole run.

usage: gtest_run.py --skip-code N -- COMMAND [ARGS...]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

RUN = re.compile(r"^\[ RUN      \] (\S+)")
SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(")
SKIP_MARK = re.compile(r": Skipped$")
RAN = re.compile(r"^\[==========\] (\d+) tests? from .* ran\.")
POLL_SECONDS = 0.5


def skipped_cases(output):
    """[(name, reason)] of the cases that GTEST_SKIP ended, in order."""
    found = []
    current, reason_lines, in_reason = None, [], False
    for line in output.splitlines():
        started = RUN.match(line)
        if started:
            current, reason_lines, in_reason = started.group(1), [], False
            continue
        skipped = SKIPPED.match(line)
        if skipped and skipped.group(1) == current:
            found.append((current, " ".join(reason_lines).strip()))
            current, in_reason = None, False
            continue
        if current is None:
            continue
        if SKIP_MARK.search(line):
            in_reason, reason_lines = True, []
        elif in_reason:
            reason_lines.append(line.strip())
    return found


def cases_run(output):
    for line in output.splitlines():
        ran = RAN.match(line)
        if ran:
            return int(ran.group(1))
    return None


def run_streaming(command):
    """Runs command with its output in a file (not a pipe: Wine's helper
    processes keep a pipe open for seconds after the program has exited),
    echoing the file as it grows so that a timeout still shows the output."""
    with tempfile.TemporaryFile() as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        shown = 0
        code = None
        while code is None:
            try:
                code = process.wait(timeout=POLL_SECONDS)
            except subprocess.TimeoutExpired:
                pass
            log.seek(shown)
            chunk = log.read()
            shown += len(chunk)
            sys.stdout.buffer.write(chunk)
            sys.stdout.flush()
        log.seek(0)
        return code, log.read().decode("utf-8", errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--skip-code", type=int, required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    # The test binary: under Wine the command is wine-run PROGRAM.exe [ARGS].
    name = next((os.path.basename(part) for part in command if part.endswith(".exe")), os.path.basename(command[0]))

    code, output = run_streaming(command)
    if code != 0 and not output.strip():
        # Not one line, not even GoogleTest's banner (stderr included): the
        # program never started. Not run again: a start-up that fails now
        # and then has a cause to be found, which a second run would hide.
        print(f"{name}: exit code {code} before any output: the program never started, and neither "
              "tools/wine-run nor Wine said why")
    skips = skipped_cases(output)
    ran = cases_run(output)
    if skips:
        print(f"skipped: {len(skips)} ({', '.join(case for case, _ in skips)})")
        for case, reason in skips:
            print(f"  {case}: {reason or '(no reason given)'}")
        log_path = os.environ.get("QM_TEST_SKIP_LOG")
        if log_path:
            lines = "".join(f"{name}: {case}: {reason}\n" for case, reason in skips)
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(lines)
    else:
        print("skipped: 0")
    if code != 0:
        return code
    if ran is None:
        print(f"{name}: no GoogleTest summary in the output")
        return 1
    if ran > 0 and len(skips) == ran:
        return args.skip_code
    return 0


if __name__ == "__main__":
    sys.exit(main())
