"""Shared by the zembrix-report tests: report builders and a runner."""
import json
import os
import subprocess
import tempfile
import unittest

import report_schemas

TOOL = os.environ.get("ZEMBRIX_REPORT_TOOL", "zembrix-report")
if report_schemas.UNAVAILABLE:
    print("support.py: merged outputs are not checked against their schema: " + report_schemas.UNAVAILABLE)


def site(file, line, blocks=1, size=16, contexts=("Suite.Test",), hint=None, suppressed_by=None, sizes=None):
    low, high = sizes if sizes else (size, size)
    return {"file": file, "line": line, "blocks": blocks,
            "bytes": blocks * size if sizes is None else blocks * high,
            "min_size": low if file is not None else None, "max_size": high if file is not None else None,
            "contexts": list(contexts), "contexts_folded": 0, "hint": hint, "suppressed_by": suppressed_by}


def sarif_validator():
    """The official SARIF schema's validator; skips the test where the
    schema cannot be had (never in CI, which reaches npm)."""
    import sarif_schema
    cache = os.environ.get("ZEMBRIX_SCHEMA_CACHE", os.path.join(os.getcwd(), "schema-cache"))
    try:
        return sarif_schema.validator(sarif_schema.official_schema(cache))
    except sarif_schema.Unavailable as e:
        if os.environ.get("CI"):
            raise
        raise unittest.SkipTest("the SARIF schema cannot be had: %s" % e)


def leaks_report(sites, program="unit_tests", pid=4242, collector="gtest", suppressions=None):
    report = {"format": "zembrix-leaks", "version": 1, "program": program, "pid": pid, "collector": collector,
              "library": "located", "leaks": [], "records_folded": 0, "sites": sites, "refusals": 0}
    if suppressions is not None:
        report["suppressions"] = suppressions
    return report


class ToolCase(unittest.TestCase):
    """Each test gets its own directory, removed afterwards."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="zembrix-report-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        """CONTENT: bytes as they are, str as UTF-8, anything else as JSON."""
        path = self.path(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, str):
            content = content.encode("utf-8")
        elif not isinstance(content, bytes):
            content = json.dumps(content).encode("utf-8")
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run_tool(self, *args, stdin=None, env=None):
        """ENV: variables set for this run, beside the test's own. Every
        merged output the run wrote must pass the format's schema."""
        # A hang guard only, far above any run here: a hung tool fails the test
        # instead of blocking the suite.
        proc = subprocess.run([TOOL, *args], capture_output=True, text=True, input=stdin, timeout=300,
                              cwd=self.dir, env=dict(os.environ, **env) if env else None)
        if proc.returncode in (0, 1):
            for i, arg in enumerate(args[:-1]):
                out = os.path.join(self.dir, args[i + 1])
                if arg == "--json" and os.path.isfile(out):
                    found = report_schemas.file_problems("merged", out)
                    self.assertFalse(found, "%s against the merged output's schema:\n  %s" % (out, "\n  ".join(found)))
        return proc

    def merged(self, *args):
        """Runs with --json and returns (exit status, the merged document)."""
        out = self.path("merged-%d.json" % len(os.listdir(self.dir)))
        proc = self.run_tool("--json", out, *args)
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        with open(out, encoding="utf-8") as f:
            return proc.returncode, json.load(f)


def by_place(document):
    return {(s["file"], s["line"], s["contexts"][0] if s["file"] is None and s["contexts"] else None): s
            for s in document["sites"]}
