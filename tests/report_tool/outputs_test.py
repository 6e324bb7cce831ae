"""The output formats: SARIF against the official SARIF 2.1.0 schema
(errata 01), the Markdown table, the HTML page's escaping (the browser test
drives the page)."""
import copy
import json
import os
import re
import unittest

import sarif_schema
from support import ToolCase, leaks_report, site

INJECTION = '</script><script>alert("x")</script><img src=x onerror=alert(1)>.c'


class Sarif(ToolCase):
    @classmethod
    def setUpClass(cls):
        cache = os.environ.get("ZEMBRIX_SCHEMA_CACHE", os.path.join(os.getcwd(), "schema-cache"))
        try:
            cls.validator = sarif_schema.validator(sarif_schema.official_schema(cache))
        except sarif_schema.Unavailable as e:
            if os.environ.get("CI"):
                raise  # CI installs npm and reaches its registry: a skip there would hide a failure
            raise unittest.SkipTest("the SARIF schema cannot be had: %s" % e)

    def sarif(self, *args):
        out, merged = self.path("out.sarif"), self.path("out.json")
        proc = self.run_tool("--sarif", out, "--json", merged, *args)
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        with open(out, encoding="utf-8") as f:
            log = json.load(f)
        with open(merged, encoding="utf-8") as g:
            sites = json.load(g)["sites"]
        self.validator.validate(log)
        results = log["runs"][0]["results"]
        self.assertEqual(len(results), len(sites))
        return results, sites

    def test_valid_with_every_kind_of_site(self):
        base = self.write("base.json", leaks_report([site("src/gone.c", 4), site("src/kept.c", 2)]))
        _, baseline = self.merged(base)
        now = leaks_report([
            site("src/kept.c", 2), site("third_party/z.c", 9), site("/abs/odd name %.c", 3),
            site("//host/share/x.c", 5), site(INJECTION, 7),
            site("libz.so.1: inflate+0x2c [/no/such/libz.so.1+0x5a2c]", 0),
            site(None, 0, contexts=["T.hinted"], hint="tests/t_test.cpp"), site(None, 0, contexts=["T.bare"])])
        results, sites = self.sarif(self.write("now.json", now), "--baseline", self.write("b.json", baseline),
                                    "--suppressions", self.write("s.txt", "third_party/*\n"))
        by_text = {}
        for result, s in zip(results, sites):
            self.assertEqual((result["properties"]["blocks"], result["properties"]["bytes"]), (s["blocks"], s["bytes"]))
            by_text[s["file"] or s["contexts"][0]] = result
        # Known values of the fingerprint's formula (FNV-1a 64 over the texts
        # in the comments, worked out once with a one-off Python function),
        # absent and suppressed sites and place-less ones among them.
        fingerprints = {k: by_text[k]["partialFingerprints"] for k in
                        ("src/kept.c", "src/gone.c", "T.hinted", "T.bare",
                         "libz.so.1: inflate+0x2c [/no/such/libz.so.1+0x5a2c]")}
        self.assertEqual(fingerprints, {
            "src/kept.c": {"zembrixSite/v1": "ba7c654eaf2c68f1"},  # "src/kept.c\n2"
            "src/gone.c": {"zembrixSite/v1": "34aa09d478acae38"},  # "src/gone.c\n4"
            "T.hinted": {"zembrixSite/v1": "76bc7ce39bc69a40"},    # "\n0\n10\nunit_testsT.hinted\n"
            "T.bare": {"zembrixSite/v1": "8acd5165817fc974"},      # "\n0\n10\nunit_testsT.bare\n"
            "libz.so.1: inflate+0x2c [/no/such/libz.so.1+0x5a2c]": {"zembrixSite/v1": "7fc919878a95a41d"}})
        states = {k: r["baselineState"] for k, r in by_text.items()}
        self.assertEqual(states["src/kept.c"], "unchanged")
        self.assertEqual(states["src/gone.c"], "absent")
        self.assertEqual(states["third_party/z.c"], "new")
        self.assertEqual(by_text["third_party/z.c"]["suppressions"][0]["kind"], "external")
        self.assertIn("third_party/*", by_text["third_party/z.c"]["suppressions"][0]["justification"])
        self.assertNotIn("suppressions", by_text["src/kept.c"])

        def where(key):
            locations = by_text[key].get("locations")
            if not locations:
                return None
            p = locations[0]["physicalLocation"]
            return p["artifactLocation"]["uri"], p.get("region", {}).get("startLine")
        self.assertEqual(where("src/kept.c"), ("src/kept.c", 2))
        self.assertEqual(where("/abs/odd name %.c"), ("file:///abs/odd%20name%20%25.c", 3))
        self.assertEqual(where("//host/share/x.c"), ("file:///host/share/x.c", 5))
        self.assertEqual(where("T.hinted"), ("tests/t_test.cpp", None))
        self.assertIsNone(where("T.bare"))
        self.assertIsNone(where("libz.so.1: inflate+0x2c [/no/such/libz.so.1+0x5a2c]"))

    def test_location_option_places_the_placeless(self):
        now = leaks_report([site(None, 0, contexts=["T.bare"]), site(None, 0, contexts=["T.h"], hint="t.cpp")])
        results, sites = self.sarif(self.write("now.json", now), "--location", "tests/CMakeLists.txt")
        uris = {s["contexts"][0]: r["locations"][0]["physicalLocation"]["artifactLocation"]["uri"]
                for r, s in zip(results, sites)}
        self.assertEqual(uris, {"T.bare": "tests/CMakeLists.txt", "T.h": "t.cpp"})
        self.assertTrue(all("baselineState" not in r for r in results))

    def test_valid_when_empty(self):
        results, _ = self.sarif(self.write("none.json", leaks_report([])))
        self.assertEqual(results, [])

    def test_the_schema_and_its_formats_are_in_force(self):
        # A validator that let everything through would pass every test above.
        base = self.write("base.json", leaks_report([site("src/a.c", 3)]))
        _, baseline = self.merged(base)
        self.sarif(base, "--baseline", self.write("b.json", baseline))
        with open(self.path("out.sarif"), encoding="utf-8") as f:
            valid = json.load(f)

        def place(result):
            return result["locations"][0]["physicalLocation"]

        def uri(text):
            return lambda r: place(r)["artifactLocation"].update(uri=text)
        cases = [
            ("a member SARIF does not have", lambda r: r.update(leakedBytes=1), "additionalProperties"),
            ("a baseline state SARIF does not have", lambda r: r.update(baselineState="fixed"), "enum"),
            # Errata 01 added this; the text the schema is built from accepts it.
            ("a region that does not say where it starts", lambda r: place(r).update(region={"startColumn": 2}),
             "anyOf"),
            ("a space in a URI", uri("src/a b.c"), "format"),
            ("a lone percent sign in a URI", uri("src/50%.c"), "format"),
            ("a bracket in a URI's path", uri("src/[x].c"), "format"),
        ]
        for name, spoil, keyword in cases:
            with self.subTest(name):
                log = copy.deepcopy(valid)
                spoil(log["runs"][0]["results"][0])
                self.assertEqual([e.validator for e in self.validator.iter_errors(log)], [keyword])


class Markdown(ToolCase):
    def table(self, *args):
        out = self.path("out.md")
        self.run_tool("--markdown", out, *args)
        with open(out, encoding="utf-8") as f:
            return f.read()

    def test_rows_by_bytes_capped(self):
        sites = [site("src/f%03d.c" % i, i + 1, blocks=1, size=i + 1) for i in range(60)]
        text = self.table(self.write("r.json", leaks_report(sites)))
        rows = [line for line in text.splitlines() if line.startswith("| ") and "---" not in line][1:]
        self.assertEqual(len(rows), 50)
        self.assertIn("src/f059.c:60", rows[0])  # the largest first
        self.assertIn("src/f010.c:11", rows[-1])
        self.assertIn("and 10 more sites", text)
        self.assertRegex(text, r"\*\*1,830 bytes in 60 blocks at 60 sites")

    def test_cells_cannot_break_the_table(self):
        sites = [site("a|b`c*d_<x>.c", 1, contexts=["T|1\nnext"])]
        text = self.table(self.write("r.json", leaks_report(sites)))
        row = [line for line in text.splitlines() if "a\\|b" in line]
        self.assertEqual(len(row), 1)
        cells = re.split(r"(?<!\\)\|", row[0])
        self.assertEqual(len(cells), 8)  # six columns between the bars
        self.assertNotIn("<x>", text)


class Html(ToolCase):
    def test_text_from_reports_is_escaped(self):
        sites = [site(INJECTION, 1, contexts=['<b onmouseover="x">ctx</b>']), site(None, 0, contexts=["&amp; <i>"])]
        out = self.path("page.html")
        proc = self.run_tool("--html", out, self.write("r.json", leaks_report(sites, program="<svg/onload=1>")))
        self.assertEqual(proc.returncode, 1, proc.stderr)
        with open(out, encoding="utf-8") as f:
            page = f.read()
        for raw in ("<img src=x", '<script>alert("x")', "<b onmouseover", "<i>", "<svg"):
            self.assertNotIn(raw, page)
        self.assertIn("&lt;/script&gt;&lt;script&gt;alert(&quot;x&quot;)", page)
        self.assertIn("&amp;amp; &lt;i&gt;", page)
        self.assertEqual(page.count("<script>"), 1)
        # Self-contained: nothing fetched from anywhere.
        self.assertIsNone(re.search(r'\b(src|href)\s*=\s*"', page))
        self.assertNotIn("@import", page)
        self.assertNotIn("url(", page)


if __name__ == "__main__":
    unittest.main()
