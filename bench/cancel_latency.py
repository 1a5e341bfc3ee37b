#!/usr/bin/env python3
"""How long a cancel takes in each state, on both builds.

    bench/cancel_latency.py [--rounds 3] [--builds native,windows] [--results DIR]

Runs the process-level table tests/cli/test_cancel_in_every_state.py (ctest's
cli_test_cancel_in_every_state of build/native and of build/windows, under
Wine as tools/test runs it) --rounds times, the builds interleaved, with
QM_CANCEL_LATENCY_LOG set, so every row logs the time from the installer's
event being set to the program's exit. Under Wine this also runs the dripped
head, which Wine 8.0's WinHTTP holds until the server gives up (120 s).

Writes DIR/cancel-latency.json (every row of every round) and
DIR/cancel-latency.md: median and max per state and build, against the aim
(the guide's bound for the state: 15 s connecting, 10 s once connected, the
gap between two arrivals plus 0.2 s while data flows, 0.2 s where the
program waits by itself). The builds must be there (tools/build); for Windows, Wine's
patched wineserver and a booted template prefix are made as tools/test makes
them, unless QM_WINESERVER and QM_WINE_TEMPLATE are set. Nothing here fails a
build: a round whose test failed is reported and the others go on.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST = "cli_test_cancel_in_every_state"
NAMES = {"native": "Linux", "windows": "exe under Wine"}
# The aim for each state, by the start of its label: the guide's bound
# (docs/integration.md). Connecting 15 s, once connected 10 s; while data
# flows the gap between two arrivals plus 0.2 s (a byte every 2 s: 2.2 s; a
# stall: the 5 s receive timeout); 0.2 s where the program waits by itself.
AIMS = [("connecting", 15.0), ("a TLS handshake", 15.0), ("a stall mid-body", 5.0),
        ("a body at one byte every 2 s", 2.2), ("a body at", 0.2), ("the wait between attempts", 0.2),
        ("the transfer", 0.2), ("the merge", 0.2), ("the digest", 0.2)]


def aim_of(state):
    return next((aim for start, aim in AIMS if state.startswith(start)), 10.0)


def wine_environment(scratch):
    env = dict(os.environ)
    env.setdefault("QM_WINE_CACHE", os.path.expanduser("~/.cache/quellmark/wine"))
    if not env.get("QM_WINESERVER"):
        built = subprocess.run([os.path.join(ROOT, "tools", "wine", "build-server")], env=env, check=True,
                               stdout=subprocess.PIPE, text=True)
        env["QM_WINESERVER"] = built.stdout.strip().splitlines()[-1]
    if not env.get("QM_WINE_TEMPLATE"):
        template = os.path.join(scratch, "template")
        subprocess.run([os.path.join(ROOT, "tools", "wine-run"), "--boot",
                        os.path.join(ROOT, "build", "windows", "platform", "wine", "qm-wine-machine.exe")],
                       env=dict(env, QM_WINEPREFIX=template), check=True)
        env["QM_WINE_TEMPLATE"] = template
    return env


def run_round(build, env, log):
    open(log, "w").close()
    completed = subprocess.run(["ctest", "--test-dir", os.path.join(ROOT, "build", build), "-R", "^" + TEST + "$",
                                "--output-on-failure"], env=dict(env, QM_CANCEL_LATENCY_LOG=log),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    with open(log) as lines:
        rows = [json.loads(line) for line in lines if line.strip()]
    return completed.returncode, completed.stdout, rows


def report(rows, failures, rounds):
    states = []
    for row in rows:
        if row["state"] not in states:
            states.append(row["state"])
    builds = [NAMES[b] for b in NAMES if any(r["build"] == NAMES[b] for r in rows)]
    out = ["# Cancel latency by state", "",
           "Time from the cancel event being set to the program's exit, in seconds: median and max of "
           "{} rounds (bench/cancel_latency.py). Aim: the guide's bound, 15 s connecting, 10 s once "
           "connected, while data flows the gap between two arrivals plus 0.2 s (at most the 5 s receive "
           "timeout), 0.2 s where the program waits by itself.".format(rounds), ""]
    out.append("| state | aim | " + " | ".join("{} median | {} max".format(b, b) for b in builds) + " |")
    out.append("|---|---|" + "---|---|" * len(builds))
    for state in states:
        cells = []
        for build in builds:
            times = [r["seconds"] for r in rows if r["state"] == state and r["build"] == build]
            cells += ["{:.3f}".format(statistics.median(times)), "{:.3f}".format(max(times))] if times else ["-", "-"]
        out.append("| {} | {} | {} |".format(state, "{:g} s".format(aim_of(state)), " | ".join(cells)))
    out.append("")
    out.append("\"-\": the row skips on that build (the test says why).")
    for build, number, text in failures:
        out += ["", "Round {} of {} failed:".format(number, build), "", "```", text[-3000:], "```"]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--builds", default="native,windows")
    parser.add_argument("--results", default=os.path.join(ROOT, "bench", "results"))
    args = parser.parse_args()
    builds = [b for b in args.builds.split(",") if b]
    with tempfile.TemporaryDirectory(prefix="qm-cancel-bench-") as scratch:
        envs = {b: wine_environment(scratch) if b == "windows" else dict(os.environ) for b in builds}
        rows, failures = [], []
        for number in range(1, args.rounds + 1):
            for build in builds:
                code, output, found = run_round(build, envs[build], os.path.join(scratch, "log.jsonl"))
                for row in found:
                    row["round"] = number
                rows += found
                print("round {} {}: {} rows{}".format(number, build, len(found), "" if code == 0 else ", FAILED"),
                      flush=True)
                if code != 0:
                    failures.append((build, number, output))
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "cancel-latency.json"), "w") as out:
        json.dump({"rounds": args.rounds, "rows": rows}, out, indent=1)
    text = report(rows, failures, args.rounds)
    with open(os.path.join(args.results, "cancel-latency.md"), "w") as out:
        out.write(text)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
