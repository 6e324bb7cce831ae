"""The HTML page in headless Chromium: the counts at the top, the rows in
the order a reader fixes them, sorting by a click on a column's header,
filtering by state and by text, no markup from the reports taking effect,
and the page fitting 1,280 px with long paths broken at their separators."""
import os
import shutil
import tempfile
import unittest

from support import ToolCase, leaks_report, site

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=1280,900"]
INJECTED = '<img src=x onerror="document.title=\'injected\'">.c'
LONG = "/home/builder/work/" + "/".join("subsystem_%02d" % i for i in range(12)) + "/ring_buffer_allocator.c"


# The text of each line a cell's text is laid out on, from the rectangles
# of its characters.
LINES_OF = """
var range = document.createRange(), lines = [], top = null;
var walker = document.createTreeWalker(arguments[0], NodeFilter.SHOW_TEXT);
for (var node = walker.nextNode(); node; node = walker.nextNode()) {
  for (var i = 0; i < node.length; i++) {
    range.setStart(node, i); range.setEnd(node, i + 1);
    var rect = range.getClientRects()[0];
    if (!rect) continue;
    if (top === null || rect.top > top + 2) { lines.push(''); top = rect.top; }
    lines[lines.length - 1] += node.data[i];
  }
}
return lines;
"""


class Page(ToolCase):
    @classmethod
    def setUpClass(cls):
        missing = [name for name, have in (("python3-selenium", webdriver), ("chromium", CHROMIUM),
                                           ("chromium-driver", DRIVER)) if not have]
        if missing:
            if os.environ.get("CI"):
                raise RuntimeError("the page test needs " + ", ".join(missing))
            raise unittest.SkipTest("the page test needs " + ", ".join(missing) +
                                    " (tools/install-deps.sh --for native installs them)")
        cls.profile = tempfile.TemporaryDirectory(prefix="zembrix-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in FLAGS + ["--user-data-dir=" + cls.profile.name]:
            options.add_argument(flag)
        cls.browser = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.profile.cleanup()

    def open_page(self):
        # Each state's count its own: 4 new, 3 unchanged, 2 absent, 1 suppressed.
        base = self.write("base.json", leaks_report([
            site("src/kept.c", 10), site("src/also_kept.c", 11), site(LONG, 12),
            site("src/gone.c", 20), site("src/gone_too.c", 21, size=8000)]))
        _, baseline = self.merged(base)
        now = leaks_report([
            site("src/kept.c", 10, blocks=2, size=100), site("src/also_kept.c", 11, size=3000),
            site(LONG, 12, size=50), site("src/zeta.c", 5, blocks=1, size=4000),
            site("src/xmlNewNode.c", 7, size=8), site("third_party/z/inflate.c", 88, blocks=40, size=64),
            site(INJECTED, 3, blocks=1, size=1),
            site(None, 0, blocks=3, contexts=["Suite.NoPlace"], hint="tests/a_test.cpp")])
        page = self.path("page.html")
        proc = self.run_tool(self.write("now.json", now), "--baseline", self.write("b.json", baseline),
                             "--suppressions", self.write("s.txt", "third_party/*\n"), "--html", page)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.browser.get("file://" + page)
        return now["sites"]

    def rows(self):
        """The visible rows' cells, as the page shows their text (one call
        to the browser: a call per cell made the test slow)."""
        return self.browser.execute_script(
            "return Array.prototype.filter.call(document.querySelectorAll('#sites tbody tr'),"
            " function (row) { return row.getClientRects().length > 0; })"
            ".map(function (row) { return Array.prototype.map.call(row.cells,"
            " function (cell) { return cell.innerText.trim(); }); });")

    def click_header(self, name):
        header = next(h for h in self.browser.find_elements(By.CSS_SELECTOR, "#sites th") if h.text.startswith(name))
        header.click()

    def test_counts_sorting_and_filter(self):
        sites = self.open_page()
        counts = {k: self.browser.find_element(By.ID, "count-" + k).text.split("\n")[0].split()[0]
                  for k in ("new", "unchanged", "absent", "suppressed")}
        self.assertEqual(counts, {"new": "4", "unchanged": "3", "absent": "2", "suppressed": "1"})
        self.assertIn("{:,} bytes".format(sum(s["bytes"] for s in sites)),
                      self.browser.find_element(By.ID, "totals").text)

        def numbers(column):
            return [int(r[column].split("\n")[0].replace(",", "")) for r in self.rows()]
        # As written: what to fix first on top, by bytes within each state.
        self.assertEqual([(r[0], int(r[1].split("\n")[0].replace(",", ""))) for r in self.rows()], [
            ("new", 4000), ("new", 48), ("new", 8), ("new", 1), ("unchanged", 3000), ("unchanged", 200),
            ("unchanged", 50), ("absent", 8000), ("absent", 16), ("suppressed", 2560)])
        self.click_header("Bytes")
        self.click_header("Bytes")
        self.assertEqual(numbers(1), sorted(numbers(1)))
        self.click_header("Blocks")
        self.assertEqual(numbers(2), sorted(numbers(2), reverse=True))
        self.click_header("Place")
        places = [r[4].lower() for r in self.rows()]
        self.assertEqual(places, sorted(places))
        self.assertEqual(len(places), 10)
        self.click_header("State")
        states = [r[0] for r in self.rows()]
        self.assertEqual(states, sorted(states))

        box = self.browser.find_element(By.ID, "filter")
        box.send_keys("inflate")
        self.assertEqual([r[4].split("\n")[0] for r in self.rows()], ["third_party/z/inflate.c:88"])
        self.assertEqual(self.browser.find_element(By.ID, "shown").text, "1 of 10 sites shown")
        box.clear()
        box.send_keys("NEW")  # text only: the state has its own control
        self.assertEqual([r[4] for r in self.rows()], ["src/xmlNewNode.c:7"])
        box.clear()
        box.send_keys("Src  KEPT.c")  # words, any case, every one
        self.assertEqual(sorted(r[4] for r in self.rows()), ["src/also_kept.c:11", "src/kept.c:10"])

        state = Select(self.browser.find_element(By.ID, "state"))
        self.assertEqual([o.text for o in state.options],
                         ["every state", "new (4)", "unchanged (3)", "absent (2)", "suppressed (1)"])
        self.browser.execute_script("arguments[0].value=''; arguments[0].dispatchEvent(new Event('input'))", box)
        for wanted, places in (("absent", ["src/gone.c:20", "src/gone_too.c:21"]),
                               ("suppressed", ["third_party/z/inflate.c:88"]),
                               ("unchanged", [LONG + ":12", "src/also_kept.c:11", "src/kept.c:10"])):
            state.select_by_value(wanted)
            self.assertEqual({r[0] for r in self.rows()}, {wanted})
            self.assertEqual(sorted(r[4].split("\n")[0].replace("\n", "") for r in self.rows()), places)
        box.send_keys("also")  # both at once
        self.assertEqual([r[4] for r in self.rows()], ["src/also_kept.c:11"])
        self.assertEqual(self.browser.find_element(By.ID, "shown").text, "1 of 10 sites shown")
        state.select_by_value("")
        self.browser.execute_script("arguments[0].value=''; arguments[0].dispatchEvent(new Event('input'))", box)
        self.assertEqual(len(self.rows()), 10)

    def test_report_text_stays_text(self):
        self.open_page()
        self.assertEqual(self.browser.find_elements(By.TAG_NAME, "img"), [])
        self.assertEqual(self.browser.title, "Zembrix leak report")
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert.text
        self.assertIn(INJECTED + ":3", [r[4] for r in self.rows()])

    def test_fits_a_laptop_screen(self):
        self.open_page()
        self.browser.set_window_size(1280, 900)
        width = self.browser.execute_script("return document.documentElement.clientWidth")
        scroll = self.browser.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(scroll, width)
        # The long path wraps, and only right after a separator: each of its
        # lines but the last ends in "/".
        cell = next(c for c in self.browser.find_elements(By.CSS_SELECTOR, "td.place") if "ring_buffer" in c.text)
        lines = self.browser.execute_script(LINES_OF, cell)
        self.assertGreater(len(lines), 1)
        self.assertEqual("".join(lines), LONG + ":12")
        self.assertTrue(all(line.endswith("/") for line in lines[:-1]), lines)
        shot = os.environ.get("ZEMBRIX_PAGE_SCREENSHOT")
        if shot:
            self.browser.save_screenshot(shot)


if __name__ == "__main__":
    unittest.main()
