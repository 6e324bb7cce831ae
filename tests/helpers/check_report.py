"""Checks report_probe's JSON and SARIF: both parse, the SARIF log passes
the schema of the part of SARIF 2.1.0 the writer uses, every URI is a URI
reference, and the records are the probe's leaks.

    check_report.py SCHEMA OUT.json OUT.sarif PROBE_SOURCE bare|site
"""
import json
import re
import sys

import jsonschema

schema_path, json_path, sarif_path, source_path, flavour = sys.argv[1:]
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
    records = json.load(f)["leaks"]
with open(sarif_path, encoding="utf-8") as f:
    log = json.load(f)
with open(schema_path) as f:
    jsonschema.validate(log, json.load(f))
expect("the log's version", log["version"] == "2.1.0")
results = log["runs"][0]["results"]

# RFC 3986 URI reference characters, percent-encodings whole; a scheme only
# where it is file: with an empty host, and never a network-path reference.
uri_reference = re.compile(r"^([A-Za-z0-9\-._~!$&'()*+,;=:@/?#]|%[0-9A-F]{2})*$")
scheme = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*:")
for result in results:
    for location in result.get("locations", []):
        uri = location["physicalLocation"]["artifactLocation"]["uri"]
        expect("a URI reference: " + uri, uri_reference.match(uri) is not None)
        expect("no host named: " + uri, not uri.startswith("//"))
        expect("no scheme but file: " + uri, scheme.match(uri) is None or uri.startswith("file:///"))
        expect("a line to show: " + uri, location["physicalLocation"].get("region", {}).get("startLine", 0) >= 1)

if flavour == "site":
    expect("four records: " + repr(records), len(records) == 4)
    first, odd, host, unplaced = records
    expect("the folded run", first["file"].endswith("report_probe.c") and first["line"] == leak_line
           and first["size"] == 24 and first["blocks"] == 3 and first["folded"] == 2)
    expect("the odd name", odd["file"] == 'odd "name", line 1, size 2.c' and odd["line"] == odd_line
           and odd["size"] == 7 and odd["blocks"] == 1)
    expect("the host name", host["file"] == "//probe-host/share/x.c" and host["line"] == host_line)
    expect("the place without a line", unplaced["file"] == "new without a place" and unplaced["line"] == 0)
    lines_shown = [r["locations"][0]["physicalLocation"].get("region", {}).get("startLine") for r in results
                   if "locations" in r]
    expect("each real place at its line, no other", lines_shown == [leak_line, odd_line, host_line])
    uri = results[1]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
    expect("the odd name encoded: " + uri, uri == "odd%20%22name%22,%20line%201,%20size%202.c")
    uri = results[2]["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
    expect("the host name under one root: " + uri, uri == "file:///probe-host/share/x.c")
else:
    expect("one record with the count: " + repr(records), len(records) == 1 and records[0]["file"] is None
           and records[0]["blocks"] == 3)
    expect("no place in SARIF", len(results) == 1 and "locations" not in results[0]
           and "3 blocks" in results[0]["message"]["text"])

if failures:
    print("report check FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("report check: as expected (%d records, %d results)" % (len(records), len(results)))
