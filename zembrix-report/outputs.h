// The output formats. The two that grow with the sites write into a sink as
// they go; the others build their text. output_files.h puts each in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "output_files.h"
#include "merged_crashes.h"
#include "merged_refusals.h"
#include "merged_sites.h"
#include "states.h"

namespace zembrix_report {

struct Run {
  const SiteTable& table;
  const Outcome& outcome;
  std::optional<std::string> fallback_location;  // --location
  const RefusalTable* refusals = nullptr;        // the refused releases, or none
  const CrashTable* crashes = nullptr;           // the crashed runs, or none
};

inline constexpr std::size_t kMarkdownRows = 50;
inline constexpr std::size_t kSummaryRows = 20;

// Where a site comes in the order a reader fixes them: new ones (and, with
// no baseline, every leak) first, then unchanged, then absent, then
// suppressed.
inline int fix_rank(State state) {
  switch (state) {
    case State::kNone:
    case State::kNew:
      return 0;
    case State::kUnchanged:
      return 1;
    case State::kAbsent:
      return 2;
    case State::kSuppressed:
      return 3;
  }
  return 0;
}
inline constexpr int kFixRanks = 4;

// The first LIMIT sites by fix_rank, by bytes within a rank as the table
// holds them.
inline std::vector<const Site*> fix_first(const SiteTable& table, std::size_t limit) {
  std::vector<const Site*> out;
  out.reserve(std::min(limit, table.sites().size()));
  for (int rank = 0; rank < kFixRanks; ++rank) {
    for (const Site& site : table.sites()) {
      if (out.size() == limit) return out;
      if (fix_rank(site.state) == rank) out.push_back(&site);
    }
  }
  return out;
}

void write_merged_json(TextSink& out, const Run& run);
void write_sarif_log(TextSink& out, const Run& run);
std::string markdown_table(const Run& run);
std::string html_page(const Run& run);
void print_summary(std::ostream& out, const Run& run);

}  // namespace zembrix_report
