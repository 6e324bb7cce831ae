// Reading a JSON file, and the pieces of messages that name the place in
// it: line:column and byte offset for a syntax error (invalid UTF-8
// included), the member's path (e.g. sites[3].line) for a wrong member.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zembrix_report {

using Json = nlohmann::json;

// Reads PATH whole ("-": standard input) into DATA, refusing a directory
// and anything longer than input_limit(). Throws InputError naming PATH.
void read_whole(const std::string& path, std::string& data);
// The most bytes one input may hold: 4 GiB, or ZEMBRIX_REPORT_MAX_INPUT_BYTES
// (a count of bytes) where set. Throws InputError for a value that is not one.
std::uint64_t input_limit();
// The message for a syntax error at POSITION (nlohmann's count, from 1) of
// DATA, read from PATH; WHAT is nlohmann's own message.
[[noreturn]] void throw_syntax_error(const std::string& path, const std::string& data, std::size_t position,
                                     const std::string& what);
// The name messages give a path by.
std::string display_name(const std::string& path);

inline std::string member_path(const std::string& where, const char* name) {
  return where.empty() ? std::string(name) : where + "." + name;
}
inline std::string index_path(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

}  // namespace zembrix_report
