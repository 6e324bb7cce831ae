// Reading process reports ("zembrix-leaks") and earlier merged outputs
// ("zembrix-merged") into a SiteTable. Each file is read as a stream of
// JSON events (no document tree: a million sites would cost a tree each
// several times their size), its sites checked and kept aside, and merged
// only once the whole file has proved to be a report of a known format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "merged_crashes.h"
#include "merged_refusals.h"
#include "merged_sites.h"

namespace zembrix_report {

// A pattern of a suppression file some process read, with the blocks it
// matched there; summed over every report that lists it.
struct ReportedPattern {
  std::string file;
  std::uint64_t line = 0;
  std::string pattern;
  std::uint64_t matched = 0;
};

// A site as one report gives it, checked but not merged yet.
struct SiteRecord {
  bool has_file = false;                     // false: null, no place
  std::size_t file_at = 0, file_length = 0;  // its text in DocumentEvents::file_texts
  std::uint64_t line = 0, blocks = 0, bytes = 0;
  std::optional<std::uint64_t> min_size, max_size;
  std::size_t contexts_begin = 0, contexts_end = 0;  // its range of DocumentEvents::contexts
  std::uint64_t contexts_folded = 0, processes_folded = 0;
  std::optional<std::string> hint, suppressed_by;
  std::optional<std::string> program;    // a merged output's place-less site's
  std::optional<std::string> stack_key;  // a merged output's stacked site's key (stacks.h)
  std::vector<std::string> processes;
  bool absent = false;
  unsigned seen = 0;  // kHas* bits
};

// A refused release's site as one report gives it, checked but not merged.
struct RefusalRecord {
  std::string kind;
  std::optional<std::string> file, hint, program;
  std::uint64_t line = 0, count = 0, contexts_folded = 0, processes_folded = 0;
  std::vector<std::string> contexts, processes;
  bool absent = false;
  unsigned seen = 0;  // kind, file, line, count
};

// A crash as one report gives it, checked but not merged: a process
// report's run, or a merged output's crash site.
struct CrashRecord {
  std::string cause;
  std::optional<std::string> file, program, stack_key;
  std::uint64_t line = 0;  // 0 for a negative one, as the key takes it
  std::uint64_t run = 0, allocation = 0, count = 0, contexts_folded = 0, processes_folded = 0;
  std::optional<std::string> context;
  std::vector<std::string> contexts, processes;
  bool absent = false;
  unsigned seen = 0;  // kCrash* bits (reports.cpp)
  std::string path;   // where it is in the document, for a message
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
  // Files read, whatever they held: none means nothing was checked.
  std::size_t reports_read() const { return reports_read_; }
  // The refused releases of every report read.
  RefusalTable& refusals() { return refusals_; }
  // The crashed runs of every report read, keyed by the place as written
  // (fold_crash_stacks keys a stacked one by its host frame).
  CrashTable& crashes() { return crashes_; }

private:
  void merge_refusals(const std::vector<RefusalRecord>& records, bool leaks, const std::optional<std::string>& program,
                      const std::optional<std::uint64_t>& counted, const std::string* process);
  void merge_crashes(const std::vector<CrashRecord>& records, bool leaks, const std::optional<std::string>& program,
                     const std::string* process);
  SiteTable& table_;
  RefusalTable refusals_;
  CrashTable crashes_;
  bool merged_only_;
  std::vector<ReportedPattern> patterns_;
  std::size_t reports_read_ = 0;
  // Each regular file read, as (device, inode), and the name it was read by.
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> files_read_;
  // Reused from file to file (see read_file).
  std::string buffer_;
  std::vector<SiteRecord> spare_sites_;
  std::vector<std::uint32_t> spare_contexts_;
  std::string spare_file_texts_;
  struct Keyed {
    SiteRecord* record;
    std::string_view key;
    std::uint64_t hash;
  };
  std::vector<Keyed> keyed_;
  std::vector<std::uint32_t> named_processes_;
};

// Whether a directory entry NAME is a writer's report not yet renamed into
// place (NAME.json.tmp, or .NAME.json.tmp).
bool unfinished_report(std::string_view name);

// PROGRAM.PID.COLLECTOR, as a report names the process it came from ("unknown"
// for a null program or pid).
std::string process_name(const std::string* program, const std::uint64_t* pid, const std::string& collector);
// PROGRAM.PID.INSTANCE.COLLECTOR, as the report's file is named (the plain
// name where INSTANCE is empty).
std::string process_name(const std::string* program, const std::uint64_t* pid, const std::string& instance,
                         const std::string& collector);

}  // namespace zembrix_report
