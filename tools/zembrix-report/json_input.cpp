#include "json_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "input_error.h"

namespace zembrix_report {

namespace {

std::string read_whole(const std::string& path) {
  if (path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    if (std::cin.bad()) throw InputError("<stdin>: cannot read");
    return all.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot read: " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(path + ": cannot read: " + std::strerror(errno));
  return data;
}

// nlohmann's message less its "[json.exception...] parse error at line L,
// column C: " prefix: the place is given our own way.
std::string reason_of(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  auto column = what.find("column ");
  auto colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  // It quotes the text it stopped at, which may be the invalid UTF-8 or a
  // control character: shown as \xNN, the message stays one clean line.
  std::string clean;
  for (unsigned char c : reason) {
    if (c >= 0x20 && c < 0x7f) {
      clean += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      clean += hex;
    }
  }
  return clean;
}

}  // namespace

std::string display_name(const std::string& path) { return path == "-" ? "<stdin>" : path; }

Json parse_json_file(const std::string& path) {
  std::string data = read_whole(path);
  try {
    return Json::parse(data);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts from 1 and names the character the parser stopped at.
    std::size_t offset = e.byte == 0 ? 0 : std::min<std::size_t>(e.byte - 1, data.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (data[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw InputError(display_name(path) + ":" + std::to_string(line) + ":" +
                     std::to_string(offset - line_start + 1) + ": not valid JSON (byte offset " +
                     std::to_string(offset) + "): " + reason_of(e));
  }
}

void Fields::fail(const std::string& where, const std::string& what) const {
  throw InputError(display_name(source_) + ": at " + (where.empty() ? "the top" : where) + ": " + what);
}

const Json& Fields::member(const Json& object, const char* name, const std::string& where) const {
  auto it = object.find(name);
  if (it == object.end()) fail(member_path(where, name), "missing");
  return *it;
}

const Json* Fields::optional_member(const Json& object, const char* name) const {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::uint64_t Fields::count(const Json& value, const std::string& where) const {
  if (!value.is_number_unsigned()) fail(where, "expected an integer >= 0, found " + value.dump());
  return value.get<std::uint64_t>();
}

std::optional<std::uint64_t> Fields::count_or_null(const Json& value, const std::string& where) const {
  if (value.is_null()) return std::nullopt;
  return count(value, where);
}

const std::string& Fields::text(const Json& value, const std::string& where) const {
  if (!value.is_string()) fail(where, "expected a string, found " + value.dump());
  return value.get_ref<const std::string&>();
}

std::optional<std::string> Fields::text_or_null(const Json& value, const std::string& where) const {
  if (value.is_null()) return std::nullopt;
  return text(value, where);
}

const Json& Fields::array(const Json& value, const std::string& where) const {
  if (!value.is_array()) fail(where, "expected an array");
  return value;
}

const Json& Fields::object(const Json& value, const std::string& where) const {
  if (!value.is_object()) fail(where, "expected an object");
  return value;
}

std::string Fields::header(const Json& document, const char* format_a, const char* format_b) const {
  std::string expected = std::string("\"") + format_a + "\"" + (format_b ? std::string(" or \"") + format_b + "\"" : "");
  if (!document.is_object() || !document.contains("format") || !document["format"].is_string())
    fail("", "not a Zembrix report (no \"format\" member; expected " + expected + ")");
  const std::string& format = document["format"].get_ref<const std::string&>();
  if (format != format_a && !(format_b && format == format_b))
    fail("format", "\"" + format + "\" is not " + expected);
  const Json& version = member(document, "version", "");
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1)
    fail("version", "version " + version.dump() + " of \"" + format + "\" is not known (only 1 is)");
  return format;
}

}  // namespace zembrix_report
