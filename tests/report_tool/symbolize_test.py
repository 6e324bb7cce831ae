"""Hook places resolved to file and line through addr2line or
llvm-symbolizer, on a small program of the test's own built with -g: the
module path is untrusted, so odd paths must reach the tool as one argument
and never a shell."""
import json
import os
import shutil
import signal
import stat
import subprocess
import unittest

from support import TOOL, ToolCase, leaks_report, site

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


# A stand-in addr2line: MODULE is its last argument, the addresses come on
# its standard input, and each answer it gives says for which one (as -a
# makes addr2line say), naming fn_ADDRESS at line ADDRESS, so that a frame
# handed another's answer shows. Each start appends its pid to PIDS.
FAKE = """#!/bin/sh
for module; do :; done
echo $$ >> '%(pids)s'
answer() { printf '%%s\\nfn_%%s\\n/src/m.c:%%d\\n' "$1" "$1" "$(($1))"; }
%(body)s
"""
ANSWER_ALL = 'while read a; do answer "$a"; done'
# As llvm-symbolizer answers: the line's column, then a blank line.
LLVM_ANSWER_ALL = 'while read a; do printf \'%%s\\nfn_%%s\\n/src/m.c:%%d:7\\n\\n\' "$a" "$a" "$(($a))"; done'
STALL = "exec '%(sleep)s' 100000"
WARNING = "zembrix-report: warning: addr2line gave no answer for %s within 1 s"
ADDRESSES = (0x10, 0x20, 0x30)


def running(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        # Sent SIGKILL (one not its parent's cannot wait for it to die):
        # ended as far as anyone can tell.
        killed = any(int(fields.get(mask, "0"), 16) & 1 << (signal.SIGKILL - 1) for mask in ("SigPnd", "ShdPnd"))
        return fields["State"].split()[0] != "Z" and not killed
    except FileNotFoundError:
        return False
    except OSError:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        return True


class FakeSymbolizers(ToolCase):
    """Symbolizers that stall, die or answer wrong: the run still ends with
    its verdict, the frames they did not answer for unresolved."""

    def setUp(self):
        super().setUp()
        self.bin = self.path("bin")  # the PATH of the run: no other symbolizer
        os.mkdir(self.bin)
        self.pids = self.path("pids")
        self.module = self.write("lib m.so", "")
        self.addCleanup(self.end_strays)

    def end_strays(self):
        for pid in self.started():
            if running(pid):
                os.kill(pid, signal.SIGKILL)

    def started(self):
        if not os.path.exists(self.pids):
            return []
        with open(self.pids) as f:
            return [int(line) for line in f]

    def fake(self, body, name="addr2line"):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(FAKE % {"pids": self.pids, "body": body % {"sleep": shutil.which("sleep"), "pids": self.pids}})
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def place(self, address, module=None):
        return "m.so: f+0x0 [%s+0x%x]" % (module or self.module, address)

    def run_fake(self, places, *args, env=None):
        """(exit status, stderr, merged output) of a run over one report
        of PLACES."""
        out = self.path("merged.json")
        report = self.write("r.json", leaks_report([site(p, 0) for p in places]))
        proc = self.run_tool(report, "--json", out, *args, env=dict({"PATH": self.bin}, **(env or {})))
        self.assertEqual(proc.returncode, 1, proc.stderr)  # the verdict: the leaks are there
        with open(out, encoding="utf-8") as f:
            return proc.returncode, proc.stderr, json.load(f)

    def resolved_addresses(self, merged):
        """The addresses of the one-frame sites that were resolved, each
        checked to carry its own answer."""
        found = set()
        for got in merged["sites"]:
            address = int(got["file"].rsplit("+0x", 1)[1].rstrip("]"), 16)
            if got.get("resolved"):
                self.assertEqual((got["resolved"]["function"], got["resolved"]["line"]),
                                 ("fn_0x%x" % address, address), got["file"])
                found.add(address)
        return found

    def test_faulty_symbolizers_leave_frames_unresolved(self):
        first = {ADDRESSES[0]}
        everything = set(ADDRESSES)
        cases = [
            ("one that answers every address", ANSWER_ALL, everything, False),
            ("one that answers short and exits", 'read a; answer "$a"', first, False),
            ("one that adds lines to each answer",
             'while read a; do answer "$a"; printf \'inlined_caller\\n/src/c.c:99\\n\'; done', first, False),
            ("one that answers more addresses than asked", ANSWER_ALL + "; answer 0x40; answer 0x50", everything, False),
            ("one that answers in another order",
             'set --; while read a; do set -- "$a" "$@"; done; for a; do answer "$a"; done', set(), False),
            ("one that writes more than any answer takes",
             'while read a; do printf \'%%s\\nfn_%%s%%2000000s\\n/src/m.c:%%d\\n\' "$a" "$a" "" "$(($a))"; done',
             set(), False),
            ("one that writes garbage", "cat > /dev/null; printf 'garbage\\n\\001\\n0x10\\n:::\\n'", set(), False),
            ("one that dies", 'read a; answer "$a"; kill -KILL $$', set(), False),
            ("one that fails", ANSWER_ALL + "; exit 3", set(), False),
            ("one that closes its output and never exits", 'read a; answer "$a"; exec >&-; ' + STALL, set(), True),
            ("one that never answers", STALL, set(), True),
            ("one whose child keeps its output open",
             "'%(sleep)s' 100000 & echo $! >> '%(pids)s'; " + ANSWER_ALL, set(), True),
            ("none at all", None, set(), False),
        ]
        for name, body, want, late in cases:
            with self.subTest(name):
                if os.path.exists(self.pids):
                    os.remove(self.pids)
                if body is None:
                    os.remove(os.path.join(self.bin, "addr2line"))
                else:
                    self.fake(body)
                _, stderr, merged = self.run_fake([self.place(a) for a in ADDRESSES], "--symbolizer-timeout", "1")
                self.assertEqual(self.resolved_addresses(merged), want)
                self.assertEqual(stderr.count(WARNING % self.module), 1 if late else 0, stderr)
                self.assertEqual(len(self.started()), 0 if body is None else 1 + body.count("echo $!"))
                # Ended by its pid and reaped, not left behind.
                self.assertFalse([pid for pid in self.started() if running(pid)])

    def test_a_run_with_standard_streams_closed(self):
        # The symbolizer's input and output must not land on a stream the run
        # was started without.
        self.fake(ANSWER_ALL)
        out = self.path("merged.json")
        report = self.write("r.json", leaks_report([site(self.place(a), 0) for a in ADDRESSES]))
        for closed in ((0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                if os.path.exists(out):
                    os.remove(out)
                proc = subprocess.run([TOOL, report, "--json", out], cwd=self.dir, env=dict(os.environ, PATH=self.bin),
                                      preexec_fn=lambda: [os.close(fd) for fd in closed], timeout=300)
                self.assertEqual(proc.returncode, 1)
                with open(out, encoding="utf-8") as f:
                    self.assertEqual(self.resolved_addresses(json.load(f)), set(ADDRESSES))

    def test_a_module_with_many_addresses(self):
        # Answers of ordinary size, over a megabyte together: the output cap
        # grows with the addresses asked.
        self.fake(ANSWER_ALL)
        addresses = set(range(0x100000, 0x100000 + 40000))
        _, _, merged = self.run_fake([self.place(a) for a in sorted(addresses)], "--symbolizer-timeout", "0")
        self.assertEqual(self.resolved_addresses(merged), addresses)

    def test_the_address_an_answer_echoes(self):
        # addr2line echoes an address zero-padded to 16 digits; a line that
        # does not start 0x says for no address.
        address = 0xabc
        cases = [("0x%x", True), ("0x%016x", True), ("0x%016X", True), ("0x%X", True), ("%x", False),
                 ("0x%x ", False), ("0x1%016x", False)]
        for echo, answered in cases:
            with self.subTest(echo=echo):
                self.fake("while read a; do printf '" + echo.replace("%", "%%") +
                          '\\nfn_%%s\\n/src/m.c:%%d\\n\' "$a" "$a" "$(($a))"; done')
                _, _, merged = self.run_fake([self.place(address)], "--symbolizer-timeout", "1")
                self.assertEqual(self.resolved_addresses(merged), {address} if answered else set())

    def test_llvm_symbolizer_where_addr2line_gives_nothing(self):
        self.fake(LLVM_ANSWER_ALL, "llvm-symbolizer")
        cases = [
            ("no addr2line", None, set(ADDRESSES), False),
            ("an addr2line that fails", "exit 1", set(ADDRESSES), False),
            # Not after one that ran out of time: that would double the wait.
            ("an addr2line that never answers", STALL, set(), True),
        ]
        for name, body, want, late in cases:
            with self.subTest(name):
                if os.path.exists(self.pids):
                    os.remove(self.pids)
                if body is None:
                    if os.path.exists(os.path.join(self.bin, "addr2line")):
                        os.remove(os.path.join(self.bin, "addr2line"))
                else:
                    self.fake(body)
                _, stderr, merged = self.run_fake([self.place(a) for a in ADDRESSES], "--symbolizer-timeout", "1")
                self.assertEqual(self.resolved_addresses(merged), want)
                self.assertEqual(stderr.count(WARNING % self.module), 1 if late else 0, stderr)
                self.assertEqual(len(self.started()), 1 if body is None or late else 2)

    def test_a_stalled_module_leaves_the_stacks_other_frames_resolved(self):
        stalled = self.write("stalled.so", "")
        self.fake('case "$module" in *stalled.so) %s;; esac; %s' % (STALL, ANSWER_ALL))
        stack = " <- ".join([self.place(0x10, stalled), self.place(0x20, stalled), self.place(0x30)])
        _, stderr, merged = self.run_fake([stack], "--symbolizer-timeout", "1")
        frames = merged["sites"][0]["stack"]["frames"]
        self.assertEqual([(f["function"], f["line"]) for f in frames],
                         [(None, None), (None, None), ("fn_0x30", 0x30)])
        self.assertEqual(stderr.count(WARNING % stalled), 1, stderr)
        self.assertNotIn(self.module, stderr)

    def test_the_timeout_setting(self):
        self.fake("'%(sleep)s' 2; " + ANSWER_ALL)  # answers, but only after two seconds
        places = [self.place(ADDRESSES[0])]
        variable = "ZEMBRIX_REPORT_SYMBOLIZER_TIMEOUT"
        cases = [
            ("the default", [], {}, True),
            ("one second", ["--symbolizer-timeout", "1"], {}, False),
            ("one second from the environment", [], {variable: "1"}, False),
            ("no bound, over the environment's", ["--symbolizer-timeout=0"], {variable: "1"}, True),
            ("one second, over an environment's garbage", ["--symbolizer-timeout", "1"], {variable: "soon"}, False),
            ("the default, for an empty variable", [], {variable: ""}, True),
        ]
        for name, args, env, answered in cases:
            with self.subTest(name):
                _, stderr, merged = self.run_fake(places, *args, env=env)
                self.assertEqual(self.resolved_addresses(merged), {ADDRESSES[0]} if answered else set())
                self.assertEqual(WARNING % self.module in stderr, not answered, stderr)
        report = self.write("r.json", leaks_report([site(p, 0) for p in places]))
        for args, env, said in [
            (["--symbolizer-timeout", "soon"], {}, "--symbolizer-timeout takes a whole number of seconds, not 'soon'"),
            (["--symbolizer-timeout", "-1"], {}, "not '-1'"),
            (["--symbolizer-timeout", "1.5"], {}, "not '1.5'"),
            (["--symbolizer-timeout", "1e3"], {}, "not '1e3'"),
            (["--symbolizer-timeout="], {}, "not ''"),
            (["--symbolizer-timeout", "99999999"], {}, "not '99999999'"),  # over a year
            (["--symbolizer-timeout", "4294967297"], {}, "not '4294967297'"),  # 1 in 32 bits
            (["--symbolizer-timeout", "1", "--symbolizer-timeout", "2"], {}, "--symbolizer-timeout given twice"),
            ([], {variable: "1s"}, variable + "=1s is not a whole number of seconds"),
        ]:
            with self.subTest(args=args, env=env):
                proc = self.run_tool(report, *args, env=dict({"PATH": self.bin}, **env))
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(said, proc.stderr)


if __name__ == "__main__":
    unittest.main()
