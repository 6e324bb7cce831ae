/*
 * Holds the leak sites of all reports in one table, one site per key text, line and kind. at()
 * hashes these, probes the index linearly from the masked hash and makes a site where it meets an
 * empty slot. Contexts are pooled texts compared by address, and process names become small ids
 * that index several parallel vectors. rekey() changes keys, so it rebuilds order and index and
 * folds the sites that now coincide, while sort() moves only the pointers of the order and leaves
 * the index valid.
 */
#include "merged_sites.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

namespace zembrix_report {

const char* state_name(State state) {
  switch (state) {
    case State::kNew:
      return "new";
    case State::kUnchanged:
      return "unchanged";
    case State::kAbsent:
      return "absent";
    case State::kSuppressed:
      return "suppressed";
    case State::kNone:
      break;
  }
  return nullptr;
}

// Program "app" and context "T.a" give "3", a newline, then "appT.a". The length marks where the
// program ends, so both parts may hold any byte, newlines included.
std::string placeless_key(std::string_view program, std::string_view context) {
  std::string key = std::to_string(program.size());
  key += '\n';
  key += program;
  key += context;
  return key;
}

namespace {

// Where CONTEXT_KEY's program ends and its context starts; 0, 0 where it
// is not a place-less key.
std::pair<std::size_t, std::size_t> placeless_parts(const std::string& key) {
  std::size_t newline = key.find('\n'), length = 0;
  if (newline == std::string::npos) return {0, 0};
  for (std::size_t i = 0; i < newline; ++i) {
    // Giving up once the length exceeds the whole key also keeps the multiplication by ten from
    // overflowing on a long run of digits.
    if (key[i] < '0' || key[i] > '9' || length > key.size()) return {0, 0};
    length = length * 10 + static_cast<std::size_t>(key[i] - '0');
  }
  if (length > key.size() - newline - 1) return {0, 0};
  // For "3", a newline and "appT.a" this is {2, 5}: the program is at 2 to 4 and the context
  // starts at 5.
  return {newline + 1, newline + 1 + length};
}

}  // namespace

std::string_view Site::program() const {
  auto [begin, end] = placeless_parts(context_key);
  return std::string_view(context_key).substr(begin, end - begin);
}

std::string_view Site::context() const {
  auto [begin, end] = placeless_parts(context_key);
  // A real key's end is at least 1, so 0 marks a text that is no place-less key; without the test
  // substr(0) would return that whole text as the context.
  return end ? std::string_view(context_key).substr(end) : std::string_view();
}

void Site::add_process(std::uint32_t id) {
  // Every id is kept (a few bytes each): the count past the cap must be of
  // distinct processes, and the same process can come through several reports.
  if (std::find(processes.begin(), processes.end(), id) == processes.end()) processes.push_back(id);
}

namespace {

void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

}  // namespace

// PLACELESS flips the lowest bit, and the mixing after it is reversible, so a file and a context
// of equal text and line hash apart. std::hash promises equal values only within one run, so the
// result must not be written to an output.
std::uint64_t SiteTable::hash_of(bool placeless, std::string_view text, std::uint64_t line) {
  // The text's own hash, mixed with the line and the kind by splitmix64's
  // finaliser: lines are small and close together, the low bits must
  // still spread.
  std::uint64_t h = std::hash<std::string_view>()(text) ^ (line * 0x9e3779b97f4a7c15ull) ^ placeless;
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

void SiteTable::prefetch_slot(std::uint64_t hash) const {
  // The index size is a power of two (1024, then doubled), so the mask acts as a modulo.
  if (!index_.empty()) prefetch(&index_[static_cast<std::size_t>(hash) & (index_.size() - 1)]);
}

void SiteTable::prefetch_key_text(std::uint64_t hash) const {
  if (index_.empty()) return;
  const Slot& slot = index_[static_cast<std::size_t>(hash) & (index_.size() - 1)];
  // Only the first slot of the probe is tried. A site that was pushed further along gets no hint,
  // and at() finds it all the same.
  if (slot.site && slot.hash == hash) {
    prefetch(slot.site->key_text().data());
  }
}

void SiteTable::prefetch_site(std::uint64_t hash) const {
  if (index_.empty()) return;
  const Slot& slot = index_[static_cast<std::size_t>(hash) & (index_.size() - 1)];
  if (slot.site && slot.hash == hash) {
    prefetch(slot.site);
    prefetch(reinterpret_cast<const char*>(slot.site) + 64);
  }
}

// Returns the key's slot, or the empty one where it belongs. The index must have slots, and at
// least one of them empty, or the loop has no end: at() grows it first, and find() returns early
// when there is none.
std::size_t SiteTable::slot_of(bool placeless, std::string_view text, std::uint64_t line, std::uint64_t hash) const {
  std::size_t mask = index_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = index_[i];
    if (!slot.site) return i;
    if (slot.hash == hash && slot.site->line == line && slot.site->placeless() == placeless &&
        slot.site->key_text() == text)
      return i;
  }
}

void SiteTable::grow() {
  std::vector<Slot> old;
  old.swap(index_);
  index_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, nullptr});
  std::size_t mask = index_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.site) continue;
    // Keys already differ from each other here, so the stored hash is enough to place a slot and
    // no site is read.
    std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
    while (index_[i].site) i = (i + 1) & mask;
    index_[i] = slot;
  }
}

// HASH has to be hash_of() of the same three values, since it is stored in the slot: with any
// other, later lookups would miss the site and make a second one.
Site& SiteTable::at(bool placeless, std::string_view text, std::uint64_t line, std::uint64_t hash) {
  // Kept at most half full: probes stay short.
  if ((store_.size() + 1) * 2 > index_.size()) grow();
  std::size_t i = slot_of(placeless, text, line, hash);
  if (!index_[i].site) {
    Site& site = store_.emplace_back();
    if (placeless)
      site.context_key = text;
    else
      site.file = std::string(text);
    site.line = line;
    index_[i] = Slot{hash, &site};
    order_.push_back(&site);
  }
  return *index_[i].site;
}

Site& SiteTable::at(const std::optional<std::string>& file, std::uint64_t line, const std::string& context_key) {
  return at(!file, file ? std::string_view(*file) : std::string_view(context_key), line);
}

void SiteTable::rekey(const std::vector<std::pair<Site*, std::string>>& keys) {
  if (keys.empty()) return;
  // Every key is set before any site is hashed again, so the loop below compares final keys only.
  // The line stays part of the key.
  for (const auto& [site, key] : keys) site->file = key;
  std::vector<Site*> order;
  order.swap(order_);
  // Sites only fold, never grow in number: the index keeps its size.
  index_.assign(index_.size(), Slot{0, nullptr});
  for (Site* site : order) {
    std::uint64_t hash = hash_of(site->placeless(), site->key_text(), site->line);
    std::size_t i = slot_of(site->placeless(), site->key_text(), site->line, hash);
    if (index_[i].site) {
      // The folded site stays in the deque, so pointers to it remain valid, but it has left the
      // order and the index: what is added to it later shows up nowhere.
      fold_into(*index_[i].site, *site);
      continue;
    }
    index_[i] = Slot{hash, site};
    order_.push_back(site);
  }
}

void SiteTable::fold_into(Site& into, const Site& from) {
  add_saturating(into.blocks, from.blocks);
  add_saturating(into.bytes, from.bytes);
  // A missing size means unknown, not 0: 16 and none give 16, 16 and 8 give 8.
  if (from.min_size) into.min_size = into.min_size ? std::min(*into.min_size, *from.min_size) : *from.min_size;
  if (from.max_size) into.max_size = into.max_size ? std::max(*into.max_size, *from.max_size) : *from.max_size;
  // Kept contexts go first. If FROM has more than it keeps, its 16 kept ones already fill INTO's
  // list, so the set's unspecified order can't decide which contexts are kept.
  for (const std::string* context : from.contexts) add_context(into, texts_.intern(*context));
  if (from.more_contexts)
    for (const std::string* context : *from.more_contexts) add_context(into, texts_.intern(*context));
  add_saturating(into.contexts_folded_upstream, from.contexts_folded_upstream);
  if (!into.hint) into.hint = from.hint;
  into.reported_unsuppressed = into.reported_unsuppressed || from.reported_unsuppressed;
  if (!into.reported_suppression) into.reported_suppression = from.reported_suppression;
  for (std::uint32_t id : from.processes) into.add_process(id);
  add_saturating(into.processes_folded_upstream, from.processes_folded_upstream);
}

void SiteTable::add_context(Site& site, std::uint32_t context) {
  const std::string* text = &texts_.text(context);
  if (std::find(site.contexts.begin(), site.contexts.end(), text) != site.contexts.end()) return;
  if (site.contexts.size() < kContextsKept) {
    site.contexts.push_back(text);
    return;
  }
  // Made only when a 17th distinct context comes; until then the site carries just a null pointer.
  if (!site.more_contexts) site.more_contexts = std::make_unique<std::unordered_set<const std::string*>>();
  site.more_contexts->insert(text);
}

const Site* SiteTable::find(const Site& like) const {
  if (index_.empty()) return nullptr;
  std::string_view text = like.key_text();
  // An empty slot's site is null, so a miss returns nullptr.
  return index_[slot_of(like.placeless(), text, like.line, hash_of(like.placeless(), text, like.line))].site;
}

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An instance as the collectors write it: hex digits, and -N where the
// writer took the next name.
bool instance_like(std::string_view text) {
  // "3f2a" and "3f2a-2" pass; "3F2A" and "3f2a-" don't.
  std::size_t dash = text.find('-');
  std::string_view hex = text.substr(0, dash);
  return !hex.empty() &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         (dash == std::string_view::npos || all_digits(text.substr(dash + 1)));
}

// PROGRAM.PID of PROGRAM.PID.COLLECTOR, or PROGRAM.PID.INSTANCE of
// PROGRAM.PID.INSTANCE.COLLECTOR (the program may hold dots), or the whole
// name where there is no numeric pid to tell processes apart by.
std::string process_of(const std::string& name) {
  // "app.12.sweep" gives "app.12" and "app.12.3fa.sweep" gives "app.12.3fa", while "app.v1.sweep"
  // comes back whole. The tests for position 0 keep the next rfind's start from wrapping around.
  std::size_t collector = name.rfind('.');
  if (collector == std::string::npos || collector == 0) return name;
  std::size_t before = name.rfind('.', collector - 1);
  if (before == std::string::npos) return name;
  std::string_view last = std::string_view(name).substr(before + 1, collector - before - 1);
  // An instance of digits alone passes here as if it were the pid, with the same result:
  // "app.12.345.sweep" gives "app.12.345".
  if (all_digits(last)) return name.substr(0, collector);
  if (!instance_like(last) || before == 0) return name;
  std::size_t pid = name.rfind('.', before - 1);
  if (pid == std::string::npos || !all_digits(std::string_view(name).substr(pid + 1, before - pid - 1))) return name;
  return name.substr(0, collector);
}

}  // namespace

std::uint32_t SiteTable::process_id(const std::string& name) {
  auto found = process_ids_.find(name);
  if (found != process_ids_.end()) return found->second;
  std::string process = process_of(name);
  // With no short name it is shown in full, and its process stands as its own group.
  return process_id(name, std::string(), process, process);
}

std::uint32_t SiteTable::process_id(const std::string& name, const std::string& short_name, const std::string& process,
                                    const std::string& group) {
  // A new name takes the next id, and each vector indexed by id gains one entry below, so they
  // stay in step. For a known name the other arguments are ignored.
  auto [it, added] = process_ids_.try_emplace(name, static_cast<std::uint32_t>(process_names_.size()));
  if (added) {
    process_names_.push_back(name);
    short_names_.push_back(short_name == name ? std::string() : short_name);
    auto [at, new_process] = processes_.try_emplace(process, static_cast<std::uint32_t>(processes_.size()));
    process_of_id_.push_back(at->second);
    auto in_group = groups_.try_emplace(group, static_cast<std::uint32_t>(group_sizes_.size())).first;
    if (in_group->second == group_sizes_.size()) group_sizes_.push_back(0);
    // Counts processes, not names: two collectors' reports of one process leave the group at 1. A
    // second process makes it 2, and process_name() then shows the full names of both.
    if (new_process) ++group_sizes_[in_group->second];
    group_of_id_.push_back(in_group->second);
  }
  return it->second;
}

// An unknown name is returned as the caller's own reference, so the result lives no longer than
// NAME. The answer can change while reports are still being read, as groups grow.
const std::string& SiteTable::shown_process(const std::string& name) const {
  auto found = process_ids_.find(name);
  return found == process_ids_.end() ? name : process_name(found->second);
}

void SiteTable::sort() {
  // Equal figures are settled by the key, and no two sites in the order share one, so the result
  // doesn't depend on the order they were made in.
  std::sort(order_.begin(), order_.end(), [](const Site* a, const Site* b) {
    if (a->bytes != b->bytes) return a->bytes > b->bytes;
    if (a->blocks != b->blocks) return a->blocks > b->blocks;
    // A null file sorts before every text.
    return std::tie(a->file, a->line, a->context_key) < std::tie(b->file, b->line, b->context_key);
  });
}

}  // namespace zembrix_report
