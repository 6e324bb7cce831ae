/*
 * Turns a leak site's key, or a plain text, into a hex fingerprint.
 */
#include "fingerprint.h"

#include <zembrix/detail/sites/identity.h>

#include <cstdint>
#include <cstdio>

namespace zembrix_report {

std::string site_fingerprint(const Site& site) {
  zembrix_sites_key key{};
  key.kind = ZEMBRIX_SITE_LEAK;
  key.line = site.line;
  if (site.file) {
    key.file = site.file->data();
    key.file_length = site.file->size();
  } else {
    // The key holds only pointers and lengths, so these views must last until the call below.
    std::string_view program = site.program(), context = site.context();
    key.program = program.data();
    key.program_length = program.size();
    key.context = context.data();
    key.context_length = context.size();
  }
  char hex[17];
  zembrix_sites_key_fingerprint(&key, hex);
  return hex;
}

std::string fnv1a_hex(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Read as unsigned: a signed byte from 0x80 up would be sign-extended and flip the hash's high
  // bits too.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

}  // namespace zembrix_report
