// A suppression file: one pattern a line, '*' matching any run of
// characters, matched whole against a site's `FILE:LINE`; first match wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zembrix_report {

struct Pattern {
  std::string text;
  std::uint64_t line = 0;     // in the file, from 1
  std::uint64_t matched = 0;  // blocks of the sites it took
};

class Suppressions {
public:
  // Throws InputError naming PATH (and PATH:LINE for a malformed pattern).
  static Suppressions load(const std::string& path);
  // The first pattern matching SUBJECT, or nullptr.
  Pattern* match(const std::string& subject);
  // The first pattern matching any of SUBJECTS, or nullptr.
  Pattern* match_any(const std::vector<std::string>& subjects);
  const std::vector<Pattern>& patterns() const { return patterns_; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  std::vector<Pattern> patterns_;
};

bool glob_match(const std::string& pattern, const std::string& subject);

}  // namespace zembrix_report
