// Hook places (`MODULE: SYMBOL+0xOFF [PATH+0xADDR]`, `MODULE+0xOFF
// [PATH+0xADDR]`) to source file and line, through addr2line or
// llvm-symbolizer when one is installed and the module has debug
// information. The place text is kept; the result goes beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "merged_sites.h"

namespace zembrix_report {

struct HookPlace {
  std::string module_path;
  std::uint64_t address = 0;
};
// The bracket of a hook place, or nullopt for any other text.
std::optional<HookPlace> parse_hook_place(const std::string& place);

void symbolize_sites(SiteTable& table);

}  // namespace zembrix_report
