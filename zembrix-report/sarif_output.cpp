#include "outputs.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>
#include <zembrix/detail/sites/identity.h>

#include "json_text.h"
#include "output_text.h"
#include "stacks.h"

#ifndef ZEMBRIX_REPORT_VERSION
#define ZEMBRIX_REPORT_VERSION "0"
#endif

namespace zembrix_report {

namespace {

using Ordered = nlohmann::ordered_json;

// The log's identity is report.h's too: a finding is one whichever wrote it.
constexpr const char* kRule = ZEMBRIX_SARIF_LEAK_RULE;
constexpr const char* kRefusalRule = ZEMBRIX_SARIF_REFUSAL_RULE;
// Only the tool writes crashes into a log: report.h never sees a sweep's.
constexpr const char* kCrashRule = "zembrix/sweep-crash";
constexpr const char* kCrashName = "FaultSweepCrash";
constexpr const char* kCrashShort = "A run crashed when an allocation failed";
constexpr const char* kCrashFull =
    "A run of an isolated fault sweep, in which one allocation was made to fail, ended without its result: its "
    "process died by a signal, exited before its result, hung or tore it. The location is the allocation that "
    "failed: the code does not survive its failure.";
constexpr const char* kCrashFingerprint = "zembrixCrash/v1";

// A place code scanning can open: a path, and the line where there is one.
struct Physical {
  const std::string& path;
  std::uint64_t line;
};

// Where code scanning shows the site: its own line, the line a symbolizer
// found, the hint (the test's source), then --location. A line-0 place such
// as a hook's module text is no file to open.
std::optional<Physical> location_of(const Run& run, const Site& site) {
  // A stacked site: its host frame's line, or its module with no line.
  if (site.stack && !site.stack->frames.empty()) {
    const StackFrame& host = site.stack->frames[site.stack->host];
    if (host.relative_file) return Physical{*host.relative_file, host.line};
    return Physical{host.module, 0};
  }
  if (site.file && site.line >= 1) return Physical{*site.file, site.line};
  if (site.resolved) return Physical{site.resolved->file, site.resolved->line};
  if (site.hint) return Physical{*site.hint, 0};
  if (run.fallback_location) return Physical{*run.fallback_location, 0};
  return std::nullopt;
}

std::string message_of(const Run& run, const Site& site) {
  std::string text = grouped(site.bytes) + " bytes in " + grouped(site.blocks) +
                     (site.blocks == 1 ? " block" : " blocks") + " leaked at " + place_text(site);
  if (site.stack && site.stack->host > 0) text += " through " + library_frames(site);
  if (site.resolved)
    text +=
        " (" + site.resolved->function + " at " + site.resolved->file + ":" + std::to_string(site.resolved->line) + ")";
  std::string sizes = size_range(site);
  if (!sizes.empty()) text += ", block size " + sizes;
  if (!site.contexts.empty()) {
    text += "; in " + *site.contexts[0];
    std::uint64_t more = site.contexts.size() - 1 + site.contexts_folded();
    if (more) text += " and " + std::to_string(more) + " more";
  }
  std::size_t processes = site.processes.size();
  if (processes)
    text += "; from " + run.table.process_name(site.processes[0]) +
            (processes > 1 ? " and " + std::to_string(processes - 1) + " more processes" : "");
  return text + ".";
}

// One result on one line, as nlohmann writes an object (members in the
// order added, no spaces), but straight into OUT: an object per result,
// built and dumped, was most of the SARIF output's time.
// What a leak's and a refusal's results share: where code scanning shows
// it, the fingerprint it follows it by, and its state against the baseline.
void append_identity(JsonMembers& result, std::string& out, const std::optional<Physical>& location,
                     const char* fingerprint_name, const std::string& fingerprint, const Run& run, State state,
                     bool in_baseline) {
  if (location) {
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
    fingerprints.add(fingerprint_name, fingerprint);
    fingerprints.close();
  }
  if (run.outcome.has_baseline)
    result.add_literal("baselineState", state == State::kAbsent ? "absent" : in_baseline ? "unchanged" : "new");
}

// A frame as a SARIF location: its file and line where resolved, and its
// text (module, symbol and address) as the message.
void append_frame_location(std::string& out, const StackFrame& frame) {
  JsonMembers location(out);
  if (frame.file) {
    JsonMembers physical(location.name("physicalLocation"));
    {
      JsonMembers artifact(physical.name("artifactLocation"));
      artifact.add("uri", path_uri(frame.relative_file ? *frame.relative_file : *frame.file));
      artifact.close();
    }
    JsonMembers region(physical.name("region"));
    region.add("startLine", frame.line);
    region.close();
    physical.close();
  }
  JsonMembers message(location.name("message"));
  message.add("text", frame.text);
  message.close();
  location.close();
}

// The whole stack, innermost first, and the library's call to the hook
// (frame 0) as a related location.
void append_stack(JsonMembers& result, std::string& out, const Stack& stack) {
  if (stack.frames.empty()) return;
  result.name("stacks") += '[';
  {
    JsonMembers one(out);
    {
      JsonMembers message(one.name("message"));
      message.add("text", std::string("the call stack of the allocation, innermost first"));
      message.close();
    }
    one.name("frames") += '[';
    for (std::size_t i = 0; i < stack.frames.size(); ++i) {
      if (i) out += ',';
      JsonMembers frame(out);
      append_frame_location(frame.name("location"), stack.frames[i]);
      frame.add("module", stack.frames[i].module);
      frame.close();
    }
    out += ']';
    one.close();
  }
  out += ']';
  append_frame_location(result.name("relatedLocations") += '[', stack.frames[0]);
  out += ']';
}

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
  append_identity(result, out, location_of(run, site), ZEMBRIX_SARIF_FINGERPRINT, site.fingerprint, run, site.state,
                  site.in_baseline);
  if (site.stack) append_stack(result, out, *site.stack);
  if (site.suppressed_by) {
    result.name("suppressions") += '[';
    JsonMembers suppression(out);
    suppression.add_literal("kind", "external");
    suppression.add("justification", "matches the suppression pattern " + *site.suppressed_by);
    suppression.close();
    out += ']';
  }
  JsonMembers properties(result.name("properties"));
  properties.add("place", site.stack ? &site.stack->text : site.file ? &*site.file : nullptr);
  properties.add("line", site.line);
  properties.add("blocks", site.blocks);
  properties.add("bytes", site.bytes);
  properties.add("minSize", site.min_size);
  properties.add("maxSize", site.max_size);
  properties.add_strings("contexts", site.contexts.size(),
                         [&](std::size_t i) -> const std::string& { return *site.contexts[i]; });
  properties.add("contextsFolded", site.contexts_folded());
  properties.add_strings(
      "processes", std::min(site.processes.size(), kProcessesKept),
      [&](std::size_t i) -> const std::string& { return run.table.process_name(site.processes[i]); });
  properties.add("processesFolded", site.processes_folded());
  if (const char* state = state_name(site.state)) properties.add_literal("state", state);
  properties.close();
  result.close();
}

// A refused release: always an error, at the place that asked for it (or
// its hint, or --location), under a rule of its own.
void append_refusal_result(std::string& out, const Run& run, const Refusal& refusal) {
  JsonMembers result(out);
  result.add_literal("ruleId", kRefusalRule);
  result.add("ruleIndex", std::uint64_t{1});
  result.add_literal("level", "error");
  {
    std::string text = "Release refused (" + std::string(refusal_kind_text(refusal.kind)) + ") " +
                       grouped(refusal.count) + (refusal.count == 1 ? " time" : " times") + " at " +
                       refusal_place_text(refusal);
    if (!refusal.contexts.empty()) {
      text += "; in " + refusal.contexts[0];
      std::uint64_t more = refusal.contexts.size() - 1 + refusal.contexts_folded();
      if (more) text += " and " + std::to_string(more) + " more";
    }
    if (!refusal.processes.empty())
      text += "; from " + run.table.shown_process(refusal.processes[0]) +
              (refusal.processes.size() > 1 ? " and " + std::to_string(refusal.processes.size() - 1) + " more processes"
                                            : "");
    JsonMembers message(result.name("message"));
    message.add("text", text + ".");
    message.close();
  }
  auto where = [&]() -> std::optional<Physical> {
    if (refusal.file && refusal.line >= 1) return Physical{*refusal.file, refusal.line};
    if (refusal.hint) return Physical{*refusal.hint, 0};
    if (run.fallback_location) return Physical{*run.fallback_location, 0};
    return std::nullopt;
  };
  append_identity(result, out, where(), ZEMBRIX_SARIF_REFUSAL_FINGERPRINT, refusal.fingerprint, run, refusal.state,
                  refusal.in_baseline);
  JsonMembers properties(result.name("properties"));
  properties.add("kind", refusal.kind);
  properties.add("place", refusal.file);
  properties.add("line", refusal.line);
  properties.add("count", refusal.count);
  properties.add_strings("contexts", refusal.contexts.size(),
                         [&](std::size_t i) -> const std::string& { return refusal.contexts[i]; });
  properties.add("contextsFolded", refusal.contexts_folded());
  properties.add_strings("processes", refusal.processes.size(), [&](std::size_t i) -> const std::string& {
    return run.table.shown_process(refusal.processes[i]);
  });
  properties.add("processesFolded", refusal.processes_folded());
  if (const char* state = state_name(refusal.state)) properties.add_literal("state", state);
  properties.close();
  result.close();
}

// A crashed run: always an error, at the failing allocation's place (a
// stacked one's host frame, as a leak's), under a rule of its own.
void append_crash_result(std::string& out, const Run& run, const Crash& crash) {
  JsonMembers result(out);
  result.add_literal("ruleId", kCrashRule);
  result.add("ruleIndex", std::uint64_t{2});
  result.add_literal("level", "error");
  {
    std::string text = "A fault sweep run crashed (" + crash.cause + ") " + grouped(crash.count) +
                       (crash.count == 1 ? " time" : " times") + " when the allocation at " + crash_place_text(crash) +
                       " failed";
    if (crash.stack && crash.stack->host > 0) text += " through " + library_frames(*crash.stack);
    if (!crash.contexts.empty()) {
      text += "; in " + crash.contexts[0];
      std::uint64_t more = crash.contexts.size() - 1 + crash.contexts_folded();
      if (more) text += " and " + std::to_string(more) + " more";
    }
    if (!crash.processes.empty())
      text +=
          "; from " + run.table.shown_process(crash.processes[0]) +
          (crash.processes.size() > 1 ? " and " + std::to_string(crash.processes.size() - 1) + " more processes" : "");
    JsonMembers message(result.name("message"));
    message.add("text", text + ".");
    message.close();
  }
  auto where = [&]() -> std::optional<Physical> {
    if (crash.stack && !crash.stack->frames.empty()) {
      const StackFrame& host = crash.stack->frames[crash.stack->host];
      if (host.relative_file) return Physical{*host.relative_file, host.line};
      return Physical{host.module, 0};
    }
    if (crash.file && crash.line >= 1) return Physical{*crash.file, crash.line};
    if (run.fallback_location) return Physical{*run.fallback_location, 0};
    return std::nullopt;
  };
  append_identity(result, out, where(), kCrashFingerprint, crash.fingerprint, run, crash.state, crash.in_baseline);
  if (crash.stack) append_stack(result, out, *crash.stack);
  JsonMembers properties(result.name("properties"));
  properties.add("cause", crash.cause);
  properties.add("place", crash.file);
  properties.add("line", crash.line);
  properties.add("count", crash.count);
  properties.add_strings("contexts", crash.contexts.size(),
                         [&](std::size_t i) -> const std::string& { return crash.contexts[i]; });
  properties.add("contextsFolded", crash.contexts_folded());
  properties.add_strings("processes", crash.processes.size(), [&](std::size_t i) -> const std::string& {
    return run.table.shown_process(crash.processes[i]);
  });
  properties.add("processesFolded", crash.processes_folded());
  if (const char* state = state_name(crash.state)) properties.add_literal("state", state);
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
  Ordered refusal_rule;
  refusal_rule["id"] = kRefusalRule;
  refusal_rule["name"] = ZEMBRIX_SARIF_REFUSAL_NAME;
  refusal_rule["shortDescription"] = {{"text", ZEMBRIX_SARIF_REFUSAL_SHORT}};
  refusal_rule["fullDescription"] = {{"text", ZEMBRIX_SARIF_REFUSAL_FULL}};
  refusal_rule["defaultConfiguration"] = {{"level", "error"}};
  driver["rules"] = Ordered::array({rule, refusal_rule});
  // The crash rule only in a log that has a crash: a log of leaks names
  // the rules report.h's log of the same leaks names.
  if (run.crashes && !run.crashes->empty()) {
    Ordered crash_rule;
    crash_rule["id"] = kCrashRule;
    crash_rule["name"] = kCrashName;
    crash_rule["shortDescription"] = {{"text", kCrashShort}};
    crash_rule["fullDescription"] = {{"text", kCrashFull}};
    crash_rule["defaultConfiguration"] = {{"level", "error"}};
    driver["rules"].push_back(std::move(crash_rule));
  }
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
  if (run.refusals) {
    for (const Refusal* refusal : run.refusals->all()) {
      text += separator;
      append_refusal_result(text, run, *refusal);
      separator = ",\n        ";
    }
  }
  if (run.crashes) {
    for (const Crash* crash : run.crashes->all()) {
      text += separator;
      append_crash_result(text, run, *crash);
      separator = ",\n        ";
    }
  }
  text +=
      run.table.sites().empty() && (!run.refusals || run.refusals->empty()) && (!run.crashes || run.crashes->empty())
          ? "]"
          : "\n      ]";
  text.append(skeleton, slot + empty.size());
  text += "\n";
}

}  // namespace zembrix_report
