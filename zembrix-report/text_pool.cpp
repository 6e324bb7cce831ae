#include "text_pool.h"

#include <functional>

namespace zembrix_report {

std::size_t TextPool::slot_of(std::string_view text, std::size_t hash) const {
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    std::uint32_t held = slots_[i];
    if (held == 0 || (hashes_[held - 1] == hash && texts_[held - 1] == text)) return i;
  }
}

void TextPool::grow() {
  std::vector<std::uint32_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  std::size_t mask = slots_.size() - 1;
  for (std::uint32_t held : old) {
    if (held == 0) continue;
    std::size_t i = hashes_[held - 1] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = held;
  }
}

std::uint32_t TextPool::intern(std::string_view text) {
  // Kept at most half full: probes stay short.
  if ((texts_.size() + 1) * 2 > slots_.size()) grow();
  std::size_t hash = std::hash<std::string_view>()(text);
  std::size_t i = slot_of(text, hash);
  if (slots_[i] == 0) {
    texts_.emplace_back(text);
    hashes_.push_back(hash);
    slots_[i] = static_cast<std::uint32_t>(texts_.size());
  }
  return slots_[i] - 1;
}

std::uint32_t TextPool::find(std::string_view text) const {
  if (slots_.empty()) return kNone;
  std::uint32_t held = slots_[slot_of(text, std::hash<std::string_view>()(text))];
  return held == 0 ? kNone : held - 1;
}

}  // namespace zembrix_report
