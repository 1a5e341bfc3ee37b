"""Tables of bench/run --links from its links.json (the plots: bench/plot-links).

    bench/links_report.py LINKS_JSON [OUT_DIR]   writes OUT_DIR/links.md and the plots again

Wall times are medians with min–max over the rounds; a ratio is the median
of the per-round ratios (both commands ran in the same round, next to each
other, on the same link). Every command's wall time but the program's
includes `sha256sum` of its file: the program checks its digest itself.
"""
import json
import os
import statistics
import subprocess
import sys

DEMO_SIZE = 61_477_609
BENCH = os.path.dirname(os.path.abspath(__file__))
LABELS = {"program": "quellmark-download", "curl": "curl -o + sha256sum", "wget": "wget -O + sha256sum",
          "aria2-x4": "aria2c -x4 -s4 + sha256sum", "aria2-x16": "aria2c -x16 -s16 + sha256sum"}


def size_label(size):
    if size == DEMO_SIZE:
        return "61 MB"
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB")):
        if size % unit == 0:
            return "{} {}".format(size // unit, name)
    return "{:,} bytes".format(size)


def spread(found, digits=2):
    """median (min–max)"""
    found = [v for v in found if v is not None]
    if not found:
        return ""
    text = "{:.{d}f}".format(statistics.median(found), d=digits)
    if len(found) > 1:
        text += " ({:.{d}f}–{:.{d}f})".format(min(found), max(found), d=digits)
    return text


class Runs:
    def __init__(self, data):
        self.runs = data["runs"]

    def of(self, profile, size, command):
        return [r for r in self.runs if (r["profile"], r["size"], r["command"]) == (profile, size, command)]

    def good(self, profile, size, command):
        return [r for r in self.of(profile, size, command) if not r["error"]]

    def ratios(self, profile, size, command, base):
        """command / base, per round both finished."""
        by_round = {r["round"]: r for r in self.good(profile, size, base)}
        return [r["wall"] / by_round[r["round"]]["wall"] for r in self.good(profile, size, command)
                if r["round"] in by_round]


def header(data):
    machine, settings = data["machine"], data["settings"]
    loads = [r["load"] for r in data["runs"] if r.get("load") is not None]
    versions = ", ".join(machine["versions"])
    lines = [
        "## quellmark-download against curl, wget and aria2c over emulated links",
        "",
        "Two network namespaces per link, joined by vde_switch, wirefilter, vde_switch (Debian's vde2; "
        "the kernel has no netem), nginx over TLS in the server namespace, every client in the client "
        "namespace. {}. Linux {}.".format(versions, machine.get("kernel", "")),
        "",
        "| link | wirefilter | server's congestion control | sizes | rounds |",
        "|---|---|---|---|---|",
    ]
    for profile in data["profiles"]:
        rounds = []
        for size in profile["sizes"]:
            count = settings["slow_rounds"] if size in profile["slow"] else settings["rounds"]
            rounds.append("{}: {}".format(size_label(size), count))
        lines.append("| {} (`{}`) | `{}` | {} | {} | {} |".format(
            profile["title"], profile["name"], profile["wirefilter"], profile["cc"],
            ", ".join(size_label(s) for s in profile["sizes"]), ", ".join(rounds)))
    lines += [
        "",
        "Delay and loss apply to each direction (the RTT is twice wirefilter's `-d`), the bandwidth cap "
        "and queue too. The server's congestion control is the route's `congctl` in its namespace. Kernel "
        "TCP settings in the namespaces: {}.".format("; ".join(data["profiles"][0].get("tcp", []))),
        "",
        "Machine: {} cores, **shared with five other engineers building and testing, so loaded**: 1-minute "
        "load average {:.1f} at the start, {:.1f} at the end, {} over the commands (median, min–max, read "
        "before each); {:.1f} cores busy on average over the run. The rounds took {:.0f} min.".format(
            machine["cores"], machine["load_start"][0], machine.get("load_end", [0])[0], spread(loads, 1),
            machine.get("busy_cores", 0), machine.get("seconds", 0) / 60),
        "",
        "Wall times are medians with min–max over the rounds; a ratio is the median (min–max) of the per-round "
        "ratios. Every command but the program is followed by `sha256sum` of its file, counted in its wall "
        "time (the program checks the digest itself), and every file's digest was checked.",
    ]
    return lines


def summary_table(data, runs):
    tools = [t for t in data["settings"]["tools"] if t != "program"]
    lines = ["### The program's wall time over the others' (below 1: the program is faster)", "",
             "| link | size | " + " | ".join("ours / {}".format(t.replace("aria2-x", "aria2c -x")) for t in tools) +
             " | load |", "|---|---|" + "---:|" * (len(tools) + 1)]
    for profile in data["profiles"]:
        for size in profile["sizes"]:
            cells = [spread(runs.ratios(profile["name"], size, "program", tool)) or "—" for tool in tools]
            loads = [r["load"] for r in runs.runs if r["profile"] == profile["name"] and r["size"] == size]
            lines.append("| {} | {} | {} | {} |".format(profile["title"], size_label(size), " | ".join(cells),
                                                       spread(loads, 1)))
    return lines


def profile_table(data, runs, profile):
    lines = ["### {}".format(profile["title"]), "",
             "| size | command | wall s | ours / this | ok rounds | load |", "|---|---|---:|---:|---:|---:|"]
    for size in profile["sizes"]:
        for tool in data["settings"]["tools"]:
            found = runs.of(profile["name"], size, tool)
            if not found:
                continue
            good = [r for r in found if not r["error"]]
            errors = sorted({r["error"] for r in found if r["error"]})
            ratio = "" if tool == "program" else spread(runs.ratios(profile["name"], size, "program", tool))
            lines.append("| {} | {} | {} | {} | {} of {}{} | {} |".format(
                size_label(size), LABELS[tool], spread([r["wall"] for r in good]), ratio, len(good), len(found),
                "; failed: " + "; ".join(errors) if errors else "", spread([r["load"] for r in found], 1)))
    return lines


def segment_table(data, runs):
    lines = [
        "### Where the program's time goes, per run",
        "",
        "Seconds from its \"connecting\" line. *probe*: nginx's start of the `bytes=0-0` request and its "
        "`$request_time`; *workers from*: the first \"downloading\" line (the probe and the plan are done); "
        "*first bytes*: the first write to each segment file (inotify, on the client); "
        "*segments end*: the last write to segment-0 … segment-3; *after the last byte*: from the last "
        "segment's last byte to the merge's first \"verifying\" line, the merge, the digest (to the rename of "
        "payload.part), the rename (to \"complete\") and the exit.",
        "",
        "| link | size | round | load | probe at, takes | workers from | first bytes | segments end | spread | after the last byte: "
        "to merge + merge + digest + rename + exit = total | wall |",
        "|---|---|---:|---:|---|---:|---|---|---:|---|---:|",
    ]
    for profile in data["profiles"]:
        for size in profile["sizes"]:
            for run in runs.good(profile["name"], size, "program"):
                timing = run.get("timing")
                if not timing:
                    continue
                segments = timing["segments"]
                firsts = [s["first_byte"] for s in segments]
                lasts = [s["last_byte"] for s in segments]
                probe = timing.get("probe_request")
                after = timing.get("after_last_byte") or {}
                parts = [after.get(k) for k in ("to_merge", "merge", "digest", "rename", "exit")]
                downloading = timing.get("downloading")
                lines.append("| {} | {} | {} | {:.1f} | {} | {} | {} | {} | {} | {} | {:.2f} |".format(
                    profile["name"], size_label(size), run["round"] + 1, run["load"],
                    "{:.2f}, {:.3f}".format(*probe) if probe else "",
                    "" if downloading is None else "{:.2f}".format(downloading),
                    " ".join("{:.2f}".format(v) for v in firsts if v is not None),
                    " ".join("{:.1f}".format(v) for v in lasts if v is not None),
                    "{:.1f}".format(max(lasts) - min(lasts)) if None not in lasts else "",
                    " + ".join("{:.2f}".format(v) if v is not None else "?" for v in parts) +
                    (" = {:.2f}".format(after["total"]) if after else ""),
                    run["wall"]))
    return lines


def tail_table(data, runs):
    """Medians per link and size of the parts of the program's time that are not the transfer."""
    lines = ["### The program's fixed costs, medians (min–max) over its runs", "",
             "Connecting → first byte: from the \"connecting\" line to the first write to a segment file, of the "
             "first and of the last worker to get one. Spread: the last segment's end less the first's. Last end − "
             "mean end: what waiting for the unluckiest quarter costs over four streams that finished together "
             "(each stream's pace as it was).", "",
             "| link | size | connecting → first byte (first worker) | → first byte (last worker) | "
             "segments' spread s | last segment end − mean end s | after the last byte s | of which digest s |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for profile in data["profiles"]:
        for size in profile["sizes"]:
            timings = [r["timing"] for r in runs.good(profile["name"], size, "program") if r.get("timing")]
            if not timings:
                continue
            firsts = [[s["first_byte"] for s in t["segments"]] for t in timings]
            lasts = [[s["last_byte"] for s in t["segments"]] for t in timings]
            lines.append("| {} | {} | {} | {} | {} | {} | {} | {} |".format(
                profile["name"], size_label(size),
                spread([min(f) for f in firsts if None not in f]), spread([max(f) for f in firsts if None not in f]),
                spread([max(x) - min(x) for x in lasts if None not in x], 1),
                spread([max(x) - statistics.mean(x) for x in lasts if None not in x], 1),
                spread([(t.get("after_last_byte") or {}).get("total") for t in timings]),
                spread([(t.get("after_last_byte") or {}).get("digest") for t in timings])))
    return lines


def markdown(data):
    runs = Runs(data)
    lines = header(data) + [""] + summary_table(data, runs) + [""]
    for profile in data["profiles"]:
        lines += profile_table(data, runs, profile) + [""]
    lines += tail_table(data, runs) + [""] + segment_table(data, runs)
    return "\n".join(lines)


def write(path, directory):
    with open(path) as text:
        data = json.load(text)
    with open(os.path.join(directory, "links.md"), "w") as out:
        out.write(markdown(data) + "\n")
    python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    drawn = subprocess.run([python, os.path.join(BENCH, "plot-links"), path, directory], check=False)
    if drawn.returncode != 0:
        sys.stderr.write("bench/links_report.py: no plots (bench/install-deps installs python3-matplotlib)\n")


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.stderr.write("usage: bench/links_report.py LINKS_JSON [OUT_DIR]\n")
        sys.exit(2)
    write(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.abspath(sys.argv[1])))
