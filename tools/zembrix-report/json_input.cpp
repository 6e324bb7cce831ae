#include "json_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "input_error.h"

namespace zembrix_report {

std::string read_whole(const std::string& path) {
  if (path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    if (std::cin.bad()) throw InputError("<stdin>: cannot read");
    return all.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot read: " + std::strerror(errno));
  std::ostringstream all;
  all << in.rdbuf();  // block reads, not a character at a time
  if (in.bad()) throw InputError(path + ": cannot read: " + std::strerror(errno));
  return std::move(all).str();
}

namespace {

// nlohmann's message less its "[json.exception...] parse error at line L,
// column C: " prefix: the place is given our own way.
std::string reason_of(const std::string& what) {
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

void throw_syntax_error(const std::string& path, const std::string& data, std::size_t position,
                        const std::string& what) {
  // POSITION counts from 1 and names the character the parser stopped at.
  std::size_t offset = position == 0 ? 0 : std::min<std::size_t>(position - 1, data.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (data[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw InputError(display_name(path) + ":" + std::to_string(line) + ":" + std::to_string(offset - line_start + 1) +
                   ": not valid JSON (byte offset " + std::to_string(offset) + "): " + reason_of(what));
}

}  // namespace zembrix_report
