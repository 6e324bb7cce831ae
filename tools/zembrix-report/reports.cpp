/*
 * Turns report files into sites of a shared table. An argument becomes one or more documents, each
 * is checked for its format, and its entries go one by one through merge_site(), which adds their
 * numbers to the site with the same place. Process reports and merged outputs differ only in where
 * the process names come from and in the suppression patterns, which only process reports
 * contribute. Input order matters, because for some fields the first value seen is kept.
 */
#include "reports.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "input_error.h"

namespace zembrix_report {

namespace fs = std::filesystem;

// Anything but a string program or an unsigned pid turns into "unknown": program "app", pid 42 and
// collector "c" give "app.42.c", and two nulls give "unknown.unknown.c".
std::string process_name(const Json& program, const Json& pid, const std::string& collector) {
  std::string name = program.is_string() ? program.get<std::string>() : "unknown";
  name += '.';
  name += pid.is_number_unsigned() ? std::to_string(pid.get<std::uint64_t>()) : "unknown";
  return name + "." + collector;
}

// "-" is tested before the file system is asked, so it means standard input even if a directory
// has that name. A path that cannot be examined counts as no directory and goes on to be parsed as
// a file.
void ReportReader::read_argument(const std::string& argument) {
  std::error_code error;
  if (argument != "-" && fs::is_directory(argument, error)) {
    std::vector<std::string> files;
    fs::directory_iterator it(argument, error), end;
    if (error) throw InputError(argument + ": cannot read the directory: " + error.message());
    // increment() with an error code reports a failure without throwing and leaves the iterator at
    // the end, so the loop stops and the check after it raises the error.
    for (; it != end; it.increment(error)) {
      const fs::path& path = it->path();
      std::string name = path.filename().string();
      // Writers rename a finished report into place: a name starting with
      // '.' or not ending in .json is one still being written or not ours.
      if (name.empty() || name[0] == '.' || path.extension() != ".json") continue;
      // An entry whose type cannot be read is skipped; the following increment() overwrites the
      // error code, so that failure does not end the scan.
      if (!it->is_regular_file(error)) continue;
      files.push_back(path.string());
    }
    if (error) throw InputError(argument + ": cannot read the directory: " + error.message());
    // Directory order is unspecified. Sorting makes the merge repeatable, since the first hint and
    // the first suppression win.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) read_document(file, parse_json_file(file));
    return;
  }
  read_document(argument, parse_json_file(argument));
}

// The header and the "sites" array are checked before the report is counted or any site is merged.
void ReportReader::read_document(const std::string& source, const Json& document) {
  Fields fields(source);
  std::string format = fields.header(document, "zembrix-leaks", "zembrix-merged");
  const Json& sites = fields.array(fields.member(document, "sites", ""), "sites");
  ++reports_read_;
  if (format == "zembrix-leaks") {
    const Json& program = fields.member(document, "program", "");
    const Json& pid = fields.member(document, "pid", "");
    fields.text_or_null(program, "program");
    fields.count_or_null(pid, "pid");
    std::string collector = fields.text(fields.member(document, "collector", ""), "collector");
    // One process wrote the whole report, so its single id serves for every site in it.
    std::vector<std::uint32_t> processes{table_.process_id(process_name(program, pid, collector))};
    for (std::size_t i = 0; i < sites.size(); ++i) merge_site(fields, sites[i], index_path("sites", i), processes);
    if (const Json* suppressions = fields.optional_member(document, "suppressions"))
      if (!suppressions->is_null()) note_patterns(fields, *suppressions);
    return;
  }
  std::vector<std::uint32_t> processes;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    std::string where = index_path("sites", i);
    const Json& entry = fields.object(sites[i], where);
    // A site the earlier run listed only because its baseline had it.
    if (const Json* state = fields.optional_member(entry, "state"))
      if (state->is_string() && *state == "absent") continue;
    // The vector is reused between entries; without this a site would also be credited with the
    // processes of the one before.
    processes.clear();
    if (const Json* names = fields.optional_member(entry, "processes")) {
      fields.array(*names, member_path(where, "processes"));
      for (std::size_t p = 0; p < names->size(); ++p)
        processes.push_back(table_.process_id(fields.text((*names)[p], index_path(member_path(where, "processes"), p))));
    }
    merge_site(fields, entry, where, processes);
  }
}

// Reads and checks every field before asking the table for the site, so a malformed entry throws
// without having added part of its numbers.
void ReportReader::merge_site(const Fields& fields, const Json& entry, const std::string& where,
                              const std::vector<std::uint32_t>& processes) {
  fields.object(entry, where);
  std::optional<std::string> file = fields.text_or_null(fields.member(entry, "file", where), member_path(where, "file"));
  std::uint64_t line = fields.count(fields.member(entry, "line", where), member_path(where, "line"));
  std::uint64_t blocks = fields.count(fields.member(entry, "blocks", where), member_path(where, "blocks"));
  std::uint64_t bytes = fields.count(fields.member(entry, "bytes", where), member_path(where, "bytes"));

  // Static because the lambda returns a reference to it. A missing optional member thus reads the
  // same as an explicit null.
  static const Json kNull;
  auto optional = [&](const char* name) -> const Json& {
    const Json* value = fields.optional_member(entry, name);
    return value ? *value : kNull;
  };
  std::optional<std::uint64_t> min_size = fields.count_or_null(optional("min_size"), member_path(where, "min_size"));
  std::optional<std::uint64_t> max_size = fields.count_or_null(optional("max_size"), member_path(where, "max_size"));
  std::optional<std::string> hint = fields.text_or_null(optional("hint"), member_path(where, "hint"));
  std::optional<std::string> suppressed_by =
      fields.text_or_null(optional("suppressed_by"), member_path(where, "suppressed_by"));
  std::uint64_t contexts_folded = optional("contexts_folded").is_null()
      ? 0 : fields.count(optional("contexts_folded"), member_path(where, "contexts_folded"));
  std::uint64_t processes_folded = optional("processes_folded").is_null()
      ? 0 : fields.count(optional("processes_folded"), member_path(where, "processes_folded"));
  const Json& contexts = optional("contexts");
  std::string contexts_where = member_path(where, "contexts");
  if (!contexts.is_null()) fields.array(contexts, contexts_where);
  // Checked here because get_ref() below would throw the JSON library's own exception for a
  // non-string, without the member's path. A null counts as empty, so both loops skip it.
  for (std::size_t i = 0; i < contexts.size(); ++i) fields.text(contexts[i], index_path(contexts_where, i));

  // A site with no place is one per context: its first one names it.
  std::string context_key = !file && !contexts.empty() ? contexts[0].get<std::string>() : std::string();
  // With a file the key is empty and the contexts play no part in the lookup; a null file with
  // contexts ["a", "b"] is looked up under "a".
  Site& site = table_.at(file, line, context_key);
  site.blocks += blocks;
  site.bytes += bytes;
  // An absent size leaves the site's value alone, and the first one present is taken as it is: 16,
  // none, then 8 give a minimum of 8.
  if (min_size) site.min_size = site.min_size ? std::min(*site.min_size, *min_size) : *min_size;
  if (max_size) site.max_size = site.max_size ? std::max(*site.max_size, *max_size) : *max_size;
  for (const Json& context : contexts) site.add_context(context.get_ref<const std::string&>());
  site.contexts_folded_upstream += contexts_folded;
  site.processes_folded_upstream += processes_folded;
  if (!site.hint && hint) site.hint = std::move(hint);
  if (!site.reported_suppression && suppressed_by) site.reported_suppression = std::move(suppressed_by);
  for (std::uint32_t id : processes) site.add_process(id);
}

// Patterns are the same only if file, line and text all agree; matches of 3 and 2 for one pattern
// in two reports are kept as a single record with 5.
void ReportReader::note_patterns(const Fields& fields, const Json& suppressions) {
  fields.object(suppressions, "suppressions");
  std::string file = fields.text(fields.member(suppressions, "file", "suppressions"), "suppressions.file");
  const Json& patterns = fields.array(fields.member(suppressions, "patterns", "suppressions"), "suppressions.patterns");
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    std::string where = index_path("suppressions.patterns", i);
    const Json& entry = fields.object(patterns[i], where);
    ReportedPattern seen{file, fields.count(fields.member(entry, "line", where), member_path(where, "line")),
                         fields.text(fields.member(entry, "pattern", where), member_path(where, "pattern")),
                         fields.count(fields.member(entry, "matched", where), member_path(where, "matched"))};
    auto same = std::find_if(patterns_.begin(), patterns_.end(), [&](const ReportedPattern& p) {
      return p.file == seen.file && p.line == seen.line && p.pattern == seen.pattern;
    });
    if (same == patterns_.end()) patterns_.push_back(std::move(seen));
    else same->matched += seen.matched;
  }
}

}  // namespace zembrix_report
