"""The report formats as docs/report-format.md and docs/schemas/ give them:
the documents the schemas allow, edge values included, are read by
zembrix-report as what they say; documents the schemas refuse are refused
by the tool too, except the few the guide names as read all the same; and
every example the guide shows passes its schema and is read."""
import json
import os
import re
import unittest

import report_schemas
from support import ToolCase, leaks_report, site

MOST = 2 ** 64 - 1
MOST_LONG = 2 ** 63 - 1
GUIDE = os.path.join(report_schemas.SCHEMAS, "..", "report-format.md")

# Every kind of text the C writer may hand on: its escapes, UTF-8 of each
# length, U+FFFD where the name was not UTF-8.
ODD_TEXT = "a \"quoted\" \\ name\n\t\x01\x1f\x7f \u00e9 \u20ac \U0001f600 \ufffd.c"


def full_site(**changes):
    s = {"file": "src/a.c", "line": 12, "blocks": 1, "bytes": 16, "min_size": 16, "max_size": 16,
         "contexts": ["Suite.Test"], "contexts_folded": 0, "hint": None, "suppressed_by": None}
    s.update(changes)
    return s


def full_report(sites, **changes):
    report = leaks_report(sites)
    report.update({"instance": "0badcafe", "refused": []})
    report.update(changes)
    return report


def record(**changes):
    r = {"file": "src/a.c", "line": 12, "size": 16, "blocks": 1, "folded": 0, "cut": False, "context": "Suite.Test"}
    r.update(changes)
    return r


def refusal(**changes):
    r = {"kind": "wild", "file": "src/a.c", "line": 30, "count": 1, "contexts": ["Suite.Test"],
         "contexts_folded": 0, "hint": None}
    r.update(changes)
    return r


def merged_site(**changes):
    s = full_site(program=None, state=None, fingerprint="0123456789abcdef", processes=["unit_tests.4242.gtest"],
                  processes_folded=0)
    s.update(changes)
    return s


def merged_doc(sites, **changes):
    totals = dict.fromkeys(("blocks", "bytes", "sites", "new", "unchanged", "absent", "suppressed", "processes",
                            "refused", "refused_sites", "refused_new", "refused_unchanged", "refused_absent"), 0)
    doc = {"format": "zembrix-merged", "version": 1, "totals": totals, "sites": sites, "refused": [],
           "stale_suppressions": []}
    doc.update(changes)
    return doc


def without(document, *path):
    """DOCUMENT less the member at PATH (keys and indexes)."""
    copy = json.loads(json.dumps(document))
    at = copy
    for step in path[:-1]:
        at = at[step]
    del at[path[-1]]
    return copy


@unittest.skipUnless(report_schemas.jsonschema, "python3-jsonschema is not installed")
class Schema(ToolCase):
    def assert_valid(self, kind, document):
        found = report_schemas.problems(kind, document)
        self.assertFalse(found, "%s: %s" % (kind, found))

    def read(self, document, *args):
        """The tool's merged output of DOCUMENT, which it must accept."""
        path = self.write("input.json", json.dumps(document, ensure_ascii=False))
        status, merged = self.merged("--no-symbolize", "--fail-on", "never", *args, path)
        self.assertEqual(status, 0)
        return merged

    def test_schemas_are_valid(self):
        for kind in report_schemas.FILES:
            with self.subTest(kind):
                report_schemas.validator(kind)  # checks the schema against its meta-schema

    def test_edges_the_schema_allows_are_read(self):
        most = full_site(file=ODD_TEXT, line=MOST_LONG, blocks=MOST, bytes=MOST, min_size=0, max_size=MOST,
                         contexts=["context %d %s" % (i, ODD_TEXT) for i in range(16)], contexts_folded=MOST,
                         hint=ODD_TEXT, suppressed_by=None)
        placeless = full_site(file=None, line=0, blocks=2, bytes=0, min_size=None, max_size=None, contexts=[],
                              hint="tests/a_test.cpp")
        suppressions = {"file": ODD_TEXT, "patterns": [{"pattern": "*", "line": MOST_LONG, "matched": MOST}]}
        cases = {
            "empty": full_report([]),
            "nulls": full_report([placeless], program=None, pid=None, library=None, refused=[]),
            "older, without instance or refused": without(full_report([placeless]), "instance"),
            "most": full_report([most], pid=MOST_LONG, instance="ffffffff-100", records_folded=MOST, refusals=MOST,
                                leaks=[record(file=ODD_TEXT, line=-MOST_LONG - 1, size=MOST, blocks=MOST_LONG,
                                              folded=MOST_LONG - 1, cut=True, context=ODD_TEXT),
                                       record(file=None, line=None, size=None, context=None)],
                                suppressions=suppressions,
                                refused=[refusal(file=ODD_TEXT, count=MOST, contexts_folded=MOST, hint=ODD_TEXT),
                                         refusal(kind="null", file=None, line=0)]),
            "no patterns": full_report([], suppressions={"file": "supp.txt", "patterns": []}),
        }
        for name, document in cases.items():
            with self.subTest(name):
                self.assert_valid("leaks", document)
                merged = self.read(document)
                self.assert_valid("merged", merged)
                self.assertEqual(len(merged["sites"]), len(document["sites"]))
                for ours, theirs in zip(document["sites"], merged["sites"]):
                    self.assertEqual([theirs[k] for k in ("file", "line", "blocks", "bytes", "max_size", "hint")],
                                     [ours[k] for k in ("file", "line", "blocks", "bytes", "max_size", "hint")])
                    self.assertEqual(theirs["contexts"], ours["contexts"])
                    self.assertEqual(theirs["contexts_folded"], ours["contexts_folded"])
        # The merged output's own edges, read back as an input and as a baseline.
        doc = merged_doc([merged_site(file=ODD_TEXT, line=MOST, blocks=MOST, bytes=MOST, max_size=MOST,
                                      contexts_folded=MOST, processes_folded=MOST,
                                      resolved={"file": ODD_TEXT, "line": MOST, "function": ODD_TEXT}),
                          merged_site(file=None, line=0, min_size=None, max_size=None, program=ODD_TEXT,
                                      state="absent", processes=[])],
                         refused=[dict(refusal(kind="unknown", file=None, line=0, count=MOST), program="unit_tests",
                                       state="new", fingerprint="fedcba9876543210", processes=[], processes_folded=0)])
        doc["totals"] = dict.fromkeys(doc["totals"], MOST)
        self.assert_valid("merged", doc)
        merged = self.read(doc)
        self.assertEqual([(s["file"], s["blocks"]) for s in merged["sites"]], [(ODD_TEXT, MOST)])
        self.assertEqual(merged["refused"][0]["count"], MOST)
        self.read(full_report([full_site(file=ODD_TEXT, line=MOST_LONG)]), "--baseline",
                  self.write("baseline.json", doc))

    def test_what_the_schema_refuses_the_tool_refuses(self):
        good = full_report([full_site()], refused=[refusal()],
                           suppressions={"file": "supp.txt", "patterns": [{"pattern": "*", "line": 1, "matched": 0}]})
        self.assert_valid("leaks", good)
        cases = {
            "version 2": dict(good, version=2),
            "version as text": dict(good, version="1"),
            "version with a fraction": dict(good, version=1.0),
            "another format": dict(good, format="zembrix-other"),
            "no sites": without(good, "sites"),
            "no program": without(good, "program"),
            "no pid": without(good, "pid"),
            "no collector": without(good, "collector"),
            "collector null": dict(good, collector=None),
            "pid below 0": dict(good, pid=-1),
            "pid as text": dict(good, pid="4242"),
            "refusals below 0": dict(good, refusals=-1),
            "refused not an array": dict(good, refused={}),
            "sites not an array": dict(good, sites={}),
            "a site not an object": dict(good, sites=[[]]),
            "a site without blocks": without(good, "sites", 0, "blocks"),
            "a site without line": without(good, "sites", 0, "line"),
            "a negative line": dict(good, sites=[full_site(line=-1)]),
            "a count past 2^64 - 1": dict(good, sites=[full_site(bytes=MOST + 1)]),
            "bytes with a fraction": dict(good, sites=[full_site(bytes=1.5)]),
            "a context not a text": dict(good, sites=[full_site(contexts=["a", 1])]),
            "contexts not an array": dict(good, sites=[full_site(contexts="a")]),
            "a refusal without count": without(good, "refused", 0, "count"),
            "a refusal without kind": without(good, "refused", 0, "kind"),
            "a pattern without matched": without(good, "suppressions", "patterns", 0, "matched"),
            "suppressions without file": without(good, "suppressions", "file"),
        }
        for name, document in cases.items():
            with self.subTest(name):
                self.assertTrue(report_schemas.problems("leaks", document), "the schema allows it")
                path = self.write("bad.json", json.dumps(document))
                proc = self.run_tool("--no-symbolize", path)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("bad.json", proc.stderr)
        merged = merged_doc([merged_site()])
        self.assert_valid("merged", merged)
        for name, document in {"version 2": dict(merged, version=2), "no sites": without(merged, "sites"),
                               "a merged site's negative line": dict(merged, sites=[merged_site(line=-1)])}.items():
            with self.subTest("merged, " + name):
                self.assertTrue(report_schemas.problems("merged", document), "the schema allows it")
                proc = self.run_tool("--no-symbolize", self.write("ok.json", good), "--baseline",
                                     self.write("bad.json", document))
                self.assertEqual(proc.returncode, 2, proc.stderr)

    def test_members_it_does_not_know_are_skipped(self):
        # The schemas are exhaustive; the reader skips what it does not
        # know, at every level, so that a later writer's additions do not
        # stop an older tool.
        extra = {"added": {"nested": [1, {"sites": 3}]}}
        cases = {
            "at the top": full_report([full_site()], **extra),
            "in a site": full_report([dict(full_site(), **extra)]),
            "in a record": full_report([full_site()], leaks=[dict(record(), **extra)]),
            "in a refusal": full_report([full_site()], refused=[dict(refusal(), **extra)]),
            "in a pattern": full_report([full_site()], suppressions={
                "file": "supp.txt", "patterns": [dict({"pattern": "x:1", "line": 1, "matched": 0}, **extra)]}),
        }
        for name, document in cases.items():
            with self.subTest(name):
                self.assertTrue(report_schemas.problems("leaks", document))
                self.assertEqual([(s["file"], s["blocks"]) for s in self.read(document)["sites"]], [("src/a.c", 1)])
        document = merged_doc([dict(merged_site(), **extra)], **extra)
        self.assertTrue(report_schemas.problems("merged", document))
        self.assertEqual([(s["file"], s["blocks"]) for s in self.read(document)["sites"]], [("src/a.c", 1)])

    def test_the_guides_examples(self):
        with open(GUIDE, encoding="utf-8") as f:
            blocks = re.findall(r"^```json\n(.*?)^```$", f.read(), re.S | re.M)
        kinds = []
        for text in blocks:
            document = json.loads(text)
            kind = {"zembrix-leaks": "leaks", "zembrix-merged": "merged"}[document["format"]]
            kinds.append(kind)
            with self.subTest(kind):
                self.assert_valid(kind, document)
                self.read(document)
        self.assertEqual(sorted(set(kinds)), ["leaks", "merged"])


if __name__ == "__main__":
    unittest.main()
