"""Checks one process report a collector wrote into ZEMBRIX_REPORT_DIR: its
name, its shape (format "zembrix-leaks", version 1, every field of the
right type, sites in report order), the format's schema
(docs/schemas/zembrix-leaks-1.schema.json, where python3-jsonschema is
installed) and what the probe expects of it.

    check_leaks_json.py FILE COLLECTOR LIBRARY [EXPECTATION...]

EXPECTATION is one of
    site=SUFFIX:LINE:BLOCKS     a site whose file ends with SUFFIX
    placeless=CONTEXT:HINT_SUFFIX  a site with no place in CONTEXT, hinted
    suppressed=SUFFIX:LINE:PATTERN  that site, suppressed by PATTERN
    pattern=PATTERN:MATCHED     a suppression pattern and its matched blocks
    refusals=N
    refused=KIND:SUFFIX:LINE:COUNT  a refused release of KIND at that place
    refused_placeless=KIND:CONTEXT:COUNT  one with no place, in CONTEXT
    crashed=CAUSE:SUFFIX:LINE:RUN  a sweep's run that crashed, its allocation failed at that place
    crashed_placeless=CAUSE:RUN    one with no place
Exits 1 with a line per failed expectation.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report_tool"))
import report_schemas  # noqa: E402

path, collector, library = sys.argv[1:4]
failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


with open(path, encoding="utf-8") as f:
    report = json.load(f)

for problem in report_schemas.file_problems("leaks", path):
    failures.append("the schema: " + problem)
if report_schemas.UNAVAILABLE:
    print("check_leaks_json.py: the schema is not checked here: " + report_schemas.UNAVAILABLE)

expect("format", report.get("format") == "zembrix-leaks")
expect("version", report.get("version") == 1)
expect("collector", report.get("collector") == collector)
expect("library", report.get("library") == library)
program, pid = report.get("program"), report.get("pid")
expect("program is a string", isinstance(program, str) and program)
expect("pid is an integer", is_int(pid) and pid > 0)
# PROGRAM.PID.INSTANCE.COLLECTOR.json: eight hex digits, -N after them
# where another process had the name first.
expect("the file's name", re.fullmatch(r"%s\.%s\.[0-9a-f]{8}(-[0-9]+)?\.%s\.json" % (
    re.escape(str(program)), pid, re.escape(collector)), os.path.basename(path)) is not None)
expect("the program's name is safe", re.fullmatch(r"[A-Za-z0-9._-]+", program or "") is not None)
expect("refusals", is_int(report.get("refusals")) and report["refusals"] >= 0)
expect("records_folded", is_int(report.get("records_folded")) and report["records_folded"] >= 0)

for record in report.get("leaks", None) or []:
    expect("record file", record["file"] is None or isinstance(record["file"], str))
    expect("record numbers", all(is_int(record[k]) for k in ("blocks", "folded")))
    # Null where the record names no place.
    expect("record place", all(record[k] is None or is_int(record[k]) for k in ("line", "size")))
    expect("record cut", isinstance(record["cut"], bool))
    expect("record context", record["context"] is None or isinstance(record["context"], str))
expect("leaks is a list", isinstance(report.get("leaks"), list))

sites = report.get("sites")
expect("sites is a list", isinstance(sites, list))
sites = sites or []
for site in sites:
    expect("site file", site["file"] is None or isinstance(site["file"], str))
    expect("site line", is_int(site["line"]) and site["line"] >= 0)
    expect("site figures", is_int(site["blocks"]) and is_int(site["bytes"]) and site["blocks"] > 0)
    sized = site["min_size"] is not None
    expect("site sizes", (is_int(site["min_size"]) and is_int(site["max_size"])) if sized
           else site["max_size"] is None)
    expect("site contexts", isinstance(site["contexts"], list) and len(site["contexts"]) <= 16
           and len(set(site["contexts"])) == len(site["contexts"]))
    expect("site contexts_folded", is_int(site["contexts_folded"]))
    expect("site hint", site["hint"] is None or isinstance(site["hint"], str))
    expect("site suppressed_by", site["suppressed_by"] is None or isinstance(site["suppressed_by"], str))
order = [(-s["bytes"], -s["blocks"], s["file"] or "", s["line"]) for s in sites]
expect("sites in report order", order == sorted(order))

refused = report.get("refused")
expect("refused is a list", isinstance(refused, list))
refused = refused or []
for r in refused:
    expect("refusal kind", r.get("kind") in ("wild", "null"))
    expect("refusal file", r.get("file") is None or isinstance(r["file"], str))
    expect("refusal line", is_int(r.get("line")) and r["line"] >= 0 and (r["file"] is not None or r["line"] == 0))
    expect("refusal count", is_int(r.get("count")) and r["count"] > 0)
    expect("refusal contexts", isinstance(r.get("contexts"), list) and len(r["contexts"]) <= 16)
    expect("refusal hint", r.get("hint") is None or isinstance(r["hint"], str))
expect("every refusal has its site", sum(r["count"] for r in refused) == report.get("refusals"))


crashes = report.get("crashes", [])
expect("crashes is a list", isinstance(crashes, list))
for c in crashes:
    expect("crash run", is_int(c.get("run")) and c["run"] > 0 and c.get("context") == "fault sweep, run %d" % c["run"])
    expect("crash allocation", is_int(c.get("allocation")) and c["allocation"] >= 0)


def find(suffix, line):
    return [s for s in sites if (s["file"] or "").endswith(suffix) and s["line"] == int(line)]


for expectation in sys.argv[4:]:
    kind, _, value = expectation.partition("=")
    if kind == "site":
        suffix, line, blocks = value.rsplit(":", 2)
        found = find(suffix, line)
        expect(expectation, len(found) == 1 and found[0]["blocks"] == int(blocks))
    elif kind == "placeless":
        context, hint = value.split(":", 1)
        expect(expectation, any(s["file"] is None and context in s["contexts"]
                                and (s["hint"] or "").endswith(hint) for s in sites))
    elif kind == "suppressed":
        suffix, line, pattern = value.split(":", 2)
        found = find(suffix, line)
        expect(expectation, len(found) == 1 and found[0]["suppressed_by"] == pattern)
    elif kind == "pattern":
        pattern, matched = value.rsplit(":", 1)
        patterns = (report.get("suppressions") or {}).get("patterns", [])
        expect(expectation, any(p["pattern"] == pattern and p["matched"] == int(matched) for p in patterns))
    elif kind == "refused":
        refusal, suffix, line, count = value.split(":")
        expect(expectation, [r["count"] for r in refused if r["kind"] == refusal and (r["file"] or "").endswith(suffix)
                             and r["line"] == int(line)] == [int(count)])
    elif kind == "refused_placeless":
        refusal, context, count = value.split(":")
        expect(expectation, [r["count"] for r in refused if r["kind"] == refusal and r["file"] is None
                             and context in r["contexts"]] == [int(count)])
    elif kind == "crashed":
        cause, suffix, line, run = value.rsplit(":", 3)
        expect(expectation, [c["run"] for c in crashes if c["cause"] == cause and (c["file"] or "").endswith(suffix)
                             and c["line"] == int(line)] == [int(run)])
    elif kind == "crashed_placeless":
        cause, run = value.rsplit(":", 1)
        expect(expectation, [c["run"] for c in crashes if c["cause"] == cause and c["file"] is None
                             and c["line"] is None] == [int(run)])
    elif kind == "refusals":
        expect(expectation, report.get("refusals") == int(value))
    else:
        failures.append("unknown expectation " + expectation)

if failures:
    print("%s:\n  %s" % (path, "\n  ".join(failures)))
    sys.exit(1)
