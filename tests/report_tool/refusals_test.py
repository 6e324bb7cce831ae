"""Refused releases: merged into sites of their own kind, states against a
baseline, every output, and --fail-on."""
import json
import os
import re
import unittest

import sarif_schema
from support import ToolCase, leaks_report, site


def refusal(kind, file, line, count=1, contexts=("Suite.Test",), hint=None):
    return {"kind": kind, "file": file, "line": line, "count": count, "contexts": list(contexts),
            "contexts_folded": 0, "hint": hint}


def with_refusals(report, refused, counted=None):
    report["refused"] = refused
    report["refusals"] = sum(r["count"] for r in refused) if counted is None else counted
    return report


def by_key(document):
    return {(r["kind"], r["file"], r["line"], r["program"], r["contexts"][0] if r["contexts"] else None): r
            for r in document["refused"]}


class Merge(ToolCase):
    def test_refusals_merge_by_kind_and_place_apart_from_leaks(self):
        first = with_refusals(leaks_report([site("src/a.c", 7)], program="one", pid=1), [
            refusal("wild", "src/a.c", 7, count=2, contexts=["A.one"]),
            refusal("null", "src/a.c", 7, contexts=["A.one"]),
            refusal("wild", None, 0, contexts=["P.lost"], hint="tests/p_test.cpp")])
        second = with_refusals(leaks_report([], program="two", pid=2, collector="at-exit"), [
            refusal("wild", "src/a.c", 7, count=3, contexts=["A.two"]),
            refusal("wild", None, 0, contexts=["P.lost"])])
        status, merged = self.merged(self.write("one.json", first), self.write("two.json", second))
        self.assertEqual(status, 1)
        refused = by_key(merged)
        self.assertEqual(len(refused), 4, refused)
        wild = refused[("wild", "src/a.c", 7, None, "A.one")]
        self.assertEqual((wild["count"], wild["contexts"]), (5, ["A.one", "A.two"]))
        self.assertEqual(wild["processes"], ["one.1.gtest", "two.2.at-exit"])
        self.assertEqual(refused[("null", "src/a.c", 7, None, "A.one")]["count"], 1)
        # Place-less ones are keyed by program too: two programs, two sites.
        self.assertEqual(refused[("wild", None, 0, "one", "P.lost")]["hint"], "tests/p_test.cpp")
        self.assertEqual(refused[("wild", None, 0, "two", "P.lost")]["count"], 1)
        # The leak at the same place stays a leak site of its own.
        self.assertEqual([(s["file"], s["line"], s["blocks"]) for s in merged["sites"]], [("src/a.c", 7, 1)])
        totals = merged["totals"]
        self.assertEqual((totals["refused"], totals["refused_sites"], totals["blocks"]), (8, 4, 1))

    def test_a_count_without_sites_still_counts(self):
        # An older collector wrote only the count; a short one, fewer sites than its count.
        old = leaks_report([], program="old", pid=3)
        old["refusals"] = 2
        short = with_refusals(leaks_report([], program="short", pid=4), [refusal("wild", "src/b.c", 2)], counted=3)
        clean = leaks_report([], program="clean", pid=5)
        status, merged = self.merged(self.write("old.json", old), self.write("short.json", short),
                                     self.write("clean.json", clean))
        self.assertEqual(status, 1)
        refused = by_key(merged)
        self.assertEqual(refused[("unknown", None, 0, "old", None)]["count"], 2)
        self.assertEqual(refused[("unknown", None, 0, "short", None)]["count"], 2)
        self.assertEqual(refused[("wild", "src/b.c", 2, None, "Suite.Test")]["count"], 1)
        self.assertEqual(merged["totals"]["refused"], 5)
        # A clean report of the older shape reads as clean.
        self.assertEqual(self.merged(self.write("clean2.json", clean))[0], 0)

    def test_merged_output_read_back_keeps_its_refusals(self):
        report = with_refusals(leaks_report([]), [refusal("wild", "src/a.c", 7, count=4),
                                                  refusal("null", None, 0, contexts=["T.x"])])
        _, merged = self.merged(self.write("r.json", report))
        _, again = self.merged(self.write("m.json", merged))
        self.assertEqual(again["refused"], merged["refused"])

    def test_counts_saturate(self):
        most = 2 ** 64 - 1
        one = with_refusals(leaks_report([], program="one", pid=1), [refusal("wild", "src/a.c", 1, count=most),
                                                                     refusal("null", "src/b.c", 2, count=most)],
                           counted=most)
        two = with_refusals(leaks_report([], program="two", pid=2), [refusal("wild", "src/a.c", 1, count=2)])
        status, merged = self.merged(self.write("one.json", one), self.write("two.json", two))
        self.assertEqual(status, 1)
        self.assertEqual([r["count"] for r in merged["refused"]], [most, most])
        self.assertEqual(merged["totals"]["refused"], most)

    def test_fingerprint_is_its_formula_and_never_a_leaks(self):
        report = with_refusals(leaks_report([site("src/a.c", 7)], program="p"),
                               [refusal("wild", "src/a.c", 7), refusal("null", None, 0, contexts=["T.x"])])
        _, merged = self.merged(self.write("r.json", report))
        refused = by_key(merged)
        self.assertEqual(refused[("wild", "src/a.c", 7, None, "Suite.Test")]["fingerprint"],
                         "d2bcbde453200fc9")  # FNV-1a 64 of "refused wild\nsrc/a.c\n7", worked out once
        self.assertEqual(refused[("null", None, 0, "p", "T.x")]["fingerprint"], "457737c9357a4986")  # of "refused null\n\n0\np\nT.x"
        self.assertNotEqual(merged["sites"][0]["fingerprint"], refused[("wild", "src/a.c", 7, None, "Suite.Test")]["fingerprint"])

    def test_bad_refusals_name_the_file_and_the_place(self):
        cases = [({"kind": "wild", "file": "a.c", "line": 1}, "at refused[0].count: missing"),
                 ({"kind": "wild", "file": "a.c", "line": -1, "count": 1}, "at refused[0].line: expected an integer >= 0"),
                 ("wild", "at refused[0]: expected an object"),
                 ({"kind": "wild", "file": "a.c", "line": 1, "count": 1, "contexts": "x"},
                  "at refused[0].contexts: expected an array")]
        for entry, message in cases:
            with self.subTest(message=message):
                report = leaks_report([])
                report["refused"] = [entry]
                path = self.write("bad.json", report)
                proc = self.run_tool(path)
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertIn("bad.json: " + message, proc.stderr)


class States(ToolCase):
    def baseline_of(self, *refused):
        _, merged = self.merged(self.write("base-report.json", with_refusals(leaks_report([]), list(refused))))
        return self.write("baseline.json", merged)

    def test_new_unchanged_absent(self):
        baseline = self.baseline_of(refusal("wild", "src/kept.c", 1), refusal("wild", "src/gone.c", 2),
                                    refusal("null", "src/kind.c", 3))
        now = with_refusals(leaks_report([]), [refusal("wild", "src/kept.c", 1, count=9),
                                               refusal("wild", "src/fresh.c", 4), refusal("wild", "src/kind.c", 3)])
        status, merged = self.merged(self.write("now.json", now), "--baseline", baseline)
        self.assertEqual(status, 1)
        states = {(r["kind"], r["file"]): r["state"] for r in merged["refused"]}
        self.assertEqual(states, {("wild", "src/kept.c"): "unchanged", ("wild", "src/fresh.c"): "new",
                                  ("wild", "src/kind.c"): "new", ("wild", "src/gone.c"): "absent",
                                  ("null", "src/kind.c"): "absent"})
        # What to fix first on top: new, then unchanged, then absent.
        order = [r["state"] for r in merged["refused"]]
        self.assertEqual(order, ["new", "new", "unchanged", "absent", "absent"])
        t = merged["totals"]
        self.assertEqual((t["refused"], t["refused_sites"], t["refused_new"], t["refused_unchanged"],
                          t["refused_absent"]), (11, 3, 2, 1, 2))

    def test_absent_ones_read_back_are_gone(self):
        # A merged output lists its baseline's refusals it no longer has as
        # absent: read back as a report, those are no refusals of that run.
        baseline = self.baseline_of(refusal("wild", "src/gone.c", 2))
        status, merged = self.merged(self.write("now.json", with_refusals(leaks_report([]), [])), "--baseline", baseline)
        self.assertEqual(status, 0)
        self.assertEqual([r["state"] for r in merged["refused"]], ["absent"])
        status, again = self.merged(self.write("again.json", merged))
        self.assertEqual(status, 0)
        self.assertEqual((again["refused"], again["totals"]["refused"]), ([], 0))

    def test_fail_on(self):
        baseline = self.baseline_of(refusal("wild", "src/kept.c", 1))
        only_kept = self.write("kept.json", with_refusals(leaks_report([]), [refusal("wild", "src/kept.c", 1)]))
        fresh = self.write("fresh.json", with_refusals(leaks_report([]), [refusal("null", "src/kept.c", 1)]))
        none = self.write("none.json", leaks_report([]))
        cases = [
            ((only_kept,), 1),                                     # no baseline: every refusal fails
            ((only_kept, "--baseline", baseline), 0),              # the default with a baseline: new only
            ((only_kept, "--baseline", baseline, "--fail-on", "any"), 1),
            ((fresh, "--baseline", baseline), 1),
            ((fresh, "--fail-on", "never"), 0),
            ((none, "--baseline", baseline, "--fail-on", "any"), 0),  # absent: fixed, never a failure
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                proc = self.run_tool("--no-symbolize", *args)
                self.assertEqual(proc.returncode, expected, proc.stdout + proc.stderr)

    def test_suppressions_never_hide_a_refusal(self):
        report = self.write("r.json", with_refusals(leaks_report([site("src/a.c", 7)]), [refusal("wild", "src/a.c", 7)]))
        patterns = self.write("s.txt", "*\n")
        status, merged = self.merged(report, "--suppressions", patterns)
        self.assertEqual(status, 1)
        self.assertEqual(merged["sites"][0]["state"], "suppressed")
        self.assertIsNone(merged["refused"][0]["state"])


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

    def test_every_output_has_them(self):
        baseline = self.write("b.json", {"format": "zembrix-merged", "version": 1, "sites": [],
                                         "refused": [dict(refusal("null", "src/gone.c", 5), state=None)]})
        report = with_refusals(leaks_report([site("src/leak.c", 3)]), [
            refusal("wild", "src/a.c", 12, count=3, contexts=["T.one", "T.two"]),
            refusal("wild", None, 0, contexts=["T.placeless"], hint="tests/t_test.cpp"),
            refusal("wild", "<b>|*x*.c", 2)])
        proc, out = self.run_all(self.write("r.json", report), "--baseline", baseline)
        self.assertEqual(proc.returncode, 1)

        log = json.loads(out["sarif"])
        run = log["runs"][0]
        rules = [r["id"] for r in run["tool"]["driver"]["rules"]]
        self.assertEqual(rules, ["zembrix/leak", "zembrix/refused-release"])
        refusals = [r for r in run["results"] if r["ruleId"] == "zembrix/refused-release"]
        self.assertEqual(len(refusals), 4)
        self.assertTrue(all(r["level"] == "error" and r["ruleIndex"] == 1 for r in refusals))
        first = refusals[0]
        self.assertEqual(first["locations"][0]["physicalLocation"],
                         {"artifactLocation": {"uri": "src/a.c"}, "region": {"startLine": 12}})
        self.assertEqual(first["partialFingerprints"], {"zembrixRefusal/v1": "36cd2df93f807a47"})  # FNV-1a 64 of "refused wild\nsrc/a.c\n12"
        self.assertEqual((first["baselineState"], first["properties"]["count"], first["properties"]["kind"]),
                         ("new", 3, "wild"))
        self.assertIn("double or wild free", first["message"]["text"])
        placeless = [r for r in refusals if r["properties"]["place"] is None][0]
        self.assertEqual(placeless["locations"][0]["physicalLocation"], {"artifactLocation": {"uri": "tests/t_test.cpp"}})
        self.assertEqual(refusals[-1]["baselineState"], "absent")

        md_rows = [line for line in out["md"].splitlines() if "free" in line or "null block" in line]
        self.assertEqual(len(md_rows), 4, out["md"])
        self.assertIn("| new | 3 | double or wild free | src/a.c:12 | T.one, T.two |", md_rows)
        self.assertIn("| absent | 1 | null block | src/gone.c:5 | Suite.Test |", md_rows)
        self.assertTrue(any("\\<b\\>\\|\\*x\\*.c:2" in row or "&lt;b&gt;" in row for row in md_rows), md_rows)
        self.assertNotIn("<b>|", out["md"])

        self.assertIn('<table id="refused">', out["html"])
        self.assertEqual(len(re.findall(r"<tr><td class=\"state state-[a-z]+\">", out["html"])), 4)
        self.assertIn("&lt;b&gt;|*x*.c:2", out["html"])
        self.assertNotIn("<b>|", out["html"])
        self.assertIn('id="count-refused"><b>5</b>', out["html"])

        self.assertIn("5 releases refused at 3 places (new 3, unchanged 0, absent 1)", proc.stdout)
        self.assertIn("  new  release refused 3 times (double or wild free)  src/a.c:12\n", proc.stdout)

    def test_sarif_is_valid(self):
        cache = os.environ.get("ZEMBRIX_SCHEMA_CACHE", os.path.join(os.getcwd(), "schema-cache"))
        try:
            validator = sarif_schema.validator(sarif_schema.official_schema(cache))
        except sarif_schema.Unavailable as e:
            if os.environ.get("CI"):
                raise
            raise unittest.SkipTest("the SARIF schema cannot be had: %s" % e)
        report = with_refusals(leaks_report([]), [refusal("wild", "src/a.c", 1), refusal("null", None, 0)])
        _, out = self.run_all(self.write("r.json", report))
        validator.validate(json.loads(out["sarif"]))


if __name__ == "__main__":
    unittest.main()
