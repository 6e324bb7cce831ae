// The command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zembrix_report {

enum class FailOn { kDefault, kNew, kAny, kNever };

struct Options {
  std::vector<std::string> reports;
  std::optional<std::string> suppressions, baseline, location, source_root;
  std::vector<std::string> json, sarif, markdown, html;
  FailOn fail_on = FailOn::kDefault;
  bool symbolize = true;
  // Seconds each symbolizer process may take (--symbolizer-timeout, else
  // ZEMBRIX_REPORT_SYMBOLIZER_TIMEOUT); 0: no bound. Unset: the default.
  std::optional<unsigned> symbolizer_timeout;
  bool allow_empty = false;  // no report at all is a run that checked nothing
  bool help = false, version = false;
};

// Throws InputError with a usage message.
Options parse_options(int argc, char** argv);
extern const char* const kUsage;

}  // namespace zembrix_report
