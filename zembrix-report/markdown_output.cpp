/*
 * Turns a finished Run into two readable reports: a Markdown document returned as one string, and
 * a plain text summary written to a stream. Both begin with the same totals line, then list sites,
 * refused releases, crashed runs and stale suppressions; all but the last are cut at a row limit,
 * with a count of what was left out. The Markdown sections append to one shared stream, so the
 * order of the calls is the order on the page. Places and patterns are escaped as they enter the
 * output, by markdown_escape for Markdown and by visible for the summary.
 */
#include "outputs.h"

#include <sstream>

#include "output_text.h"
#include "stacks.h"

namespace zembrix_report {

namespace {

// Carries no markup, because markdown_table sets it in bold while print_summary prints it as it
// is. With no baseline, refusals or crashes it reads like "48 bytes in 2 blocks at 2 sites, from 1
// process; suppressed 0".
std::string totals_line(const Run& run) {
  const Totals& t = run.outcome.totals;
  std::string line = grouped(t.bytes) + " bytes in " + grouped(t.blocks) + " blocks at " + grouped(t.sites) +
                     " sites, from " + grouped(t.processes) + (t.processes == 1 ? " process" : " processes");
  // Without a baseline there is nothing to compare with, so these counts are left out instead of
  // being shown as zeros.
  if (run.outcome.has_baseline)
    line += "; new " + grouped(t.fresh) + ", unchanged " + grouped(t.unchanged) + ", absent " + grouped(t.absent);
  line += "; suppressed " + grouped(t.suppressed);
  // Refusals known from the baseline alone still bring up the clause: with 0 refused now and 3
  // absent it ends in "0 releases refused at 0 places (new 0, unchanged 0, absent 3)".
  if (t.refused || t.refused_absent)
    line += "; " + grouped(t.refused) + (t.refused == 1 ? " release refused" : " releases refused") + " at " +
            grouped(t.refused_sites) + (t.refused_sites == 1 ? " place" : " places") +
            (run.outcome.has_baseline ? " (new " + grouped(t.refused_new) + ", unchanged " +
                                            grouped(t.refused_unchanged) + ", absent " + grouped(t.refused_absent) + ")"
                                      : std::string());
  // Crashes follow the same rule, so a run that got rid of all its baselined crashes still shows
  // them as absent.
  if (t.crash_sites || t.crashes_absent)
    line += "; " + grouped(t.crashes) + (t.crashes == 1 ? " run crashed" : " runs crashed") + " at " +
            grouped(t.crash_sites) + (t.crash_sites == 1 ? " place" : " places") +
            (run.outcome.has_baseline ? " (new " + grouped(t.crashes_new) + ", unchanged " +
                                            grouped(t.crashes_unchanged) + ", absent " + grouped(t.crashes_absent) + ")"
                                      : std::string());
  return line;
}

// How a crash's failing allocation reads: its place, and the library
// frames a stacked one came through.
std::string crash_where(const Crash& crash) {
  std::string where = crash_place_text(crash);
  // The text is left raw here: crash_rows escapes the whole for Markdown, and print_summary passes
  // it through visible. Escaping it here too would escape it twice.
  if (crash.stack && crash.stack->host > 0) where += " through " + library_frames(*crash.stack);
  return where;
}

// Builds a finished table cell: each context is escaped before joining, so the caller must not
// escape the result again. Two kept contexts and 5 folded ones read "a, b and 5 more"; with none
// at all the cell is empty.
std::string refusal_contexts(const Refusal& refusal) {
  std::string contexts;
  for (const std::string& context : refusal.contexts)
    contexts += (contexts.empty() ? "" : ", ") + markdown_escape(context);
  if (std::uint64_t folded = refusal.contexts_folded()) contexts += " and " + grouped(folded) + " more";
  return contexts;
}

void refusal_rows(std::ostringstream& out, const Run& run) {
  // The table pointer may be null, so it is tested before empty(). Either case leaves out the
  // heading as well.
  if (!run.refusals || run.refusals->empty()) return;
  const auto& all = run.refusals->all();
  // The blank line before the header row is needed: without it Markdown would run the table into
  // the text above.
  out << "\n#### Refused releases\n\n| State | Refused | Kind | Place | Contexts |\n| --- | ---: | --- | --- | --- |\n";
  for (std::size_t i = 0; i < all.size() && i < kMarkdownRows; ++i) {
    const Refusal& refusal = *all[i];
    // state_name can give a null pointer, which must not reach the stream, so the row falls back
    // to a plain word.
    const char* state = state_name(refusal.state);
    out << "| " << (state ? state : "refused") << " | " << grouped(refusal.count) << " | "
        << refusal_kind_text(refusal.kind) << " | " << markdown_escape(refusal_place_text(refusal)) << " | "
        << refusal_contexts(refusal) << " |\n";
  }
  // The comparison comes before the subtraction, which is unsigned and would wrap for a short
  // list. A table of kMarkdownRows + 3 places ends in "and 3 more places".
  if (all.size() > kMarkdownRows) out << "\nand " << grouped(all.size() - kMarkdownRows) << " more places\n";
}

// Laid out as refusal_rows is, with the crash's cause in place of the refusal's kind; a missing or
// empty table writes nothing.
void crash_rows(std::ostringstream& out, const Run& run) {
  if (!run.crashes || run.crashes->empty()) return;
  const auto& all = run.crashes->all();
  out << "\n#### Crashed runs of the fault sweep\n\n| State | Runs | Cause | Failing allocation | Contexts |\n"
         "| --- | ---: | --- | --- | --- |\n";
  for (std::size_t i = 0; i < all.size() && i < kMarkdownRows; ++i) {
    const Crash& crash = *all[i];
    const char* state = state_name(crash.state);
    std::string contexts;
    for (const std::string& context : crash.contexts)
      contexts += (contexts.empty() ? "" : ", ") + markdown_escape(context);
    if (std::uint64_t folded = crash.contexts_folded()) contexts += " and " + grouped(folded) + " more";
    // The contexts were escaped one by one above, while the cause and the place are escaped here,
    // so that a pipe in either cannot open another column.
    out << "| " << (state ? state : "crashed") << " | " << grouped(crash.count) << " | " << markdown_escape(crash.cause)
        << " | " << markdown_escape(crash_where(crash)) << " | " << contexts << " |\n";
  }
  if (all.size() > kMarkdownRows) out << "\nand " << grouped(all.size() - kMarkdownRows) << " more places\n";
}

// The frames as HTML, one a line: job summaries render <details>, so the
// stack shows on demand.
std::string stack_details(const Stack& stack) {
  std::string out = "<details><summary>stack (" + std::to_string(stack.frames.size()) + " frames)</summary>";
  for (std::size_t i = 0; i < stack.frames.size(); ++i) {
    const StackFrame& frame = stack.frames[i];
    // The break goes before each frame but the first, keeping the whole stack on one line of
    // Markdown; a real newline could end the list item that holds it.
    out += (i ? "<br>" : "") + markdown_escape(frame.text);
    // The line number means something only beside a file, so both are left out for an unresolved
    // frame. The relative path is preferred where there is one.
    if (frame.file)
      out += " → " + markdown_escape((frame.relative_file ? *frame.relative_file : *frame.file) + ":" +
                                     std::to_string(frame.line));
  }
  return out + "</details>";
}

// Each place of the stacked sites among ROWS once, the library's ways to
// it beneath: a leaked document is one line of the program and many places
// inside the library.
void host_rows(std::ostringstream& out, const std::vector<const Site*>& rows) {
  // ROWS holds just the sites shown in the table above, so the sums and site counts below cover
  // those and not the whole run.
  auto groups = host_groups(rows);
  if (groups.empty()) return;
  out << "\n#### Stacked sites by their place in the program\n\n";
  for (const auto& [place, sites] : groups) {
    std::uint64_t bytes = 0;
    // Saturating, so that huge sizes stop at the largest value instead of wrapping round to a
    // small total.
    for (const Site* site : sites) add_saturating(bytes, site->bytes);
    out << "- **" << markdown_escape(place) << "**: " << grouped(bytes) << " bytes at " << grouped(sites.size())
        << (sites.size() == 1 ? " site" : " sites") << "\n";
    for (const Site* site : sites) {
      const char* state = state_name(site->state);
      std::string through = library_frames(*site);
      // A grouped site must have a stack, since it is dereferenced here without a test.
      out << "  - " << (state ? state : "leak") << ", " << grouped(site->bytes)
          << " bytes: " << (through.empty() ? std::string("(no library frame)") : markdown_escape(through)) << " "
          << stack_details(*site->stack) << "\n";
    }
  }
}

}  // namespace

// The heading and totals are written even for a run that found nothing; each later section is left
// out when it has no entries. The states, the stale patterns and the symbolized places must be
// settled in RUN before the call, as they are only read here.
std::string markdown_table(const Run& run) {
  std::ostringstream out;
  out << "### Zembrix leak report\n\n**" << totals_line(run) << "**\n";
  const auto& sites = run.table.sites();
  if (!sites.empty()) {
    out << "\n| State | Bytes | Blocks | Block size | Place | Contexts |\n"
           "| --- | ---: | ---: | ---: | --- | --- |\n";
    // fix_first chooses which sites are shown and in what order, unlike the summary, which takes
    // the table's own order. The same rows go to host_rows, so both sections speak of the same
    // sites.
    const std::vector<const Site*> rows = fix_first(run.table, kMarkdownRows);
    for (const Site* row : rows) {
      const Site& site = *row;
      const char* state = state_name(site.state);
      // The cell is put together from parts already escaped, so each addition below must escape
      // its own text.
      std::string place = markdown_escape(place_text(site));
      if (site.stack && site.stack->host > 0) place += " through " + markdown_escape(library_frames(site));
      if (site.resolved)
        place += " → " + markdown_escape(site.resolved->file + ":" + std::to_string(site.resolved->line));
      if (site.suppressed_by) place += " (suppressed by " + markdown_escape(*site.suppressed_by) + ")";
      std::string contexts;
      for (const std::string* context : site.contexts)
        contexts += (contexts.empty() ? "" : ", ") + markdown_escape(*context);
      if (std::uint64_t folded = site.contexts_folded()) contexts += " and " + grouped(folded) + " more";
      out << "| " << (state ? state : "leak") << " | " << grouped(site.bytes) << " | " << grouped(site.blocks) << " | "
          << size_range(site) << " | " << place << " | " << contexts << " |\n";
    }
    // Counted against the whole table and not against the rows, so the figure is the number of
    // sites a reader does not see.
    if (sites.size() > kMarkdownRows) out << "\nand " << grouped(sites.size() - kMarkdownRows) << " more sites\n";
    host_rows(out, rows);
  }
  refusal_rows(out, run);
  crash_rows(out, run);
  if (!run.outcome.stale.empty()) {
    out << "\nSuppressions that matched nothing:\n\n";
    for (const StalePattern& p : run.outcome.stale)
      out << "- " << markdown_escape(p.file) << ":" << p.line << ": " << markdown_escape(p.pattern) << "\n";
  }
  return out.str();
}

// Prints at most kSummaryRows entries of each kind, in the order their tables hold them, so any
// sorting has to be done before. Contexts and stacks are left to the other outputs.
void print_summary(std::ostream& out, const Run& run) {
  out << "zembrix-report: " << totals_line(run) << "\n";
  const auto& sites = run.table.sites();
  for (std::size_t i = 0; i < sites.size() && i < kSummaryRows; ++i) {
    const Site& site = sites[i];
    const char* state = state_name(site.state);
    out << "  " << (state ? state : "leak") << "  " << grouped(site.bytes) << " bytes in " << grouped(site.blocks)
        << (site.blocks == 1 ? " block" : " blocks") << "  " << visible(place_text(site));
    if (site.resolved) out << " (" << visible(site.resolved->file) << ":" << site.resolved->line << ")";
    if (site.suppressed_by) out << "  [suppressed by " << visible(*site.suppressed_by) << "]";
    out << "\n";
  }
  if (sites.size() > kSummaryRows) out << "  and " << grouped(sites.size() - kSummaryRows) << " more sites\n";
  // A null table is skipped; an empty one needs no test, since the loop and the count after it
  // then print nothing.
  if (run.refusals) {
    const auto& all = run.refusals->all();
    for (std::size_t i = 0; i < all.size() && i < kSummaryRows; ++i) {
      const Refusal& refusal = *all[i];
      const char* state = state_name(refusal.state);
      out << "  " << (state ? state : "refused") << "  release refused " << grouped(refusal.count)
          << (refusal.count == 1 ? " time" : " times") << " (" << refusal_kind_text(refusal.kind) << ")  "
          << visible(refusal_place_text(refusal)) << "\n";
    }
    if (all.size() > kSummaryRows) out << "  and " << grouped(all.size() - kSummaryRows) << " more refusal places\n";
  }
  if (run.crashes) {
    const auto& all = run.crashes->all();
    for (std::size_t i = 0; i < all.size() && i < kSummaryRows; ++i) {
      const Crash& crash = *all[i];
      const char* state = state_name(crash.state);
      out << "  " << (state ? state : "crashed") << "  run crashed " << grouped(crash.count)
          << (crash.count == 1 ? " time" : " times") << " (" << visible(crash.cause) << ")  "
          << visible(crash_where(crash)) << "\n";
    }
    if (all.size() > kSummaryRows) out << "  and " << grouped(all.size() - kSummaryRows) << " more crash places\n";
  }
  // Stale patterns are not cut at a row limit: each one names a line in a suppressions file for
  // the user to look at.
  for (const StalePattern& p : run.outcome.stale)
    out << "  stale suppression " << visible(p.file) << ":" << p.line << ": " << visible(p.pattern) << "\n";
}

}  // namespace zembrix_report
