/*
 * Gives a leak site a stable 16-digit hex identity by hashing its place, or its placeless key when
 * it has no file.
 */
#include "fingerprint.h"

#include <cstdio>

namespace zembrix_report {

namespace {

// Reading bytes as unsigned char keeps values above 127 from being sign-extended into the hash.
std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

std::string site_fingerprint(const std::optional<std::string>& file, std::uint64_t line,
                             const std::string& placeless_key) {
  std::string text = file ? *file + "\n" + std::to_string(line) : "\n0\n" + placeless_key;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(text)));
  return hex;
}

}  // namespace zembrix_report
