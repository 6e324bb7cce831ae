"""Runs a real client's two planted leaks (CLIENT_stacks.c) with
ZEMBRIX_REPORT_DIR and judges zembrix-report's SARIF of them, the program's
source directory as the source root.

Located library: two sites, each at its own `leak:` line; the stack names
the library function and the program's function; a baseline of the first
leak alone finds the second new; at ZEMBRIX_STACK_DEPTH=0 the two leaks are
one site at the library's place (what the stacks mend); the program built
from copies of its source in two directories gives one site of one
fingerprint, unchanged against the other's baseline; a suppression naming
the library frame suppresses both sites, one naming a host line that one.
Plain library: the blocks have no places, so the leaks are one site
without a place or a stack, of as many blocks as were planted, and fail
the run.

    check_stacks.py --flavour bare|site --tool ZEMBRIX_REPORT --program PROGRAM
        --source CLIENT_stacks.c --module MODULE --function FUNCTION --work DIR
        [--tree DIR PROGRAM]...
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

parser = argparse.ArgumentParser()
for option in ("--flavour", "--tool", "--program", "--source", "--module", "--function", "--work"):
    parser.add_argument(option, required=True)
parser.add_argument("--tree", nargs=2, action="append", default=[], metavar=("DIR", "PROGRAM"))
args = parser.parse_args()
failures = []


def expect(what, ok):
    if not ok:
        failures.append(what)
    return ok


def planted(source):
    """{'first': (line, function), 'second': (line, function)}: each `leak:`
    comment's line and the function it is in."""
    found, function = {}, None
    with open(source, encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            definition = re.match(r"^[A-Za-z_][\w \*]*?\b(\w+)\([^;]*\{\s*$", text)
            if definition:
                function = definition.group(1)
            marker = re.search(r"/\* leak: (first|second) \*/", text)
            if marker:
                assert marker.group(1) not in found, "two %s leaks in %s" % (marker.group(1), source)
                found[marker.group(1)] = (number, function)
    assert sorted(found) == ["first", "second"], "the leak: comments of %s: %r" % (source, found)
    return found


def run(name, program, which, depth=None):
    """The report directory of PROGRAM's run with the `which` leaks."""
    reports = os.path.join(args.work, name)
    os.makedirs(reports)
    env = dict(os.environ, ZEMBRIX_REPORT_DIR=reports)
    env.pop("ZEMBRIX_STACK_DEPTH", None)
    env.pop("ZEMBRIX_SUPPRESSIONS", None)
    if depth is not None:
        env["ZEMBRIX_STACK_DEPTH"] = str(depth)
    done = subprocess.run([program, which], env=env, capture_output=True, text=True)
    # 3: the at-exit check found the leaks.
    expect("%s: the program's exit status %d, not 3 (the at-exit check found the leaks):\n%s%s" %
           (name, done.returncode, done.stdout, done.stderr), done.returncode == 3)
    return reports


def merge(name, reports, root, *options):
    """zembrix-report's exit status, SARIF results and JSON sites."""
    sarif, merged = os.path.join(args.work, name + ".sarif"), os.path.join(args.work, name + ".json")
    done = subprocess.run([args.tool, "--source-root", root, "--sarif", sarif, "--json", merged] + list(options) +
                          [reports], capture_output=True, text=True)
    if not expect("%s: zembrix-report's exit status %d:\n%s%s" % (name, done.returncode, done.stdout, done.stderr),
                  done.returncode in (0, 1)):
        return done.returncode, [], []
    with open(sarif, encoding="utf-8") as f:
        results = json.load(f)["runs"][0]["results"]
    with open(merged, encoding="utf-8") as f:
        sites = json.load(f)["sites"]
    return done.returncode, results, sites


def located(result):
    """(uri, startLine) of a result's place, or None."""
    try:
        where = result["locations"][0]["physicalLocation"]
        return where["artifactLocation"]["uri"], where["region"]["startLine"]
    except (KeyError, IndexError):
        return None


def by_line(results):
    return {(located(r) or (None, None))[1]: r for r in results}


def stack_texts(result):
    return [frame["location"]["message"]["text"] for frame in result.get("stacks", [{}])[0].get("frames", [])]


if os.path.isdir(args.work):
    shutil.rmtree(args.work)
os.makedirs(args.work)
leaks = planted(args.source)
first, second = leaks["first"][0], leaks["second"][0]
root, name = os.path.dirname(os.path.abspath(args.source)), os.path.basename(args.source)
library_frame = "%s: %s+0x" % (args.module, args.function)

if args.flavour == "bare":
    for which, blocks in (("first", 1), ("both", 2)):
        status, results, sites = merge(which, run(which, args.program, which), root)
        expect("plain, %s: exit status %d, not 1" % (which, status), status == 1)
        if expect("plain, %s: one site: %r" % (which, sites), len(sites) == 1):
            site = sites[0]
            expect("plain, %s: a place-less site of %d blocks: %r" % (which, blocks, site),
                   site["file"] is None and site["blocks"] == blocks and "stack" not in site)
else:
    # Both leaks, the whole stack.
    status, results, _ = merge("both", run("both", args.program, "both"), root)
    expect("exit status %d, not 1" % status, status == 1)
    places = sorted(located(r) or (None, None) for r in results)
    expect("two sites, at %s:%d and :%d: %r" % (name, first, second, places),
           places == sorted([(name, first), (name, second)]))
    for which, (line, function) in sorted(leaks.items()):
        result = by_line(results).get(line)
        if not result:
            continue
        texts = stack_texts(result)
        expect("the %s leak's stack names %s and the program's %s: %r" % (which, library_frame, function, texts),
               any(t.startswith(library_frame) for t in texts) and
               any(": %s+0x" % function in t for t in texts))

    # A baseline of the first leak alone.
    status, _, _ = merge("first", run("first", args.program, "first"), root)
    expect("the first leak alone: exit status %d, not 1" % status, status == 1)
    status, results, _ = merge("against-first", os.path.join(args.work, "both"), root, "--baseline",
                               os.path.join(args.work, "first.json"), "--fail-on", "new")
    states = {line: r.get("baselineState") for line, r in by_line(results).items()}
    expect("against the first leak's baseline: exit status %d, not 1" % status, status == 1)
    expect("against the first leak's baseline: the first unchanged, the second new: %r" % states,
           states == {first: "unchanged", second: "new"})

    # One frame a block: both leaks at the library's one place.
    status, results, sites = merge("depth-0", run("depth-0", args.program, "both", depth=0), root)
    print("at ZEMBRIX_STACK_DEPTH=0: %s" % [(s["file"], s["blocks"]) for s in sites])
    expect("at depth 0, one site of both blocks at the library's place, without a stack: %r" % sites,
           len(sites) == 1 and sites[0]["blocks"] == 2 and sites[0]["file"].startswith(args.module + ": ") and
           "stack" not in sites[0])

    # Suppressions: the library frame (both sites), the first leak's line.
    for pattern, suppressed in (("%s: %s*" % (args.module, args.function), {first, second}),
                                ("%s:%d" % (name, first), {first})):
        supp = os.path.join(args.work, "suppressions")
        with open(supp, "w", encoding="utf-8") as f:
            f.write(pattern + "\n")
        status, results, _ = merge("suppressed", os.path.join(args.work, "both"), root, "--suppressions", supp)
        got = {line for line, r in by_line(results).items() if r.get("suppressions")}
        expect("%s suppresses the sites at %r: %r" % (pattern, sorted(suppressed), sorted(got)), got == suppressed)
        expect("%s: exit status %d" % (pattern, status), status == (0 if suppressed == {first, second} else 1))

    # One source, two checkouts: one site each, one fingerprint.
    prints = []
    for index, (tree, program) in enumerate(args.tree):
        status, results, _ = merge("tree-%d" % index, run("tree-%d" % index, program, "first"), tree)
        places = [located(r) for r in results]
        expect("the copy in %s: one site at %s:%d: %r" % (tree, name, first, places), places == [(name, first)])
        prints += [r["partialFingerprints"] for r in results]
    if args.tree:
        expect("the copies' fingerprints: %r" % prints, len(prints) == 2 and prints[0] == prints[1])
        status, results, _ = merge("tree-1-against-0", os.path.join(args.work, "tree-1"), args.tree[1][0],
                                   "--baseline", os.path.join(args.work, "tree-0.json"), "--fail-on", "new")
        states = [r.get("baselineState") for r in results]
        expect("the second copy against the first's baseline: exit status %d, states %r" % (status, states),
               status == 0 and states == ["unchanged"])

if failures:
    print("%s (%s) FAILED:\n  %s" % (name, args.flavour, "\n  ".join(failures)))
    sys.exit(1)
print("%s (%s): as expected" % (name, args.flavour))
