#pragma once

#include <string>

#include "merged_sites.h"

namespace zembrix_report {

// The site's fingerprint, taken from its key by the rule the header
// collectors use (zembrix/detail/sites/identity.h), so that report.h's SARIF and
// this tool's name one finding alike.
std::string site_fingerprint(const Site& site);
// Lowercase hex FNV-1a 64 of TEXT, 16 digits: a refusal's and a crash's
// fingerprint, whose texts no leak site's key can be.
std::string fnv1a_hex(const std::string& text);

}  // namespace zembrix_report
