"""Bad input and bad usage: exit 2, one message naming the file and the
place, and no output written (not even a temporary file)."""
import os
import tempfile
import unittest

from support import ToolCase, leaks_report, site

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
    def check_refused(self, args, *expected):
        out = tempfile.mkdtemp(dir=self.dir)
        old = os.path.join(out, "old.json")
        with open(old, "w") as f:
            f.write("earlier output\n")
        proc = self.run_tool(*args, "--json", old, "--sarif", os.path.join(out, "new.sarif"),
                             "--html", os.path.join(out, "new.html"))
        self.assertEqual(proc.returncode, 2, proc.stderr)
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
