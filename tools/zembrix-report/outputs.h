// The output formats. The two that grow with the sites write into a sink as
// they go; the others build their text. output_files.h puts each in place.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "output_files.h"
#include "refusals.h"
#include "sites.h"
#include "states.h"

namespace zembrix_report {

struct Run {
  const SiteTable& table;
  const Outcome& outcome;
  std::optional<std::string> fallback_location;  // --location
  const RefusalTable* refusals = nullptr;        // the refused releases, or none
};

inline constexpr std::size_t kMarkdownRows = 50;
inline constexpr std::size_t kSummaryRows = 20;

void write_merged_json(TextSink& out, const Run& run);
void write_sarif_log(TextSink& out, const Run& run);
std::string markdown_table(const Run& run);
std::string html_page(const Run& run);
void print_summary(std::ostream& out, const Run& run);

}  // namespace zembrix_report
