"""Hook places resolved to file and line through addr2line or
llvm-symbolizer, on a small program of the test's own built with -g: the
module path is untrusted, so odd paths must reach the tool as one argument
and never a shell."""
import os
import shutil
import subprocess
import unittest

from support import ToolCase, leaks_report, site

SOURCE = """\
static volatile int sink;
int leaky_function(int x) {
  sink = x;
  return x * 3;
}
int main(void) { return leaky_function(2) == 6 ? 0 : 1; }
"""
FUNCTION_LINE = SOURCE.splitlines().index("int leaky_function(int x) {") + 1


class Symbolize(ToolCase):
    def setUp(self):
        super().setUp()
        cc = os.environ.get("ZEMBRIX_CC") or shutil.which("cc")
        if not cc or not (shutil.which("addr2line") or shutil.which("llvm-symbolizer")) or not shutil.which("nm"):
            self.skipTest("needs a C compiler, nm, and addr2line or llvm-symbolizer")
        source = self.write("leaky.c", SOURCE)
        self.program = self.path("leaky")
        subprocess.run([cc, "-g", "-O0", "-o", self.program, source], check=True)
        symbols = subprocess.run(["nm", self.program], check=True, capture_output=True, text=True).stdout
        self.address = next(int(line.split()[0], 16) for line in symbols.splitlines()
                            if line.endswith(" leaky_function"))

    def resolve(self, module_path, *args):
        place = "leaky: leaky_function+0x0 [%s+0x%x]" % (module_path, self.address)
        _, merged = self.merged(self.write("r.json", leaks_report([site(place, 0)])), *args)
        got = merged["sites"][0]
        self.assertEqual(got["file"], place)  # the original text stays
        return got.get("resolved")

    def test_places_resolve_to_the_source_line(self):
        odd = self.path("odd dir; touch PWNED $(touch PWNED2)")
        os.mkdir(odd)
        shutil.copy(self.program, os.path.join(odd, "leaky"))
        shutil.copy(self.program, self.path("-v"))  # an option's name, given relative to the working directory
        for module in (self.program, os.path.join(odd, "leaky"), "-v"):
            with self.subTest(module=module):
                resolved = self.resolve(module)
                self.assertIsNotNone(resolved)
                self.assertEqual((os.path.basename(resolved["file"]), resolved["line"], resolved["function"]),
                                 ("leaky.c", FUNCTION_LINE, "leaky_function"))
        self.assertFalse([n for n in os.listdir(self.dir) + os.listdir(odd) if n.startswith("PWNED")])

    def test_a_source_path_holding_a_parenthesis(self):
        # addr2line writes "(discriminator N)" after the line; a path's own
        # " (" is no such note.
        cc = os.environ.get("ZEMBRIX_CC") or shutil.which("cc")
        source = self.write("app (copy)/leaky.c", SOURCE)
        program = self.path("app (copy)/leaky")
        subprocess.run([cc, "-g", "-O0", "-o", program, source], check=True)
        resolved = self.resolve(program)
        self.assertIsNotNone(resolved)
        self.assertEqual((resolved["file"], resolved["line"]), (source, FUNCTION_LINE))

    def test_unresolvable_places_are_kept_as_they_are(self):
        stripped = self.path("stripped")
        shutil.copy(self.program, stripped)
        subprocess.run(["strip", "--strip-debug", stripped], check=True)
        cases = [
            ("no debug information", stripped, []),
            ("not a regular file", "/dev/zero", []),
            ("no such file", self.path("missing"), []),
            ("not asked to", self.program, ["--no-symbolize"]),
        ]
        for name, module, args in cases:
            with self.subTest(name):
                self.assertIsNone(self.resolve(module, *args))


if __name__ == "__main__":
    unittest.main()
