// Reading process reports ("zembrix-leaks") and earlier merged outputs
// ("zembrix-merged") into a SiteTable. Each file is read as a stream of
// JSON events (no document tree: a million records would cost a tree each
// several times their size), its sites checked and kept aside, and merged
// only once the whole file has proved to be a report of a known format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // MERGED_ONLY: accept only "zembrix-merged" (a baseline).
  explicit ReportReader(SiteTable& table, bool merged_only = false) : table_(table), merged_only_(merged_only) {}
  // A file, a directory (its *.json files, by name) or "-" (standard input).
  // Throws InputError naming the file and the place.
  void read_argument(const std::string& argument);
  void read_file(const std::string& path);
  const std::vector<ReportedPattern>& reported_patterns() const { return patterns_; }

 private:
  SiteTable& table_;
  bool merged_only_;
  std::vector<ReportedPattern> patterns_;
};

// PROGRAM.PID.COLLECTOR, as a report names the process it came from ("unknown"
// for a null program or pid).
std::string process_name(const std::string* program, const std::uint64_t* pid, const std::string& collector);

}  // namespace zembrix_report
