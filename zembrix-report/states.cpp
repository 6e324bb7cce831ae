/*
 * Compares sites, refusals and crashes with an earlier output, gives them their states and adds up
 * the totals. The three deciding functions share one order: entries already in the table are
 * classified and counted, baseline entries without a match join as absent, then fingerprints are
 * made and the table is sorted. Counting first keeps absent entries out of the totals of present
 * ones. decide_states makes the Outcome and the other two add to the one they are given, so it
 * comes first where one Outcome is to hold all the counts.
 */
#include "states.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "fingerprint.h"
#include "input_error.h"
#include "stacks.h"

namespace zembrix_report {

SiteTable read_baseline(const std::string& baseline_path, RefusalTable& refusals, CrashTable& crashes) {
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be examined counts as no directory
  // here and goes on to the reader.
  if (std::filesystem::is_directory(baseline_path, error))
    throw InputError(baseline_path + ": a directory; --baseline takes one file, an earlier --json output");
  SiteTable baseline;
  ReportReader reader(baseline, /*merged_only=*/true);
  reader.read_file(baseline_path);
  // The reader is local, so its two tables are moved out before it goes; what the caller's tables
  // held is replaced.
  refusals = std::move(reader.refusals());
  crashes = std::move(reader.crashes());
  return baseline;
}

void decide_refusal_states(RefusalTable& refusals, const RefusalTable* baseline, Outcome& outcome) {
  Totals& t = outcome.totals;
  for (Refusal* refusal : refusals.all()) {
    refusal->in_baseline = baseline && baseline->find(*refusal) != nullptr;
    if (baseline) refusal->state = refusal->in_baseline ? State::kUnchanged : State::kNew;
    // Saturates instead of wrapping: with the total at UINT64_MAX - 2 and a count of 5, the total
    // exceeds UINT64_MAX - 5 and becomes UINT64_MAX.
    t.refused = t.refused > UINT64_MAX - refusal->count ? UINT64_MAX : t.refused + refusal->count;
    ++t.refused_sites;
    if (refusal->state == State::kNew) ++t.refused_new;
    if (refusal->state == State::kUnchanged) ++t.refused_unchanged;
  }
  if (baseline) {
    for (const Refusal* old : baseline->all()) {
      if (refusals.find(*old)) continue;
      Refusal& gone = refusals.at(old->kind, old->file, old->line, old->program, old->context_key);
      // Copies the old entry whole, its state in the earlier output included, so state and
      // in_baseline must be set after this line.
      gone = *old;
      gone.state = State::kAbsent;
      gone.in_baseline = true;
      ++t.refused_absent;
    }
  }
  // Runs after the absent entries have joined, so they get a fingerprint too.
  for (Refusal* refusal : refusals.all()) refusal->fingerprint = refusal_fingerprint(*refusal);
  refusals.sort();
}

void decide_crash_states(CrashTable& crashes, const CrashTable* baseline, Outcome& outcome) {
  Totals& t = outcome.totals;
  for (Crash* crash : crashes.all()) {
    crash->in_baseline = baseline && baseline->find(*crash) != nullptr;
    if (baseline) crash->state = crash->in_baseline ? State::kUnchanged : State::kNew;
    add_saturating(t.crashes, crash->count);
    ++t.crash_sites;
    if (crash->state == State::kNew) ++t.crashes_new;
    if (crash->state == State::kUnchanged) ++t.crashes_unchanged;
  }
  if (baseline) {
    for (const Crash* old : baseline->all()) {
      if (crashes.find(*old)) continue;
      Crash& gone = crashes.at(old->cause, old->file, old->place_key, old->line, old->program);
      gone = *old;
      gone.state = State::kAbsent;
      gone.in_baseline = true;
      ++t.crashes_absent;
    }
  }
  for (Crash* crash : crashes.all()) crash->fingerprint = crash_fingerprint(*crash);
  crashes.sort();
}

Outcome decide_states(SiteTable& table, const SiteTable* baseline, Suppressions* suppressions,
                      const std::vector<ReportedPattern>& reported_patterns) {
  Outcome outcome;
  outcome.has_baseline = baseline != nullptr;
  outcome.totals.processes = table.process_count();  // before absent sites bring their own
  for (Site& site : table.sites()) {
    if (suppressions) {
      // A stacked site: any one of its frames, or its place.
      Pattern* pattern =
          site.stack ? suppressions->match_any(stack_subjects(*site.stack)) : suppressions->match(site.subject());
      if (pattern) {
        site.suppressed_by = pattern->text;
        // Counts blocks, not sites; a pattern still at 0 at the end is listed as stale.
        add_saturating(pattern->matched, site.blocks);
      }
    } else if (!site.reported_unsuppressed) {
      site.suppressed_by = site.reported_suppression;
    }
    site.in_baseline = baseline && baseline->find(site) != nullptr;
    // Counts suppressed sites too: of three sites in the baseline with one suppressed, this gives
    // 3 while unchanged gives 2.
    if (site.in_baseline) ++outcome.baseline_sites_here;
    if (site.suppressed_by)
      site.state = State::kSuppressed;
    else if (baseline)
      site.state = site.in_baseline ? State::kUnchanged : State::kNew;
    Totals& t = outcome.totals;
    add_saturating(t.blocks, site.blocks);
    add_saturating(t.bytes, site.bytes);
    ++t.sites;
    if (site.state == State::kSuppressed) ++t.suppressed;
    if (site.state == State::kNew) ++t.fresh;
    if (site.state == State::kUnchanged) ++t.unchanged;
  }
  if (baseline) {
    for (const Site& old : baseline->sites()) {
      if (table.find(old)) continue;
      Site& gone = table.at(old.file, old.line, old.context_key);
      // Copied field by field, unlike a refusal or crash: context texts are interned in this
      // table, and process ids are translated through their names because each table numbers its
      // own.
      gone.blocks = old.blocks;
      gone.bytes = old.bytes;
      gone.min_size = old.min_size;
      gone.max_size = old.max_size;
      for (const std::string* context : old.contexts) table.add_context(gone, table.texts().intern(*context));
      gone.contexts_folded_upstream = old.contexts_folded();
      gone.hint = old.hint;
      gone.stack = old.stack;
      for (std::uint32_t id : old.processes) gone.add_process(table.process_id(baseline->process_name(id)));
      gone.processes_folded_upstream = old.processes_folded_upstream;
      gone.state = State::kAbsent;
      gone.in_baseline = true;
      ++outcome.totals.absent;
    }
  }
  for (Site& site : table.sites()) site.fingerprint = site_fingerprint(site);
  table.sort();

  // Absent sites were never matched above, so a pattern whose only site has gone is stale.
  if (suppressions) {
    for (const Pattern& pattern : suppressions->patterns())
      if (pattern.matched == 0) outcome.stale.push_back({suppressions->path(), pattern.line, pattern.text});
  } else {
    for (const ReportedPattern& pattern : reported_patterns)
      if (pattern.matched == 0) outcome.stale.push_back({pattern.file, pattern.line, pattern.pattern});
  }
  return outcome;
}

}  // namespace zembrix_report
