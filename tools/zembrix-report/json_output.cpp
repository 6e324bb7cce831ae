#include "outputs.h"

#include <nlohmann/json.hpp>

namespace zembrix_report {

namespace {

using Ordered = nlohmann::ordered_json;

// A string as nlohmann writes it: plain printable ASCII as it is, anything
// else (escapes, UTF-8, bytes that are not UTF-8) left to nlohmann.
void append_string(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += Ordered(text).dump(-1, ' ', false, Ordered::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_member(std::string& out, const char* name) {
  out += '"';
  out += name;
  out += "\":";
}
void append_member(std::string& out, const char* name, std::uint64_t n) {
  append_member(out, name);
  out += std::to_string(n);
}
void append_member(std::string& out, const char* name, const std::string* text) {
  append_member(out, name);
  if (text) append_string(out, *text);
  else out += "null";
}
void append_member(std::string& out, const char* name, const std::optional<std::string>& text) {
  append_member(out, name, text ? &*text : nullptr);
}
void append_member(std::string& out, const char* name, const std::optional<std::uint64_t>& n) {
  append_member(out, name);
  out += n ? std::to_string(*n) : "null";
}

// One site on one line, members in the order the format gives them.
// Written straight into OUT: a JSON object per site was a third of the
// output's time.
void append_site(std::string& out, const Run& run, const Site& site) {
  out += '{';
  append_member(out, "file", site.file);
  out += ',';
  append_member(out, "line", site.line);
  out += ',';
  append_member(out, "blocks", site.blocks);
  out += ',';
  append_member(out, "bytes", site.bytes);
  out += ',';
  append_member(out, "min_size", site.min_size);
  out += ',';
  append_member(out, "max_size", site.max_size);
  out += ',';
  append_member(out, "contexts");
  out += '[';
  for (std::size_t i = 0; i < site.contexts.size(); ++i) {
    if (i) out += ',';
    append_string(out, *site.contexts[i]);
  }
  out += "],";
  append_member(out, "contexts_folded", site.contexts_folded());
  out += ',';
  append_member(out, "hint", site.hint);
  out += ',';
  append_member(out, "suppressed_by", site.suppressed_by);
  out += ',';
  const char* state = state_name(site.state);
  append_member(out, "state");
  out += state ? std::string("\"") + state + "\"" : std::string("null");
  out += ',';
  append_member(out, "fingerprint", &site.fingerprint);
  out += ',';
  append_member(out, "processes");
  out += '[';
  for (std::size_t i = 0; i < site.processes.size() && i < kProcessesKept; ++i) {
    if (i) out += ',';
    append_string(out, run.table.process_name(site.processes[i]));
  }
  out += "],";
  append_member(out, "processes_folded", site.processes_folded());
  if (site.resolved) {
    out += ',';
    append_member(out, "resolved");
    out += '{';
    append_member(out, "file", &site.resolved->file);
    out += ',';
    append_member(out, "line", site.resolved->line);
    out += ',';
    append_member(out, "function", &site.resolved->function);
    out += '}';
  }
  out += '}';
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
    append_site(text, run, site);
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
