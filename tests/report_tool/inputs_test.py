"""Bad input and bad usage: exit 2, one message naming the file and the
place, and no output written (not even a temporary file)."""
import json
import os
import subprocess
import tempfile
import unittest

from support import TOOL, ToolCase, leaks_report, site

GOOD = leaks_report([site("src/a.c", 12)])
LINES = '{\n  "format": "zembrix-leaks",\n  "version": 1,\n  "sites": [ } \n}\n'
TRUNCATED = '{"format": "zembrix-leaks", "version": 1, "sites": ['


def place(content, offset):
    """line:column of the byte at OFFSET, both from 1, and the offset."""
    head = content[:offset]
    line = head.count(b"\n" if isinstance(head, bytes) else "\n") + 1
    start = head.rfind(b"\n" if isinstance(head, bytes) else "\n") + 1
    return ["%d:%d:" % (line, offset - start + 1), "byte offset %d" % offset]


class BadInput(ToolCase):
    def check_refused(self, args, *expected, env=None):
        out = tempfile.mkdtemp(dir=self.dir)
        old = os.path.join(out, "old.json")
        with open(old, "w") as f:
            f.write("earlier output\n")
        proc = self.run_tool(*args, "--json", old, "--sarif", os.path.join(out, "new.sarif"),
                             "--html", os.path.join(out, "new.html"), env=env)
        self.assertEqual(proc.returncode, 2, proc.stderr)
        self.assertEqual(proc.stderr.count("\n"), 1, "not one message: " + proc.stderr)
        for text in expected:
            self.assertIn(text, proc.stderr)
        self.assertEqual(proc.stdout, "")
        self.assertEqual(sorted(os.listdir(out)), ["old.json"], "an output or a temporary file was left")
        with open(old) as f:
            self.assertEqual(f.read(), "earlier output\n")

    def test_bad_reports(self):
        utf8_bad = b'{"format": "zembrix-leaks", "version": 1, "sites": [{"file": "a\xff.c"}]}'
        cases = [
            # name, content, what the message must hold
            ("truncated", TRUNCATED, ["truncated.json:"] + place(TRUNCATED, len(TRUNCATED))),
            ("empty", "", ["empty.json:1:1:", "byte offset 0"]),
            ("multi-line", LINES, ["multi-line.json:"] + place(LINES, LINES.index("}", LINES.index("[")))),
            ("invalid-utf8", utf8_bad, ["invalid-utf8.json:"] + place(utf8_bad, utf8_bad.index(b"\xff"))),
            ("sarif", {"version": "2.1.0", "runs": []}, ["sarif.json: at the top:", "not a Zembrix report"]),
            ("other-format", {"format": "zembrix-other", "version": 1}, ["other-format.json: at format:"]),
            ("version-2", dict(GOOD, version=2), ["version-2.json: at version:", "version 2"]),
            ("version-text", dict(GOOD, version="1"), ["version-text.json: at version:"]),
            ("negative-line", leaks_report([site("a.c", 1), dict(site("b.c", 2), line=-1)]),
             ["negative-line.json: at sites[1].line:"]),
            ("fraction", leaks_report([dict(site("a.c", 1), bytes=1.5)]), ["fraction.json: at sites[0].bytes:"]),
            ("no-sites", {"format": "zembrix-leaks", "version": 1, "program": None, "pid": None,
                          "collector": "sweep"}, ["no-sites.json: at sites: missing"]),
            ("context-number", leaks_report([dict(site("a.c", 1), contexts=["x", 3])]),
             ["context-number.json: at sites[0].contexts[1]:"]),
        ]
        for name, content, expected in cases:
            with self.subTest(name):
                path = self.write(name + ".json", content)
                self.check_refused([self.write("good.json", GOOD), path], *expected)

    def test_missing_and_unreadable(self):
        good = self.write("good.json", GOOD)
        self.check_refused([good, self.path("absent.json")], "absent.json: cannot read")
        self.check_refused([good, "--suppressions", self.path("none.txt")],
                           "none.txt: cannot read the suppression file: ")
        self.check_refused([good, "--baseline", self.path("gone.json")], "gone.json: cannot read")
        self.check_refused([good, "--baseline", good], "good.json: at format:")  # a process report, not --json's

    def test_a_directory_or_a_file_too_large_is_named(self):
        good = self.write("good.json", GOOD)
        self.write("dir/a.json", GOOD)
        self.check_refused([good, "--baseline", self.path("dir")], "dir: a directory; --baseline takes one file")
        size = len(json.dumps(GOOD))
        limit = {"ZEMBRIX_REPORT_MAX_INPUT_BYTES": str(size - 1)}
        self.check_refused([good], "good.json: larger than the %d bytes" % (size - 1), env=limit)
        self.check_refused([self.path("dir")], "a.json: larger than", env=limit)
        with open(good) as report:
            proc = subprocess.run([TOOL, "-"], stdin=report, capture_output=True, text=True, timeout=300,
                                  env=dict(os.environ, **limit))
        self.assertEqual((proc.returncode, proc.stderr.count("\n")), (2, 1), proc.stderr)
        self.assertIn("<stdin>: larger than", proc.stderr)
        # A file whose size says nothing, that never ends: read up to the bound only.
        self.check_refused(["/dev/zero"], "/dev/zero: larger than the 65536 bytes",
                           env={"ZEMBRIX_REPORT_MAX_INPUT_BYTES": "65536"})
        self.check_refused([good], "ZEMBRIX_REPORT_MAX_INPUT_BYTES=64k is not a count of bytes",
                           env={"ZEMBRIX_REPORT_MAX_INPUT_BYTES": "64k"})
        # At the bound exactly, and through a pipe, the report is read.
        proc = self.run_tool("--fail-on", "never", "-", stdin=json.dumps(GOOD),
                             env={"ZEMBRIX_REPORT_MAX_INPUT_BYTES": str(size)})
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.run_tool("--fail-on", "never", good, env={"ZEMBRIX_REPORT_MAX_INPUT_BYTES": str(size)})
                         .returncode, 0)

    def test_no_report_checks_nothing(self):
        os.makedirs(self.path("empty"))
        self.write("others/notes.txt", "not a report")
        self.write("others/.hidden.json", GOOD)
        for args in (["empty"], ["empty", "others"]):
            with self.subTest(args):
                self.check_refused(args, "no report found in " + ", ".join(args), "--allow-empty")
                proc = self.run_tool("--allow-empty", *args)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn("0 sites, from 0 processes", proc.stdout)
        # One report in any of them is a run that checked something.
        self.write("others/a.json", leaks_report([]))
        self.assertEqual(self.run_tool("empty", "others").returncode, 0)

    def test_unfinished_report_is_named(self):
        # A writer writes NAME.json.tmp and renames it to NAME.json when done.
        for name in ("unit_tests.4242.gtest.json.tmp", ".unit_tests.4242.gtest.json.tmp",
                     "unit_tests.4242.gtest.json.tmp.Ab3xYz"):
            with self.subTest(name):
                directory = tempfile.mkdtemp(dir=self.dir)
                self.write(os.path.join(directory, "done.json"), GOOD)
                self.write(os.path.join(directory, name), '{"format": "zembrix-leaks", "ver')
                self.check_refused([directory], os.path.join(directory, name) + ": an unfinished report")
        # Not a writer's: kept out, as before.
        self.write("others/done.json", GOOD)
        for name in ("notes.tmp", "a.jsonxtmp", ".json.tmp"):
            self.write("others/" + name, "{")
        self.assertEqual(self.run_tool("--fail-on", "never", "others").returncode, 0)

    def test_bad_report_in_a_directory_is_named(self):
        self.write("dir/a.json", GOOD)
        self.write("dir/b.json", '{"format":')
        self.check_refused([self.path("dir")], os.path.join("dir", "b.json") + ":1:")

    def test_malformed_suppressions(self):
        # The header collectors' messages too (tests/sites_test.cpp).
        never = "no '*' and no ':LINE' at the end, so it matches nothing"
        cases = [
            ("src/a.c", never),
            ("src/a.c:12x", never),
            ("src/a.c:", never),
            ("a\x01b*", "a control character"),
            ("a\tb*", "a control character"),
            ("x" * 4096 + "*", "longer than 4096 bytes"),   # one byte too long
        ]
        good = self.write("good.json", GOOD)
        for pattern, why in cases:
            with self.subTest(pattern[:20]):
                supp = self.write("supp.txt", "# header\nthird_party/*\n" + pattern + "  # why\n*:0\n")
                self.check_refused([good, "--suppressions", supp], "supp.txt:3: malformed suppression pattern: " + why)

    def test_usage_errors(self):
        good = self.write("good.json", GOOD)
        for args in ([good, "--fail-on", "some"], [good, "--colour"], [], [good, "--json"],
                     [good, "--baseline", good, "--baseline", good]):
            with self.subTest(args[1:]):
                proc = self.run_tool(*args)
                self.assertEqual(proc.returncode, 2)
                self.assertIn("usage: zembrix-report", proc.stderr)

    def test_unwritable_output_leaves_the_others_unwritten(self):
        good = self.write("good.json", GOOD)
        out = tempfile.mkdtemp(dir=self.dir)
        proc = self.run_tool(good, "--sarif", os.path.join(out, "a.sarif"),
                             "--json", os.path.join(self.dir, "no-such-dir", "m.json"))
        self.assertEqual(proc.returncode, 2)
        self.assertIn("no-such-dir/m.json: cannot write", proc.stderr)
        self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
