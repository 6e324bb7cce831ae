// Texts kept once each: a million sites read from reports name a few hundred
// thousand files and contexts, and a copy per site was most of a merge's
// allocations. A text's address never changes once it is in.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace zembrix_report {

class TextPool {
public:
  // The id of TEXT, added if new. Ids count from 0 in the order texts came.
  std::uint32_t intern(std::string_view text);
  // The id of TEXT if it is in, else kNone.
  std::uint32_t find(std::string_view text) const;
  const std::string& text(std::uint32_t id) const { return texts_[id]; }

  static constexpr std::uint32_t kNone = 0xffffffffu;

private:
  std::size_t slot_of(std::string_view text, std::size_t hash) const;
  void grow();

  std::deque<std::string> texts_;
  std::vector<std::size_t> hashes_;   // by id, so growing need not hash again
  std::vector<std::uint32_t> slots_;  // id + 1; 0 is empty (open addressing, linear probing)
};

}  // namespace zembrix_report
