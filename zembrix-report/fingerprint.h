#pragma once

#include <string>

#include "merged_sites.h"

namespace zembrix_report {

// The site's fingerprint, taken from its key by the rule the header
// collectors use (zembrix/detail/sites/identity.h), so that report.h's SARIF and
// this tool's name one finding alike.
std::string site_fingerprint(const Site& site);

}  // namespace zembrix_report
