"""Checks report_probe's JSON and SARIF: both parse, the JSON has the
process report's shape and passes the report file's schema
(docs/schemas/zembrix-leaks-1.schema.json), zembrix-report's merged output
of it passes the merged output's, the SARIF log passes the schema of the part of
SARIF 2.1.0 the writer uses and the official SARIF 2.1.0 schema (fetched and
cached as zembrix-report's tests do, in ZEMBRIX_SCHEMA_CACHE), every URI is a
URI reference, the records are the probe's leaks, and SARIF has one result
per site, in the JSON's order, with the same figures, and the log names what
it found as zembrix-report does with the same report: the same schema,
driver, rule and each site's fingerprint (the tool's own fingerprints are
pinned to known values in its tests).

    check_report.py SCHEMA OUT.json OUT.sarif PROBE_SOURCE bare|site ZEMBRIX_REPORT
"""
import json
import os
import re
import subprocess
import sys
import tempfile

import jsonschema

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report_tool"))
import report_schemas  # noqa: E402
import sarif_schema  # noqa: E402

schema_path, json_path, sarif_path, source_path, flavour, tool = sys.argv[1:]
failures = []

def expect(what, ok):
    if not ok:
        failures.append(what)

with open(source_path) as f:
    lines = f.read().splitlines()
leak_line = next(i + 1 for i, text in enumerate(lines) if "probe: leaked here" in text)
odd_line = next(i + 1 for i, text in enumerate(lines) if "probe: odd name" in text)
host_line = next(i + 1 for i, text in enumerate(lines) if "probe: host name" in text)

with open(json_path, encoding="utf-8") as f:
    report = json.load(f)
records = report["leaks"]
sites = report["sites"]
for problem in report_schemas.file_problems("leaks", json_path):
    failures.append("the report against its schema: " + problem)
with open(sarif_path, encoding="utf-8") as f:
    log = json.load(f)
with open(schema_path) as f:
    jsonschema.validate(log, json.load(f))
try:
    cache = os.environ.get("ZEMBRIX_SCHEMA_CACHE", os.path.join(os.getcwd(), "schema-cache"))
    official = sarif_schema.validator(sarif_schema.official_schema(cache))
except sarif_schema.Unavailable as e:
    if os.environ.get("CI"):
        raise  # CI installs npm and reaches its registry: a skip there would hide a failure
    print("check_report.py: the official SARIF schema is not checked here: %s" % e)
else:
    problems = sorted(official.iter_errors(log), key=lambda e: list(e.absolute_path))
    expect("the log against the official SARIF 2.1.0 schema: " +
           "; ".join("%s at %s" % (e.message, "/".join(map(str, e.absolute_path))) for e in problems[:5]),
           not problems)
expect("the log's version", log["version"] == "2.1.0")
results = log["runs"][0]["results"]

# RFC 3986 URI reference characters, percent-encodings whole; a scheme only
# where it is file: with an empty host, and never a network-path reference.
# The same report through zembrix-report: one SARIF identity for one finding.
with tempfile.TemporaryDirectory(prefix="zembrix-report-check-") as scratch:
    tool_sarif, tool_json = os.path.join(scratch, "t.sarif"), os.path.join(scratch, "t.json")
    run = subprocess.run([tool, "--sarif", tool_sarif, "--json", tool_json, json_path], capture_output=True, text=True)
    expect("zembrix-report merges the report: " + run.stderr, run.returncode in (0, 1))
    with open(tool_sarif, encoding="utf-8") as f:
        tool_log = json.load(f)
    with open(tool_json, encoding="utf-8") as f:
        merged = json.load(f)
    for problem in report_schemas.file_problems("merged", tool_json):
        failures.append("the merged output against its schema: " + problem)
mine, theirs = log["runs"][0]["tool"]["driver"], tool_log["runs"][0]["tool"]["driver"]
expect("the tool's schema: %r, %r" % (log["$schema"], tool_log["$schema"]), log["$schema"] == tool_log["$schema"])
expect("the tool's driver: %r" % [(d["name"], d["version"]) for d in (mine, theirs)],
       (mine["name"], mine["version"]) == (theirs["name"], theirs["version"]))
expect("the tool's rule: %r, %r" % (mine["rules"], theirs["rules"]), mine["rules"] == theirs["rules"])

def key(site):
    return (site["file"], site["line"], None if site["file"] is not None else site["contexts"][0])
tool_results = {key(s): r for s, r in zip(merged["sites"], tool_log["runs"][0]["results"])}

site_keys = {"file", "line", "blocks", "bytes", "min_size", "max_size", "contexts", "contexts_folded", "hint",
             "suppressed_by"}
expect("the report's heading", report["format"] == "zembrix-leaks" and report["version"] == 1
       and report["collector"] == "report" and report["library"] == ("located" if flavour == "site" else "plain")
       and isinstance(report["pid"], int) and report["program"] == "zembrix_report_probe_" + flavour
       and report["records_folded"] == 0 and report["refusals"] == 0 and "suppressions" not in report)
for site in sites:
    expect("a site's fields: " + repr(site), set(site) == site_keys and site["line"] >= 0
           and len(site["contexts"]) <= 16 and site["suppressed_by"] is None)
order = [(-s["bytes"], -s["blocks"], s["file"] or "", s["line"]) for s in sites]
expect("sites by bytes, then blocks, file and line", order == sorted(order))
expect("every record's blocks in a site", sum(r["blocks"] for r in records) == sum(s["blocks"] for s in sites))

uri_reference = re.compile(r"^([A-Za-z0-9\-._~!$&'()*+,;=:@/?#]|%[0-9A-F]{2})*$")
scheme = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*:")
for result in results:
    for location in result.get("locations", []):
        uri = location["physicalLocation"]["artifactLocation"]["uri"]
        expect("a URI reference: " + uri, uri_reference.match(uri) is not None)
        expect("no host named: " + uri, not uri.startswith("//"))
        expect("no scheme but file: " + uri, scheme.match(uri) is None or uri.startswith("file:///"))

expect("one result per site: %d for %d" % (len(results), len(sites)), len(results) == len(sites))
for result, site in zip(results, sites):
    bag = result["properties"]
    expect("the site's figures: " + repr(bag), (bag["blocks"], bag["bytes"], bag["minSize"], bag["maxSize"],
           bag["contexts"]) == (site["blocks"], site["bytes"], site["min_size"], site["max_size"], site["contexts"]))
    theirs = tool_results.get(key(site), {})
    expect("the site's rule and fingerprint, as the tool's: %r" % (key(site),),
           (result["ruleId"], result["partialFingerprints"]) == (theirs.get("ruleId"), theirs.get("partialFingerprints")))
    for location in result.get("locations", []):
        region = location["physicalLocation"].get("region")
        if site["line"] >= 1:
            expect("a line to show: " + repr(site), region == {"startLine": site["line"]})
        else:
            expect("a place-less site at its hint: " + repr(site), region is None and site["hint"] is not None)

test_site = {"file": None, "line": 0, "blocks": 2, "bytes": 0, "min_size": None, "max_size": None,
             "contexts": ["Zembrix: Probe.Test (test at tests/probe_test.cpp:5): 2 blocks were still allocated after "
                          "the test (now released)"],
             "contexts_folded": 0, "hint": "tests/probe_test.cpp", "suppressed_by": None}
expect("the test's blocks as a site at its file", sites[-1] == test_site)
hint_uri = results[-1]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"] if results else None
expect("the test's file as its location: %r" % hint_uri, hint_uri == "tests/probe_test.cpp")
if flavour == "site":
    expect("five records: " + repr(records), len(records) == 5)
    first, odd, host, unplaced = records[:4]
    expect("the folded run", first["file"].endswith("report_probe.c") and first["line"] == leak_line
           and first["size"] == 24 and first["blocks"] == 3 and first["folded"] == 2)
    expect("the odd name", odd["file"] == 'odd "name", line 1, size 2.c' and odd["line"] == odd_line
           and odd["size"] == 7 and odd["blocks"] == 1)
    expect("the host name", host["file"] == "//probe-host/share/x.c" and host["line"] == host_line)
    expect("the place without a line", unplaced["file"] == "new without a place" and unplaced["line"] == 0)
    expect("five sites, largest first: " + repr(sites),
           [(s["file"], s["bytes"]) for s in sites] == [(first["file"], 72), ("new without a place", 11),
                                                        ("//probe-host/share/x.c", 9), (odd["file"], 7), (None, 0)])
    lines_shown = [r["locations"][0]["physicalLocation"].get("region", {}).get("startLine") for r in results
                   if "locations" in r]
    expect("each real place at its line, the test at its file, no other",
           lines_shown == [leak_line, host_line, odd_line, None])
    uri = results[3]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
    expect("the odd name encoded: " + uri, uri == "odd%20%22name%22,%20line%201,%20size%202.c")
    uri = results[2]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
    expect("the host name under one root: " + uri, uri == "file:///probe-host/share/x.c")
else:
    expect("a record with the count, one for the test: " + repr(records), len(records) == 2
           and records[0]["file"] is None and records[0]["blocks"] == 3)
    expect("no place in SARIF for the check's count", len(results) == 2 and "locations" not in results[0]
           and "3 blocks" in results[0]["message"]["text"])

if failures:
    print("report check FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("report check: as expected (%d records, %d results)" % (len(records), len(results)))
