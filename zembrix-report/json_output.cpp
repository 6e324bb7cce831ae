#include "outputs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json_text.h"
#include "stacks.h"

namespace zembrix_report {

namespace {

using Ordered = nlohmann::ordered_json;

// One site on one line, members in the order the format gives them.
// Written straight into OUT: a JSON object per site was a third of the
// output's time.
// A stacked site's key, place and frames: what a reader needs beside the
// text the hooks wrote (read back, the key is the site's).
void append_stack(JsonMembers& m, const Stack& stack, const std::string& key) {
  std::string& out = m.name("stack");
  JsonMembers s(out);
  s.add("key", key);
  s.add("place", stack.place);
  s.add("host", static_cast<std::uint64_t>(stack.host));
  s.name("frames") += '[';
  for (std::size_t i = 0; i < stack.frames.size(); ++i) {
    const StackFrame& frame = stack.frames[i];
    if (i) out += ',';
    JsonMembers f(out);
    f.add("module", frame.module);
    f.add("symbol", frame.symbol.empty() ? nullptr : &frame.symbol);
    f.add("offset", frame.offset);
    f.add("path", frame.path);
    f.add("address", frame.address);
    f.add("file", frame.relative_file ? frame.relative_file : frame.file);
    f.add("line", frame.file ? std::optional<std::uint64_t>(frame.line) : std::nullopt);
    f.add("function", frame.function);
    f.close();
  }
  out += ']';
  s.close();
}

void append_site(std::string& out, const Run& run, const Site& site) {
  JsonMembers m(out);
  m.add("file", site.stack ? &site.stack->text : site.file ? &*site.file : nullptr);
  m.add("line", site.line);
  m.add("blocks", site.blocks);
  m.add("bytes", site.bytes);
  m.add("min_size", site.min_size);
  m.add("max_size", site.max_size);
  m.add_strings("contexts", site.contexts.size(),
                [&](std::size_t i) -> const std::string& { return *site.contexts[i]; });
  m.add("contexts_folded", site.contexts_folded());
  m.add("hint", site.hint);
  m.add("suppressed_by", site.suppressed_by);
  // Part of a place-less site's key: read back, the site is the same one.
  if (site.placeless() && !site.program().empty())
    m.add("program", std::string(site.program()));
  else
    m.add("program", static_cast<const std::string*>(nullptr));
  m.add_literal("state", state_name(site.state));
  m.add("fingerprint", &site.fingerprint);
  m.add_strings("processes", std::min(site.processes.size(), kProcessesKept),
                [&](std::size_t i) -> const std::string& { return run.table.process_name(site.processes[i]); });
  m.add("processes_folded", site.processes_folded());
  if (site.resolved) {
    JsonMembers resolved(m.name("resolved"));
    resolved.add("file", &site.resolved->file);
    resolved.add("line", site.resolved->line);
    resolved.add("function", &site.resolved->function);
    resolved.close();
  }
  if (site.stack) append_stack(m, *site.stack, *site.file);
  m.close();
}

// One refused release's site, as the sites are written.
void append_refusal(std::string& out, const Run& run, const Refusal& refusal) {
  JsonMembers m(out);
  m.add("kind", refusal.kind);
  m.add("file", refusal.file);
  m.add("line", refusal.line);
  m.add("program", refusal.program);
  m.add("count", refusal.count);
  m.add_strings("contexts", refusal.contexts.size(),
                [&](std::size_t i) -> const std::string& { return refusal.contexts[i]; });
  m.add("contexts_folded", refusal.contexts_folded());
  m.add("hint", refusal.hint);
  m.add_literal("state", state_name(refusal.state));
  m.add("fingerprint", &refusal.fingerprint);
  m.add_strings("processes", refusal.processes.size(),
                [&](std::size_t i) -> const std::string& { return run.table.shown_process(refusal.processes[i]); });
  m.add("processes_folded", refusal.processes_folded());
  m.close();
}

// One crash site: its cause and the failing allocation's place, and, for a
// stacked place, the stack as a leak site's (its key read back as the key).
void append_crash(std::string& out, const Run& run, const Crash& crash) {
  JsonMembers m(out);
  m.add("cause", crash.cause);
  m.add("file", crash.file);
  m.add("line", crash.line);
  m.add("program", crash.program);
  m.add("count", crash.count);
  m.add_strings("contexts", crash.contexts.size(),
                [&](std::size_t i) -> const std::string& { return crash.contexts[i]; });
  m.add("contexts_folded", crash.contexts_folded());
  m.add_literal("state", state_name(crash.state));
  m.add("fingerprint", &crash.fingerprint);
  m.add_strings("processes", crash.processes.size(),
                [&](std::size_t i) -> const std::string& { return run.table.shown_process(crash.processes[i]); });
  m.add("processes_folded", crash.processes_folded());
  if (crash.stack) append_stack(m, *crash.stack, *crash.place_key);
  m.close();
}

}  // namespace

// Written a site at a time: a DOM of every site would cost far more memory
// than the sites themselves.
void write_merged_json(TextSink& out, const Run& run) {
  const Totals& t = run.outcome.totals;
  Ordered head;
  head["format"] = "zembrix-merged";
  head["version"] = 1;
  head["totals"] = {{"blocks", t.blocks},
                    {"bytes", t.bytes},
                    {"sites", t.sites},
                    {"new", t.fresh},
                    {"unchanged", t.unchanged},
                    {"absent", t.absent},
                    {"suppressed", t.suppressed},
                    {"processes", t.processes},
                    {"refused", t.refused},
                    {"refused_sites", t.refused_sites},
                    {"refused_new", t.refused_new},
                    {"refused_unchanged", t.refused_unchanged},
                    {"refused_absent", t.refused_absent}};
  if (run.crashes && !run.crashes->empty()) {
    head["totals"]["crashes"] = t.crashes;
    head["totals"]["crash_sites"] = t.crash_sites;
    head["totals"]["crashes_new"] = t.crashes_new;
    head["totals"]["crashes_unchanged"] = t.crashes_unchanged;
    head["totals"]["crashes_absent"] = t.crashes_absent;
  }
  std::string& text = out.text();
  text += head.dump(2);
  text.erase(text.size() - 2);  // reopen the object: drop "\n}"
  text += ",\n  \"sites\": [";
  const char* separator = "\n    ";
  for (const Site& site : run.table.sites()) {
    text += separator;
    append_site(text, run, site);
    separator = ",\n    ";
    out.spill();
  }
  text += run.table.sites().empty() ? "]," : "\n  ],";
  // The refused releases, after the sites: a reader of the format's first
  // shape skips a member it does not know.
  text += "\n  \"refused\": [";
  const bool refused = run.refusals && !run.refusals->empty();
  if (run.refusals) {
    separator = "\n    ";
    for (const Refusal* refusal : run.refusals->all()) {
      text += separator;
      append_refusal(text, run, *refusal);
      separator = ",\n    ";
    }
  }
  text += refused ? "\n  ]," : "],";
  // Crashes only where a run had any (or its baseline did): a run of no
  // isolated sweep writes what it always wrote.
  if (run.crashes && !run.crashes->empty()) {
    text += "\n  \"crashes\": [";
    separator = "\n    ";
    for (const Crash* crash : run.crashes->all()) {
      text += separator;
      append_crash(text, run, *crash);
      separator = ",\n    ";
    }
    text += "\n  ],";
  }
  Ordered stale = Ordered::array();
  for (const StalePattern& p : run.outcome.stale)
    stale.push_back({{"file", p.file}, {"line", p.line}, {"pattern", p.pattern}});
  text += "\n  \"stale_suppressions\": " + stale.dump() + "\n}\n";
}

}  // namespace zembrix_report
