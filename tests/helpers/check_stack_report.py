"""Has zembrix-report read stack_report_probe's JSON and checks that report.h
named the stacked sites as the tool does without a symbolizer: the same
sites, each with the same fingerprint, and a message naming the host frame
and the library's frame.

    check_stack_report.py OUT.json OUT.sarif ZEMBRIX_REPORT
"""
import json
import os
import subprocess
import sys
import tempfile

json_path, sarif_path, tool = sys.argv[1:]
failures = []

def expect(what, ok):
    if not ok:
        failures.append(what)

with open(sarif_path, encoding="utf-8") as f:
    mine = json.load(f)["runs"][0]["results"]
with tempfile.TemporaryDirectory(prefix="zembrix-stack-check-") as scratch:
    tool_sarif = os.path.join(scratch, "t.sarif")
    run = subprocess.run([tool, "--no-symbolize", "--sarif", tool_sarif, json_path], capture_output=True, text=True)
    expect("zembrix-report merges the report: " + run.stderr, run.returncode in (0, 1))
    with open(tool_sarif, encoding="utf-8") as f:
        theirs = json.load(f)["runs"][0]["results"]

# Each site's bytes tell it apart: 30 (two callers of one host frame), 7, 3.
def by_bytes(results):
    return {r["properties"]["bytes"]: r for r in results}
a, b = by_bytes(mine), by_bytes(theirs)
expect("the sites, by their bytes: %r, %r" % (sorted(a), sorted(b)), sorted(a) == sorted(b) == [3, 7, 30])
for size in sorted(set(a) & set(b)):
    expect("the fingerprint of the %d-byte site: %r, %r" % (size, a[size]["partialFingerprints"],
                                                            b[size]["partialFingerprints"]),
           a[size]["partialFingerprints"] == b[size]["partialFingerprints"])
    expect("the %d-byte site's blocks" % size, a[size]["properties"]["blocks"] == b[size]["properties"]["blocks"])
if 30 in a:
    text = a[30]["message"]["text"]
    expect("the message names both frames: " + text,
           "allocated at catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f," in text)

if failures:
    print("stack report check FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("stack report check: as expected (%d results)" % len(mine))
