"""Runs hooks_listener_report_test.cpp's program with ZEMBRIX_REPORT_DIR and
merges the listener's report file with zembrix-report, the program's source
directory as the source root: one site, whose SARIF result is at the
program's file and the line of its `leak:` comment, and whose stack names
the probe library's frame.

    check_listener_report.py --tool ZEMBRIX_REPORT --program PROGRAM --source SOURCE --work DIR
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

parser = argparse.ArgumentParser()
for option in ("--tool", "--program", "--source", "--work"):
    parser.add_argument(option, required=True)
args = parser.parse_args()
failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)
    return ok


with open(args.source, encoding="utf-8") as f:
    lines = [n for n, text in enumerate(f, 1) if re.search(r"/\* leak: here \*/", text)]
assert len(lines) == 1, "one `leak: here` line in %s: %r" % (args.source, lines)
if os.path.isdir(args.work):
    shutil.rmtree(args.work)
reports = os.path.join(args.work, "reports")
os.makedirs(reports)
env = dict(os.environ, ZEMBRIX_REPORT_DIR=reports)
for name in ("ZEMBRIX_STACK_DEPTH", "ZEMBRIX_SUPPRESSIONS"):
    env.pop(name, None)
done = subprocess.run([args.program, "--gtest_color=no"], env=env, capture_output=True, text=True)
expect("the program's exit status %d, not 1 (its test leaked):\n%s%s" % (done.returncode, done.stdout, done.stderr),
       done.returncode == 1)
files = sorted(os.listdir(reports))
expect("one report file, PROGRAM.PID.INSTANCE.gtest.json: %r" % files,
       len(files) == 1 and files[0].endswith(".gtest.json"))

root, name = os.path.dirname(os.path.abspath(args.source)), os.path.basename(args.source)
sarif, merged = os.path.join(args.work, "merged.sarif"), os.path.join(args.work, "merged.json")
done = subprocess.run([args.tool, "--source-root", root, "--sarif", sarif, "--json", merged, reports],
                      capture_output=True, text=True)
if expect("zembrix-report's exit status %d, not 1:\n%s%s" % (done.returncode, done.stdout, done.stderr),
          done.returncode == 1):
    with open(sarif, encoding="utf-8") as f:
        results = json.load(f)["runs"][0]["results"]
    places = []
    for result in results:
        where = result.get("locations", [{}])[0].get("physicalLocation", {})
        places.append((where.get("artifactLocation", {}).get("uri"), where.get("region", {}).get("startLine")))
    expect("one result, at %s:%d: %r" % (name, lines[0], places), places == [(name, lines[0])])
    frames = [frame["location"]["message"]["text"]
              for result in results for frame in result.get("stacks", [{}])[0].get("frames", [])]
    expect("the stack names the probe library's frame: %r" % frames,
           any(text.startswith("libzembrix_hook_probe.so: probe_direct+0x") for text in frames))

if failures:
    print("FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("the listener's stacked leak is at %s:%d" % (name, lines[0]))
