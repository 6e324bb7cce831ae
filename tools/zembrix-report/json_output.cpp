#include "outputs.h"

#include <nlohmann/json.hpp>

namespace zembrix_report {

namespace {

using Ordered = nlohmann::ordered_json;

Ordered nullable(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }
Ordered nullable(const std::optional<std::uint64_t>& n) { return n ? Ordered(*n) : Ordered(nullptr); }

Ordered site_json(const Run& run, const Site& site) {
  Ordered out;
  out["file"] = nullable(site.file);
  out["line"] = site.line;
  out["blocks"] = site.blocks;
  out["bytes"] = site.bytes;
  out["min_size"] = nullable(site.min_size);
  out["max_size"] = nullable(site.max_size);
  out["contexts"] = context_texts_as<Ordered>(site);
  out["contexts_folded"] = site.contexts_folded();
  out["hint"] = nullable(site.hint);
  out["suppressed_by"] = nullable(site.suppressed_by);
  const char* state = state_name(site.state);
  out["state"] = state ? Ordered(state) : Ordered(nullptr);
  out["fingerprint"] = site.fingerprint;
  Ordered processes = Ordered::array();
  for (std::size_t i = 0; i < site.processes.size() && i < kProcessesKept; ++i)
    processes.push_back(run.table.process_name(site.processes[i]));
  out["processes"] = std::move(processes);
  out["processes_folded"] = site.processes_folded();
  if (site.resolved)
    out["resolved"] = {{"file", site.resolved->file}, {"line", site.resolved->line},
                       {"function", site.resolved->function}};
  return out;
}

}  // namespace

// Written a site at a time: a DOM of every site would cost far more memory
// than the sites themselves.
std::string merged_json(const Run& run) {
  const Totals& t = run.outcome.totals;
  Ordered head;
  head["format"] = "zembrix-merged";
  head["version"] = 1;
  head["totals"] = {{"blocks", t.blocks}, {"bytes", t.bytes}, {"sites", t.sites}, {"new", t.fresh},
                    {"unchanged", t.unchanged}, {"absent", t.absent}, {"suppressed", t.suppressed},
                    {"processes", t.processes}};
  std::string text = head.dump(2);
  text.erase(text.size() - 2);  // reopen the object: drop "\n}"
  text += ",\n  \"sites\": [";
  const char* separator = "\n    ";
  for (const Site& site : run.table.sites()) {
    text += separator;
    text += site_json(run, site).dump(-1, ' ', false, Ordered::error_handler_t::replace);
    separator = ",\n    ";
  }
  text += run.table.sites().empty() ? "]," : "\n  ],";
  Ordered stale = Ordered::array();
  for (const StalePattern& p : run.outcome.stale)
    stale.push_back({{"file", p.file}, {"line", p.line}, {"pattern", p.pattern}});
  text += "\n  \"stale_suppressions\": " + stale.dump() + "\n}\n";
  return text;
}

}  // namespace zembrix_report
