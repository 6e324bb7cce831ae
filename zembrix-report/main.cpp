// zembrix-report: merges Zembrix leak reports into sites, applies
// suppressions and a baseline, and writes JSON, SARIF, Markdown and HTML.
#include <iostream>

#include "input_error.h"
#include "options.h"
#include "output_files.h"
#include "outputs.h"
#include "reports.h"
#include "stacks.h"
#include "states.h"
#include "symbolize.h"

#ifndef ZEMBRIX_REPORT_VERSION
#define ZEMBRIX_REPORT_VERSION "0"
#endif

namespace zembrix_report {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

bool fails(const Options& options, const Outcome& outcome, const SiteTable& table, const RefusalTable& refusals,
           const CrashTable& crashes) {
  FailOn how = options.fail_on;
  if (how == FailOn::kDefault) how = outcome.has_baseline ? FailOn::kNew : FailOn::kAny;
  // Without a baseline every site is new to the run.
  if (how == FailOn::kNew && !outcome.has_baseline) how = FailOn::kAny;
  if (how == FailOn::kNever) return false;
  // A refused release is a finding as a leak is, never suppressed.
  for (const Refusal* refusal : refusals.all()) {
    if (how == FailOn::kNew && refusal->state == State::kNew) return true;
    if (how == FailOn::kAny && refusal->state != State::kAbsent) return true;
  }
  // So is a crashed run.
  for (const Crash* crash : crashes.all()) {
    if (how == FailOn::kNew && crash->state == State::kNew) return true;
    if (how == FailOn::kAny && crash->state != State::kAbsent) return true;
  }
  for (const Site& site : table.sites()) {
    if (how == FailOn::kNew && site.state == State::kNew) return true;
    if (how == FailOn::kAny && site.state != State::kSuppressed && site.state != State::kAbsent) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  if (options.version) {
    std::cout << "zembrix-report " ZEMBRIX_REPORT_VERSION "\n";
    return 0;
  }
  // Every input is read and checked before anything is written.
  std::optional<Suppressions> suppressions;
  if (options.suppressions) suppressions = Suppressions::load(*options.suppressions);
  std::optional<SiteTable> baseline;
  RefusalTable baseline_refusals;
  CrashTable baseline_crashes;
  if (options.baseline) baseline = read_baseline(*options.baseline, baseline_refusals, baseline_crashes);
  // Never freed: the process ends right after, and taking apart a million
  // strings and sites one by one only costs time at exit. Held by a static,
  // so leak checkers see it still reachable.
  static SiteTable* const kept = new SiteTable;
  SiteTable& table = *kept;
  ReportReader reader(table);
  for (const std::string& report : options.reports) reader.read_argument(report);
  // An empty directory is what a suite leaves when its tests never ran with
  // the reports on, or wrote them elsewhere: that checked nothing.
  if (reader.reports_read() == 0 && !options.allow_empty)
    throw InputError("zembrix-report: no report found in " + joined(options.reports) +
                     " (nothing was checked; --allow-empty accepts a run that writes none)");

  // Stacked places are keyed by their frames before anything is decided by
  // the key: suppressions, the baseline, the fingerprints.
  Symbolizer symbolizer(options.symbolizer_timeout.value_or(Symbolizer::kDefaultTimeoutSeconds));
  // A crash's stacked place is keyed as a leak site's is, its frames
  // resolved in the same pass.
  std::vector<StackedCrash> stacked_crashes_now = stacked_crashes(reader.crashes());
  std::vector<std::vector<StackFrame>*> crash_frames;
  for (StackedCrash& crash : stacked_crashes_now) crash_frames.push_back(&crash.frames);
  fold_stacks(table, options.symbolize ? &symbolizer : nullptr, source_root_of(options.source_root.value_or(".")),
              crash_frames);
  key_stacked_crashes(reader.crashes(), stacked_crashes_now);
  const std::uint64_t sites_now = table.sites().size();  // before the baseline's absent ones join
  Outcome outcome = decide_states(table, baseline ? &*baseline : nullptr, suppressions ? &*suppressions : nullptr,
                                  reader.reported_patterns());
  decide_refusal_states(reader.refusals(), baseline ? &baseline_refusals : nullptr, outcome);
  decide_crash_states(reader.crashes(), baseline ? &baseline_crashes : nullptr, outcome);
  if (options.symbolize) symbolize_sites(table, symbolizer);

  Run view{table, outcome, options.location, &reader.refusals(), &reader.crashes()};
  OutputFiles outputs;
  for (const std::string& path : options.json)
    outputs.stage(path, [&](TextSink& out) { write_merged_json(out, view); });
  for (const std::string& path : options.sarif) outputs.stage(path, [&](TextSink& out) { write_sarif_log(out, view); });
  for (const std::string& path : options.markdown)
    outputs.stage(path, [&](TextSink& out) { out.text() += markdown_table(view); });
  for (const std::string& path : options.html)
    outputs.stage(path, [&](TextSink& out) { out.text() += html_page(view); });
  outputs.commit();
  // Every site would read new and every baselined one absent: most likely
  // the wrong file, which the verdict alone would not show.
  if (baseline && !baseline->sites().empty() && sites_now > 0 && outcome.baseline_sites_here == 0)
    std::cerr << "zembrix-report: warning: " << *options.baseline << ": none of its " << baseline->sites().size()
              << " sites is among this run's " << sites_now << " (a baseline of another project or program?)\n";
  print_summary(std::cout, view);
  return fails(options, outcome, table, reader.refusals(), reader.crashes()) ? 1 : 0;
}

}  // namespace
}  // namespace zembrix_report

int main(int argc, char** argv) {
  try {
    return zembrix_report::run(argc, argv);
  } catch (const zembrix_report::InputError& e) {
    std::cerr << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "zembrix-report: " << e.what() << "\n";
  }
  return 2;
}
