#include "outputs.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>
#include <zembrix/sites/identity.h>

#include "json_text.h"
#include "text.h"

#ifndef ZEMBRIX_REPORT_VERSION
#define ZEMBRIX_REPORT_VERSION "0"
#endif

namespace zembrix_report {

namespace {

using Ordered = nlohmann::ordered_json;

// The log's identity is report.h's too: a finding is one whichever wrote it.
constexpr const char* kRule = ZEMBRIX_SARIF_LEAK_RULE;

// A place code scanning can open: a path, and the line where there is one.
struct Physical {
  const std::string& path;
  std::uint64_t line;
};

// Where code scanning shows the site: its own line, the line a symbolizer
// found, the hint (the test's source), then --location. A line-0 place such
// as a hook's module text is no file to open.
std::optional<Physical> location_of(const Run& run, const Site& site) {
  if (site.file && site.line >= 1) return Physical{*site.file, site.line};
  if (site.resolved) return Physical{site.resolved->file, site.resolved->line};
  if (site.hint) return Physical{*site.hint, 0};
  if (run.fallback_location) return Physical{*run.fallback_location, 0};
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

// One result on one line, as nlohmann writes an object (members in the
// order added, no spaces), but straight into OUT: an object per result,
// built and dumped, was most of the SARIF output's time.
void append_result(std::string& out, const Run& run, const Site& site) {
  JsonMembers result(out);
  result.add_literal("ruleId", kRule);
  result.add("ruleIndex", std::uint64_t{0});
  result.add_literal("level", site.state == State::kSuppressed ? "note" : "error");
  {
    JsonMembers message(result.name("message"));
    message.add("text", message_of(run, site));
    message.close();
  }
  if (auto location = location_of(run, site)) {
    result.name("locations") += "[{\"physicalLocation\":";
    JsonMembers physical(out);
    {
      JsonMembers artifact(physical.name("artifactLocation"));
      artifact.add("uri", path_uri(location->path));
      artifact.close();
    }
    if (location->line >= 1) {
      JsonMembers region(physical.name("region"));
      region.add("startLine", location->line);
      region.close();
    }
    physical.close();
    out += "}]";
  }
  {
    JsonMembers fingerprints(result.name("partialFingerprints"));
    fingerprints.add(ZEMBRIX_SARIF_FINGERPRINT, site.fingerprint);
    fingerprints.close();
  }
  if (run.outcome.has_baseline)
    result.add_literal("baselineState",
                       site.state == State::kAbsent ? "absent" : site.in_baseline ? "unchanged" : "new");
  if (site.suppressed_by) {
    result.name("suppressions") += '[';
    JsonMembers suppression(out);
    suppression.add_literal("kind", "external");
    suppression.add("justification", "matches the suppression pattern " + *site.suppressed_by);
    suppression.close();
    out += ']';
  }
  JsonMembers properties(result.name("properties"));
  properties.add("place", site.file);
  properties.add("line", site.line);
  properties.add("blocks", site.blocks);
  properties.add("bytes", site.bytes);
  properties.add("minSize", site.min_size);
  properties.add("maxSize", site.max_size);
  properties.add_strings("contexts", site.contexts.size(),
                         [&](std::size_t i) -> const std::string& { return *site.contexts[i]; });
  properties.add("contextsFolded", site.contexts_folded());
  properties.add_strings("processes", std::min(site.processes.size(), kProcessesKept),
                         [&](std::size_t i) -> const std::string& { return run.table.process_name(site.processes[i]); });
  properties.add("processesFolded", site.processes_folded());
  if (const char* state = state_name(site.state)) properties.add_literal("state", state);
  properties.close();
  result.close();
}

}  // namespace

void write_sarif_log(TextSink& out, const Run& run) {
  Ordered rule;
  rule["id"] = kRule;
  rule["name"] = ZEMBRIX_SARIF_LEAK_NAME;
  rule["shortDescription"] = {{"text", ZEMBRIX_SARIF_LEAK_SHORT}};
  rule["fullDescription"] = {{"text", ZEMBRIX_SARIF_LEAK_FULL}};
  rule["defaultConfiguration"] = {{"level", "error"}};
  Ordered driver;
  driver["name"] = ZEMBRIX_SARIF_DRIVER;
  driver["version"] = ZEMBRIX_REPORT_VERSION;
  driver["rules"] = Ordered::array({rule});
  Ordered log;
  log["$schema"] = ZEMBRIX_SARIF_SCHEMA;
  log["version"] = "2.1.0";
  log["runs"] = Ordered::array({{{"tool", {{"driver", std::move(driver)}}}, {"results", Ordered::array()}}});
  // The results are written one at a time between the log's head and tail,
  // as the JSON output's sites are: a tree of every result would cost
  // several times the sites' own memory.
  const std::string skeleton = log.dump(2, ' ', false, Ordered::error_handler_t::replace);
  const std::string empty = "\"results\": []";
  const std::size_t slot = skeleton.rfind(empty);
  std::string& text = out.text();
  text.append(skeleton, 0, slot);
  text += "\"results\": [";
  const char* separator = "\n        ";
  for (const Site& site : run.table.sites()) {
    text += separator;
    append_result(text, run, site);
    separator = ",\n        ";
    out.spill();
  }
  text += run.table.sites().empty() ? "]" : "\n      ]";
  text.append(skeleton, slot + empty.size());
  text += "\n";
}

}  // namespace zembrix_report
