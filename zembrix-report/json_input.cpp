#include "json_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "input_error.h"

namespace zembrix_report {

namespace {

// Never more than half the address space (2 GiB on a 32-bit system).
constexpr std::uint64_t kMostInput = SIZE_MAX / 2;
// Far above any report a suite writes (a million sites are a few hundred
// MB), and still short of taking all the memory there is for a file that
// never ends (a device, a pipe that keeps writing).
constexpr std::uint64_t kDefaultInput = std::min<std::uint64_t>(std::uint64_t{4} << 30, kMostInput);

}  // namespace

std::uint64_t input_limit() {
  static const std::uint64_t limit = [] {
    const char* text = std::getenv("ZEMBRIX_REPORT_MAX_INPUT_BYTES");
    if (!text || !*text) return kDefaultInput;
    std::uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
      if (*c < '0' || *c > '9' || value > (UINT64_MAX - 9) / 10)
        throw InputError(std::string("zembrix-report: ZEMBRIX_REPORT_MAX_INPUT_BYTES=") + text +
                         " is not a count of bytes");
      value = value * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    return std::min(value, kMostInput);
  }();
  return limit;
}

void read_whole(const std::string& path, std::string& data) {
  const std::string name = display_name(path);
  const std::uint64_t limit = input_limit();
  auto too_large = [&] {
    return InputError(name + ": larger than the " + std::to_string(limit) +
                      " bytes zembrix-report reads from one input (ZEMBRIX_REPORT_MAX_INPUT_BYTES sets the bound)");
  };
  std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!in) throw InputError(name + ": cannot read: " + std::strerror(errno));
  struct Closer {
    std::FILE* in;
    ~Closer() {
      if (in != stdin) std::fclose(in);
    }
  } closer{in};
  data.clear();
  // One read into a buffer of the file's size, the caller's from file to
  // file: a fresh buffer for each file was mapped anew by the C library
  // and faulted in page by page.
  struct stat about;
  const bool known = fstat(fileno(in), &about) == 0;
  if (known && S_ISDIR(about.st_mode)) throw InputError(name + ": a directory, not a file");
  try {
    if (known && S_ISREG(about.st_mode)) {
      if (static_cast<std::uint64_t>(about.st_size) > limit) throw too_large();
      if (about.st_size > 0) data.resize(static_cast<std::size_t>(about.st_size));
    }
    std::size_t got = std::fread(data.data(), 1, data.size(), in);
    data.resize(got);
    // Whatever the size said (a pipe, a device, a file still growing), read
    // to the end, but never past the bound.
    char more[65536];
    std::size_t n;
    while (!std::ferror(in) && (n = std::fread(more, 1, sizeof more, in)) > 0) {
      if (n > limit - std::min<std::uint64_t>(limit, data.size())) throw too_large();
      data.append(more, n);
    }
  } catch (const std::bad_alloc&) {
    throw InputError(name + ": too large to hold in memory (" + std::to_string(data.size()) + " bytes read)");
  }
  if (std::ferror(in)) throw InputError(name + ": cannot read: " + std::strerror(errno));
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
