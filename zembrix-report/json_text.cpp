/*
 * Appends strings and numbers to a growing JSON text, scanning each string first so that plain
 * ones skip building a nlohmann value.
 */
#include "json_text.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace zembrix_report {

void append_json_string(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_number(std::string& out, std::uint64_t value) {
  // The largest value, 18446744073709551615, has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace zembrix_report
