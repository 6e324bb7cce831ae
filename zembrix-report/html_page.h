// The fixed parts of the HTML page: its style and its script. Everything
// from the reports goes into the rows, escaped; the script reads only the
// table it is in, the state control and the filter box.
#pragma once

namespace zembrix_report {

// Written into the style element as it stands. The state- classes must match the state words the
// rows are given; "unchanged", "leak", "refused" and "crashed" have no colour of their own and
// take only the .state rule. The arrows hang on aria-sort, which the script sets, so the mark and
// the accessible state cannot differ. The sticky heading needs its opaque Canvas background, or
// rows would show through it while scrolling. A bar's width comes inline from its row, and
// min-width keeps a site visible whose share rounds to 0.00%.
inline constexpr const char* kPageStyle = R"css(
:root { color-scheme: light dark; --line: #8884; --bar: #d9534f; --muted: #888; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5rem auto; max-width: 1400px; padding: 0 1rem; }
h1 { font-size: 1.3rem; margin: 0 0 .5rem; }
.totals { font-size: 1.05rem; margin: 0 0 .6rem; }
.counts { display: flex; gap: .6rem; flex-wrap: wrap; margin: 0 0 1rem; padding: 0; list-style: none; }
.counts li { border: 1px solid var(--line); border-radius: 6px; padding: .3rem .7rem; }
.counts b { font-size: 1.1rem; margin-right: .3rem; }
.tools { display: flex; gap: 1rem; align-items: center; margin-bottom: .5rem; }
#filter { flex: 0 1 24rem; font: inherit; padding: .3rem .5rem; }
#state { font: inherit; padding: .3rem .4rem; }
table { border-collapse: collapse; width: 100%; table-layout: auto; }
th, td { border-bottom: 1px solid var(--line); padding: .3rem .5rem; text-align: left; vertical-align: top; }
th { cursor: pointer; user-select: none; white-space: nowrap; position: sticky; top: 0; background: Canvas; }
th[aria-sort=ascending]::after { content: " \25B2"; }
th[aria-sort=descending]::after { content: " \25BC"; }
td.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.place { font-family: ui-monospace, monospace; }
td.place, td.contexts { overflow-wrap: anywhere; }
td.bytes { min-width: 9rem; }
.bar { height: 4px; background: var(--bar); margin-top: 2px; min-width: 1px; }
.state { font-weight: 600; white-space: nowrap; }
.state-new { color: #c9302c; } .state-absent { color: var(--muted); } .state-suppressed { color: var(--muted); }
.note { color: var(--muted); }
)css";

// Written raw into the script element, so it must not contain that element's closing tag. A first
// click sorts text columns ascending and numeric ones descending; another click on the same
// heading flips the order. Equal keys fall back to data-i, reversed too when descending. Rows are
// moved, not copied, so their hidden flag survives a sort. The filter splits on blanks and needs
// every word somewhere in the row: "foo bar" matches a row with foo in the place and bar in a
// process. Each row's lowercased text is cached on first use, so cells must not change afterwards.
inline constexpr const char* kPageScript = R"js(
(function () {
  var table = document.getElementById('sites');
  if (!table) return;
  var body = table.tBodies[0];
  var heads = table.tHead.rows[0].cells;
  var shown = document.getElementById('shown');
  function key(row, column) {
    var cell = row.cells[column];
    var v = cell.getAttribute('data-v');
    return v === null ? cell.textContent.toLowerCase() : Number(v);
  }
  function sortBy(column) {
    var head = heads[column];
    var ascending = head.getAttribute('aria-sort') !== 'ascending';
    if (head.getAttribute('aria-sort') === null && head.hasAttribute('data-numeric')) ascending = false;
    for (var i = 0; i < heads.length; i++) heads[i].removeAttribute('aria-sort');
    head.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = key(a, column), y = key(b, column);
      var order = x < y ? -1 : x > y ? 1 : Number(a.getAttribute('data-i')) - Number(b.getAttribute('data-i'));
      return ascending ? order : -order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  }
  for (var i = 0; i < heads.length; i++) {
    (function (column) {
      heads[column].addEventListener('click', function () { sortBy(column); });
      heads[column].addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sortBy(column); }
      });
    })(i);
  }
  var filter = document.getElementById('filter');
  var state = document.getElementById('state');
  // The words are looked for in every cell but the state's: the state has
  // its own control.
  function words(row) {
    if (row.zembrixText === undefined) {
      var text = [];
      for (var c = 1; c < row.cells.length; c++) text.push(row.cells[c].textContent);
      row.zembrixText = text.join('\n').toLowerCase();
    }
    return row.zembrixText;
  }
  function apply() {
    var wanted = filter.value.toLowerCase().split(/\s+/).filter(Boolean);
    var only = state.value;
    var count = 0;
    Array.prototype.forEach.call(body.rows, function (row) {
      var text = words(row);
      var match = (!only || row.getAttribute('data-state') === only) &&
                  wanted.every(function (w) { return text.indexOf(w) >= 0; });
      row.hidden = !match;
      if (match) count++;
    });
    shown.textContent = count + ' of ' + body.rows.length + ' sites shown';
  }
  filter.addEventListener('input', apply);
  state.addEventListener('change', apply);
  if (filter.value || state.value) apply();  // a browser may restore them on reload
})();
)js";

}  // namespace zembrix_report
