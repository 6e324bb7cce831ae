// After merging: suppressions and the baseline decide each site's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reports.h"
#include "merged_sites.h"
#include "suppression_file.h"

namespace zembrix_report {

struct StalePattern {
  std::string file;
  std::uint64_t line = 0;
  std::string pattern;
};

struct Totals {
  std::uint64_t blocks = 0, bytes = 0, sites = 0;  // present sites (absent ones not counted)
  std::uint64_t fresh = 0, unchanged = 0, absent = 0, suppressed = 0;
  std::uint64_t processes = 0;
  // Refused releases: present ones (absent ones not counted), their sites
  // and the sites' states.
  std::uint64_t refused = 0, refused_sites = 0;
  std::uint64_t refused_new = 0, refused_unchanged = 0, refused_absent = 0;
  // Crashed runs of isolated fault sweeps, as the refusals are counted.
  std::uint64_t crashes = 0, crash_sites = 0;
  std::uint64_t crashes_new = 0, crashes_unchanged = 0, crashes_absent = 0;
};

struct Outcome {
  Totals totals;
  std::vector<StalePattern> stale;
  bool has_baseline = false;
  std::uint64_t baseline_sites_here = 0;  // this run's sites the baseline has
};

// Reads BASELINE_PATH (an earlier --json output) into its own table, its
// refused releases into REFUSALS, its crashes into CRASHES. Throws
// InputError naming it (a directory among the reasons).
SiteTable read_baseline(const std::string& baseline_path, RefusalTable& refusals, CrashTable& crashes);

// With SUPPRESSIONS, that file alone decides what is suppressed; without it
// the decisions the reports carry stand. BASELINE's sites missing from
// TABLE join it as absent. Sorts TABLE.
Outcome decide_states(SiteTable& table, const SiteTable* baseline, Suppressions* suppressions,
                      const std::vector<ReportedPattern>& reported_patterns);

// Against BASELINE's refusals (none: every one stays without a state), as
// decide_states does for the sites; suppressions never apply to a refusal.
// Sorts REFUSALS.
void decide_refusal_states(RefusalTable& refusals, const RefusalTable* baseline, Outcome& outcome);

// The same for the crashes. No suppression pattern applies to a crash
// either: a pattern names a place whose leak is known, and a run that dies
// when an allocation there fails is a fault of another kind, which a
// pattern written for the leak must not hide. Sorts CRASHES.
void decide_crash_states(CrashTable& crashes, const CrashTable* baseline, Outcome& outcome);

}  // namespace zembrix_report
