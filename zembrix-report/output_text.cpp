/*
 * Turns report text and site data into strings that can be shown in a terminal, an HTML page, a
 * Markdown table or a SARIF URI. The three text escapers share escape_control() for control
 * characters and differ in the markup they escape around it. The remaining functions describe a
 * site's place, frames and sizes without escaping anything, so their results still have to pass
 * through the escaper of the format they go into.
 */
#include "output_text.h"

#include <algorithm>

#include "stacks.h"

namespace zembrix_report {

namespace {

// If a control character starts at TEXT[I] (C0, DEL, C1, or a mark of
// direction or a line break, as UTF-8), appends it to OUT as text ("\n",
// "\x1b", "\u009b", "\u202e") and returns its length in bytes; returns 0
// otherwise. Raw, a newline or a carriage return forges a line of its own
// and an escape drives the terminal that shows it.
std::size_t escape_control(const std::string& text, std::size_t i, std::string& out, const char* backslash) {
  // BACKSLASH is what the escape begins with: one backslash normally, two where the output format
  // would swallow one.
  static const char kHex[] = "0123456789abcdef";
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == 0xc2 && i + 1 < text.size()) {
    unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) {
      out += backslash;
      out += "u00";
      out += kHex[next >> 4];
      out += kHex[next & 15];
      return 2;
    }
  }
  // The marks that reorder or break the text around them: raw, a name
  // shows as another name, or as a line of its own where a viewer breaks
  // at U+2028.
  static const struct {
    const char* utf8;
    const char* code;
  } kMarks[] = {{"\xd8\x9c", "061c"},     {"\xe2\x80\x8e", "200e"}, {"\xe2\x80\x8f", "200f"}, {"\xe2\x80\xa8", "2028"},
                {"\xe2\x80\xa9", "2029"}, {"\xe2\x80\xaa", "202a"}, {"\xe2\x80\xab", "202b"}, {"\xe2\x80\xac", "202c"},
                {"\xe2\x80\xad", "202d"}, {"\xe2\x80\xae", "202e"}, {"\xe2\x81\xa6", "2066"}, {"\xe2\x81\xa7", "2067"},
                {"\xe2\x81\xa8", "2068"}, {"\xe2\x81\xa9", "2069"}};
  // Every mark in the table starts with one of these two bytes, so other text skips the scan. A
  // mark with another first byte would need adding here as well.
  if (c == 0xd8 || c == 0xe2) {
    for (const auto& mark : kMarks) {
      std::size_t n = std::char_traits<char>::length(mark.utf8);
      if (text.compare(i, n, mark.utf8) == 0) {
        out += backslash;
        out += 'u';
        out += mark.code;
        return n;
      }
    }
  }
  // Bytes from 0x80 up that matched nothing above are ordinary UTF-8 and stay as they are.
  if (c >= 0x20 && c != 0x7f) return 0;
  out += backslash;
  switch (c) {
    case '\n':
      out += 'n';
      break;
    case '\r':
      out += 'r';
      break;
    case '\t':
      out += 't';
      break;
    default:
      out += 'x';
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
  return 1;
}

}  // namespace

std::string visible(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The loop adds one itself, so a two-byte character moves i by one here and by one there.
    if (std::size_t n = escape_control(text, i, out, "\\"))
      i += n - 1;
    else
      out += text[i];
  }
  return out;
}

// Both kinds of quote are escaped, so the result also fits inside a quoted attribute value.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (std::size_t n = escape_control(text, i, out, "\\")) {
      i += n - 1;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Line breaks and tabs become spaces before escape_control() could spell them out, since a raw
// line break would end the table row. "a|b" becomes "a\|b".
std::string markdown_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\n':
      case '\r':
      case '\t':
        out += ' ';
        break;
      case '|':
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '#':
      case '~':
        out += '\\';
        out += c;
        break;
      default:
        // The backslash of the escape escaped in turn, so that it shows.
        if (std::size_t n = escape_control(text, i, out, "\\\\"))
          i += n - 1;
        else
          out += c;
    }
  }
  return out;
}

std::string path_uri(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string prefix;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    prefix = "file:///" + p.substr(0, 2);
    p.erase(0, 2);
  } else if (!p.empty() && p[0] == '/') {
    std::size_t slashes = p.find_first_not_of('/');
    p.erase(0, slashes == std::string::npos ? p.size() : slashes - 1);
    prefix = "file://";
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = prefix;
  // Unsigned, so that the shift yields 0 to 15 for bytes above 0x7f too. A colon is encoded:
  // "lib:x.c" becomes "lib%3Ax.c" and cannot read as a scheme.
  for (unsigned char c : p) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where a multiple of three digits is left: in "1234567" before the second digit
    // (six left) and the fifth (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string place_text(const Site& site) {
  if (site.stack) return site.stack->place;
  if (!site.file) return "(no place) " + std::string(site.context());
  if (site.line == 0) return *site.file;
  return *site.file + ":" + std::to_string(site.line);
}

std::string library_frames(const Site& site) { return site.stack ? library_frames(*site.stack) : std::string(); }

std::string library_frames(const Stack& stack) {
  std::string out;
  // HOST is the index of the place's own frame, so the frames before it are the library's; the
  // second test holds where HOST lies past the end.
  for (std::size_t i = 0; i < stack.host && i < stack.frames.size(); ++i)
    out += (i ? kFrameSeparator : "") + stack.frames[i].stable_text();
  return out;
}

std::vector<std::pair<std::string, std::vector<const Site*>>> host_groups(const std::vector<const Site*>& rows) {
  std::vector<std::pair<std::string, std::vector<const Site*>>> groups;
  for (const Site* site : rows) {
    if (!site->stack) continue;
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == site->stack->place; });
    // insert() may move the groups, so the iterator is taken anew from its result. The pointers
    // kept are those of ROWS, so the sites must outlive the groups.
    if (group == groups.end()) group = groups.insert(groups.end(), {site->stack->place, {}});
    group->second.push_back(site);
  }
  return groups;
}

std::string size_range(const Site& site) {
  if (!site.min_size || !site.max_size) return "";
  if (*site.min_size == *site.max_size) return std::to_string(*site.min_size);
  return std::to_string(*site.min_size) + ".." + std::to_string(*site.max_size);
}

}  // namespace zembrix_report
