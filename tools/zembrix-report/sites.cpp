/*
 * Keeps one Site for each key, a key being a file or a context key, plus a line. The table's at()
 * interns the text, probes index_ for the slot and creates the Site in store_ on first sight;
 * find() takes the same path but adds nothing. Both index_ and order_ hold pointers into store_,
 * so a Site must stay at its address while the table lives. The sort() call reorders order_ alone,
 * so it belongs after the last new site.
 */
#include "sites.h"

#include <algorithm>
#include <tuple>

namespace zembrix_report {

// Returns null for kNone, so a caller must test the result before printing it and choose its own
// word or leave the state out.
const char* state_name(State state) {
  switch (state) {
    case State::kNew: return "new";
    case State::kUnchanged: return "unchanged";
    case State::kAbsent: return "absent";
    case State::kSuppressed: return "suppressed";
    case State::kNone: break;
  }
  return nullptr;
}

void Site::add_process(std::uint32_t id) {
  // Every id is kept (a few bytes each): the count past the cap must be of
  // distinct processes, and the same process can come through several reports.
  if (std::find(processes.begin(), processes.end(), id) == processes.end()) processes.push_back(id);
}

namespace {

// PLACELESS takes the lowest bit, so one text id used as a file and as a context key hashes apart:
// id 5 gives 10 as a file and 11 as a context key.
std::size_t key_hash(bool placeless, std::uint32_t text, std::uint64_t line) {
  // A 64-bit mix (splitmix64's finaliser): ids and lines are small and
  // close together, the low bits must still spread.
  std::uint64_t h = (static_cast<std::uint64_t>(text) << 1 | placeless) ^ (line * 0x9e3779b97f4a7c15ull);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

}  // namespace

// Linear probing: returns the slot that holds the key, or the empty slot where it belongs. The
// mask needs a power-of-two size, and the loop ends only because some slot is empty, so index_
// must not be empty here.
std::size_t SiteTable::slot_of(bool placeless, std::uint32_t text, std::uint64_t line) const {
  std::size_t mask = index_.size() - 1;
  for (std::size_t i = key_hash(placeless, text, line) & mask;; i = (i + 1) & mask) {
    const Site* held = index_[i];
    if (!held || (held->key_text == text && held->line == line && held->placeless() == placeless)) return i;
  }
}

// Sites stay where they are and only their pointers are placed again. The new index_ must be in
// place first, since slot_of() probes it.
void SiteTable::grow() {
  std::vector<Site*> old;
  old.swap(index_);
  index_.assign(old.empty() ? 1024 : old.size() * 2, nullptr);
  for (Site* held : old)
    if (held) index_[slot_of(held->placeless(), held->key_text, held->line)] = held;
}

Site& SiteTable::at(bool placeless, std::uint32_t text, std::uint64_t line) {
  // Kept at most half full: probes stay short.
  if ((store_.size() + 1) * 2 > index_.size()) grow();
  // Probed after grow(), which changes the slots: with 1024 slots the 513th site doubles the
  // index, as 513 * 2 exceeds 1024.
  std::size_t i = slot_of(placeless, text, line);
  if (!index_[i]) {
    Site& site = store_.emplace_back();
    if (placeless) site.context_key = texts_.text(text);
    else site.file = texts_.text(text);
    site.key_text = text;
    site.line = line;
    index_[i] = &site;
    order_.push_back(&site);
  }
  return *index_[i];
}

Site& SiteTable::at(const std::optional<std::string>& file, std::uint64_t line, const std::string& context_key) {
  return at(!file, texts_.intern(file ? *file : context_key), line);
}

// Contexts are compared by the address of their pooled text, not by content. Those past
// kContextsKept go into a set, so a repeated one is counted once.
void SiteTable::add_context(Site& site, std::uint32_t context) {
  const std::string* text = &texts_.text(context);
  if (std::find(site.contexts.begin(), site.contexts.end(), text) != site.contexts.end()) return;
  if (site.contexts.size() < kContextsKept) {
    site.contexts.push_back(text);
    return;
  }
  if (!site.more_contexts) site.more_contexts = std::make_unique<std::unordered_set<const std::string*>>();
  site.more_contexts->insert(text);
}

// LIKE may come from another table, so its text is looked up afresh instead of using its key_text.
// An unknown key ends at an empty slot, which is null.
const Site* SiteTable::find(const Site& like) const {
  std::uint32_t text = texts_.find(like.file ? *like.file : like.context_key);
  if (text == TextPool::kNone || index_.empty()) return nullptr;
  return index_[slot_of(like.placeless(), text, like.line)];
}

// The id is the name's index in process_names_, so the two containers must grow together.
std::uint32_t SiteTable::process_id(const std::string& name) {
  auto [it, added] = process_ids_.try_emplace(name, static_cast<std::uint32_t>(process_names_.size()));
  if (added) process_names_.push_back(name);
  return it->second;
}

void SiteTable::sort() {
  std::sort(order_.begin(), order_.end(), [](const Site* a, const Site* b) {
    if (a->bytes != b->bytes) return a->bytes > b->bytes;
    if (a->blocks != b->blocks) return a->blocks > b->blocks;
    // A null file sorts before every text.
    return std::tie(a->file, a->line, a->context_key) < std::tie(b->file, b->line, b->context_key);
  });
}

}  // namespace zembrix_report
