"""Stacked hook places (frames joined by ' <- ', innermost first) of real
addresses: a small library and a program that calls it from three lines,
built with -g, the program twice in two directories. Each frame names the
last byte of a real call instruction, as the hooks write it, so that the
symbolizer resolves it."""
import json
import os
import re
import shutil
import stat
import subprocess
import unittest

from support import ToolCase, leaks_report, sarif_validator, site

LIBRARY = """\
#include <stdlib.h>
#include <string.h>
char *doc_strdup(const char *s) {
  char *p = malloc(strlen(s) + 1);
  return p ? strcpy(p, s) : p;
}
char *doc_get_prop(const char *s) {
  return doc_strdup(s);
}
"""
PROGRAM = """\
char *doc_get_prop(const char *s);
int main(void) {
  char *a = doc_get_prop("a");
  char *b = doc_get_prop("b");
  char *c = doc_get_prop("c");
  return a && b && c ? 0 : 1;
}
"""
LINES = [i + 1 for i, text in enumerate(PROGRAM.splitlines()) if "doc_get_prop(\"" in text]
MALLOC_LINE = LIBRARY.splitlines().index("  char *p = malloc(strlen(s) + 1);") + 1
CALLER = "libc.so.6: __libc_start_call_main+0x7a [/no/such/libc.so.6+0x29d8f]"  # past the host frame


def call_ends(binary, function, callee):
    """The last byte of each call FUNCTION makes to CALLEE, in order, as
    link-time addresses (objdump's instruction list: the next one's address
    less one)."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", binary], check=True, capture_output=True,
                             text=True).stdout
    body = listing.split("<%s>:\n" % function, 1)[1].split("\n\n", 1)[0]
    instructions = [(int(m.group(1), 16), m.group(2)) for m in re.finditer(r"^\s*([0-9a-f]+):\s*(.*)$", body, re.M)]
    ends = [instructions[i + 1][0] - 1 for i, (_, text) in enumerate(instructions[:-1])
            if text.startswith("call") and "<%s" % callee in text]
    assert ends, "no call from %s to %s in %s" % (function, callee, binary)
    return ends


def frame(binary, function, address):
    symbols = subprocess.run(["nm", binary], check=True, capture_output=True, text=True).stdout
    start = next(int(line.split()[0], 16) for line in symbols.splitlines() if line.endswith(" " + function))
    return "%s: %s+0x%x [%s+0x%x]" % (os.path.basename(binary), function, address - start, binary, address)


class Stacks(ToolCase):
    @classmethod
    def setUpClass(cls):
        cls.cc = os.environ.get("ZEMBRIX_CC") or shutil.which("cc")
        if not cls.cc or not all(shutil.which(t) for t in ("nm", "objdump")) or not (
                shutil.which("addr2line") or shutil.which("llvm-symbolizer")):
            raise unittest.SkipTest("needs a C compiler, nm, objdump, and addr2line or llvm-symbolizer")

    def setUp(self):
        super().setUp()
        lib_dir = self.path("vendor")
        self.library = os.path.join(lib_dir, "libdoc.so")
        source = self.write("vendor/libdoc.c", LIBRARY)
        subprocess.run([self.cc, "-g", "-O0", "-fPIC", "-shared", "-o", self.library, source], check=True)
        strdup_malloc = call_ends(self.library, "doc_strdup", "malloc")[0]
        get_prop_strdup = call_ends(self.library, "doc_get_prop", "doc_strdup")[0]
        self.lib_frames = [frame(self.library, "doc_strdup", strdup_malloc),
                           frame(self.library, "doc_get_prop", get_prop_strdup)]
        self.roots, self.hosts = {}, {}
        for build in ("a", "b"):  # one source checked out twice
            root = self.path("checkout-" + build)
            source = self.write("checkout-%s/main.c" % build, PROGRAM)
            program = os.path.join(root, "app")
            subprocess.run([self.cc, "-g", "-O0", "-o", program, source, "-L" + lib_dir, "-ldoc"], check=True)
            self.roots[build] = root
            self.hosts[build] = [frame(program, "main", end) for end in call_ends(program, "main", "doc_get_prop")]

    def stack(self, line, build="a", lib_frames=None, caller=CALLER):
        """The stack of a block asked for by the program's call on LINE (one of LINES)."""
        frames = list(self.lib_frames if lib_frames is None else lib_frames)
        return " <- ".join(frames + [self.hosts[build][LINES.index(line)], caller])

    def report(self, name, *stacks):
        return self.write(name, leaks_report([site(s, 0) for s in stacks]))

    def run_merged(self, build, *reports_and_args):
        return self.merged(*reports_and_args, "--source-root", self.roots[build])

    def test_sites_are_the_program_lines_and_library_frames(self):
        a, b = LINES[0], LINES[1]
        get_prop_only = [self.lib_frames[1]]
        report = self.report("r.json", self.stack(a), self.stack(b), self.stack(a, caller="app+0x10 [/x/app+0x10]"),
                             self.stack(a, lib_frames=get_prop_only))
        _, merged = self.run_merged("a", report)
        sites = {(s["stack"]["place"], s["stack"]["host"]): s for s in merged["sites"]}
        # Callers past the host frame are no part of the key: the two
        # stacks of line A that differ there are one site.
        self.assertEqual(sorted(sites), [("main.c:%d" % a, 1), ("main.c:%d" % a, 2), ("main.c:%d" % b, 2)])
        self.assertEqual(sites[("main.c:%d" % a, 2)]["blocks"], 2)
        got = sites[("main.c:%d" % a, 2)]
        self.assertEqual(got["file"], self.stack(a))  # the text the hooks wrote stays
        self.assertNotIn(self.dir, got["stack"]["key"])
        self.assertNotIn("[", got["stack"]["key"])
        frames = got["stack"]["frames"]
        self.assertEqual([(f["module"], f["symbol"]) for f in frames[:3]],
                         [("libdoc.so", "doc_strdup"), ("libdoc.so", "doc_get_prop"), ("app", "main")])
        self.assertEqual((os.path.basename(frames[0]["file"]), frames[0]["line"]), ("libdoc.c", MALLOC_LINE))
        self.assertEqual((frames[2]["file"], frames[2]["line"], frames[2]["function"]), ("main.c", a, "main"))
        self.assertIsNone(frames[3]["file"])

        # The Markdown summary gives line A once, its two sites beneath it.
        out = self.path("summary.md")
        self.assertEqual(self.run_tool(*[report, "--source-root", self.roots["a"], "--markdown", out]).returncode, 1)
        with open(out, encoding="utf-8") as f:
            grouped = f.read().split("#### Stacked sites by their place in the program", 1)[1]
        self.assertEqual(grouped.count("**main.c:%d**" % a), 1)
        self.assertIn("**main.c:%d**: 48 bytes at 2 sites" % a, grouped)
        self.assertIn("<details><summary>stack (4 frames)</summary>", grouped)

    def test_a_rebuild_elsewhere_keeps_its_baseline(self):
        a, b, c = LINES
        _, baseline = self.run_merged("a", self.report("a.json", self.stack(a, "a"), self.stack(b, "a")))
        base = self.write("base.json", baseline)
        now = self.report("b.json", self.stack(a, "b"), self.stack(c, "b"))
        status, merged = self.run_merged("b", now, "--baseline", base)
        states = {s["stack"]["place"]: s["state"] for s in merged["sites"]}
        self.assertEqual(states, {"main.c:%d" % a: "unchanged", "main.c:%d" % c: "new", "main.c:%d" % b: "absent"})
        self.assertEqual(status, 1)
        fingerprints = lambda doc, line: [s["fingerprint"] for s in doc["sites"]
                                          if s["stack"]["place"] == "main.c:%d" % line]
        self.assertEqual(fingerprints(merged, a), fingerprints(baseline, a))
        status, merged = self.run_merged("b", self.report("b2.json", self.stack(a, "b"), self.stack(b, "b")),
                                         "--baseline", base)
        self.assertEqual((status, merged["totals"]["unchanged"], merged["totals"]["new"]), (0, 2, 0))

    def test_a_crash_at_a_stack_is_placed_and_keyed_as_its_leak(self):
        a, b = LINES[0], LINES[1]

        def sweep(name, build, *stacks):
            report = leaks_report([site(self.stack(a, build), 0)], collector="sweep")
            report["crashes"] = [{"cause": "SIGSEGV", "file": self.stack(line, build), "line": 0, "run": run,
                                  "allocation": run, "context": "fault sweep, run %d" % run}
                                 for run, line in enumerate(stacks, 1)]
            return self.write(name, report)

        sarif = self.path("a.sarif")
        _, baseline = self.run_merged("a", sweep("a.json", "a", a, a, b), "--sarif", sarif)
        self.assertEqual(sorted((c["stack"]["place"], c["count"]) for c in baseline["crashes"]),
                         [("main.c:%d" % a, 2), ("main.c:%d" % b, 1)])
        with open(sarif, encoding="utf-8") as f:
            results = json.load(f)["runs"][0]["results"]
        leak = next(r for r in results if r["ruleId"] == "zembrix/leak")
        crash = next(r for r in results if r["ruleId"] == "zembrix/sweep-crash" and r["properties"]["count"] == 2)
        self.assertEqual(crash["locations"][0]["physicalLocation"],
                         {"artifactLocation": {"uri": "main.c"}, "region": {"startLine": a}})
        self.assertEqual(crash["locations"], leak["locations"])
        # The other checkout's build, against the first as its baseline.
        status, merged = self.run_merged("b", sweep("b.json", "b", a), "--baseline",
                                         self.write("base.json", baseline))
        self.assertEqual(sorted((c["stack"]["place"], c["state"]) for c in merged["crashes"]),
                         [("main.c:%d" % a, "unchanged"), ("main.c:%d" % b, "absent")])
        self.assertEqual(status, 0)

    def test_a_stack_cut_short_keys_by_its_complete_frames(self):
        # As a collector of a detail line the library cut wrote it: the
        # records' sizes lost, the text ending inside a frame whose path is
        # long. The two builds' cut texts differ in their paths only.
        a = LINES[0]

        def cut(build):
            deep = "app: deep+0x1 [%s/%s/app+0x1]" % (self.roots[build], "d" * 300)
            text = " <- ".join([self.stack(a, build)] + [deep] * 3)
            return dict(site(text[:len(text) - 40], 0), bytes=0, min_size=None, max_size=None)

        reports = [self.write("%s.json" % b, leaks_report([cut(b)], pid=i)) for i, b in enumerate("ab")]
        _, merged = self.merged(*reports, "--no-symbolize")
        self.assertEqual(len(merged["sites"]), 1, merged["sites"])
        got = merged["sites"][0]
        self.assertEqual(got["blocks"], 2)
        self.assertEqual(got["stack"]["key"], " <- ".join(f.split(" [")[0] for f in self.lib_frames + [self.hosts["a"][0]]))
        # Read back, the merged output's site is the same site.
        _, again = self.merged(self.write("m.json", merged), "--no-symbolize")
        self.assertEqual([s["fingerprint"] for s in again["sites"]], [got["fingerprint"]])
        self.assertEqual(len(again["sites"][0]["stack"]["frames"]), len(got["stack"]["frames"]))

    def test_a_stack_the_cut_passed_into_the_rest_of_its_line_keys_whole(self):
        # A whole stack just short of the library's buffer: the cut kept part
        # of a separator or of the line's rest after it.
        a = LINES[0]
        tails = [" <", ", li", ": Line 0"]
        cut = [dict(site(self.stack(a, b) + tail, 0), bytes=0, min_size=None, max_size=None)
               for b in "ab" for tail in tails]
        _, merged = self.merged(self.write("r.json", leaks_report(cut)), "--no-symbolize")
        self.assertEqual([(s["blocks"], s.get("stack", {}).get("key")) for s in merged["sites"]],
                         [(len(cut), " <- ".join(f.split(" [")[0] for f in self.lib_frames + [self.hosts["a"][0]]))])

    def test_texts_that_are_no_cut_stack_stay_plain_places(self):
        a = LINES[0]
        whole = self.stack(a)
        partial = whole + " <- app: deep+0x1 [/deep"
        records = [
            # A whole separator after the last frame begins no frame.
            dict(site(whole + " <- ", 0), bytes=0, min_size=None, max_size=None),
            # A record with its size was not cut: its text is its place.
            site(partial, 0),
        ]
        _, merged = self.merged(self.write("r.json", leaks_report(records)), "--no-symbolize")
        self.assertEqual(sorted((s["file"], "stack" in s) for s in merged["sites"]),
                         sorted((r["file"], False) for r in records))

    def test_suppressions_match_any_frame(self):
        a, b = LINES[0], LINES[1]
        report = self.report("r.json", self.stack(a), self.stack(b))
        cases = [
            ("a library frame, as today's one-frame patterns", "libdoc.so: doc_strdup*", 2),
            ("the host frame's line", "main.c:%d" % a, 1),
            ("a library frame's resolved line", "*libdoc.c:%d" % MALLOC_LINE, 2),
            ("a caller past the host frame", "libc.so.6: __libc_start_call_main*", 2),
            ("no frame", "*main.c:999", 0),
        ]
        for name, pattern, suppressed in cases:
            with self.subTest(name):
                _, merged = self.run_merged("a", report, "--suppressions", self.write("s.txt", pattern + "\n"))
                self.assertEqual(merged["totals"]["suppressed"], suppressed)

    def test_without_symbolizing_the_place_is_the_first_frame_outside_the_library(self):
        a, b = LINES[0], LINES[1]
        _, merged = self.run_merged("a", self.report("r.json", self.stack(a), self.stack(b)), "--no-symbolize")
        places = sorted(s["stack"]["place"] for s in merged["sites"])
        self.assertEqual(places, sorted(h.split(" [")[0] for h in self.hosts["a"][:2]))
        self.assertTrue(all(f["file"] is None for s in merged["sites"] for f in s["stack"]["frames"]))

    def symbolizer_starts(self, report):
        """The symbolizer processes a run over REPORT starts, each as its arguments."""
        log = self.path("starts.log")
        bin_dir = self.path("bin")
        os.makedirs(bin_dir, exist_ok=True)
        for tool in ("addr2line", "llvm-symbolizer"):
            real = shutil.which(tool)
            if not real:
                continue
            wrapper = os.path.join(bin_dir, tool)
            with open(wrapper, "w") as f:
                f.write('#!/bin/sh\necho "%s $*" >> "%s"\nexec "%s" "$@"\n' % (tool, log, real))
            os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        if os.path.exists(log):
            os.remove(log)
        proc = self.run_tool(report, "--source-root", self.roots["a"],
                             env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
        self.assertEqual(proc.returncode, 1, proc.stderr)
        with open(log) as f:
            return f.read().splitlines()

    def test_one_symbolizer_process_per_module(self):
        stacks = [self.stack(line) for line in LINES] + [self.stack(line, caller=CALLER) for line in LINES]
        report = self.report("r.json", *stacks)
        starts = self.symbolizer_starts(report)
        # The library's and the program's; the missing libc is never asked.
        self.assertEqual(len(starts), 2, starts)
        self.assertEqual(sorted(os.path.basename(s.split()[-1].replace("--obj=", "")) for s in starts),
                         ["app", "libdoc.so"])

    def test_one_frame_places_share_the_stacks_symbolizer(self):
        # A one-frame place of the library at an address no stack has.
        start = frame(self.library, "doc_get_prop", call_ends(self.library, "doc_get_prop", "doc_strdup")[0] - 1)
        starts = self.symbolizer_starts(self.report("r.json", self.stack(LINES[0]), start))
        self.assertEqual(sorted(os.path.basename(s.split()[-1].replace("--obj=", "")) for s in starts),
                         ["app", "libdoc.so"])

    def test_odd_texts_are_plain_places(self):
        one = self.lib_frames[0]
        cases = [
            ("one frame", one),
            ("a separator with no frame after it", one + " <- "),
            ("a frame without brackets", one + " <- app: main+0x10"),
            ("a frame with no number", one + " <- app: main [/x/app+0x]"),
            ("10,000 frames", " <- ".join([one] * 10000)),
            ("1,025 frames", " <- ".join([one] * 1025)),
        ]
        for name, text in cases:
            with self.subTest(name):
                _, merged = self.run_merged("a", self.report("r.json", text))
                got = merged["sites"][0]
                self.assertEqual((got["file"], got["line"]), (text, 0))
                self.assertNotIn("stack", got)
        _, merged = self.run_merged("a", self.report("r.json", " <- ".join([one] * 1024)))
        self.assertEqual(len(merged["sites"][0]["stack"]["frames"]), 1024)

    def test_frames_split_where_a_frame_follows(self):
        host = "app: main+0x2 [/x/app+0x202]"
        cases = [
            ("a path holding ' ['", "libx.so: f+0x1 [/home/u/build [old]/libx.so+0x101]",
             ("libx.so", "f", 1, "/home/u/build [old]/libx.so", 0x101)),
            ("a path holding '] <- '", "libx.so: f+0x1 [/home/u/a] <- b/libx.so+0x101]",
             ("libx.so", "f", 1, "/home/u/a] <- b/libx.so", 0x101)),
            ("a symbol holding ' ['", "libx.so: f() [clone .cold]+0x1 [/x/libx.so+0x101]",
             ("libx.so", "f() [clone .cold]", 1, "/x/libx.so", 0x101)),
            ("no symbol", "libx.so+0x1 [/x/libx.so+0x101]", ("libx.so", None, 1, "/x/libx.so", 0x101)),
        ]
        for name, first, want in cases:
            with self.subTest(name):
                _, merged = self.run_merged("a", self.report("r.json", first + " <- " + host), "--no-symbolize")
                frames = merged["sites"][0]["stack"]["frames"]
                self.assertEqual([(f["module"], f["symbol"], f["offset"], f["path"], f["address"]) for f in frames],
                                 [want, ("app", "main", 2, "/x/app", 0x202)])

    def test_the_place_by_the_source_root(self):
        a = LINES[0]
        host = self.hosts["a"][0].split(" [")[0]
        cases = [
            ("the checkout", self.roots["a"], "main.c:%d" % a, 2),
            ("a directory holding the library too: frame 0", self.dir, "vendor/libdoc.c:%d" % MALLOC_LINE, 0),
            ("a directory the checkout's name starts with", self.path("checkout"), host, 2),
        ]
        report = self.report("r.json", self.stack(a))
        for name, root, place, index in cases:
            with self.subTest(name):
                _, merged = self.merged(report, "--source-root", root)
                got = merged["sites"][0]["stack"]
                self.assertEqual((got["place"], got["host"], got["key"]),
                                 (place, index, " <- ".join([f.split(" [")[0] for f in self.lib_frames[:index]] + [place])))
        # A caller's line under the root, relative to it, suppresses too.
        patterns = self.write("s.txt", "checkout-a/main.c:%d\n" % a)
        _, merged = self.merged(report, "--source-root", self.dir, "--suppressions", patterns)
        self.assertEqual(merged["totals"]["suppressed"], 1)

    def test_odd_source_names_survive_a_merged_output(self):
        a = LINES[0]
        cases = [("bytes that are not UTF-8", os.fsdecode(b"caf\xe9"), "caf\ufffd/main.c:%d" % a),
                 ("a separator", "x <- y", "x <- y/main.c:%d" % a)]
        for name, directory, place in cases:
            with self.subTest(name):
                source = os.path.join(self.roots["a"], directory, "main.c")
                os.makedirs(os.path.dirname(source), exist_ok=True)
                with open(source, "w") as f:
                    f.write(PROGRAM)
                program = self.path("app-%d" % len(os.listdir(self.dir)))  # a plain path: the source's is odd
                subprocess.run([self.cc, "-g", "-O0", "-o", program, source, "-L" + os.path.dirname(self.library),
                                "-ldoc"], check=True)
                host = frame(program, "main", call_ends(program, "main", "doc_get_prop")[0])
                report = self.report("r.json", " <- ".join(self.lib_frames + [host]))
                _, first = self.run_merged("a", report)
                merged = self.write("merged.json", first)
                _, again = self.run_merged("a", report, "--baseline", merged)
                _, read_back = self.run_merged("a", merged)
                for doc in (first, again, read_back):
                    got = doc["sites"][0]
                    self.assertEqual((got["stack"]["place"], got["stack"]["host"], got["fingerprint"]),
                                     (place, 2, first["sites"][0]["fingerprint"]))
                self.assertEqual(again["sites"][0]["state"], "unchanged")

    def test_markup_in_frames_stays_text(self):
        evil = "lib<zb>x.so: <img src=x onerror=alert(1)>|*_+0x1 [/no/lib<zi>x.so+0x10]"
        report = self.report("r.json", evil + " <- " + self.hosts["a"][0])
        for option in ("--html", "--markdown"):
            with self.subTest(option):
                out = self.path("out")
                self.run_tool(report, "--source-root", self.roots["a"], option, out)
                with open(out, encoding="utf-8") as f:
                    text = f.read()
                self.assertIn("stack (2 frames)", text)
                self.assertIn("&lt;img", text)
                for raw in ("<zb>", "<zi>", "<img"):
                    self.assertNotIn(raw, text)

    def test_a_source_root_named_through_a_link(self):
        a = LINES[0]
        linked = self.path("link-a")
        os.symlink(self.roots["a"], linked)
        # The same program built through the link: its debug information names the link.
        program = os.path.join(linked, "app-linked")
        subprocess.run([self.cc, "-g", "-O0", "-o", program, os.path.join(linked, "main.c"),
                        "-L" + os.path.dirname(self.library), "-ldoc"], check=True)
        through_link = frame(program, "main", call_ends(program, "main", "doc_get_prop")[0])
        cases = [("the root is a link", self.stack(a), linked),
                 ("the build named the link", " <- ".join(self.lib_frames + [through_link]), self.roots["a"])]
        for name, text, root in cases:
            with self.subTest(name):
                _, merged = self.merged(self.report("r.json", text), "--source-root", root)
                self.assertEqual(merged["sites"][0]["stack"]["place"], "main.c:%d" % a)

    def test_a_merged_output_read_back_keeps_the_host_line(self):
        a = LINES[0]
        _, first = self.run_merged("a", self.report("r.json", self.stack(a)))
        merged = self.write("merged.json", first)
        for name, source in [("the reports", self.path("r.json")), ("their merged output", merged)]:
            with self.subTest(name):
                out = self.path("out.sarif")
                self.run_tool(source, "--source-root", self.roots["a"], "--sarif", out)
                with open(out, encoding="utf-8") as f:
                    result = json.load(f)["runs"][0]["results"][0]
                physical = result["locations"][0]["physicalLocation"]
                self.assertEqual((physical["artifactLocation"]["uri"], physical.get("region", {}).get("startLine")),
                                 ("main.c", a))

    def test_sarif_gives_the_host_line_the_stack_and_the_library_call(self):
        validator = sarif_validator()
        a = LINES[0]
        for args, uri, line in [([], "main.c", a), (["--no-symbolize"], "app", None)]:
            with self.subTest(args=args):
                out = self.path("out.sarif")
                self.run_tool(self.report("r.json", self.stack(a)), "--source-root", self.roots["a"], "--sarif", out,
                              *args)
                with open(out, encoding="utf-8") as f:
                    log = json.load(f)
                validator.validate(log)
                result = log["runs"][0]["results"][0]
                physical = result["locations"][0]["physicalLocation"]
                self.assertEqual(physical["artifactLocation"]["uri"], uri)
                self.assertEqual(physical.get("region", {}).get("startLine"), line)
                frames = result["stacks"][0]["frames"]
                self.assertEqual([f["location"]["message"]["text"] for f in frames], self.stack(a).split(" <- "))
                related = result["relatedLocations"]
                self.assertEqual(related[0]["message"]["text"], self.lib_frames[0])
                if line:
                    self.assertEqual(frames[2]["location"]["physicalLocation"]["region"]["startLine"], a)
                    self.assertEqual(frames[2]["location"]["physicalLocation"]["artifactLocation"]["uri"], "main.c")
                    self.assertEqual(related[0]["physicalLocation"]["region"]["startLine"], MALLOC_LINE)
                else:
                    self.assertNotIn("physicalLocation", related[0])


if __name__ == "__main__":
    unittest.main()
