/*
 * Keeps one entry per distinct crash, found by a key made of its cause and either its place or its
 * program. CrashTable::at finds or makes the entry, and repeated crashes add up in it. Stacked
 * places take a second step: stacked_crashes collects their frames, the caller may resolve them,
 * and key_stacked_crashes then gives each a key from its frames and merges entries that became
 * equal. That must happen before states and fingerprints are worked out, because both depend on
 * the key.
 */
#include "merged_crashes.h"

#include <algorithm>
#include <tuple>

#include "fingerprint.h"

#include "stacks.h"

namespace zembrix_report {

void Crash::add_context(const std::string& context) { keep_distinct(contexts, more_contexts, context, kContextsKept); }

void Crash::add_process(const std::string& name) { keep_distinct(processes, more_processes, name, kProcessesKept); }

// Adds OTHER's counts and texts but leaves this crash's state, place and stack alone, so merging
// belongs before the states are decided.
void Crash::absorb(const Crash& other) {
  count = saturating_sum(count, other.count);
  for (const std::string& context : other.contexts) add_context(context);
  for (const std::string& context : other.more_contexts) add_context(context);
  // Contexts folded upstream survive as a bare number with no text to compare, so the two numbers
  // can only be summed.
  contexts_folded_upstream = saturating_sum(contexts_folded_upstream, other.contexts_folded_upstream);
  for (const std::string& name : other.processes) add_process(name);
  for (const std::string& name : other.more_processes) add_process(name);
  processes_folded_upstream = saturating_sum(processes_folded_upstream, other.processes_folded_upstream);
}

std::string crash_key(const std::string& cause, const std::optional<std::string>& place_key, std::uint64_t line,
                      const std::optional<std::string>& program) {
  // Each text carries its length, as a refusal's key does: a JSON text may
  // hold any byte.
  std::string key = std::to_string(cause.size()) + ':' + cause;
  if (place_key)
    key += 'F' + std::to_string(place_key->size()) + ':' + *place_key + '\0' + std::to_string(line);
  else
    key += 'P' + std::to_string(program ? program->size() : 0) + ':' + (program ? *program : std::string());
  return key;
}

std::string crash_fingerprint(const Crash& crash) {
  std::string text = "crashed " + crash.cause + "\n";
  // A crash without a place fills the place with an empty line and the line number with 0, then
  // adds the program. Changing any byte of this text changes the fingerprints that earlier results
  // are compared by.
  text += crash.place_key ? *crash.place_key + "\n" + std::to_string(crash.line) : "\n0\n" + crash.program.value_or("");
  return fnv1a_hex(text);
}

std::string crash_place_text(const Crash& crash) {
  if (crash.stack) return crash.stack->place;
  if (crash.file) return crash.line ? *crash.file + ":" + std::to_string(crash.line) : *crash.file;
  std::string text = "(no place)";
  if (crash.program) text += " in " + *crash.program;
  return text;
}

std::vector<StackedCrash> stacked_crashes(CrashTable& table) {
  std::vector<StackedCrash> stacked;
  for (Crash* crash : table.all()) {
    if (crash->stack || !crash->file || crash->line != 0) continue;
    // The sweep keeps the place whole, but the library may have cut a long
    // one: a stack cut short keeps its complete frames.
    if (auto frames = parse_stack(*crash->file))
      stacked.push_back({crash, std::move(*frames)});
    else if (auto kept = parse_cut_stack(*crash->file))
      stacked.push_back({crash, std::move(*kept)});
  }
  return stacked;
}

void key_stacked_crashes(CrashTable& table, std::vector<StackedCrash>& stacked) {
  // The new keys are gathered first and applied together, since rekey rebuilds the whole index.
  // The frames are moved out of STACKED, which is used up by this call.
  std::vector<std::pair<Crash*, std::string>> keys;
  for (StackedCrash& found : stacked) {
    std::string key;
    found.crash->stack = keyed_stack(*found.crash->file, std::move(found.frames), &key);
    keys.emplace_back(found.crash, std::move(key));
  }
  table.rekey(keys);
}

Crash& CrashTable::at(const std::string& cause, const std::optional<std::string>& file,
                      const std::optional<std::string>& place_key, std::uint64_t line,
                      const std::optional<std::string>& program) {
  // A place outweighs the program: the same cause at the same place is one crash whichever program
  // met it. Without a place, the program takes over and the line becomes 0.
  const std::optional<std::string> keyed_program = place_key ? std::nullopt : program;
  const std::uint64_t keyed_line = place_key ? line : 0;
  std::string key = crash_key(cause, place_key, keyed_line, keyed_program);
  auto found = index_.find(key);
  if (found != index_.end()) return *found->second;
  // The index and the order hold pointers into the store, so its elements must stay where they are
  // as it grows.
  Crash& made = store_.emplace_back();
  made.cause = cause;
  made.file = place_key ? file : std::nullopt;
  made.place_key = place_key;
  made.line = keyed_line;
  made.program = keyed_program;
  order_.push_back(&made);
  index_.emplace(std::move(key), &made);
  return made;
}

const Crash* CrashTable::find(const Crash& like) const {
  auto found = index_.find(crash_key(like.cause, like.place_key, like.line, like.program));
  return found == index_.end() ? nullptr : found->second;
}

void CrashTable::rekey(const std::vector<std::pair<Crash*, std::string>>& keys) {
  // All keys change before the index is rebuilt, as the old entries were filed under the old
  // places.
  for (const auto& [crash, key] : keys) {
    crash->place_key = key;
    crash->line = 0;
  }
  index_.clear();
  std::vector<Crash*> kept;
  for (Crash* crash : order_) {
    // The first crash in order keeps the key and absorbs later ones: counts 2 and 3 under one key
    // become 5. An absorbed crash leaves the order but stays in the store, so pointers to it
    // remain valid.
    auto [found, added] = index_.emplace(crash_key(crash->cause, crash->place_key, crash->line, crash->program), crash);
    if (added)
      kept.push_back(crash);
    else
      found->second->absorb(*crash);
  }
  order_ = std::move(kept);
}

void CrashTable::sort() {
  // New crashes come first and absent ones last, so the states must be decided before sorting.
  auto rank = [](State state) { return state == State::kNew ? 0 : state == State::kAbsent ? 2 : 1; };
  std::sort(order_.begin(), order_.end(), [&](const Crash* a, const Crash* b) {
    if (rank(a->state) != rank(b->state)) return rank(a->state) < rank(b->state);
    if (a->count != b->count) return a->count > b->count;
    // Entries differ in at least one of these key members, so ties are settled the same way on
    // each run although std::sort is not stable.
    return std::tie(a->cause, a->place_key, a->line, a->program) <
           std::tie(b->cause, b->place_key, b->line, b->program);
  });
}

}  // namespace zembrix_report
