// Reading a JSON file and checking its fields, with errors that name the
// file and the place: line:column and byte offset for a syntax error (invalid
// UTF-8 included), the member's path (e.g. sites[3].line) for a wrong field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zembrix_report {

using Json = nlohmann::json;

// Reads PATH whole ("-": standard input) and parses it. Throws InputError.
Json parse_json_file(const std::string& path);
// The name messages give a path by.
std::string display_name(const std::string& path);

// Field access for one document; every failure throws InputError naming
// the source and the member's path.
class Fields {
 public:
  explicit Fields(std::string source) : source_(std::move(source)) {}
  [[noreturn]] void fail(const std::string& where, const std::string& what) const;

  const Json& member(const Json& object, const char* name, const std::string& where) const;
  const Json* optional_member(const Json& object, const char* name) const;
  std::uint64_t count(const Json& value, const std::string& where) const;
  std::optional<std::uint64_t> count_or_null(const Json& value, const std::string& where) const;
  const std::string& text(const Json& value, const std::string& where) const;
  std::optional<std::string> text_or_null(const Json& value, const std::string& where) const;
  const Json& array(const Json& value, const std::string& where) const;
  const Json& object(const Json& value, const std::string& where) const;

  // Checks "format" (one of the two given; the second may be null) and
  // "version" 1; returns the format.
  std::string header(const Json& document, const char* format_a, const char* format_b) const;

 private:
  std::string source_;
};

inline std::string member_path(const std::string& where, const char* name) {
  return where.empty() ? std::string(name) : where + "." + name;
}
inline std::string index_path(const std::string& where, std::size_t i) {
  return where + "[" + std::to_string(i) + "]";
}

}  // namespace zembrix_report
