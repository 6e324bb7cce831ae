#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zembrix_report {

// The site identity shared with report.h's SARIF: lowercase hex (16 digits)
// of FNV-1a 64 over `FILE "\n" LINE`, or over "\n0\n" + hint-or-context for
// a site with no place at all.
std::string site_fingerprint(const std::optional<std::string>& file, std::uint64_t line,
                             const std::string& placeless_key);

}  // namespace zembrix_report
