#include "suppression_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <zembrix/detail/sites/identity.h>

#include "input_error.h"

namespace zembrix_report {

// The rules are the header collectors' (zembrix/detail/sites/identity.h): a file
// a process reads and the one given here mean the same.
bool glob_match(const std::string& pattern, const std::string& subject) {
  return zembrix_sites_glob_n(pattern.data(), pattern.size(), subject.data(), subject.size()) != 0;
}

Suppressions Suppressions::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": " ZEMBRIX_SITES_UNREADABLE + std::strerror(errno));
  Suppressions result;
  result.path_ = path;
  std::string line;
  for (std::uint64_t number = 1; std::getline(in, line); ++number) {
    // A byte-order mark, as some editors write one at the start of a UTF-8
    // file, is not part of the first pattern.
    std::size_t skip = number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const char* begin = line.data() + skip;
    const char* end = line.data() + line.size();
    if (zembrix_sites_pattern_of_line(&begin, &end) == 0) continue;
    std::string pattern(begin, end);
    if (const char* why = zembrix_sites_pattern_problem(pattern.data(), pattern.size()))
      throw InputError(path + ":" + std::to_string(number) + ": " ZEMBRIX_SITES_MALFORMED + why);
    result.patterns_.push_back(Pattern{std::move(pattern), number, 0});
  }
  if (in.bad()) throw InputError(path + ": " ZEMBRIX_SITES_UNREADABLE + std::strerror(errno));
  return result;
}

Pattern* Suppressions::match(const std::string& subject) {
  for (Pattern& pattern : patterns_)
    if (glob_match(pattern.text, subject)) return &pattern;
  return nullptr;
}

Pattern* Suppressions::match_any(const std::vector<std::string>& subjects) {
  for (Pattern& pattern : patterns_)
    for (const std::string& subject : subjects)
      if (glob_match(pattern.text, subject)) return &pattern;
  return nullptr;
}

}  // namespace zembrix_report
