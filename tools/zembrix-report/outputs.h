// The output formats. Each builds its whole text; output_files.h puts it in
// place.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>

#include "sites.h"
#include "states.h"

namespace zembrix_report {

struct Run {
  const SiteTable& table;
  const Outcome& outcome;
  std::optional<std::string> fallback_location;  // --location
};

inline constexpr std::size_t kMarkdownRows = 50;
inline constexpr std::size_t kSummaryRows = 20;

std::string merged_json(const Run& run);
std::string sarif_log(const Run& run);
std::string markdown_table(const Run& run);
std::string html_page(const Run& run);
void print_summary(std::ostream& out, const Run& run);

}  // namespace zembrix_report
