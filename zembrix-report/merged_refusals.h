// Refused releases (a pointer released twice or never handed out, a null
// block): findings of their own, merged over every report into sites of
// their own kind, apart from the leak sites. They are few next to leaks, so
// a plain hash map keeps them.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "merged_sites.h"

namespace zembrix_report {

// What a report that only counted its refusals (an older collector, or one
// that ran out of memory) gives for those it has no site for.
inline constexpr const char* kUnknownRefusal = "unknown";

struct Refusal {
  std::string kind;                 // "wild", "null", or kUnknownRefusal
  std::optional<std::string> file;  // null: no place (the plain library)
  std::uint64_t line = 0;
  // A place-less refusal is keyed by the program and its first context
  // too: two programs' refusals without a place are two sites.
  std::optional<std::string> program;
  std::string context_key;
  std::uint64_t count = 0;
  std::vector<std::string> contexts;  // first kContextsKept, first seen first
  std::unordered_set<std::string> more_contexts;
  std::uint64_t contexts_folded_upstream = 0;
  std::optional<std::string> hint;
  std::vector<std::string> processes;  // first kProcessesKept
  std::unordered_set<std::string> more_processes;
  std::uint64_t processes_folded_upstream = 0;

  // Filled after merging.
  State state = State::kNone;
  bool in_baseline = false;
  std::string fingerprint;

  bool placeless() const { return !file; }
  std::uint64_t contexts_folded() const { return contexts_folded_upstream + more_contexts.size(); }
  std::uint64_t processes_folded() const { return processes_folded_upstream + more_processes.size(); }
  void add_context(const std::string& context);
  void add_process(const std::string& name);
};

// Its key: kind, then the place, or for one without a place the program
// and the first context. Never equal to a leak site's (a table of its own).
std::string refusal_key(const std::string& kind, const std::optional<std::string>& file, std::uint64_t line,
                        const std::optional<std::string>& program, const std::string& context_key);
// Lowercase hex FNV-1a 64 over "refused " KIND "\n" FILE "\n" LINE, or for
// one without a place over "refused " KIND "\n\n0\n" PROGRAM "\n" CONTEXT:
// never a leak site's text, whose first line is a file name.
std::string refusal_fingerprint(const Refusal& refusal);
// "src/a.c:12", "(no place) Suite.Test".
std::string refusal_place_text(const Refusal& refusal);
// "double or wild free", "null block", "refused release".
const char* refusal_kind_text(const std::string& kind);

class RefusalTable {
public:
  Refusal& at(const std::string& kind, const std::optional<std::string>& file, std::uint64_t line,
              const std::optional<std::string>& program, const std::string& context_key);
  const Refusal* find(const Refusal& like) const;
  // New first, absent last; then by count, descending, then kind, file,
  // line, program, context.
  void sort();
  const std::vector<Refusal*>& all() const { return order_; }
  bool empty() const { return order_.empty(); }

private:
  std::deque<Refusal> store_;
  std::vector<Refusal*> order_;
  std::unordered_map<std::string, Refusal*> index_;
};

}  // namespace zembrix_report
