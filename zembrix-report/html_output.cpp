/*
 * Builds the HTML report as one string, top to bottom: totals and counts, the controls, the table
 * of sites, the stacked sites grouped by place, then refusals, crashes and stale suppressions
 * where there are any. Paths, functions, contexts and process names pass through html_escape or
 * breakable before they reach the stream. The ids, the data- attributes and the column order are a
 * contract with the script in html_page.h, which sorts and filters the sites table, so a change to
 * either side needs the other checked.
 */
#include "outputs.h"

#include <cstdio>
#include <sstream>

#include "html_page.h"
#include "output_text.h"
#include "stacks.h"

namespace zembrix_report {

namespace {

// A page past a few thousand rows is slow to sort in a browser; the JSON
// output has every site.
constexpr std::size_t kPageRows = 5000;

// NAME goes into the id and the text unescaped, so it must be a plain literal.
void count_item(std::ostringstream& out, const char* name, std::uint64_t value) {
  out << "<li id=\"count-" << name << "\"><b>" << grouped(value) << "</b> " << name << "</li>";
}

// NAME must be spelled as in the rows' data-state, since the script compares the two for equality.
void state_option(std::ostringstream& out, const char* name, std::uint64_t count) {
  out << "<option value=\"" << name << "\">" << name << " (" << grouped(count) << ")</option>";
}

// TEXT escaped, free to break after each separator: a long path wraps at a
// directory, not in the middle of a name.
std::string breakable(const std::string& text) {
  // Each piece is escaped by itself, so the break tag stays markup: "src/a.c" becomes "src/", the
  // tag, then "a.c". A text that ends in a separator ends with the tag.
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) {
      out += html_escape(text.substr(start));
      break;
    }
    out += html_escape(text.substr(start, end + 1 - start));
    out += "<wbr>";
    start = end + 1;
  }
  return out;
}

// The stack, folded until asked for: most readers want the place only.
void stack_details(std::ostringstream& out, const Stack& stack) {
  // The list starts at 0 so that the numbers shown are the indexes into frames, the same count
  // that stack.host uses.
  out << "<details class=\"stack\"><summary>stack (" << stack.frames.size() << " frames)</summary><ol start=\"0\">";
  for (std::size_t f = 0; f < stack.frames.size(); ++f) {
    const StackFrame& frame = stack.frames[f];
    out << "<li" << (f == stack.host ? " class=\"host\"" : "") << ">" << breakable(frame.text);
    // A frame with a file gets a second line with its source place. The relative path is
    // preferred, and a missing function name is left blank.
    if (frame.file)
      out << "<br>→ " << html_escape(frame.function.value_or("")) << " at "
          << breakable((frame.relative_file ? *frame.relative_file : *frame.file) + ":" + std::to_string(frame.line));
    out << "</li>";
  }
  out << "</ol></details>";
}

// Each place of the stacked sites among ROWS once, the library's ways to it
// beneath.
void host_section(std::ostringstream& out, const std::vector<const Site*>& rows) {
  // Grouped from the rows on the page and not from the whole table, so a site past the row limit
  // does not turn up here either.
  auto groups = host_groups(rows);
  if (groups.empty()) return;
  out << "<h2>Stacked sites by their place in the program</h2>\n<ul id=\"hosts\">";
  for (const auto& [place, sites] : groups) {
    out << "<li><span class=\"place\">" << breakable(place) << "</span> (" << sites.size()
        << (sites.size() == 1 ? " site" : " sites") << ")<ul>";
    // Each site's stack is dereferenced below without a test, so a group may hold only sites that
    // have one.
    for (const Site* site : sites) {
      const char* state = state_name(site->state);
      std::string through = library_frames(*site);
      out << "<li>" << (state ? state : "leak") << ", " << grouped(site->bytes)
          << " bytes: " << (through.empty() ? std::string("(no library frame)") : breakable(through));
      stack_details(out, *site->stack);
      out << "</li>";
    }
    out << "</ul></li>";
  }
  out << "</ul>\n";
}

}  // namespace

// Reads the run without changing it. The states and totals must be settled before the call, as the
// counts, the options and the rows are all written from them.
std::string html_page(const Run& run) {
  const Totals& t = run.outcome.totals;
  const auto& sites = run.table.sites();
  const std::vector<const Site*> rows = fix_first(run.table, kPageRows);
  // Starts at 1 so that the bar widths never divide by zero, even if every site has 0 bytes. It
  // covers all the sites, not only the rows shown.
  std::uint64_t largest = 1;
  for (const Site& site : sites) largest = std::max(largest, site.bytes);

  std::ostringstream out;
  // The policy refuses every load except inline style and script, so the page has to carry both
  // within itself.
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Zembrix leak report</title>\n<style>"
      << kPageStyle << "</style>\n</head>\n<body>\n<h1>Zembrix leak report</h1>\n";
  out << "<p class=\"totals\" id=\"totals\">" << grouped(t.bytes) << " bytes in " << grouped(t.blocks) << " blocks at "
      << grouped(t.sites) << " sites, from " << grouped(t.processes) << (t.processes == 1 ? " process" : " processes")
      << "</p>\n";
  out << "<ul class=\"counts\">";
  count_item(out, "new", t.fresh);
  count_item(out, "unchanged", t.unchanged);
  count_item(out, "absent", t.absent);
  count_item(out, "suppressed", t.suppressed);
  // Refusals and crashes get a count only when the run or its baseline had some, while the four
  // counts above are shown even at zero.
  if (t.refused_sites || t.refused_absent) count_item(out, "refused", t.refused);
  if (t.crash_sites || t.crashes_absent) count_item(out, "crashed", t.crashes);
  out << "</ul>\n";
  if (!run.outcome.has_baseline) out << "<p class=\"note\">No baseline was given: no site is new or unchanged.</p>\n";

  // The state has a control of its own: a word in the text filter would
  // also match every xmlNewNode.
  out << "<div class=\"tools\"><select id=\"state\" aria-label=\"Show the sites of one state\">"
         "<option value=\"\">every state</option>";
  // Without a baseline a site has no new, unchanged or absent state, and its row says "leak". The
  // options must offer the words the rows use, or choosing one would hide everything.
  if (run.outcome.has_baseline) {
    state_option(out, "new", t.fresh);
    state_option(out, "unchanged", t.unchanged);
    state_option(out, "absent", t.absent);
  } else {
    state_option(out, "leak", t.sites - t.suppressed);
  }
  state_option(out, "suppressed", t.suppressed);
  // The text starts with all rows shown; the script rewrites it once a filter or state applies.
  out << "</select><input id=\"filter\" type=\"search\" placeholder=\"Filter: place, context, process…\" "
         "aria-label=\"Filter the sites by their text\"><span id=\"shown\" class=\"note\">"
      << rows.size() << " of " << rows.size() << " sites shown</span></div>\n";
  // State must stay the first column, because the script's text filter skips cell 0. A
  // data-numeric heading sorts largest first on its first click.
  out << "<table id=\"sites\">\n<thead><tr>"
         "<th tabindex=\"0\">State</th><th tabindex=\"0\" data-numeric>Bytes</th>"
         "<th tabindex=\"0\" data-numeric>Blocks</th><th tabindex=\"0\" data-numeric>Block size</th>"
         "<th tabindex=\"0\">Place</th><th tabindex=\"0\">Contexts</th><th tabindex=\"0\">Processes</th>"
         "</tr></thead>\n<tbody>\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Site& site = *rows[i];
    const char* state = state_name(site.state);
    // The same word serves as the data-state value, the CSS class suffix and the visible text.
    std::string state_text = state ? state : "leak";
    char width[16];  // fixed notation: CSS takes no exponent
    // The width is a share of the largest site: 512 bytes against 2048 gives "25.00". The longest
    // value for a site of this table, "100.00", fits the buffer easily.
    std::snprintf(width, sizeof width, "%.2f", 100.0 * static_cast<double>(site.bytes) / static_cast<double>(largest));
    // The script sorts by the raw number in data-v, as the grouped digits shown are not a number
    // to it. An unknown maximum size counts as 0. The row's first position is kept in data-i to
    // break ties.
    out << "<tr data-i=\"" << i << "\" data-state=\"" << state_text << "\">"
        << "<td class=\"state state-" << state_text << "\">" << state_text << "</td>"
        << "<td class=\"n bytes\" data-v=\"" << site.bytes << "\">" << grouped(site.bytes)
        << "<div class=\"bar\" style=\"width:" << width << "%\"></div></td>"
        << "<td class=\"n\" data-v=\"" << site.blocks << "\">" << grouped(site.blocks) << "</td>"
        << "<td class=\"n\" data-v=\"" << (site.max_size ? *site.max_size : 0) << "\">" << size_range(site) << "</td>"
        << "<td class=\"place\">" << breakable(place_text(site));
    if (site.stack) {
      // With the host at index 0 no library frame comes before it, so there is nothing to name
      // after "through".
      if (site.stack->host > 0) out << "<br>through " << breakable(library_frames(site));
      stack_details(out, *site.stack);
    }
    if (site.resolved)
      out << "<br>→ " << html_escape(site.resolved->function) << " at "
          << breakable(site.resolved->file + ":" + std::to_string(site.resolved->line));
    if (site.suppressed_by)
      out << "<br><span class=\"note\">suppressed by " << html_escape(*site.suppressed_by) << "</span>";
    out << "</td><td class=\"contexts\">";
    for (std::size_t c = 0; c < site.contexts.size(); ++c) out << (c ? "<br>" : "") << breakable(*site.contexts[c]);
    if (std::uint64_t folded = site.contexts_folded())
      out << "<br><span class=\"note\">and " << grouped(folded) << " more</span>";
    out << "</td><td>";
    // A site keeps the id of every process, so the loop itself must stop at kProcessesKept; the
    // note below gives the count of the rest.
    for (std::size_t p = 0; p < site.processes.size() && p < kProcessesKept; ++p)
      out << (p ? "<br>" : "") << html_escape(run.table.process_name(site.processes[p]));
    if (std::uint64_t folded = site.processes_folded())
      out << "<br><span class=\"note\">and " << grouped(folded) << " more</span>";
    out << "</td></tr>\n";
  }
  out << "</tbody>\n</table>\n";
  host_section(out, rows);
  // With 5,200 sites the note says 200 more. It compares the whole table with the limit, whatever
  // the filter hides.
  if (sites.size() > kPageRows)
    out << "<p class=\"note\">and " << grouped(sites.size() - kPageRows)
        << " more sites (the JSON output lists every one)</p>\n";
  // The pointer may be null as well as the list empty, and either way the section is left out.
  if (run.refusals && !run.refusals->empty()) {
    // A table of its own: a refusal has a count, not bytes and blocks.
    out << "<h2>Refused releases</h2>\n<table id=\"refused\">\n<thead><tr><th>State</th><th>Refused</th>"
           "<th>Kind</th><th>Place</th><th>Contexts</th><th>Processes</th></tr></thead>\n<tbody>\n";
    // These rows carry no data- attributes: the script works on the sites table only, so refusals
    // are neither sorted nor filtered.
    for (const Refusal* refusal : run.refusals->all()) {
      const char* state = state_name(refusal->state);
      const std::string state_text = state ? state : "refused";
      out << "<tr><td class=\"state state-" << state_text << "\">" << state_text << "</td><td class=\"n\">"
          << grouped(refusal->count) << "</td><td>" << refusal_kind_text(refusal->kind) << "</td><td class=\"place\">"
          << breakable(refusal_place_text(*refusal)) << "</td><td>";
      for (std::size_t c = 0; c < refusal->contexts.size(); ++c)
        out << (c ? "<br>" : "") << html_escape(refusal->contexts[c]);
      if (std::uint64_t folded = refusal->contexts_folded())
        out << "<br><span class=\"note\">and " << grouped(folded) << " more</span>";
      out << "</td><td>";
      // No cap in this loop, unlike the one for sites: the list is written whole and the folded
      // count follows it.
      for (std::size_t p = 0; p < refusal->processes.size(); ++p)
        out << (p ? "<br>" : "") << html_escape(run.table.shown_process(refusal->processes[p]));
      if (std::uint64_t folded = refusal->processes_folded())
        out << "<br><span class=\"note\">and " << grouped(folded) << " more</span>";
      out << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n";
  }
  // Same shape as the refusals: skipped when null or empty, and out of the script's reach.
  if (run.crashes && !run.crashes->empty()) {
    // A table of its own too: a crash has a cause and a count of runs.
    out << "<h2>Crashed runs of the fault sweep</h2>\n<table id=\"crashes\">\n<thead><tr><th>State</th><th>Runs</th>"
           "<th>Cause</th><th>Failing allocation</th><th>Contexts</th><th>Processes</th></tr></thead>\n<tbody>\n";
    for (const Crash* crash : run.crashes->all()) {
      const char* state = state_name(crash->state);
      const std::string state_text = state ? state : "crashed";
      out << "<tr><td class=\"state state-" << state_text << "\">" << state_text << "</td><td class=\"n\">"
          << grouped(crash->count) << "</td><td>" << html_escape(crash->cause) << "</td><td class=\"place\">"
          << breakable(crash_place_text(*crash));
      // The stack is optional for a crash, so it is tested before its host is read.
      if (crash->stack) {
        if (crash->stack->host > 0) out << "<br>through " << breakable(library_frames(*crash->stack));
        stack_details(out, *crash->stack);
      }
      out << "</td><td>";
      for (std::size_t c = 0; c < crash->contexts.size(); ++c)
        out << (c ? "<br>" : "") << html_escape(crash->contexts[c]);
      if (std::uint64_t folded = crash->contexts_folded())
        out << "<br><span class=\"note\">and " << grouped(folded) << " more</span>";
      out << "</td><td>";
      for (std::size_t p = 0; p < crash->processes.size(); ++p)
        out << (p ? "<br>" : "") << html_escape(run.table.shown_process(crash->processes[p]));
      if (std::uint64_t folded = crash->processes_folded())
        out << "<br><span class=\"note\">and " << grouped(folded) << " more</span>";
      out << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n";
  }
  // The file and pattern come from the user's suppression files, so they are escaped like report
  // text.
  if (!run.outcome.stale.empty()) {
    out << "<h2>Suppressions that matched nothing</h2>\n<ul id=\"stale\">";
    for (const StalePattern& p : run.outcome.stale)
      out << "<li>" << html_escape(p.file) << ":" << p.line << ": <code>" << html_escape(p.pattern) << "</code></li>";
    out << "</ul>\n";
  }
  // The script must come after the table and the controls: it runs as soon as it is read, and
  // finding no sites table it would return without attaching anything.
  out << "<script>" << kPageScript << "</script>\n</body>\n</html>\n";
  return out.str();
}

}  // namespace zembrix_report
