#include "sites.h"

#include <algorithm>
#include <tuple>

namespace zembrix_report {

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

void Site::add_context(const std::string& context) {
  if (std::find(contexts.begin(), contexts.end(), context) != contexts.end()) return;
  if (contexts.size() < kContextsKept) {
    contexts.push_back(context);
    return;
  }
  if (!more_contexts) more_contexts = std::make_unique<std::unordered_set<std::string>>();
  more_contexts->insert(context);
}

void Site::add_process(std::uint32_t id) {
  // Every id is kept (a few bytes each): the count past the cap must be of
  // distinct processes, and the same process can come through several reports.
  if (std::find(processes.begin(), processes.end(), id) == processes.end()) processes.push_back(id);
}

// The line leads and ends with ':', so no file or context text can make two
// keys collide.
std::string SiteTable::key(const std::optional<std::string>& file, std::uint64_t line,
                           const std::string& context_key) {
  std::string k = file ? "f" : "n";
  k += std::to_string(line);
  k += ':';
  k += file ? *file : context_key;
  return k;
}

Site& SiteTable::at(const std::optional<std::string>& file, std::uint64_t line,
                    const std::string& context_key) {
  auto [it, added] = index_.try_emplace(key(file, line, context_key), nullptr);
  if (added) {
    Site& site = store_.emplace_back();
    site.file = file;
    site.line = line;
    if (!file) site.context_key = context_key;
    it->second = &site;
    order_.push_back(&site);
  }
  return *it->second;
}

const Site* SiteTable::find(const Site& like) const {
  auto it = index_.find(key(like.file, like.line, like.context_key));
  return it == index_.end() ? nullptr : it->second;
}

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
