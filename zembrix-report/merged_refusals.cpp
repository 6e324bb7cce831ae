/*
 * Merges refused releases into one entry per key and gives each entry its fingerprint and printed
 * place. at() builds a key, looks it up in the index and on a miss makes the entry in a deque,
 * whose elements stay put as it grows, so the order and the index can hold plain pointers. Callers
 * fill in counts and states afterwards, and sort() reads both, so it has to run after them. It
 * moves only pointers, which leaves lookups valid.
 */
#include "merged_refusals.h"

#include <algorithm>
#include <tuple>

#include "fingerprint.h"

namespace zembrix_report {

void Refusal::add_context(const std::string& context) {
  keep_distinct(contexts, more_contexts, context, kContextsKept);
}

void Refusal::add_process(const std::string& name) { keep_distinct(processes, more_processes, name, kProcessesKept); }

std::string refusal_key(const std::string& kind, const std::optional<std::string>& file, std::uint64_t line,
                        const std::optional<std::string>& program, const std::string& context_key) {
  // Each text carries its length: a JSON text may hold any byte, so no
  // separator alone could keep one part from running into the next.
  std::string key = kind;
  key += '\0';
  if (file) {
    key += 'F' + std::to_string(file->size()) + ':' + *file;
  } else {
    // An unknown program is written as "P0:", just like an empty one, so the two share an entry.
    key += 'P' + std::to_string(program ? program->size() : 0) + ':' + (program ? *program : std::string());
    key += std::to_string(context_key.size()) + ':' + context_key;
  }
  key += '\0' + std::to_string(line);
  return key;
}

std::string refusal_fingerprint(const Refusal& refusal) {
  std::string text = "refused " + refusal.kind + "\n";
  text += refusal.file ? *refusal.file + "\n" + std::to_string(refusal.line)
                       : "\n0\n" + refusal.program.value_or("") + "\n" + refusal.context_key;
  return fnv1a_hex(text);
}

std::string refusal_place_text(const Refusal& refusal) {
  if (refusal.file) return refusal.line ? *refusal.file + ":" + std::to_string(refusal.line) : *refusal.file;
  std::string text = "(no place)";
  if (!refusal.context_key.empty()) text += " " + refusal.context_key;
  if (refusal.program) text += " in " + *refusal.program;
  return text;
}

const char* refusal_kind_text(const std::string& kind) {
  if (kind == "wild") return "double or wild free";
  if (kind == "null") return "null block";
  return "refused release";
}

Refusal& RefusalTable::at(const std::string& kind, const std::optional<std::string>& file, std::uint64_t line,
                          const std::optional<std::string>& program, const std::string& context_key) {
  // A placed refusal's program is no part of its key.
  const std::optional<std::string> keyed_program = file ? std::nullopt : program;
  std::string key = refusal_key(kind, file, line, keyed_program, file ? std::string() : context_key);
  auto found = index_.find(key);
  if (found != index_.end()) return *found->second;
  Refusal& made = store_.emplace_back();
  made.kind = kind;
  made.file = file;
  made.line = line;
  made.program = keyed_program;
  if (!file) made.context_key = context_key;
  order_.push_back(&made);
  index_.emplace(std::move(key), &made);
  return made;
}

const Refusal* RefusalTable::find(const Refusal& like) const {
  // With a file set, refusal_key() reads neither program nor context, so LIKE may carry both and
  // still match a placed entry.
  auto found = index_.find(refusal_key(like.kind, like.file, like.line, like.program, like.context_key));
  return found == index_.end() ? nullptr : found->second;
}

void RefusalTable::sort() {
  // What to fix first on top: new, then the rest still there, then absent.
  auto rank = [](State state) { return state == State::kNew ? 0 : state == State::kAbsent ? 2 : 1; };
  // A new refusal seen once goes above an unchanged one seen 500 times. Ties run through every
  // part of the key, so the unstable std::sort still gives one definite order.
  std::sort(order_.begin(), order_.end(), [&](const Refusal* a, const Refusal* b) {
    if (rank(a->state) != rank(b->state)) return rank(a->state) < rank(b->state);
    if (a->count != b->count) return a->count > b->count;
    return std::tie(a->kind, a->file, a->line, a->program, a->context_key) <
           std::tie(b->kind, b->file, b->line, b->program, b->context_key);
  });
}

}  // namespace zembrix_report
