// Reading process reports ("zembrix-leaks") and earlier merged outputs
// ("zembrix-merged") into a SiteTable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json_input.h"
#include "sites.h"

namespace zembrix_report {

// A pattern of a suppression file some process read, with the blocks it
// matched there; summed over every report that lists it.
struct ReportedPattern {
  std::string file;
  std::uint64_t line = 0;
  std::string pattern;
  std::uint64_t matched = 0;
};

class ReportReader {
 public:
  explicit ReportReader(SiteTable& table) : table_(table) {}
  // A file, a directory (its *.json files, by name) or "-" (standard input).
  void read_argument(const std::string& argument);
  // One parsed document of either format; SOURCE names it in messages.
  void read_document(const std::string& source, const Json& document);
  const std::vector<ReportedPattern>& reported_patterns() const { return patterns_; }
  std::size_t reports_read() const { return reports_read_; }

 private:
  void merge_site(const Fields& fields, const Json& entry, const std::string& where,
                  const std::vector<std::uint32_t>& processes);
  void note_patterns(const Fields& fields, const Json& suppressions);

  SiteTable& table_;
  std::vector<ReportedPattern> patterns_;
  std::size_t reports_read_ = 0;
};

// PROGRAM.PID.COLLECTOR, as a report names the process it came from ("unknown"
// for a null program or pid).
std::string process_name(const Json& program, const Json& pid, const std::string& collector);

}  // namespace zembrix_report
