"""Merging reports into sites, suppressions, the baseline's states and
--fail-on."""
import json
import os
import unittest

from support import ToolCase, by_place, leaks_report, site


class Merge(ToolCase):
    def test_sites_add_up_across_processes(self):
        first = leaks_report([site("src/a.c", 12, blocks=3, size=32, contexts=["A.one", "A.two"]),
                              site("src/b.c", 7, blocks=1, size=8),
                              site(None, 0, blocks=2, contexts=["P.lost"], hint="tests/p_test.cpp")],
                             program="unit_tests", pid=11, collector="gtest")
        second = leaks_report([site("src/a.c", 12, blocks=2, sizes=(16, 64), contexts=["A.two", "A.three"]),
                               site(None, 0, blocks=5, contexts=["P.other"])],
                              program=None, pid=None, collector="sweep")
        third = leaks_report([site(None, 0, blocks=1, contexts=["P.lost"])], program="unit_tests", pid=11,
                             collector="sweep")
        self.write("reports/unit_tests.11.gtest.json", first)
        self.write("reports/x.json", second)
        self.write("reports/unit_tests.11.sweep.json", third)
        self.write("reports/.hidden.json", "{")  # a hidden file is no report
        self.write("reports/notes.txt", "not a report")
        status, merged = self.merged("reports")
        self.assertEqual(status, 1)  # unsuppressed sites, no baseline: --fail-on any
        sites = by_place(merged)
        self.assertEqual(len(sites), 4)
        a = sites[("src/a.c", 12, None)]
        self.assertEqual((a["blocks"], a["bytes"]), (3 + 2, 3 * 32 + 2 * 64))
        self.assertEqual((a["min_size"], a["max_size"]), (16, 64))
        self.assertEqual(a["contexts"], ["A.one", "A.two", "A.three"])
        self.assertEqual(a["processes"], ["unit_tests.11.gtest", "unknown.unknown.sweep"])
        lost = sites[(None, 0, "P.lost")]
        self.assertEqual((lost["blocks"], lost["hint"]), (3, "tests/p_test.cpp"))
        self.assertEqual(sites[(None, 0, "P.other")]["processes"], ["unknown.unknown.sweep"])
        totals = merged["totals"]
        self.assertEqual((totals["blocks"], totals["bytes"], totals["sites"], totals["processes"]),
                         (sum(s["blocks"] for s in merged["sites"]), sum(s["bytes"] for s in merged["sites"]), 4, 2))
        order = [(-s["bytes"], -s["blocks"], s["file"] or "", s["line"]) for s in merged["sites"]]
        self.assertEqual(order, sorted(order))

    def test_a_file_given_twice_is_read_once(self):
        # A directory and a file in it, or a link beside its file: the same
        # leaks, which counted twice would be twice the size.
        path = self.write("reports/r.json", leaks_report([site("src/a.c", 1, blocks=2)]))
        os.mkdir(self.path("linked"))
        os.symlink("../reports/r.json", self.path("linked/latest.json"))
        for args in (("reports", path), ("reports", "linked"), (path, path)):
            with self.subTest(args=args):
                out = self.path("merged.json")
                proc = self.run_tool("--json", out, *args)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                with open(out, encoding="utf-8") as f:
                    totals = json.load(f)["totals"]
                self.assertEqual((totals["blocks"], totals["processes"]), (2, 1))
                self.assertEqual(proc.stderr.count("\n"), 1, proc.stderr)
                self.assertIn(": given twice", proc.stderr)

    def test_contexts_and_processes_are_capped_but_counted(self):
        reports = [leaks_report([site("src/a.c", 1, contexts=["ctx %d" % (i % 20), "shared"])], pid=i)
                   for i in range(30)]
        args = [self.write("r%d.json" % i, r) for i, r in enumerate(reports)]
        _, merged = self.merged(*args)
        only = merged["sites"][0]
        self.assertEqual(only["contexts"], ["ctx 0", "shared"] + ["ctx %d" % i for i in range(1, 15)])
        self.assertEqual(only["contexts_folded"], 21 - 16)  # 20 distinct "ctx" and "shared"
        self.assertEqual(len(only["processes"]), 16)
        self.assertEqual(only["processes_folded"], 30 - 16)

    def test_collectors_of_one_process_are_one_process(self):
        # The listener and the sweep of one process each write a report.
        reports = [leaks_report([site("src/a.c", 1)], program="unit.tests", pid=7, collector="gtest"),
                   leaks_report([site("src/b.c", 2)], program="unit.tests", pid=7, collector="sweep"),
                   leaks_report([site("src/a.c", 1)], program="unit.tests", pid=8, collector="gtest"),
                   leaks_report([site("src/c.c", 3)], program=None, pid=None, collector="at-exit")]
        _, merged = self.merged(*[self.write("r%d.json" % i, r) for i, r in enumerate(reports)])
        self.assertEqual(merged["totals"]["processes"], 3)
        self.assertEqual(by_place(merged)[("src/a.c", 1, None)]["processes"],
                         ["unit.tests.7.gtest", "unit.tests.8.gtest"])

    def test_processes_that_share_a_pid_are_told_apart_by_their_instance(self):
        def report(instance, collector, leaked=True):
            r = leaks_report([site("src/a.c", 1)] if leaked else [], program="unit.tests", pid=7, collector=collector)
            r["instance"] = instance
            r["refused"] = [{"kind": "wild", "file": "src/w.c", "line": 3, "count": 1, "contexts": ["T.w"],
                             "contexts_folded": 0, "hint": None}]
            r["refusals"] = 1
            return r
        older = leaks_report([site("src/a.c", 1)], program="other", pid=7)  # no instance: named as before
        cases = [
            # (reports, processes, the site's process names, the refusal's) --
            # shown with the instance only where two processes share a
            # program and pid.
            ([report("0a1b2c3d", "gtest"), report("0a1b2c3d", "sweep"), older], 2,
             ["unit.tests.7.gtest", "unit.tests.7.sweep", "other.7.gtest"], ["unit.tests.7.gtest", "unit.tests.7.sweep"]),
            ([report("0a1b2c3d", "gtest"), report("0a1b2c3d", "sweep"), report("9f8e7d6c-2", "gtest"), older], 3,
             ["unit.tests.7.0a1b2c3d.gtest", "unit.tests.7.0a1b2c3d.sweep", "unit.tests.7.9f8e7d6c-2.gtest",
              "other.7.gtest"],
             ["unit.tests.7.0a1b2c3d.gtest", "unit.tests.7.0a1b2c3d.sweep", "unit.tests.7.9f8e7d6c-2.gtest"]),
            # One that leaked nothing still counts, and still sets the others apart.
            ([report("0a1b2c3d", "gtest"), report("9f8e7d6c", "gtest", leaked=False)], 2,
             ["unit.tests.7.0a1b2c3d.gtest"], ["unit.tests.7.0a1b2c3d.gtest", "unit.tests.7.9f8e7d6c.gtest"]),
        ]
        for i, (reports, processes, names, refusal_names) in enumerate(cases):
            with self.subTest(case=i):
                paths = [self.write("c%d/r%d.json" % (i, n), r) for n, r in enumerate(reports)]
                _, merged = self.merged(*paths)
                self.assertEqual(merged["totals"]["processes"], processes)
                self.assertEqual(by_place(merged)[("src/a.c", 1, None)]["processes"], names)
                self.assertEqual(merged["refused"][0]["processes"], refusal_names)
                # Read back, the names keep the processes apart, and the collectors of one together.
                _, again = self.merged(self.write("c%d/merged.json" % i, merged))
                self.assertEqual(again["totals"]["processes"], processes)

    def test_standard_input_and_fingerprints(self):
        # Two tests of one source file, and a test of the same name in another
        # program: three sites, three fingerprints. The values were worked out
        # once with a one-off FNV-1a 64 in Python over the texts in the
        # comments (zembrix/detail/sites/identity.h gives the rule), and are the
        # header collectors' too (tests/sites_test.cpp).
        report = leaks_report([site("src/a.c", 12), site("new without a place", 0),
                               site(None, 0, contexts=["T.x"], hint="tests/t.cpp"),
                               site(None, 0, contexts=["T.y"], hint="tests/t.cpp")])
        other = leaks_report([site(None, 0, contexts=["T.y"])], program="other_test")
        out = self.path("m.json")
        proc = self.run_tool("--json", out, "-", self.write("other.json", other), stdin=json.dumps(report))
        self.assertEqual(proc.returncode, 1, proc.stderr)
        with open(out) as f:
            merged = json.load(f)
        fingerprints = {(s["file"], s["line"], s["program"], s["contexts"][0] if s["file"] is None else None):
                        s["fingerprint"] for s in merged["sites"]}
        self.assertEqual(fingerprints, {
            ("src/a.c", 12, None, None): "2816f1c3edb6e38b",                # "src/a.c\n12"
            ("new without a place", 0, None, None): "c13d307ec120921b",     # "new without a place\n0"
            (None, 0, "unit_tests", "T.x"): "74ba6d5496fcbeb8",             # "\n0\n10\nunit_testsT.x\n"
            (None, 0, "unit_tests", "T.y"): "74bdd75496ffa8ad",             # "\n0\n10\nunit_testsT.y\n"
            (None, 0, "other_test", "T.y"): "6d9ccc33990b41e2"})            # "\n0\n10\nother_testT.y\n"

    def test_place_less_sites_are_per_program(self):
        # Every program's at-exit check names its blocks alike: they are one
        # site per program, and a program's baseline says nothing of another's.
        def at_exit(program, blocks):
            return leaks_report([site(None, 0, blocks=blocks, contexts=["Zembrix: at exit: leaked"])],
                                program=program, collector="at-exit")
        _, base = self.merged(self.write("a.json", at_exit("prog_a", 2)))
        _, now = self.merged(self.write("a2.json", at_exit("prog_a", 1)), self.write("b.json", at_exit("prog_b", 4)),
                             self.write("a3.json", at_exit("prog_a", 3)), "--baseline", self.write("base.json", base))
        states = {s["program"]: (s["blocks"], s["state"]) for s in now["sites"]}
        self.assertEqual(states, {"prog_a": (4, "unchanged"), "prog_b": (4, "new")})
        _, again = self.merged(self.write("now.json", now))
        self.assertEqual([(s["program"], s["fingerprint"]) for s in again["sites"]],
                         [(s["program"], s["fingerprint"]) for s in now["sites"]])

    def test_figures_saturate_and_folded_counts_add_up(self):
        top = 2 ** 64 - 1
        big = dict(site("src/a.c", 1, blocks=top - 1, contexts=["T.x"]), bytes=top - 2,
                   contexts_folded=top - 3, processes_folded=top - 4)
        more = dict(site("src/a.c", 1, blocks=3, contexts=["T.y"]), contexts_folded=7, processes_folded=5)
        kept = dict(site("src/b.c", 2), contexts_folded=5, processes_folded=4)
        first = self.write("big.json", {"format": "zembrix-merged", "version": 1, "sites": [big, kept]})
        second = self.write("more.json", {"format": "zembrix-merged", "version": 1, "sites": [more, kept]})
        _, merged = self.merged(first, second)
        a, b = by_place(merged)[("src/a.c", 1, None)], by_place(merged)[("src/b.c", 2, None)]
        self.assertEqual((a["blocks"], a["bytes"], a["contexts_folded"], a["processes_folded"]), (top,) * 4)
        self.assertEqual((b["contexts_folded"], b["processes_folded"]), (5 + 5, 4 + 4))
        self.assertEqual((merged["totals"]["blocks"], merged["totals"]["bytes"]), (top, top))
        # Folded contexts of process reports add up too, beside those folded here.
        many = [leaks_report([dict(site("src/c.c", 3, contexts=["c%d" % i for i in range(17)]), contexts_folded=3)],
                             pid=p) for p in (1, 2)]
        _, merged = self.merged(*[self.write("c%d.json" % i, r) for i, r in enumerate(many)])
        self.assertEqual(merged["sites"][0]["contexts_folded"], 3 + 3 + 1)

    def test_merged_output_keeps_its_process_count(self):
        # 20 processes, 18 of them at one site (16 named there), 2 that leaked nothing.
        reports = [leaks_report([site("src/a.c", 1)] if p < 18 else [], pid=p) for p in range(20)]
        _, once = self.merged(*[self.write("r%d.json" % p, r) for p, r in enumerate(reports)])
        self.assertEqual(once["totals"]["processes"], 20)
        read_back = self.write("once.json", once)
        _, again = self.merged(read_back)
        self.assertEqual(again["totals"]["processes"], 20)
        # A process it names, read again in its own report, is still one process; a new one adds one.
        named = self.path("r0.json")
        _, together = self.merged(read_back, named, self.write("new.json", leaks_report([], pid=99)))
        self.assertEqual(together["totals"]["processes"], 21)

    def test_merged_output_read_back_as_a_report_is_the_same(self):
        report = leaks_report([site("src/a.c", 12, blocks=4), site(None, 0, contexts=["T.x"])])
        _, once = self.merged(self.write("r.json", report))
        _, again = self.merged(self.write("m.json", once))
        self.assertEqual(again["sites"], once["sites"])


class Suppress(ToolCase):
    def run_with(self, patterns, subjects):
        sites = [site(file, line) for file, line in subjects]
        supp = self.write("supp.txt", patterns)
        return self.merged(self.write("r.json", leaks_report(sites)), "--suppressions", supp)

    def test_pattern_matching(self):
        cases = [
            # pattern, place, suppressed
            ("third_party/*", ("third_party/z/inflate.c", 88), True),
            ("third_party/*", ("src/third_party/x.c", 1), False),
            ("*third_party/*", ("src/third_party/x.c", 1), True),
            ("src/cache.c:120", ("src/cache.c", 120), True),
            ("src/cache.c:120", ("src/cache.c", 1200), False),
            ("src/cache.c:12*", ("src/cache.c", 1200), True),
            ("*:0", ("libz.so.1: inflate+0x2c [/usr/lib/libz.so.1+0x5a2c]", 0), True),
            ("*:0", ("src/a.c", 10), False),
            ("*.c:*", ("a.cc:1", 2), False),        # '.' and ':' are literal
            ("a*b*c:1", ("aXbYbZc", 1), True),      # backtracking past an early match
            ("a*b*c:1", ("aXbYc:Z", 1), False),
            ("  src/a.c:5  # why", ("src/a.c", 5), True),
        ]
        for pattern, place, expected in cases:
            with self.subTest(pattern=pattern, place=place):
                _, merged = self.run_with(pattern + "\n", [place])
                got = merged["sites"][0]
                self.assertEqual(got["state"] == "suppressed", expected)
                self.assertEqual(got["suppressed_by"], pattern.split("#")[0].strip() if expected else None)

    def test_place_less_subject_and_first_match_wins(self):
        sites = [site(None, 0, contexts=["T.x"]), site("src/a.c", 3)]
        supp = self.write("supp.txt", "# comment only\n\n:0\nsrc/*\n*\n")
        _, merged = self.merged(self.write("r.json", leaks_report(sites)), "--suppressions", supp)
        got = {s["file"]: s["suppressed_by"] for s in merged["sites"]}
        self.assertEqual(got, {None: ":0", "src/a.c": "src/*"})
        self.assertEqual(merged["stale_suppressions"], [{"file": supp, "line": 5, "pattern": "*"}])

    def test_byte_order_mark_is_not_part_of_the_first_pattern(self):
        # As an editor on Windows saves a UTF-8 file; only at the start.
        _, merged = self.run_with(b"\xef\xbb\xbfsrc/a.c:3\n\xef\xbb\xbfsrc/b.c:4\n", [("src/a.c", 3), ("\ufeffsrc/b.c", 4)])
        self.assertEqual({s["file"]: s["suppressed_by"] for s in merged["sites"]},
                         {"src/a.c": "src/a.c:3", "\ufeffsrc/b.c": "\ufeffsrc/b.c:4"})

    def test_reports_own_decisions_without_a_file(self):
        listed = {"file": "/ci/supp.txt", "patterns": [{"pattern": "third_party/*", "line": 1, "matched": 0},
                                                       {"pattern": "src/old.c:9", "line": 2, "matched": 0}]}
        one = leaks_report([site("third_party/x.c", 1, suppressed_by="third_party/*")], suppressions=listed, pid=1)
        two = leaks_report([site("src/a.c", 1)], suppressions=dict(
            listed, patterns=[dict(listed["patterns"][0], matched=4), listed["patterns"][1]]), pid=2)
        status, merged = self.merged(self.write("1.json", one), self.write("2.json", two))
        states = {s["file"]: s["state"] for s in merged["sites"]}
        self.assertEqual(states, {"third_party/x.c": "suppressed", "src/a.c": None})
        self.assertEqual(merged["stale_suppressions"], [{"file": "/ci/supp.txt", "line": 2, "pattern": "src/old.c:9"}])
        self.assertEqual(status, 1)


    def test_a_reports_suppression_covers_its_own_blocks_only(self):
        hidden = leaks_report([site("src/a.c", 1, blocks=2, suppressed_by="src/a.c:1"),
                               site("src/b.c", 2, suppressed_by="src/*")], pid=1)
        open_ = leaks_report([site("src/a.c", 1, blocks=3)], pid=2)
        for order in ((hidden, open_), (open_, hidden)):
            with self.subTest(first=order[0]["pid"]):
                status, merged = self.merged(*[self.write("r%d.json" % i, r) for i, r in enumerate(order)])
                sites = by_place(merged)
                self.assertEqual((sites[("src/a.c", 1, None)]["suppressed_by"], sites[("src/a.c", 1, None)]["blocks"]),
                                 (None, 5))
                self.assertEqual(sites[("src/b.c", 2, None)]["state"], "suppressed")
                self.assertEqual(merged["totals"]["suppressed"], 1)
                self.assertEqual(status, 1)

    def test_the_file_alone_decides(self):
        # Under --suppressions, what the reports suppressed themselves no longer stands.
        report = leaks_report([site("third_party/x.c", 1, suppressed_by="third_party/*"),
                               site("src/a.c", 2, suppressed_by="src/a.c:2"), site("src/b.c", 3)])
        supp = self.write("supp.txt", "src/*\n")
        status, merged = self.merged(self.write("r.json", report), "--suppressions", supp)
        got = {s["file"]: (s["state"], s["suppressed_by"]) for s in merged["sites"]}
        self.assertEqual(got, {"third_party/x.c": (None, None), "src/a.c": ("suppressed", "src/*"),
                               "src/b.c": ("suppressed", "src/*")})
        self.assertEqual(status, 1)


class States(ToolCase):
    def baseline(self, places):
        _, merged = self.merged(self.write("base-in.json", leaks_report([site(f, l) for f, l in places])))
        return self.write("baseline.json", merged)

    def test_states_and_fail_on(self):
        base = [("src/kept.c", 1), ("src/fixed.c", 2), ("third_party/t.c", 3)]
        cases = [
            # now, baseline?, --fail-on, exit status
            ([("src/kept.c", 1)], True, None, 0),
            ([("src/kept.c", 1), ("src/added.c", 4)], True, None, 1),
            ([("src/kept.c", 1), ("src/added.c", 4)], True, "never", 0),
            ([("src/kept.c", 1)], True, "any", 1),
            ([("third_party/new.c", 9)], True, "new", 0),     # new but suppressed
            ([("third_party/new.c", 9)], False, None, 0),     # any, but all suppressed
            ([("src/kept.c", 1)], False, None, 1),
            ([("src/kept.c", 1)], False, "new", 1),           # no baseline: every site is new
            ([], True, "any", 0),                             # absent sites fail nothing
        ]
        supp = self.write("supp.txt", "third_party/*\n")
        baseline = self.baseline(base)
        for now, with_baseline, fail_on, expected in cases:
            with self.subTest(now=now, baseline=with_baseline, fail_on=fail_on):
                args = [self.write("now.json", leaks_report([site(f, l) for f, l in now])), "--suppressions", supp]
                if with_baseline:
                    args += ["--baseline", baseline]
                if fail_on:
                    args += ["--fail-on", fail_on]
                status, merged = self.merged(*args)
                self.assertEqual(status, expected)
                states = {s["file"]: s["state"] for s in merged["sites"]}
                for f, _ in now:
                    want = ("suppressed" if f.startswith("third_party/") else
                            ("unchanged" if f in {b for b, _ in base} else "new")
                            if with_baseline else None)
                    self.assertEqual(states[f], want)
                if with_baseline:
                    absent = {b for b, _ in base} - {f for f, _ in now}
                    self.assertEqual({f for f, s in states.items() if s == "absent"}, absent)
                    t = merged["totals"]
                    self.assertEqual((t["absent"], t["sites"]), (len(absent), len(now)))

    def test_baseline_processes_are_not_this_runs(self):
        _, base = self.merged(*[self.write("b%d.json" % p, leaks_report([site("src/old.c", p + 1)], pid=p))
                                for p in range(3)])
        baseline = self.write("baseline.json", base)
        _, merged = self.merged(self.write("now.json", leaks_report([site("src/old.c", 1)], pid=50)),
                                "--baseline", baseline)
        self.assertEqual(merged["totals"]["processes"], 1)
        self.assertEqual(merged["totals"]["absent"], 2)

    def test_a_baseline_sharing_no_site_is_warned_of(self):
        baseline = self.baseline([("lib/other.c", 1), ("lib/other.c", 2)])
        cases = [
            # sites now, warned, exit status
            ([("src/a.c", 1)], True, 1),
            ([("src/a.c", 1), ("lib/other.c", 2)], False, 1),
            ([("lib/other.c", 1)], False, 0),
            ([], False, 0),                        # nothing here to compare
        ]
        for now, warned, expected in cases:
            with self.subTest(now=now):
                proc = self.run_tool(self.write("now.json", leaks_report([site(f, l) for f, l in now])),
                                     "--baseline", baseline)
                self.assertEqual(proc.returncode, expected, proc.stderr)
                warnings = [line for line in proc.stderr.splitlines() if "warning" in line]
                if warned:
                    self.assertEqual(len(warnings), 1, proc.stderr)
                    self.assertIn("baseline.json: none of its 2 sites is among this run's 1", warnings[0])
                else:
                    self.assertEqual(proc.stderr, "")
        # An empty baseline (the first one a project makes) is no other project's.
        empty = self.write("empty.json", {"format": "zembrix-merged", "version": 1, "sites": []})
        self.assertEqual(self.run_tool(self.write("now.json", leaks_report([site("src/a.c", 1)])),
                                       "--baseline", empty).stderr, "")

    def test_output_as_its_own_baseline_is_all_unchanged(self):
        report = self.write("r.json", leaks_report([site("src/a.c", 1), site(None, 0, contexts=["T.x"]),
                                                    site("hook.so: f+0x1 [/nonexistent/hook.so+0x10]", 0)]))
        _, first = self.merged(report)
        baseline = self.write("base.json", first)
        status, second = self.merged(report, "--baseline", baseline)
        self.assertEqual(status, 0)
        self.assertEqual([s["state"] for s in second["sites"]], ["unchanged"] * 3)
        self.assertEqual([s["fingerprint"] for s in second["sites"]], [s["fingerprint"] for s in first["sites"]])
        # A baseline's absent sites were gone already: they are not carried on.
        status, third = self.merged(self.write("none.json", leaks_report([])), "--baseline", baseline)
        _, fourth = self.merged(self.write("none.json", leaks_report([])),
                                "--baseline", self.write("base2.json", third))
        self.assertEqual(len(third["sites"]), 3)
        self.assertEqual(fourth["sites"], [])


if __name__ == "__main__":
    unittest.main()
