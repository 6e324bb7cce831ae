// Crashes: runs of an isolated fault sweep whose child process died, hung
// or tore its result while one allocation was made to fail. Findings of
// their own, merged over every report into sites keyed by the cause and
// the failing allocation's place, apart from leaks and refused releases.
// They are few, so a plain hash map keeps them, as the refusals'.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "merged_sites.h"
#include "stacks.h"

namespace zembrix_report {

struct Crash {
  std::string cause;                // "SIGSEGV", "exit 1", "hung", ...
  std::optional<std::string> file;  // the failing allocation's place as written; null: none known
  std::uint64_t line = 0;
  // The place as the key holds it: the file, or a stacked place's key
  // (stacks.h); the program in its stead where there is no place.
  std::optional<std::string> place_key;
  std::optional<std::string> program;
  std::uint64_t count = 0;            // the runs that crashed so
  std::vector<std::string> contexts;  // first kContextsKept ("fault sweep, run 3"), first seen first
  std::unordered_set<std::string> more_contexts;
  std::uint64_t contexts_folded_upstream = 0;
  std::vector<std::string> processes;  // first kProcessesKept
  std::unordered_set<std::string> more_processes;
  std::uint64_t processes_folded_upstream = 0;
  std::shared_ptr<Stack> stack;  // a stacked place's frames and host

  // Filled after merging.
  State state = State::kNone;
  bool in_baseline = false;
  std::string fingerprint;

  bool placeless() const { return !file; }
  std::uint64_t contexts_folded() const { return saturating_sum(contexts_folded_upstream, more_contexts.size()); }
  std::uint64_t processes_folded() const { return saturating_sum(processes_folded_upstream, more_processes.size()); }
  void add_context(const std::string& context);
  void add_process(const std::string& name);
  // Another crash of this key folded in: counts, contexts and processes.
  void absorb(const Crash& other);
};

// Its key: the cause, then the place (its key text and line), or for one
// without a place the program. A run's number is in its context, never in
// the key: every run that crashes at one place is one site.
std::string crash_key(const std::string& cause, const std::optional<std::string>& place_key, std::uint64_t line,
                      const std::optional<std::string>& program);
// Lowercase hex FNV-1a 64 over "crashed " CAUSE "\n" PLACE "\n" LINE, or for
// one without a place over "crashed " CAUSE "\n\n0\n" PROGRAM: never a leak
// site's or a refusal's text.
std::string crash_fingerprint(const Crash& crash);
// "src/a.c:12", "src/app.c:40 through libx.so: f+0x3f", "(no place) in prog".
std::string crash_place_text(const Crash& crash);

class CrashTable;

// A crash whose place is a stack of frames (a hook's), before it is keyed.
struct StackedCrash {
  Crash* crash;
  std::vector<StackFrame> frames;
};
// TABLE's crashes whose place is a stack not keyed yet (a merged output's
// come keyed), with their frames, for fold_stacks to resolve along.
std::vector<StackedCrash> stacked_crashes(CrashTable& table);
// Keys each of STACKED by its host frame and library frames, as a leak
// site of that place is keyed; those that come to share a key fold.
void key_stacked_crashes(CrashTable& table, std::vector<StackedCrash>& stacked);

class CrashTable {
public:
  // Finds or makes the crash of this key; a new one has only its key set.
  // A placed crash's program is no part of its key.
  Crash& at(const std::string& cause, const std::optional<std::string>& file,
            const std::optional<std::string>& place_key, std::uint64_t line, const std::optional<std::string>& program);
  const Crash* find(const Crash& like) const;
  // Gives each CRASH its PLACE_KEY (its line 0); crashes that then share a
  // key fold into the first of them in the table's order.
  void rekey(const std::vector<std::pair<Crash*, std::string>>& keys);
  // New first, absent last; then by count, descending, then cause, place.
  void sort();
  const std::vector<Crash*>& all() const { return order_; }
  bool empty() const { return order_.empty(); }

private:
  std::deque<Crash> store_;
  std::vector<Crash*> order_;
  std::unordered_map<std::string, Crash*> index_;
};

}  // namespace zembrix_report
