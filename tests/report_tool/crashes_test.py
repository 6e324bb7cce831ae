"""Crashed runs of an isolated fault sweep: merged into crash sites keyed by
cause and the failing allocation's place, states against a baseline and the
exit status, every output, malformed input, and a real sweep's report."""
import json
import os
import re
import subprocess
import unittest

from support import ToolCase, leaks_report, sarif_validator, site

LIB = "libx.so: x_dup+0x3f [%s/libx.so+0x113f]"
HOST = "app: main+0x%x [%s/app+0x%x]"
CALLER = "libc.so.6: __libc_start_call_main+0x7a [/lib/libc.so.6+0x29d8f]"


def crash(cause, file, line, run, allocation=None, context=None):
    return {"cause": cause, "file": file, "line": line, "run": run,
            "allocation": run if allocation is None else allocation,
            "context": context or "fault sweep, run %d" % run}


def with_crashes(report, crashes):
    report["collector"] = "sweep"
    report["crashes"] = crashes
    return report


def stacked(root, offset=0x1b, address=0x401b):
    """A failing allocation's place as the hooks write it, built under ROOT
    (the program's call at OFFSET in main, loaded at ADDRESS)."""
    return " <- ".join([LIB % root, HOST % (offset, root, address), CALLER])


def by_key(document):
    return {(c["cause"], c["file"] if not c.get("stack") else c["stack"]["key"], c["line"], c["program"]): c
            for c in document.get("crashes", [])}


class Merge(ToolCase):
    def test_runs_merge_by_cause_and_place(self):
        crashes = [crash("SIGSEGV", "src/a.c", 14, 2), crash("SIGSEGV", "src/a.c", 14, 5),
                   crash("SIGABRT", "src/a.c", 14, 3), crash("SIGSEGV", "src/b.c", 9, 7),
                   crash("exit 1", None, None, 4, allocation=0)]
        one = with_crashes(leaks_report([site("src/a.c", 14)], program="one", pid=1), crashes)
        two = with_crashes(leaks_report([], program="one", pid=2), crashes)
        status, merged = self.merged("--no-symbolize", self.write("one.json", one), self.write("two.json", two))
        self.assertEqual(status, 1)
        found = by_key(merged)
        self.assertEqual(sorted(found), sorted([("SIGSEGV", "src/a.c", 14, None), ("SIGABRT", "src/a.c", 14, None),
                                                ("SIGSEGV", "src/b.c", 9, None), ("exit 1", None, 0, "one")]))
        segv = found[("SIGSEGV", "src/a.c", 14, None)]
        # Two runs of each process: the run is in the contexts, not the key.
        self.assertEqual((segv["count"], segv["contexts"]), (4, ["fault sweep, run 2", "fault sweep, run 5"]))
        self.assertEqual(segv["processes"], ["one.1.sweep", "one.2.sweep"])
        self.assertEqual(found[("exit 1", None, 0, "one")]["count"], 2)
        t = merged["totals"]
        self.assertEqual((t["crashes"], t["crash_sites"], t["blocks"]), (10, 4, 1))
        # The leak at the crash's place stays a leak site, and the first in
        # order is the most runs.
        self.assertEqual([(s["file"], s["line"]) for s in merged["sites"]], [("src/a.c", 14)])
        self.assertEqual(merged["crashes"][0]["count"], 4)
        fingerprints = {c["fingerprint"] for c in merged["crashes"]} | {merged["sites"][0]["fingerprint"]}
        self.assertEqual(len(fingerprints), 5)
        # Read back, a merged output keeps them as they are.
        _, again = self.merged("--no-symbolize", self.write("m.json", merged))
        self.assertEqual(again["crashes"], merged["crashes"])

    def test_placeless_crashes_are_one_a_program_and_cause(self):
        one = with_crashes(leaks_report([], program="one", pid=1),
                           [crash("SIGSEGV", None, None, 2), crash("SIGSEGV", None, None, 6)])
        two = with_crashes(leaks_report([], program="two", pid=2), [crash("SIGSEGV", None, None, 2)])
        _, merged = self.merged(self.write("one.json", one), self.write("two.json", two))
        found = by_key(merged)
        self.assertEqual({k: c["count"] for k, c in found.items()},
                         {("SIGSEGV", None, 0, "one"): 2, ("SIGSEGV", None, 0, "two"): 1})

    def test_a_stacked_place_is_keyed_by_its_host_frame(self):
        # One program built at two paths and loaded at other addresses, and
        # a third crash at another line of it.
        one = with_crashes(leaks_report([], pid=1), [crash("SIGSEGV", stacked("/build/a"), 0, 2)])
        two = with_crashes(leaks_report([], pid=2), [crash("SIGSEGV", stacked("/srv/ci/b"), 0, 3),
                                                     crash("SIGSEGV", stacked("/srv/ci/b", 0x40, 0x4040), 0, 4)])
        _, merged = self.merged("--no-symbolize", self.write("one.json", one), self.write("two.json", two))
        places = {c["stack"]["place"]: c for c in merged["crashes"]}
        self.assertEqual(sorted(places), ["app: main+0x1b", "app: main+0x40"])
        joined = places["app: main+0x1b"]
        self.assertEqual((joined["count"], joined["file"], joined["stack"]["host"]), (2, stacked("/build/a"), 1))
        self.assertEqual(joined["stack"]["key"], "libx.so: x_dup+0x3f <- app: main+0x1b")
        self.assertNotIn("/", joined["stack"]["key"])
        _, again = self.merged("--no-symbolize", self.write("m.json", merged))
        self.assertEqual(again["crashes"], merged["crashes"])

    def test_malformed_crashes_are_refused(self):
        good = crash("SIGSEGV", "src/a.c", 1, 2)
        cases = [
            ({k: v for k, v in good.items() if k != "cause"}, "at crashes[0].cause: missing"),
            (dict(good, cause=""), "at crashes[0].cause: expected a cause"),
            (dict(good, cause=11), "at crashes[0].cause: expected a string"),
            ({k: v for k, v in good.items() if k != "file"}, "at crashes[0].file: missing"),
            (dict(good, line="14"), "at crashes[0].line: expected an integer or null"),
            (dict(good, run=0), "at crashes[0].run: expected a run >= 1"),
            (dict(good, run=-1), "at crashes[0].run: expected a run >= 1, found -1"),
            (dict(good, run=None), "at crashes[0].run: expected a run >= 1, found null"),
            ({k: v for k, v in good.items() if k != "run"}, "at crashes[0].run: missing"),
            (dict(good, allocation=-1), "at crashes[0].allocation: expected an integer >= 0"),
            ({k: v for k, v in good.items() if k != "context"}, "at crashes[0].context: missing"),
            ("SIGSEGV", "at crashes[0]: expected an object"),
        ]
        for entry, message in cases:
            with self.subTest(message=message):
                path = self.write("bad.json", with_crashes(leaks_report([]), [entry]))
                proc = self.run_tool(path)
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertIn("bad.json: " + message, proc.stderr)
        for value, message in (({}, "at crashes: expected an array"), ("x", "at crashes: expected an array")):
            with self.subTest(message=message):
                report = leaks_report([])
                report["crashes"] = value
                proc = self.run_tool(self.write("bad.json", report))
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertIn("bad.json: " + message, proc.stderr)
        # A merged output's crash site: its count, and contexts an array.
        _, merged = self.merged(self.write("r.json", with_crashes(leaks_report([]), [good])))
        for change, message in (({"count": None}, "at crashes[0].count: expected an integer"),
                                ({"contexts": "x"}, "at crashes[0].contexts: expected an array"),
                                ({"contexts": [1]}, "at crashes[0].contexts[0]: expected a string")):
            with self.subTest(message=message):
                broken = json.loads(json.dumps(merged))
                broken["crashes"][0].update(change)
                for argument in ([], ["--baseline"]):
                    proc = self.run_tool(*argument, self.write("bad.json", broken), self.write("r2.json", leaks_report([])))
                    self.assertEqual(proc.returncode, 2, proc.stdout)
                    self.assertIn("bad.json: " + message, proc.stderr)
        del merged["crashes"][0]["count"]
        proc = self.run_tool(self.write("bad.json", merged))
        self.assertEqual(proc.returncode, 2, proc.stdout)
        self.assertIn("bad.json: at crashes[0].count: missing", proc.stderr)


class States(ToolCase):
    def baseline_of(self, *crashes):
        _, merged = self.merged("--no-symbolize", self.write("base-report.json",
                                                             with_crashes(leaks_report([]), list(crashes))))
        return self.write("baseline.json", merged)

    def test_new_unchanged_absent_and_the_exit_status(self):
        baseline = self.baseline_of(crash("SIGSEGV", "src/kept.c", 1, 2), crash("SIGSEGV", "src/gone.c", 2, 3),
                                    crash("SIGABRT", "src/cause.c", 3, 4),
                                    crash("SIGSEGV", stacked("/build/a"), 0, 5))
        now = with_crashes(leaks_report([]), [crash("SIGSEGV", "src/kept.c", 1, 7), crash("SIGSEGV", "src/fresh.c", 4, 8),
                                              crash("SIGSEGV", "src/cause.c", 3, 9),
                                              crash("SIGSEGV", stacked("/elsewhere/b", 0x1b, 0x7f1b), 0, 10)])
        status, merged = self.merged("--no-symbolize", self.write("now.json", now), "--baseline", baseline)
        self.assertEqual(status, 1)
        states = {(c["cause"], c["file"] if not c.get("stack") else c["stack"]["place"]): c["state"]
                  for c in merged["crashes"]}
        self.assertEqual(states, {("SIGSEGV", "src/kept.c"): "unchanged", ("SIGSEGV", "src/fresh.c"): "new",
                                  ("SIGSEGV", "src/cause.c"): "new", ("SIGSEGV", "src/gone.c"): "absent",
                                  ("SIGABRT", "src/cause.c"): "absent", ("SIGSEGV", "app: main+0x1b"): "unchanged"})
        self.assertEqual([c["state"] for c in merged["crashes"]],
                         ["new", "new", "unchanged", "unchanged", "absent", "absent"])
        t = merged["totals"]
        self.assertEqual((t["crashes"], t["crash_sites"], t["crashes_new"], t["crashes_unchanged"], t["crashes_absent"]),
                         (4, 4, 2, 2, 2))
        # Read back as a report, the absent ones are no crashes of that run.
        _, again = self.merged(self.write("again.json", merged))
        self.assertEqual(again["totals"]["crashes"], 4)
        self.assertEqual({c["state"] for c in again["crashes"]}, {None})

    def test_fail_on(self):
        baseline = self.baseline_of(crash("SIGSEGV", "src/kept.c", 1, 2))
        kept = self.write("kept.json", with_crashes(leaks_report([]), [crash("SIGSEGV", "src/kept.c", 1, 6)]))
        fresh = self.write("fresh.json", with_crashes(leaks_report([]), [crash("SIGBUS", "src/kept.c", 1, 2)]))
        none = self.write("none.json", leaks_report([]))
        cases = [
            ((kept,), 1),                                     # no baseline: every crash fails
            ((kept, "--baseline", baseline), 0),              # the default with a baseline: new only
            ((kept, "--baseline", baseline, "--fail-on", "any"), 1),
            ((fresh, "--baseline", baseline), 1),
            ((fresh, "--fail-on", "never"), 0),
            ((none, "--baseline", baseline, "--fail-on", "any"), 0),  # absent: fixed, never a failure
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                proc = self.run_tool("--no-symbolize", *args)
                self.assertEqual(proc.returncode, expected, proc.stdout + proc.stderr)

    def test_suppressions_never_hide_a_crash(self):
        report = self.write("r.json", with_crashes(leaks_report([site("src/a.c", 7)]), [crash("SIGSEGV", "src/a.c", 7, 2)]))
        for patterns in ("*\n", "src/a.c:7\n"):
            with self.subTest(patterns=patterns):
                status, merged = self.merged(report, "--suppressions", self.write("s.txt", patterns))
                self.assertEqual(status, 1)
                self.assertEqual(merged["sites"][0]["state"], "suppressed")
                self.assertIsNone(merged["crashes"][0]["state"])


class Outputs(ToolCase):
    def run_all(self, *args):
        paths = {k: self.path("out." + k) for k in ("sarif", "md", "html", "json")}
        proc = self.run_tool("--no-symbolize", "--sarif", paths["sarif"], "--markdown", paths["md"], "--html",
                             paths["html"], "--json", paths["json"], *args)
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        texts = {}
        for k, p in paths.items():
            with open(p, encoding="utf-8") as f:
                texts[k] = f.read()
        return proc, texts

    def test_sarif_rule_and_locations(self):
        place = stacked("/build/a")
        report = with_crashes(leaks_report([site(place, 0)]), [
            crash("SIGSEGV", "src/a.c", 14, 2), crash("SIGSEGV", place, 0, 3), crash("hung", None, None, 4),
            crash("SIGABRT", "libx.so: x_dup+0x3f [/build/a/libx.so+0x113f]", 0, 5)])
        proc, out = self.run_all(self.write("r.json", report), "--location", "tests/CMakeLists.txt")
        self.assertEqual(proc.returncode, 1)
        log = json.loads(out["sarif"])
        run = log["runs"][0]
        rules = run["tool"]["driver"]["rules"]
        self.assertEqual([r["id"] for r in rules], ["zembrix/leak", "zembrix/refused-release", "zembrix/sweep-crash"])
        self.assertEqual((rules[2]["name"], rules[2]["shortDescription"]["text"]),
                         ("FaultSweepCrash", "A run crashed when an allocation failed"))
        crashes = {r["properties"]["place"]: r for r in run["results"] if r["ruleId"] == "zembrix/sweep-crash"}
        self.assertEqual(len(crashes), 4)
        self.assertTrue(all(r["level"] == "error" and r["ruleIndex"] == 2 for r in crashes.values()))
        located = crashes["src/a.c"]
        self.assertEqual(located["locations"][0]["physicalLocation"],
                         {"artifactLocation": {"uri": "src/a.c"}, "region": {"startLine": 14}})
        self.assertIn("crashed (SIGSEGV) 1 time when the allocation at src/a.c:14 failed", located["message"]["text"])
        self.assertEqual(list(located["partialFingerprints"]), ["zembrixCrash/v1"])
        # A stacked place is shown where a leak of that place is, with its stack.
        leak = next(r for r in run["results"] if r["ruleId"] == "zembrix/leak")
        at_stack = crashes[place]
        self.assertEqual(at_stack["locations"], leak["locations"])
        self.assertEqual(at_stack["stacks"], leak["stacks"])
        self.assertIn("through libx.so: x_dup+0x3f", at_stack["message"]["text"])
        # No place, or one with no line to open: --location.
        for no_line in (None, "libx.so: x_dup+0x3f [/build/a/libx.so+0x113f]"):
            self.assertEqual(crashes[no_line]["locations"][0]["physicalLocation"],
                             {"artifactLocation": {"uri": "tests/CMakeLists.txt"}})

    def test_sarif_is_valid(self):
        validator = sarif_validator()
        report = with_crashes(leaks_report([]), [crash("SIGSEGV", "src/a.c", 14, 2), crash("SIGSEGV", stacked("/b"), 0, 3),
                                                 crash("hung", None, None, 4)])
        _, out = self.run_all(self.write("r.json", report))
        validator.validate(json.loads(out["sarif"]))

    def test_every_output_escapes_what_the_report_says(self):
        cause = "SIG<img src=x>|*x*\n\x1b[31m"
        file = "<script>|`a`.c"
        baseline = self.write("b.json", {"format": "zembrix-merged", "version": 1, "sites": [], "crashes": [
            {"cause": "SIGBUS", "file": "src/gone.c", "line": 5, "program": None, "count": 1, "contexts": [],
             "state": None}]})
        report = with_crashes(leaks_report([]), [crash(cause, file, 3, 2, context="fault <b>sweep</b>, run 2"),
                                                 crash("SIGSEGV", "src/a.c", 14, 3)])
        proc, out = self.run_all(self.write("r.json", report), "--baseline", baseline)
        self.assertEqual(proc.returncode, 1)
        for name in ("md", "html"):
            with self.subTest(name):
                for raw in ("<script>|", "<img", "<b>sweep", "\x1b"):
                    self.assertNotIn(raw, out[name])
        self.assertIn('<table id="crashes">', out["html"])
        self.assertEqual(len(re.findall(r'<tr><td class="state state-[a-z]+">', out["html"])), 3)
        self.assertIn("&lt;script&gt;|`a`.c:3", out["html"])
        self.assertIn('id="count-crashed"><b>2</b>', out["html"])
        md_rows = [line for line in out["md"].splitlines() if line.startswith("| ") and ("fault " in line or "gone" in line)]
        self.assertEqual(len(md_rows), 3, out["md"])
        self.assertIn("| new | 1 | SIGSEGV | src/a.c:14 | fault sweep, run 3 |", md_rows)
        self.assertIn("| absent | 1 | SIGBUS | src/gone.c:5 |  |", md_rows)
        self.assertIn("&lt;script&gt;\\|\\`a\\`.c:3", out["md"])
        # The summary: one line a crash, a control character shown as an escape.
        self.assertIn("2 runs crashed at 2 places (new 2, unchanged 0, absent 1)", proc.stdout)
        self.assertIn("  new  run crashed 1 time (SIGSEGV)  src/a.c:14\n", proc.stdout)
        self.assertNotIn("\x1b", proc.stdout)
        self.assertIn("(SIG<img src=x>|*x*\\n\\x1b[31m)  <script>|`a`.c:3\n", proc.stdout)
        self.assertEqual({c["cause"] for c in json.loads(out["json"])["crashes"]}, {cause, "SIGSEGV", "SIGBUS"})
        sarif = json.loads(out["sarif"])
        self.assertIn(cause, [r["properties"].get("cause") for r in sarif["runs"][0]["results"]])

    def test_a_run_without_crashes_writes_what_it_always_wrote(self):
        _, out = self.run_all(self.write("r.json", leaks_report([site("src/a.c", 1)])))
        merged = json.loads(out["json"])
        self.assertNotIn("crashes", merged)
        self.assertNotIn("crashes", merged["totals"])
        for name in ("md", "html"):
            self.assertNotIn("rashed", out[name])
        rules = json.loads(out["sarif"])["runs"][0]["tool"]["driver"]["rules"]
        self.assertEqual([r["id"] for r in rules], ["zembrix/leak", "zembrix/refused-release"])


def fnv1a(text):
    value = 0xcbf29ce484222325
    for byte in text.encode("utf-8"):
        value = ((value ^ byte) * 0x100000001b3) % (1 << 64)
    return "%016x" % value


class Keys(ToolCase):
    def test_each_part_of_the_key_and_the_fingerprint(self):
        # (cause, file, line as written, program): the sites these make, and
        # how many runs each holds.
        one = [crash("SIGSEGV", "src/a.c", 14, 2), crash("SIGSEGV", "src/a.c", 15, 3),
               crash("SIGABRT", "src/a.c", 14, 4), crash("SIGSEGV", "src/a.c", -3, 5),
               crash("SIGSEGV", "src/a.c", 0, 6), crash("SIGSEGV", None, None, 7, allocation=0)]
        two = [crash("SIGSEGV", "src/a.c", 14, 2), crash("SIGSEGV", None, None, 7, allocation=0)]
        _, merged = self.merged(self.write("one.json", with_crashes(leaks_report([], program="one", pid=1), one)),
                                self.write("two.json", with_crashes(leaks_report([], program="two", pid=2), two)))
        found = {(c["cause"], c["file"], c["line"], c["program"]): c for c in merged["crashes"]}
        self.assertEqual({k: c["count"] for k, c in found.items()},
                         {("SIGSEGV", "src/a.c", 14, None): 2, ("SIGSEGV", "src/a.c", 15, None): 1,
                          ("SIGABRT", "src/a.c", 14, None): 1, ("SIGSEGV", "src/a.c", 0, None): 2,
                          ("SIGSEGV", None, 0, "one"): 1, ("SIGSEGV", None, 0, "two"): 1})
        for (cause, file, line, program), c in found.items():
            text = "crashed %s\n" % cause + ("%s\n%d" % (file, line) if file else "\n0\n" + program)
            self.assertEqual(c["fingerprint"], fnv1a(text), c)

    def test_a_stack_cut_short_is_the_site_of_its_whole_stack(self):
        whole = stacked("/build/a")
        cut = whole[:whole.rindex("[") + 5]  # inside the caller's frame
        report = with_crashes(leaks_report([]), [crash("SIGSEGV", whole, 0, 2), crash("SIGSEGV", cut, 0, 3)])
        _, merged = self.merged("--no-symbolize", self.write("r.json", report))
        self.assertEqual([(c["stack"]["key"], c["count"], c["contexts"]) for c in merged["crashes"]],
                         [("libx.so: x_dup+0x3f <- app: main+0x1b", 2, ["fault sweep, run 2", "fault sweep, run 3"])])

    def test_runs_past_the_kept_contexts_are_counted_everywhere(self):
        # 20 runs at one place: 16 contexts kept, 4 counted, also once read back.
        report = self.write("r.json", with_crashes(leaks_report([]), [crash("SIGSEGV", "src/a.c", 3, run)
                                                                      for run in range(1, 21)]))
        _, merged = self.merged(report)
        _, again = self.merged(self.write("m.json", merged))
        for document in (merged, again):
            self.assertEqual([(c["count"], len(c["contexts"]), c["contexts_folded"]) for c in document["crashes"]],
                             [(20, 16, 4)])
        md, html = self.path("o.md"), self.path("o.html")
        self.run_tool("--markdown", md, "--html", html, report)
        for path in (md, html):
            with open(path, encoding="utf-8") as f:
                self.assertIn("and 4 more", f.read(), path)


class Totals(ToolCase):
    def test_totals_agree_with_the_states(self):
        base = self.write("b.json", with_crashes(leaks_report([]), [crash("SIGSEGV", "src/k.c", 1, 2)] +
                                                 [crash("SIGSEGV", "src/gone%d.c" % i, 1, 3) for i in range(3)]))
        _, baseline = self.merged(base)
        baseline_path = self.write("baseline.json", baseline)
        now = self.write("now.json", with_crashes(leaks_report([]), [crash("SIGSEGV", "src/k.c", 1, 2),
                                                                     crash("SIGSEGV", "src/k.c", 1, 4),
                                                                     crash("SIGBUS", "src/k.c", 1, 5)]))
        for args in ((now,), (now, "--baseline", baseline_path)):
            with self.subTest(args=args):
                _, merged = self.merged(*args)
                crashes, t = merged["crashes"], merged["totals"]
                present = [c for c in crashes if c["state"] != "absent"]
                self.assertEqual((t["crashes"], t["crash_sites"]), (sum(c["count"] for c in present), len(present)))
                for state in ("new", "unchanged", "absent"):
                    self.assertEqual(t["crashes_" + state], sum(c["state"] == state for c in crashes), state)

    def test_each_output_keeps_to_its_rows(self):
        # More crash places than any table shows: each says how many it left out.
        report = with_crashes(leaks_report([]), [crash("SIGSEGV", "src/f%02d.c" % i, 1, i + 1) for i in range(60)])
        md = self.path("o.md")
        proc = self.run_tool("--markdown", md, self.write("r.json", report))
        with open(md, encoding="utf-8") as f:
            rows = [line for line in f.read().splitlines() if line.startswith("| new |") or line.startswith("| crashed |")]
        self.assertEqual(len(rows), 50)
        with open(md, encoding="utf-8") as f:
            self.assertIn("and 10 more places", f.read())
        self.assertEqual(sum(" run crashed " in line for line in proc.stdout.splitlines()), 20)
        self.assertIn("and 40 more crash places", proc.stdout)

    def test_a_process_name_is_escaped(self):
        report = with_crashes(leaks_report([], program="<img src=x>|*p*"), [crash("SIGSEGV", "src/a.c", 1, 2)])
        html = self.path("o.html")
        self.run_tool("--html", html, self.write("r.json", report))
        with open(html, encoding="utf-8") as f:
            page = f.read()
        self.assertIn("&lt;img src=x&gt;|*p*", page)
        self.assertNotIn("<img", page)


PROBES = {"site": os.environ.get("ZEMBRIX_CRASH_PROBE_SITE"), "bare": os.environ.get("ZEMBRIX_CRASH_PROBE_BARE")}
PROBE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "helpers", "crash_sweep_probe.c")


def probe_line(mark):
    with open(PROBE_SOURCE, encoding="utf-8") as f:
        return next(i + 1 for i, line in enumerate(f) if mark in line)


@unittest.skipUnless(all(PROBES.values()), "the isolated sweep's probes are not built here")
class EndToEnd(ToolCase):
    """The isolated sweep of crash_sweep_probe.c: run 2 dereferences null, run 3 aborts."""

    def sweep(self, flavour, name, **env):
        reports = self.path("reports-" + name)
        os.makedirs(reports)
        proc = subprocess.run([PROBES[flavour]], capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, ZEMBRIX_REPORT_DIR=reports, **env))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return reports

    def test_a_sweeps_report_merged(self):
        segv, abort = probe_line("probe: segfaults"), probe_line("probe: aborts")
        for flavour in ("site", "bare"):
            with self.subTest(flavour):
                reports = self.sweep(flavour, flavour)
                status, merged = self.merged("--no-symbolize", reports)
                self.assertEqual(status, 1)
                found = sorted((c["cause"], c["file"] and os.path.basename(c["file"]), c["line"], c["count"],
                                c["contexts"]) for c in merged["crashes"])
                # Under a sanitizer the null dereference ends the child with its exit status
                # (ThreadSanitizer's for a report is 66).
                segv_cause = next(c["cause"] for c in merged["crashes"] if "run 2" in c["contexts"][0])
                self.assertIn(segv_cause, ("SIGSEGV", "exit 1", "exit 66"))
                if flavour == "site":
                    self.assertEqual(found, sorted([
                        (segv_cause, "crash_sweep_probe.c", segv, 1, ["fault sweep, run 2"]),
                        ("SIGABRT", "crash_sweep_probe.c", abort, 1, ["fault sweep, run 3"])]))
                else:
                    self.assertEqual(found, sorted([(segv_cause, None, 0, 1, ["fault sweep, run 2"]),
                                                    ("SIGABRT", None, 0, 1, ["fault sweep, run 3"])]))
                self.assertEqual(merged["totals"]["crash_sites"], 2)
                # A second sweep against the first as its baseline: the same crashes, unchanged.
                baseline = self.write("baseline-%s.json" % flavour, merged)
                again = self.sweep(flavour, flavour + "-again")
                status, now = self.merged("--no-symbolize", again, "--baseline", baseline)
                self.assertEqual(status, 0)
                self.assertEqual([c["state"] for c in now["crashes"]], ["unchanged", "unchanged"])

    def test_a_run_that_crashes_with_no_allocation_failed(self):
        # Run 4 fails nothing and aborts: its context names its run all the same.
        for flavour in ("site", "bare"):
            with self.subTest(flavour):
                reports = self.sweep(flavour, flavour, ZEMBRIX_PROBE_ABORT_AT_END="1")
                _, merged = self.merged("--no-symbolize", reports)
                late = [c for c in merged["crashes"] if "fault sweep, run 4" in c["contexts"]]
                self.assertEqual([(c["cause"], c["file"]) for c in late], [("SIGABRT", None)])
                self.assertEqual(sorted(context for c in merged["crashes"] for context in c["contexts"]),
                                 ["fault sweep, run %d" % run for run in (2, 3, 4)])


if __name__ == "__main__":
    unittest.main()
