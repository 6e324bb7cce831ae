// The merged view: one Site per key (place, context, ...) over every report read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "small_vector.h"
#include "text_pool.h"

namespace zembrix_report {

inline constexpr std::size_t kContextsKept = 16;  // as the reports keep them
inline constexpr std::size_t kProcessesKept = 16;

// Figures add up to at most 2^64 - 1: a sum that wrapped would read as a
// small leak, or none.
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
inline void add_saturating(std::uint64_t& sum, std::uint64_t more) { sum = saturating_sum(sum, more); }

// Adds NAME to KEPT, the first CAP distinct names in the order first seen,
// or past those to MORE, unless it is there already.
inline void keep_distinct(std::vector<std::string>& kept, std::unordered_set<std::string>& more,
                          const std::string& name, std::size_t cap) {
  if (std::find(kept.begin(), kept.end(), name) != kept.end()) return;
  if (kept.size() < cap)
    kept.push_back(name);
  else
    more.insert(name);
}

enum class State { kNone, kNew, kUnchanged, kAbsent, kSuppressed };
const char* state_name(State state);  // "new", ...; nullptr for kNone

struct Stack;  // stacks.h

// A place's source line found by addr2line or llvm-symbolizer.
struct Resolved {
  std::string file;
  std::uint64_t line = 0;
  std::string function;
};

struct Site {
  // null: no place (the plain library). A stacked place's site holds its
  // key here (stacks.h), the text the hooks wrote in STACK.
  std::optional<std::string> file;
  std::uint64_t line = 0;
  // A place-less site's key: its program and context, as placeless_key()
  // writes them (one text, so that the table compares one text for either
  // kind of key).
  std::string context_key;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> min_size, max_size;
  // Texts of the table's pool: one text is one address, so equal contexts
  // are equal pointers.
  SmallVector<const std::string*, 4> contexts;                            // first kContextsKept, first seen first
  std::unique_ptr<std::unordered_set<const std::string*>> more_contexts;  // distinct ones past the cap
  std::uint64_t contexts_folded_upstream = 0;                             // folded by the reports themselves
  std::optional<std::string> hint;
  std::optional<std::string> reported_suppression;  // a report's own suppressed_by
  SmallVector<std::uint32_t, 4> processes;          // ids into SiteTable::process_names
  std::uint64_t processes_folded_upstream = 0;

  // Filled after merging.
  State state = State::kNone;
  bool in_baseline = false;
  // Set while merging, kept beside in_baseline where the Site has room: some
  // report gave blocks here it did not suppress (a report's suppressed_by
  // speaks for its own blocks only).
  bool reported_unsuppressed = false;
  std::optional<std::string> suppressed_by;
  std::string fingerprint;
  std::optional<Resolved> resolved;
  std::shared_ptr<Stack> stack;  // shared with the baseline's absent copy

  bool placeless() const { return !file; }
  // The text the table finds the site by: its file, or a place-less site's context.
  const std::string& key_text() const { return file ? *file : context_key; }
  std::uint64_t contexts_folded() const {
    return saturating_sum(contexts_folded_upstream, more_contexts ? more_contexts->size() : 0);
  }
  std::uint64_t processes_folded() const {
    return saturating_sum(processes_folded_upstream,
                          processes.size() > kProcessesKept ? processes.size() - kProcessesKept : 0);
  }
  // The parts of a place-less site's key ("" for a site with a place).
  std::string_view program() const;
  std::string_view context() const;
  // `FILE:LINE`, what suppression patterns are matched against.
  std::string subject() const { return (file ? *file : std::string()) + ":" + std::to_string(line); }
  void add_process(std::uint32_t id);
};

// The key text of a place-less site of PROGRAM (empty where unknown) and
// CONTEXT: the program's length, '\n', the program, the context.
std::string placeless_key(std::string_view program, std::string_view context);

// A site's contexts as a JSON array.
template <class Json>
Json context_texts_as(const Site& site) {
  Json out = Json::array();
  for (const std::string* context : site.contexts) out.push_back(*context);
  return out;
}

// The table's sites in its order, seen as Site& (they are held by pointer).
template <class T>
class SiteRange {
public:
  using Inner = std::vector<Site*>::const_iterator;
  class iterator {
  public:
    explicit iterator(Inner it) : it_(it) {}
    T& operator*() const { return **it_; }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return it_ != other.it_; }

  private:
    Inner it_;
  };
  explicit SiteRange(const std::vector<Site*>& order) : order_(order) {}
  iterator begin() const { return iterator(order_.begin()); }
  iterator end() const { return iterator(order_.end()); }
  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  T& operator[](std::size_t i) const { return *order_[i]; }

private:
  const std::vector<Site*>& order_;
};

// Sites live in a deque, so a site never moves once made (a Site is large:
// moving them as a vector grows, and again to sort, was a tenth of a big
// merge); the order is a vector of pointers. A site is found by a hash of
// its key text and line in an open-addressing index that holds the hash
// beside the pointer, so a probe reads only the site it finds: going
// through the text pool first cost four scattered reads per site read over a
// few hundred thousand files. Contexts and process names are few and kept
// once each in the table's text pool.
class SiteTable {
public:
  // Finds or makes the site with this key; a new one has only its key set.
  Site& at(const std::optional<std::string>& file, std::uint64_t line, const std::string& context_key);
  // The same by TEXT: the file, or for a place-less site its context.
  Site& at(bool placeless, std::string_view text, std::uint64_t line) {
    return at(placeless, text, line, hash_of(placeless, text, line));
  }
  // HASH: hash_of(PLACELESS, TEXT, LINE), known ahead so that the site can
  // be asked for early (prefetch).
  Site& at(bool placeless, std::string_view text, std::uint64_t line, std::uint64_t hash);
  static std::uint64_t hash_of(bool placeless, std::string_view text, std::uint64_t line);
  // Start bringing in what at() will read for HASH: its slot, or, once the
  // slot is in, the site it holds. A hint only: no effect on the table.
  void prefetch_slot(std::uint64_t hash) const;
  void prefetch_site(std::uint64_t hash) const;
  // Once the site is in: its key's text, which at() compares next (its
  // first contexts and processes are in the site itself).
  void prefetch_key_text(std::uint64_t hash) const;
  // Gives each SITE its KEY as its file; sites that then share a key fold
  // into the first of them in the table's order.
  void rekey(const std::vector<std::pair<Site*, std::string>>& keys);
  // Adds CONTEXT to SITE's contexts unless it has it.
  void add_context(Site& site, std::uint32_t context);
  // NAME: a name a merged output gives (PROGRAM.PID.COLLECTOR, or
  // PROGRAM.PID.INSTANCE.COLLECTOR where it told processes apart so).
  std::uint32_t process_id(const std::string& name);
  // A process report's: NAME tells it apart (PROGRAM.PID.INSTANCE.COLLECTOR,
  // or without the instance where it has none), SHORT is its
  // PROGRAM.PID.COLLECTOR, PROCESS what its process is known by
  // (PROGRAM.PID[.INSTANCE]) and GROUP its PROGRAM.PID (both NAME where the
  // pid is unknown). It is shown as SHORT while no other process of GROUP
  // is read.
  std::uint32_t process_id(const std::string& name, const std::string& short_name, const std::string& process,
                           const std::string& group);
  // The name process_id() knows it by.
  const std::string& process_key(std::uint32_t id) const { return process_names_[id]; }
  // As outputs show it.
  const std::string& process_name(std::uint32_t id) const {
    const std::string& short_name = short_names_[id];
    return short_name.empty() || group_sizes_[group_of_id_[id]] > 1 ? process_names_[id] : short_name;
  }
  // NAME as process_name() shows it, for a name kept as text (a refused
  // release's): a name of process_id(), or a name of no report as it is.
  const std::string& shown_process(const std::string& name) const;
  // The process (PROGRAM.PID[.INSTANCE]) a name of process_id() belongs to,
  // numbered from 0 in the order first seen.
  std::uint32_t process_of_id(std::uint32_t id) const { return process_of_id_[id]; }
  // Processes an earlier merged output counted but names at no site (it
  // keeps 16 names a site, and none for a process that leaked nothing).
  void add_unnamed_processes(std::uint64_t count) { add_saturating(unnamed_processes_, count); }
  // Processes, not reports: the listener and the sweep of one process write
  // a report each, named alike but for the collector.
  std::uint64_t process_count() const { return saturating_sum(processes_.size(), unnamed_processes_); }
  TextPool& texts() { return texts_; }

  // Orders by bytes, then blocks descending, then file, line, context.
  void sort();
  SiteRange<Site> sites() { return SiteRange<Site>(order_); }
  SiteRange<const Site> sites() const { return SiteRange<const Site>(order_); }
  const Site* find(const Site& like) const;

private:
  struct Slot {
    std::uint64_t hash;
    Site* site;  // null: empty
  };
  std::size_t slot_of(bool placeless, std::string_view text, std::uint64_t line, std::uint64_t hash) const;
  void grow();
  void fold_into(Site& into, const Site& from);

  TextPool texts_;
  std::deque<Site> store_;
  std::vector<Site*> order_;
  std::vector<Slot> index_;  // open addressing, linear probing
  std::vector<std::string> process_names_;
  std::vector<std::string> short_names_;  // empty: shown as the name
  std::unordered_map<std::string, std::uint32_t> process_ids_;
  // PROGRAM.PID[.INSTANCE], or the whole name where the pid is unknown, to
  // its number.
  std::unordered_map<std::string, std::uint32_t> processes_;
  std::vector<std::uint32_t> process_of_id_;
  // PROGRAM.PID to its number, and the processes each has.
  std::unordered_map<std::string, std::uint32_t> groups_;
  std::vector<std::uint32_t> group_sizes_;
  std::vector<std::uint32_t> group_of_id_;
  std::uint64_t unnamed_processes_ = 0;
};

}  // namespace zembrix_report
