// Hook places (`MODULE: SYMBOL+0xOFF [PATH+0xADDR]`, `MODULE+0xOFF
// [PATH+0xADDR]`) to source file and line, through addr2line or
// llvm-symbolizer when one is installed and the module has debug
// information. The place text is kept; the result goes beside it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "merged_sites.h"

namespace zembrix_report {

struct HookPlace {
  std::string module_path;
  std::uint64_t address = 0;
};
// The bracket of a hook place, or nullopt for any other text.
std::optional<HookPlace> parse_hook_place(const std::string& place);

// Addresses gathered, then resolved together: one symbolizer process per
// module however many addresses it has (they go in on its standard
// input), and each address asked once. A symbolizer process that has not
// answered within the timeout is killed and its module's frames stay
// unresolved.
class Symbolizer {
public:
  // Long enough for a large module's debug information to be read.
  static constexpr unsigned kDefaultTimeoutSeconds = 120;
  // TIMEOUT_SECONDS for each symbolizer process; 0: wait as long as it takes.
  explicit Symbolizer(unsigned timeout_seconds = kDefaultTimeoutSeconds) : timeout_seconds_(timeout_seconds) {}
  // Asks for ADDRESS in MODULE at the next resolve() (a module that is not a
  // regular file is never asked: a device or a pipe would hang the tool).
  void want(const std::string& module, std::uint64_t address);
  void resolve();
  // What resolve() found; nullopt for an address not asked or not found.
  std::optional<Resolved> answer(const std::string& module, std::uint64_t address) const;

private:
  enum class Found { kNotYet, kAddr2line, kLlvmSymbolizer };  // the tool that answered
  // Per module, per address: the answer, or nullopt where none was found;
  // absent where not asked yet.
  std::map<std::string, std::map<std::uint64_t, std::optional<Resolved>>> answers_;
  std::map<std::string, std::set<std::uint64_t>> wanted_;
  Found tool_ = Found::kNotYet;
  unsigned timeout_seconds_;
};

// The one-frame hook places of TABLE's sites not resolved yet.
void symbolize_sites(SiteTable& table, Symbolizer& symbolizer);

}  // namespace zembrix_report
