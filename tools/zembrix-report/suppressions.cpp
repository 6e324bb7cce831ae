/*
 * Loads suppression patterns and finds the one that takes a given subject. Loading strips comments
 * and blanks, refuses malformed patterns and keeps the file's order, which the search then
 * follows. A match is a pointer into the stored list, so the caller can raise that pattern's count
 * in place.
 */
#include "suppressions.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "input_error.h"

namespace zembrix_report {

namespace {

constexpr std::size_t kLongestPattern = 4096;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Why the pattern cannot be used, or nullptr.
const char* malformed(const std::string& pattern) {
  if (pattern.size() > kLongestPattern) return "pattern longer than 4096 bytes";
  // Unsigned, so bytes from 0x80 up (UTF-8 names) don't turn negative and count as control
  // characters.
  for (unsigned char c : pattern)
    if (c < 0x20 || c == 0x7f) return "control character in the pattern";
  if (pattern.find('*') != std::string::npos) return nullptr;
  std::size_t digits = pattern.size();
  while (digits > 0 && pattern[digits - 1] >= '0' && pattern[digits - 1] <= '9') --digits;
  // "a.c:12" stops at digits = 4 with ':' before it and passes; "a.c" has no digits and "12"
  // nothing before them.
  if (digits == pattern.size() || digits == 0 || pattern[digits - 1] != ':')
    return "a pattern without '*' must end in :LINE (it is matched against FILE:LINE)";
  return nullptr;
}

}  // namespace

// Iterative with one backtrack point: the last '*' seen can always take
// over what an earlier one would have, so linear-ish and no recursion.
bool glob_match(const std::string& pattern, const std::string& subject) {
  std::size_t p = 0, s = 0, star = std::string::npos, resume = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == subject[s]) {
      ++p;
      ++s;
    } else if (star != std::string::npos) {
      // Lets the last '*' take one more character and retries: "*ab" on "aab" fails at the second
      // 'a', resumes there and matches.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern text means the subject ended too early.
  return p == pattern.size();
}

Suppressions Suppressions::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot read the suppression file: " + std::strerror(errno));
  Suppressions result;
  result.path_ = path;
  std::string line;
  for (std::uint64_t number = 1; std::getline(in, line); ++number) {
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::size_t begin = 0, end = line.size();
    while (begin < end && blank(line[begin])) ++begin;
    while (end > begin && blank(line[end - 1])) --end;
    if (begin == end) continue;
    std::string pattern = line.substr(begin, end - begin);
    if (const char* why = malformed(pattern))
      throw InputError(path + ":" + std::to_string(number) + ": malformed suppression: " + why);
    result.patterns_.push_back(Pattern{std::move(pattern), number, 0});
  }
  // getline stops alike at the end and on a read error; without this a partly read list would pass
  // as whole.
  if (in.bad()) throw InputError(path + ": cannot read the suppression file: " + std::strerror(errno));
  return result;
}

Pattern* Suppressions::match(const std::string& subject) {
  for (Pattern& pattern : patterns_)
    if (glob_match(pattern.text, subject)) return &pattern;
  return nullptr;
}

}  // namespace zembrix_report
