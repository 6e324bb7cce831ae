#include "outputs.h"

#include <algorithm>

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

// One object's members written into OUT in the order they are added.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  // Writes the name; the value is the caller's to append.
  std::string& name(const char* name) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void add(const char* n, std::uint64_t value) { name(n) += std::to_string(value); }
  void add(const char* n, const std::optional<std::uint64_t>& value) {
    name(n) += value ? std::to_string(*value) : "null";
  }
  void add(const char* n, const char* text) { name(n) += text ? std::string("\"") + text + "\"" : "null"; }
  void add(const char* n, const std::string* text) {
    name(n);
    if (text) append_string(out_, *text);
    else out_ += "null";
  }
  void add(const char* n, const std::optional<std::string>& text) { add(n, text ? &*text : nullptr); }
  // An array of COUNT strings, the i-th being TEXT(i).
  template <class Text>
  void add_strings(const char* n, std::size_t count, Text text) {
    name(n) += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out_ += ',';
      append_string(out_, text(i));
    }
    out_ += ']';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// One site on one line, members in the order the format gives them.
// Written straight into OUT: a JSON object per site was a third of the
// output's time.
void append_site(std::string& out, const Run& run, const Site& site) {
  Members m(out);
  m.add("file", site.file);
  m.add("line", site.line);
  m.add("blocks", site.blocks);
  m.add("bytes", site.bytes);
  m.add("min_size", site.min_size);
  m.add("max_size", site.max_size);
  m.add_strings("contexts", site.contexts.size(), [&](std::size_t i) -> const std::string& { return *site.contexts[i]; });
  m.add("contexts_folded", site.contexts_folded());
  m.add("hint", site.hint);
  m.add("suppressed_by", site.suppressed_by);
  m.add("state", state_name(site.state));
  m.add("fingerprint", &site.fingerprint);
  m.add_strings("processes", std::min(site.processes.size(), kProcessesKept),
                [&](std::size_t i) -> const std::string& { return run.table.process_name(site.processes[i]); });
  m.add("processes_folded", site.processes_folded());
  if (site.resolved) {
    Members resolved(m.name("resolved"));
    resolved.add("file", &site.resolved->file);
    resolved.add("line", site.resolved->line);
    resolved.add("function", &site.resolved->function);
    resolved.close();
  }
  m.close();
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
