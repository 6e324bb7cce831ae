"""The output formats: SARIF against the official SARIF 2.1.0 schema
(errata 01), the Markdown table, the HTML page's escaping (the browser test
drives the page)."""
import copy
import json
import os
import re
import stat
import subprocess
import unittest

import sarif_schema
from support import TOOL, ToolCase, leaks_report, site

INJECTION = '</script><script>alert("x")</script><img src=x onerror=alert(1)>.c'

# Sites of every state, each count its own (1 new, 2 unchanged, 3 absent, 4
# suppressed) and their bytes interleaved, so that an order by bytes alone
# or one count shown for another reads differently. By state, then bytes:
FIX_FIRST = [("new", "src/n.c", 30),
             ("unchanged", "src/u2.c", 500), ("unchanged", "src/u1.c", 10),
             ("absent", "src/a2.c", 2000), ("absent", "src/a1.c", 40), ("absent", "src/a3.c", 7),
             ("suppressed", "vendor/s4.c", 9000), ("suppressed", "vendor/s3.c", 600),
             ("suppressed", "vendor/s2.c", 20), ("suppressed", "vendor/s1.c", 5)]


def every_state(case):
    """Writes FIX_FIRST's reports into CASE's directory; returns the arguments."""
    def sites(states):
        return [site(path, 1, size=size) for state, path, size in FIX_FIRST if state in states]
    _, baseline = case.merged(case.write("base.json", leaks_report(sites(("unchanged", "absent")))))
    return [case.write("now.json", leaks_report(sites(("new", "unchanged", "suppressed")))),
            "--baseline", case.write("b.json", baseline), "--suppressions", case.write("s.txt", "vendor/*\n")]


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

    def test_each_state_level_region_and_fingerprint(self):
        base = self.write("base.json", leaks_report([
            site("src/kept.c", 2), site("src/gone.c", 4), site("vendor/old.c", 6)]))
        _, baseline = self.merged(base)
        now = leaks_report([site("src/kept.c", 2), site("vendor/old.c", 6), site("vendor/fresh.c", 8),
                            site("src/first.c", 1), site("C:\\src\\win.c", 3), site("d:/lib/x.c", 5)])
        results, _ = self.sarif(self.write("now.json", now), "--baseline", self.write("b.json", baseline),
                                "--suppressions", self.write("s.txt", "vendor/*\n"))
        got = {}
        for r in results:
            p = r["locations"][0]["physicalLocation"]
            got[r["properties"]["place"]] = (r["level"], r["baselineState"], p["artifactLocation"]["uri"],
                                             p.get("region", {}).get("startLine"), r["partialFingerprints"])
        # The fingerprint of a site with a place, FNV-1a 64 of "FILE\nLINE", worked
        # out once with a one-off script over the texts in the comments.
        expected = {
            "src/kept.c": ("error", "unchanged", "src/kept.c", 2, {"zembrixSite/v1": "ba7c654eaf2c68f1"}),  # "src/kept.c\n2"
            "src/gone.c": ("error", "absent", "src/gone.c", 4, {"zembrixSite/v1": "34aa09d478acae38"}),  # "src/gone.c\n4"
            "vendor/old.c": ("note", "unchanged", "vendor/old.c", 6, {"zembrixSite/v1": "fc74269dfaab697a"}),  # "vendor/old.c\n6"; suppressed, and in the baseline
            "vendor/fresh.c": ("note", "new", "vendor/fresh.c", 8, {"zembrixSite/v1": "f5b18aaf441ad631"}),  # "vendor/fresh.c\n8"
            "src/first.c": ("error", "new", "src/first.c", 1, {"zembrixSite/v1": "5ba70d66c77a7abe"}),  # "src/first.c\n1"
            "C:\\src\\win.c": ("error", "new", "file:///C:/src/win.c", 3, {"zembrixSite/v1": "c657541bc20aec7c"}),  # "C:\\src\\win.c\n3"
            "d:/lib/x.c": ("error", "new", "file:///d:/lib/x.c", 5, {"zembrixSite/v1": "ea9702fc231fb47e"}),  # "d:/lib/x.c\n5"
        }
        self.assertEqual(got, expected)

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

    def test_what_to_fix_first_on_top(self):
        text = self.table(*every_state(self))
        rows = [line.split(" | ") for line in text.splitlines() if line.startswith("| ") and "---" not in line][1:]
        self.assertEqual([(r[0][2:], r[4].split(" (")[0], int(r[1].replace(",", ""))) for r in rows],
                         [(state, path.replace("_", "\\_") + ":1", size) for state, path, size in FIX_FIRST])
        self.assertIn("new 1, unchanged 2, absent 3; suppressed 4", text)

    def test_cells_cannot_break_the_table(self):
        sites = [site("a|b`c*d_<x>\x00e\x1bf\u009bg.c", 1, contexts=["T|1\nnext*"])]
        text = self.table(self.write("r.json", leaks_report(sites)))
        row = [line for line in text.splitlines() if "a\\|b" in line]
        self.assertEqual(len(row), 1)
        cells = re.split(r"(?<!\\)\|", row[0])
        self.assertEqual(len(cells), 8)  # six columns between the bars
        # Every mark escaped; a control character shows as an escape whose
        # own backslash is escaped, so that it renders as \x1b.
        self.assertEqual(cells[5].strip(), r"a\|b\`c\*d\_&lt;x&gt;\\x00e\\x1bf\\u009bg.c:1")
        self.assertEqual(cells[6].strip(), r"T\|1 next\*")
        for raw in ("<x>", "\x00", "\x1b", "\u009b"):
            self.assertNotIn(raw, text)


class Files(ToolCase):
    """Where outputs go: a file is replaced whole, anything else written
    through, and a failure leaves every output as it was. Nothing here
    writes to the real /dev/stdout: a FIFO, links and /dev/fd/1 stand in."""

    def report(self):
        return self.write("r.json", leaks_report([site("src/a.c", 3)]))

    def leftovers(self):
        return [name for name in os.listdir(self.dir) if name.startswith(".")]

    def test_what_is_not_a_file_is_written_in_place(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        os.symlink(fifo, self.path("to-fifo"))
        os.symlink("/dev/null", self.path("to-null"))
        cases = [("fifo", None, True), ("to-fifo", fifo, True), ("to-null", "/dev/null", False)]
        for name, link, through_fifo in cases:
            with self.subTest(name):
                # Open for reading first, without waiting for a writer: the
                # tool's open then finds a reader, and the text waits in the
                # pipe.
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                try:
                    proc = self.run_tool(self.report(), "--json", self.path("out.json"), "--markdown", self.path(name))
                    data = b""
                    while True:
                        try:
                            chunk = os.read(reader, 65536)
                        except BlockingIOError:
                            break
                        if not chunk:
                            break
                        data += chunk
                finally:
                    os.close(reader)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                if link:
                    self.assertTrue(os.path.islink(self.path(name)))
                    self.assertEqual(os.readlink(self.path(name)), link)
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
                self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
                if through_fifo:
                    self.assertIn("| src/a.c:3 |", data.decode("utf-8"))
                self.assertTrue(os.path.isfile(self.path("out.json")))
                self.assertEqual(self.leftovers(), [])

    def test_a_descriptor_of_the_process_is_written_through(self):
        # /dev/fd/1 stands for /dev/stdout: written through the descriptor,
        # an output appends to a log the shell opened for appending.
        log = self.write("log", "earlier\n")
        with open(log, "a") as out:
            proc = subprocess.run([TOOL, self.report(), "--markdown", "/dev/fd/1"], stdout=out,
                                  stderr=subprocess.PIPE, text=True, timeout=300, cwd=self.dir)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        with open(log, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[:2], ["earlier", "### Zembrix leak report"])
        self.assertIn("| src/a.c:3 |", "\n".join(lines))
        self.assertTrue(lines[-2].startswith("zembrix-report: 16 bytes"), lines)

    def test_a_link_to_a_descriptor_is_written_through(self):
        # A name that leads to one of the process's descriptors through a link
        # (or a chain of them) is that descriptor, as /dev/stdout is: renamed
        # over, the link would become a file and the stream get nothing (and,
        # for root, /dev//stdout would replace the system's own link).
        os.symlink("/proc/self/fd/1", self.path("to-proc"))
        os.symlink("/dev/fd/1", self.path("to-fd"))
        os.symlink("to-fd", self.path("to-link"))
        for name in ("to-proc", "to-fd", "to-link"):
            with self.subTest(name):
                log = self.write("log", "earlier\n")
                with open(log, "a") as out:
                    proc = subprocess.run([TOOL, self.report(), "--markdown", name], stdout=out,
                                          stderr=subprocess.PIPE, text=True, timeout=300, cwd=self.dir)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertTrue(os.path.islink(self.path(name)))
                with open(log, encoding="utf-8") as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines[:2], ["earlier", "### Zembrix leak report"])
                self.assertEqual(self.leftovers(), [])

    def test_two_outputs_to_one_file_are_refused(self):
        # Renamed into place in turn, the second would replace the first.
        os.mkdir(self.path("sub"))
        self.write("taken.json", "earlier")
        os.symlink("taken.json", self.path("to-taken"))
        cases = [("one name", "out.json", "out.json"), ("another spelling", "out.json", "./sub/../out.json"),
                 ("a link to it", "taken.json", "to-taken")]
        for name, first, second in cases:
            with self.subTest(name):
                proc = self.run_tool(self.report(), "--json", first, "--sarif", second)
                self.assertEqual(proc.returncode, 2, proc.stdout)
                self.assertIn(second + ": given for two outputs", proc.stderr)
                self.assertFalse(os.path.exists(self.path("out.json")))
                with open(self.path("taken.json")) as f:
                    self.assertEqual(f.read(), "earlier")
                self.assertTrue(os.path.islink(self.path("to-taken")))
                self.assertEqual(self.leftovers(), [])
        # Written through, a device can take two.
        proc = self.run_tool(self.report(), "--json", "/dev/null", "--sarif", "/dev/null")
        self.assertEqual(proc.returncode, 1, proc.stderr)

    def test_a_failure_leaves_every_output_as_it_was(self):
        os.mkdir(self.path("dir"))
        os.symlink("/dev/full", self.path("to-full"))
        cases = [("a directory", "dir", "dir: a directory"), ("a device that takes nothing", "to-full", "to-full: ")]
        for name, bad, message in cases:
            with self.subTest(name):
                out = self.write("out.json", "earlier")
                proc = self.run_tool(self.report(), "--json", out, "--sarif", self.path("new.sarif"),
                                     "--markdown", self.path(bad))
                self.assertEqual(proc.returncode, 2)
                self.assertIn(message, proc.stderr)
                with open(out, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "earlier")
                self.assertFalse(os.path.exists(self.path("new.sarif")))
                self.assertEqual(self.leftovers(), [])
        self.assertTrue(os.path.islink(self.path("to-full")))


class Summary(ToolCase):
    def test_report_text_cannot_forge_lines(self):
        # A name that would print a verdict line of its own and clear the
        # terminal, were it written raw.
        forged = "src/a.c\nzembrix-report: 0 bytes\r\x1b[2J\x00\u009b.c"
        report = leaks_report([site(forged, 1, contexts=["T\x1b[31m"], suppressed_by="src/a.c*")])
        page = self.path("page.html")
        proc = self.run_tool(self.write("r.json", report), "--html", page)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.split("\n"), [
            "zembrix-report: 16 bytes in 1 blocks at 1 sites, from 1 process; suppressed 1",
            r"  suppressed  16 bytes in 1 block  src/a.c\nzembrix-report: 0 bytes\r\x1b[2J\x00\u009b.c:1"
            r"  [suppressed by src/a.c*]",
            "",
        ])
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for raw in ("\r", "\x1b", "\x00", "\u009b"):
            self.assertNotIn(raw, text)
        self.assertIn(r"T\x1b[31m", text)


    def test_marks_of_direction_and_refusals_cannot_forge_lines(self):
        # A right-to-left override shows a name as another; a line separator
        # breaks the line where a viewer honours it. A refusal's place is
        # report text as a site's is.
        marks = "src/\u202egnp.c\u2066\u2028zembrix-report: 0 bytes\u200f"
        report = leaks_report([site(marks, 1)], program="p")
        report["refused"] = [{"kind": "wild", "file": "src/b.c\nzembrix-report: 0 bytes\x1b[2J", "line": 2,
                              "count": 1, "contexts": ["T.<i>x</i>\u202e"]}]
        report["refusals"] = 1
        md, page = self.path("out.md"), self.path("page.html")
        proc = self.run_tool("--no-symbolize", self.write("r.json", report), "--markdown", md, "--html", page)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertEqual(proc.stdout.split("\n")[1:], [
            r"  leak  16 bytes in 1 block  src/\u202egnp.c\u2066\u2028zembrix-report: 0 bytes\u200f:1",
            r"  refused  release refused 1 time (double or wild free)  src/b.c\nzembrix-report: 0 bytes\x1b[2J:2",
            "",
        ])
        for path in (md, page):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for raw in ("\u202e", "\u2066", "\u2028", "\u200f", "\x1b", "<i>"):
                self.assertNotIn(raw, text, path)
        self.assertIn("T.&lt;i&gt;x&lt;/i&gt;\\u202e", text)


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
        self.assertIn("&lt;/script&gt;&lt;script&gt;alert(&quot;x&quot;)", page.replace("<wbr>", ""))
        self.assertIn("&amp;amp; &lt;i&gt;", page)
        self.assertEqual(page.count("<script>"), 1)
        # Self-contained: nothing fetched from anywhere.
        self.assertIsNone(re.search(r'\b(src|href)\s*=\s*"', page))
        self.assertNotIn("@import", page)
        self.assertNotIn("url(", page)

    def test_counts_and_what_to_fix_first(self):
        out = self.path("page.html")
        self.run_tool("--html", out, *every_state(self))
        with open(out, encoding="utf-8") as f:
            page = f.read()
        counts = dict(re.findall(r'<li id="count-(\w+)"><b>([\d,]+)</b>', page))
        self.assertEqual(counts, {"new": "1", "unchanged": "2", "absent": "3", "suppressed": "4"})
        rows = re.findall(r'<tr data-i="\d+" data-state="(\w+)">.*?<td class="place">(.*?)(?:<br>|</td>)', page)
        self.assertEqual(rows, [(state, path.replace("/", "/<wbr>") + ":1") for state, path, _ in FIX_FIRST])
        options = re.findall(r'<option value="(\w*)">([^<]*)</option>', page)
        self.assertEqual(options, [("", "every state"), ("new", "new (1)"), ("unchanged", "unchanged (2)"),
                                   ("absent", "absent (3)"), ("suppressed", "suppressed (4)")])


if __name__ == "__main__":
    unittest.main()
