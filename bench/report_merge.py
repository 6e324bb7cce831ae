#!/usr/bin/env python3
"""zembrix-report at scale: merges 1,000,000 site records from 100 process
reports, beside a plain `cat` of the same files (the cost of only reading
them). Runs alternate, pinned to one CPU; medians of wall time and of peak
RSS (GNU time's %M).

    bench/report_merge.py TOOL [--runs N] [--files 100] [--records 10000]
                          [--places 200000] [--dir DIR] [--floor PROGRAM]
                          [--before TOOL]

--floor: build/bench/bench/zembrix_json_parse_floor, the JSON library's own
parse of the same files with a handler that does nothing (the floor of the
tool's reading). --before: an earlier build of the tool, run in the same
rounds, so that a change is weighed side by side.

Each report holds RECORDS sites drawn from PLACES distinct places (so sites
recur across processes, as a test suite's do), with two contexts each.
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import tempfile


def make_reports(directory, files, records, places):
    rng = random.Random(1)
    for f in range(files):
        sites = []
        for place in rng.sample(range(places), records):
            blocks = rng.randint(1, 50)
            size = rng.choice((8, 16, 24, 32, 64, 128, 4096))
            sites.append({"file": "src/module_%d/file_%d.c" % (place % 97, place), "line": place % 2000 + 1,
                          "blocks": blocks, "bytes": blocks * size, "min_size": size, "max_size": size,
                          "contexts": ["Suite%d.Test%d" % (f, place % 7), "fault sweep, run %d" % (place % 5)],
                          "contexts_folded": 0, "hint": None, "suppressed_by": None})
        report = {"format": "zembrix-leaks", "version": 1, "program": "unit_tests", "pid": 1000 + f,
                  "collector": "gtest", "library": "located", "leaks": [], "records_folded": 0,
                  "sites": sites, "refusals": 0}
        with open(os.path.join(directory, "unit_tests.%d.gtest.json" % (1000 + f)), "w") as out:
            json.dump(report, out)


def measure(command):
    """(seconds, peak RSS in KiB) of one run on CPU 1."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%e %M", "taskset", "-c", "1", "sh", "-c", command],
                          capture_output=True, text=True)
    if proc.returncode not in (0, 1):
        raise SystemExit("failed: %s\n%s" % (command, proc.stderr))
    seconds, rss = proc.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(rss)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--records", type=int, default=10000)
    parser.add_argument("--places", type=int, default=200000)
    parser.add_argument("--dir")
    parser.add_argument("--floor")
    parser.add_argument("--before")
    args = parser.parse_args()
    work = args.dir or tempfile.mkdtemp(prefix="zembrix-report-bench-")
    reports = os.path.join(work, "reports")
    if not os.path.isdir(reports):
        os.makedirs(reports)
        make_reports(reports, args.files, args.records, args.places)
    size = sum(os.path.getsize(os.path.join(reports, n)) for n in os.listdir(reports))
    commands = {"cat": "cat %s/*.json > /dev/null" % reports}
    if args.floor:
        commands["JSON library's parse alone"] = "%s %s/*.json > /dev/null" % (args.floor, reports)
    tools = [("", args.tool)] + ([("before: ", args.before)] if args.before else [])
    for label, tool in tools:
        commands[label + "zembrix-report --json"] = ("%s --fail-on never --json %s/merged.json %s > /dev/null"
                                                     % (tool, work, reports))
        commands[label + "all four outputs"] = ("%s --fail-on never --json %s/m.json --sarif %s/m.sarif "
                                                "--markdown %s/m.md --html %s/m.html %s > /dev/null"
                                                % ((tool,) + (work,) * 4 + (reports,)))
    results = {name: [] for name in commands}
    for _ in range(args.runs):
        for name, command in commands.items():
            results[name].append(measure(command))
    print("%d files, %d records, %.1f MB, %d runs each (alternating, CPU 1), medians:"
          % (args.files, args.files * args.records, size / 1e6, args.runs))
    base = statistics.median(s for s, _ in results["cat"])
    for name, runs in results.items():
        seconds = statistics.median(s for s, _ in runs)
        rss = statistics.median(r for _, r in runs)
        print("  %-36s %7.2f s  %8.1f MiB peak RSS  (%.0fx cat)" % (name, seconds, rss / 1024, seconds / max(base, 0.01)))


if __name__ == "__main__":
    main()
