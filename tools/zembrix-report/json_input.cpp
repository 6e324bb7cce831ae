#include "json_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "input_error.h"

namespace zembrix_report {

void read_whole(const std::string& path, std::string& data) {
  if (path == "-") {
    std::ostringstream all;
    all << std::cin.rdbuf();
    if (std::cin.bad()) throw InputError("<stdin>: cannot read");
    data = std::move(all).str();
    return;
  }
  // One read into a buffer of the file's size, the caller's from file to
  // file: a fresh buffer for each file was mapped anew by the C library
  // and faulted in page by page.
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) throw InputError(path + ": cannot read: " + std::strerror(errno));
  data.clear();
  if (std::fseek(in, 0, SEEK_END) == 0) {
    long size = std::ftell(in);
    if (size > 0) data.resize(static_cast<std::size_t>(size));
    std::rewind(in);
  }
  std::size_t got = std::fread(data.data(), 1, data.size(), in);
  data.resize(got);
  // Whatever the size said (a pipe, a file still growing), read to the end.
  char more[65536];
  std::size_t n;
  while (!std::ferror(in) && (n = std::fread(more, 1, sizeof more, in)) > 0) data.append(more, n);
  bool failed = std::ferror(in) != 0;
  int saved = errno;
  std::fclose(in);
  if (failed) throw InputError(path + ": cannot read: " + std::strerror(saved));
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
