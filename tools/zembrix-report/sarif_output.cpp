#include "outputs.h"

#include <nlohmann/json.hpp>

#include "text.h"

#ifndef ZEMBRIX_REPORT_VERSION
#define ZEMBRIX_REPORT_VERSION "0"
#endif

namespace zembrix_report {

namespace {

using Ordered = nlohmann::ordered_json;

constexpr const char* kRule = "zembrix/leak";

Ordered physical(const std::string& path, std::uint64_t line) {
  Ordered location;
  location["artifactLocation"] = {{"uri", path_uri(path)}};
  if (line >= 1) location["region"] = {{"startLine", line}};
  return {{"physicalLocation", std::move(location)}};
}

// Where code scanning shows the site: its own line, the line a symbolizer
// found, the hint (the test's source), then --location. A line-0 place such
// as a hook's module text is no file to open.
std::optional<Ordered> location_of(const Run& run, const Site& site) {
  if (site.file && site.line >= 1) return physical(*site.file, site.line);
  if (site.resolved) return physical(site.resolved->file, site.resolved->line);
  if (site.hint) return physical(*site.hint, 0);
  if (run.fallback_location) return physical(*run.fallback_location, 0);
  return std::nullopt;
}

std::string message_of(const Run& run, const Site& site) {
  std::string text = grouped(site.bytes) + " bytes in " + grouped(site.blocks) +
                     (site.blocks == 1 ? " block" : " blocks") + " leaked at " + place_text(site);
  if (site.resolved)
    text += " (" + site.resolved->function + " at " + site.resolved->file + ":" + std::to_string(site.resolved->line) + ")";
  std::string sizes = size_range(site);
  if (!sizes.empty()) text += ", block size " + sizes;
  if (!site.contexts.empty()) {
    text += "; in " + *site.contexts[0];
    std::uint64_t more = site.contexts.size() - 1 + site.contexts_folded();
    if (more) text += " and " + std::to_string(more) + " more";
  }
  std::size_t processes = site.processes.size();
  if (processes) text += "; from " + run.table.process_name(site.processes[0]) +
                         (processes > 1 ? " and " + std::to_string(processes - 1) + " more processes" : "");
  return text + ".";
}

Ordered result_of(const Run& run, const Site& site) {
  Ordered result;
  result["ruleId"] = kRule;
  result["ruleIndex"] = 0;
  result["level"] = site.state == State::kSuppressed ? "note" : "error";
  result["message"] = {{"text", message_of(run, site)}};
  if (auto location = location_of(run, site)) result["locations"] = Ordered::array({*location});
  result["partialFingerprints"] = {{"zembrixSite/v1", site.fingerprint}};
  if (run.outcome.has_baseline) {
    result["baselineState"] = site.state == State::kAbsent ? "absent" : site.in_baseline ? "unchanged" : "new";
  }
  if (site.suppressed_by)
    result["suppressions"] = Ordered::array(
        {{{"kind", "external"}, {"justification", "matches the suppression pattern " + *site.suppressed_by}}});
  Ordered properties;
  properties["place"] = site.file ? Ordered(*site.file) : Ordered(nullptr);
  properties["line"] = site.line;
  properties["blocks"] = site.blocks;
  properties["bytes"] = site.bytes;
  properties["minSize"] = site.min_size ? Ordered(*site.min_size) : Ordered(nullptr);
  properties["maxSize"] = site.max_size ? Ordered(*site.max_size) : Ordered(nullptr);
  properties["contexts"] = context_texts_as<Ordered>(site);
  properties["contextsFolded"] = site.contexts_folded();
  Ordered processes = Ordered::array();
  for (std::size_t i = 0; i < site.processes.size() && i < kProcessesKept; ++i)
    processes.push_back(run.table.process_name(site.processes[i]));
  properties["processes"] = std::move(processes);
  properties["processesFolded"] = site.processes_folded();
  if (const char* state = state_name(site.state)) properties["state"] = state;
  result["properties"] = std::move(properties);
  return result;
}

}  // namespace

std::string sarif_log(const Run& run) {
  Ordered rule;
  rule["id"] = kRule;
  rule["name"] = "MemoryLeak";
  rule["shortDescription"] = {{"text", "Memory allocated and never released"}};
  rule["fullDescription"] = {{"text", "Blocks allocated at this place were still allocated when the "
                                      "leak check ran: the program never released them."}};
  rule["defaultConfiguration"] = {{"level", "error"}};
  Ordered driver;
  driver["name"] = "zembrix-report";
  driver["version"] = ZEMBRIX_REPORT_VERSION;
  driver["rules"] = Ordered::array({rule});
  Ordered log;
  log["$schema"] = "https://json.schemastore.org/sarif-2.1.0.json";
  log["version"] = "2.1.0";
  log["runs"] = Ordered::array({{{"tool", {{"driver", std::move(driver)}}}, {"results", Ordered::array()}}});
  // The results are written one at a time into the log's text, as the JSON
  // output's sites are: a tree of every result would cost several times the
  // sites' own memory.
  std::string text = log.dump(2, ' ', false, Ordered::error_handler_t::replace);
  const std::string empty = "\"results\": []";
  std::size_t slot = text.rfind(empty);
  std::string results = "\"results\": [";
  const char* separator = "\n        ";
  for (const Site& site : run.table.sites()) {
    results += separator;
    results += result_of(run, site).dump(-1, ' ', false, Ordered::error_handler_t::replace);
    separator = ",\n        ";
  }
  results += run.table.sites().empty() ? "]" : "\n      ]";
  text.replace(slot, empty.size(), results);
  return text + "\n";
}

}  // namespace zembrix_report
