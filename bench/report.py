"""The bench's tables, from its own records (results.json holds them, so the
tables and the plot can be made again from a past run).

    bench/report.py RESULTS_JSON      prints the tables of a past run
"""
import json
import statistics
import sys

COMMANDS = {
    "download": [("curl", "curl -o + sha256sum"), ("curl-pipe", "curl piped into sha256sum (no file)"),
                 ("aria2", "aria2c -x4 -s4 + sha256sum"), ("program", "quellmark-download")],
    "resume": [("curl", "curl killed at half, then curl -C -"),
               ("program", "quellmark-download killed at half, then run again")],
}
MIB = 1 << 20


def size_label(size, demo_size):
    if size == demo_size:
        return "61 MB (demo)"
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB")):
        if size % unit == 0:
            return "{} {}".format(size // unit, name)
    return "{:,} bytes".format(size)


def collect(groups, machine, settings):
    runs = []
    for group in groups:
        for name, results in group.results.items():
            for measured in results:
                runs.append({"kind": group.kind, "size": group.payload.size, "label": group.payload.label,
                             "variant": group.variant, "command": name, **measured.record()})
    return {"machine": machine, "settings": settings, "runs": runs}


class Records:
    def __init__(self, data):
        self.runs = data["runs"]

    def of(self, kind, size, variant, command):
        return [r for r in self.runs if (r["kind"], r["size"], r["variant"], r["command"]) == (kind, size, variant,
                                                                                            command)]

    def sizes(self, kind):
        return sorted({r["size"] for r in self.runs if r["kind"] == kind})


def failure(records):
    if not records:
        return "not run"
    errors = [r["error"] for r in records if r["error"]]
    return errors[0] if errors else None


def values(records, field):
    return [r[field] for r in records if not r["error"] and r.get(field) is not None]


def spread(found, digits=2, scale=1.0):
    """median (min–max)"""
    if not found:
        return ""
    found = [v * scale for v in found]
    text = "{:.{d}f}".format(statistics.median(found), d=digits)
    if len(found) > 1:
        text += " ({:.{d}f}–{:.{d}f})".format(min(found), max(found), d=digits)
    return text


def per_round(a_records, b_records, function):
    """function(a, b) for every round that both commands finished."""
    b_by_round = {r["round"]: r for r in b_records if not r["error"]}
    found = []
    for a in a_records:
        b = b_by_round.get(a["round"])
        if b is not None and not a["error"]:
            value = function(a, b)
            if value is not None:
                found.append(value)
    return found


def ratio(field):
    return lambda a, b: a[field] / b[field] if a.get(field) and b.get(field) else None


def med(found):
    return statistics.median(found) if found else None


def header(data):
    machine, settings = data["machine"], data["settings"]
    loads = [r["load"] for r in data["runs"] if r.get("load") is not None]
    versions = machine["versions"]
    long_note = ""
    if settings["long_rounds"] != settings["rounds"]:
        long_note = " (capped downloads of {} and more: {})".format(
            size_label(settings["long_size"], settings["demo_size"]), settings["long_rounds"])
    lines = [
        "## quellmark-download against curl and aria2, by payload size",
        "",
        "{} over TLS on 127.0.0.1 (capped: `limit_rate {}` per connection); {}, {}, {}. "
        "{} round{}{}, interleaved; the rounds took {:.0f} min.".format(
            versions[2], settings["rate"], versions[0], versions[1], versions[3], settings["rounds"],
            "" if settings["rounds"] == 1 else "s", long_note, machine["seconds"] / 60),
        "",
        "Machine: {} cores, shared with other engineers' builds; 1-minute load average {:.1f} at the start, "
        "{:.1f} at the end, {} over the rounds (median, min–max, read before each command); on average "
        "{:.1f} cores busy over the run (every process, the bench's own included).".format(
            machine["cores"], machine["load_start"][0], machine["load_end"][0], spread(loads, 1),
            machine["busy_cores"]),
        "",
        "Figures are medians with min–max over the rounds in brackets. A ratio is the median of the per-round "
        "ratios: both commands ran next to each other in each round. Wall and CPU time of curl and aria2 include "
        "`sha256sum`; the program checks its digest itself. Peak private anonymous memory is the sum of "
        "`Anonymous:` over the anonymous mappings of /proc/PID/smaps, sampled every {:g} ms: the program's own "
        "memory, the figure that carries over to the Windows program. Its peak RSS also holds the pages of the "
        "Linux stand-in's libcurl, OpenSSL and GnuTLS, which the Windows program does not load.".format(
            settings["sample_ms"]),
    ]
    if settings.get("scratch"):
        lines += ["", "Payloads, downloads and the emulated machines' caches are on {} ({}).".format(
            settings["scratch"], settings.get("scratch_file_system", "unknown"))]
    if machine.get("space_note"):
        lines += ["", "Not measured for want of disk space: {}.".format(machine["space_note"])]
    return lines


def download_table(records, variant, settings):
    if variant == "capped":
        title = "### Downloads, capped: nginx `limit_rate {}` per connection".format(settings["rate"])
    else:
        title = "### Downloads, unthrottled"
    out = [title, "",
           "| payload | command | wall s | CPU s | of which system s | wall / curl | CPU / curl | peak RSS MiB | "
           "peak private anon MiB |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for size in records.sizes("download"):
        base = records.of("download", size, variant, "curl")
        for command, label in COMMANDS["download"]:
            found = records.of("download", size, variant, command)
            if not found:
                continue
            size_text = found[0]["label"]
            problem = failure(found)
            if problem:
                out.append("| {} | {} | failed: {} | | | | | | |".format(size_text, label, problem))
                continue
            out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                size_text, label, spread(values(found, "wall")), spread(values(found, "cpu")),
                spread(values(found, "system")),
                spread(per_round(found, base, ratio("wall"))), spread(per_round(found, base, ratio("cpu"))),
                spread(values(found, "rss_kib"), 1, 1 / 1024), spread(values(found, "anon_kib"), 1, 1 / 1024)))
    return out


def ceiling_rounds(records, size):
    """Per round: (ceiling × curl, program × curl, aria2 × curl, program wall − slowest segment)."""
    curl = {r["round"]: r for r in records.of("download", size, "capped", "curl") if not r["error"]}
    aria2 = {r["round"]: r for r in records.of("download", size, "capped", "aria2") if not r["error"]}
    rows = []
    for program in records.of("download", size, "capped", "program"):
        base = curl.get(program["round"])
        if program["error"] or base is None or not program.get("segment_seconds") or \
                not base.get("request_seconds"):
            continue
        ceiling = base["request_seconds"] / program["segment_seconds"]
        other = aria2.get(program["round"])
        rows.append({"curl_request": base["request_seconds"], "segment": program["segment_seconds"],
                     "ceiling": ceiling, "program": base["wall"] / program["wall"],
                     "aria2": base["wall"] / other["wall"] if other else None,
                     "overhead": program["wall"] - program["segment_seconds"]})
    return rows


def ceiling_table(records):
    out = ["### Capped: how far from the server's ceiling",
           "",
           "nginx's `$request_time` of curl's one request and of the slowest of the program's four segment "
           "requests in the same round give the ceiling: how much faster than curl four equal segments can be "
           "at this server's cap. The program's (and aria2's) speed-up over curl, by wall time, is then held "
           "against it; the last column is the program's wall time beyond its slowest segment request.",
           "",
           "| payload | curl's request s | slowest segment request s | ceiling × curl | program × curl | "
           "program / ceiling | aria2 × curl | aria2 / ceiling | program wall − slowest segment s |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for size in records.sizes("download"):
        rows = ceiling_rounds(records, size)
        if not rows:
            continue
        label = records.of("download", size, "capped", "program")[0]["label"]

        def column(function, digits=2):
            return spread([v for v in (function(r) for r in rows) if v is not None], digits)

        out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            label, column(lambda r: r["curl_request"]), column(lambda r: r["segment"]),
            column(lambda r: r["ceiling"]), column(lambda r: r["program"]),
            column(lambda r: r["program"] / r["ceiling"]), column(lambda r: r["aria2"]),
            column(lambda r: r["aria2"] / r["ceiling"] if r["aria2"] else None),
            column(lambda r: r["overhead"], 3)))
    return out


def present_table(records):
    out = ["### payload.7z already there: the program against `openssl dgst -sha256` of the same file",
           "",
           "The program opens its cache, takes the lock, reads the finished payload through its digest and "
           "says \"complete\"; the file is in the page cache for both.",
           "",
           "| payload | program wall s | openssl wall s | wall / openssl | program CPU s | openssl CPU s | "
           "CPU / openssl | start → \"verifying\" ms | digest ms | \"complete\" → exit ms |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for size in records.sizes("present"):
        program = records.of("present", size, None, "program")
        openssl = records.of("present", size, None, "openssl")
        problem = failure(program) or failure(openssl)
        label = (program or openssl)[0]["label"]
        if problem:
            out.append("| {} | failed: {} | | | | | | | | |".format(label, problem))
            continue
        phases = [r["phases"] for r in program if r.get("phases")]
        out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            label, spread(values(program, "wall"), 3), spread(values(openssl, "wall"), 3),
            spread(per_round(program, openssl, ratio("wall"))), spread(values(program, "cpu"), 3),
            spread(values(openssl, "cpu"), 3), spread(per_round(program, openssl, ratio("cpu"))),
            spread([p["start"] for p in phases], 0, 1000), spread([p["digest"] for p in phases], 0, 1000),
            spread([p["exit"] for p in phases], 0, 1000)))
    return out


PHASES = [("start", "start → first line"), ("probe", "probe"), ("transfer", "transfer"),
          ("tail", "last segment end → merge"), ("merge", "merge + flush"), ("digest", "digest"),
          ("rename", "rename"), ("exit", "exit")]


def phase_table(records, variants):
    out = ["### Where the program's time goes (ms, medians)",
           "",
           "From the arrival of its progress lines, nginx's log and the cache directory's file events: start → "
           "first line (\"connecting\": process start, cache set-up, lock); probe (→ \"downloading\": the range "
           "probe, the segment bookkeeping); transfer (→ nginx's end of the last segment request); last segment "
           "end → merge (→ the first \"verifying\": the workers' last reads, the poll's wake-up, the join); merge "
           "+ flush (→ the driver's \"verifying\"); digest (→ payload.part renamed); rename (→ \"complete\": "
           "the write-through of file and directory); exit (→ the process has ended). After the transfer is "
           "the sum of the last five.",
           "",
           "| payload | variant | " + " | ".join(title for _, title in PHASES) + " | after the transfer | wall |",
           "|---|---|" + "---:|" * (len(PHASES) + 2)]
    for variant in variants:
        for size in records.sizes("download"):
            program = [r for r in records.of("download", size, variant, "program") if r.get("phases")]
            if not program:
                continue
            cells = []
            for key, _ in PHASES:
                found = [r["phases"][key] for r in program if r["phases"].get(key) is not None]
                cells.append("{:.0f}".format(1000 * statistics.median(found)) if found else "")
            after = [sum(r["phases"][k] or 0 for k in ("tail", "merge", "digest", "rename", "exit")) for r in program]
            out.append("| {} | {} | {} | {} | {:.0f} |".format(
                program[0]["label"], variant, " | ".join(cells), spread(after, 0, 1000),
                1000 * statistics.median(r["wall"] for r in program)))
    return out


def resume_table(records, variants):
    out = ["### Resume: killed with SIGKILL at half the payload on disk, then run again",
           "",
           "| variant | command | wall s (both runs) | CPU s | nginx body bytes / payload | killed at (on disk) |",
           "|---|---|---:|---:|---:|---:|"]
    rows = 0
    for variant in variants:
        for size in records.sizes("resume"):
            for command, label in COMMANDS["resume"]:
                found = records.of("resume", size, variant, command)
                if not found:
                    continue
                rows += 1
                problem = failure(found)
                if problem:
                    out.append("| {} | {} | failed: {} | | | |".format(variant, label, problem))
                    continue
                out.append("| {} | {} | {} | {} | {} | {} |".format(
                    variant, label, spread(values(found, "wall")), spread(values(found, "cpu")),
                    spread(values(found, "sent_ratio"), 3), spread(values(found, "kill_fraction"), 2)))
    return out if rows else []


def aims(records, settings):
    """The aims this bench is read against, each with its figure; they are not tests."""
    demo = settings["demo_size"]
    out = ["### Aims", "", "| aim | payload | figure | met |", "|---|---|---|---|"]

    def row(aim, label, figure, met):
        out.append("| {} | {} | {} | {} |".format(aim, label, figure, "" if met is None else ("yes" if met else "no")))

    large = [s for s in records.sizes("download") if s >= demo]
    for size in large:
        rows = ceiling_rounds(records, size)
        program = records.of("download", size, "capped", "program")
        if not program:
            continue
        label = program[0]["label"]
        found = med([r["program"] / r["ceiling"] for r in rows])
        row("capped: at least 0.95 of the ceiling", label,
            "" if found is None else "{:.3f}".format(found), None if found is None else found >= 0.95)
        against = med(per_round(program, records.of("download", size, "capped", "aria2"), ratio("wall")))
        row("capped: faster than aria2c -x4 -s4", label,
            "" if against is None else "wall {:.3f} × aria2's".format(against),
            None if against is None else against < 1)
    for size in large:
        program = records.of("download", size, "unthrottled", "program")
        if not program:
            continue
        curl = records.of("download", size, "unthrottled", "curl")
        for field, name in (("wall", "wall"), ("cpu", "CPU")):
            found = med(per_round(program, curl, ratio(field)))
            row("unthrottled: {} at most 0.6 × curl + sha256sum".format(name), program[0]["label"],
                "" if found is None else "{:.2f}".format(found), None if found is None else found <= 0.6)
    for variant in settings["variants"]:
        peaks, rss = [], []
        for size in records.sizes("download"):
            program = records.of("download", size, variant, "program")
            anon = values(program, "anon_kib")
            if anon:
                peaks.append((size, max(anon) / 1024, program[0]["label"]))
            resident = values(program, "rss_kib")
            if resident:
                rss.append((size, statistics.median(resident) / 1024, program[0]["label"]))
        if peaks:
            worst = max(peaks, key=lambda p: p[1])
            row("{}: peak private anonymous memory under 3 MiB at every size".format(variant), "all",
                "highest {:.2f} MiB (at {})".format(worst[1], worst[2]), worst[1] < 3)
        if len(rss) > 1:
            growth = rss[-1][1] - rss[0][1]
            row("{}: peak RSS not growing with size (within 1 MiB)".format(variant), "all",
                "{:.1f} MiB at {}, {:.1f} MiB at {}".format(rss[0][1], rss[0][2], rss[-1][1], rss[-1][2]),
                abs(growth) <= 1)
    for size in [s for s in records.sizes("present") if s >= demo]:
        program = records.of("present", size, None, "program")
        found = med(per_round(program, records.of("present", size, None, "openssl"), ratio("wall")))
        row("present: wall within 1.2 × openssl dgst -sha256", program[0]["label"],
            "" if found is None else "{:.2f}".format(found), None if found is None else found <= 1.2)
    return out


def summary_table(records):
    """One row per size: the figures the aims are read against."""
    out = ["### Summary (medians of per-round ratios)", "",
           "| payload | unthrottled: wall / curl | CPU / curl | capped: × curl | of the ceiling | wall / aria2's | "
           "highest private anon MiB | highest RSS MiB | present: wall / openssl |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]

    def text(value, digits=2):
        return "" if value is None else "{:.{d}f}".format(value, d=digits)

    for size in sorted(set(records.sizes("download")) | set(records.sizes("present"))):
        unthrottled = records.of("download", size, "unthrottled", "program")
        curl = records.of("download", size, "unthrottled", "curl")
        capped = records.of("download", size, "capped", "program")
        rows = ceiling_rounds(records, size)
        programs = unthrottled + capped
        anon = [v for v in values(programs, "anon_kib")]
        rss = [v for v in values(programs, "rss_kib")]
        present = records.of("present", size, None, "program")
        label = (programs or present)[0]["label"]
        out.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            label, text(med(per_round(unthrottled, curl, ratio("wall")))),
            text(med(per_round(unthrottled, curl, ratio("cpu")))), text(med([r["program"] for r in rows])),
            text(med([r["program"] / r["ceiling"] for r in rows]), 3),
            text(med(per_round(capped, records.of("download", size, "capped", "aria2"), ratio("wall")))),
            text(max(anon) / 1024 if anon else None, 1), text(max(rss) / 1024 if rss else None, 1),
            text(med(per_round(present, records.of("present", size, None, "openssl"), ratio("wall"))))))
    return out


def markdown(data):
    records = Records(data)
    settings = data["settings"]
    variants = settings["variants"]
    parts = [header(data), summary_table(records)]
    for variant in variants:
        parts.append(download_table(records, variant, settings))
    if "capped" in variants:
        parts.append(ceiling_table(records))
    parts.append(phase_table(records, variants))
    if records.sizes("present"):
        parts.append(present_table(records))
    parts.append(resume_table(records, variants))
    parts.append(aims(records, settings))
    return "\n\n".join("\n".join(part) for part in parts if part)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: bench/report.py RESULTS_JSON\n")
        sys.exit(2)
    with open(sys.argv[1]) as source:
        print(markdown(json.load(source)))
