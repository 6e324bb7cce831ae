// JSON written as text, a member at a time, for the outputs whose size grows
// with the sites (the merged JSON and SARIF): a document tree per site cost
// several times the writing itself. Strings come out exactly as nlohmann
// would write them, so the outputs stay the library's own format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zembrix_report {

// Appends TEXT as a JSON string: plain printable ASCII as it is, anything else
// (escapes, UTF-8, bytes that are not UTF-8, shown as U+FFFD) left to nlohmann.
void append_json_string(std::string& out, std::string_view text);
void append_number(std::string& out, std::uint64_t value);

// One object's members, written into OUT in the order they are added.
class JsonMembers {
public:
  explicit JsonMembers(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  // Writes the name; the value is the caller's to append.
  std::string& name(const char* name) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
    return out_;
  }
  void add(const char* n, std::uint64_t value) { append_number(name(n), value); }
  void add(const char* n, const std::optional<std::uint64_t>& value) {
    if (value)
      add(n, *value);
    else
      name(n) += "null";
  }
  // TEXT: a literal of ours, written as it is (nullptr: null).
  void add_literal(const char* n, const char* text) {
    name(n);
    if (text) {
      out_ += '"';
      out_ += text;
      out_ += '"';
    } else {
      out_ += "null";
    }
  }
  void add(const char* n, const std::string* text) {
    name(n);
    if (text)
      append_json_string(out_, *text);
    else
      out_ += "null";
  }
  void add(const char* n, const std::string& text) { add(n, &text); }
  void add(const char* n, const std::optional<std::string>& text) { add(n, text ? &*text : nullptr); }
  // An array of COUNT strings, the i-th being TEXT(i).
  template <class Text>
  void add_strings(const char* n, std::size_t count, Text text) {
    name(n) += '[';
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out_ += ',';
      append_json_string(out_, text(i));
    }
    out_ += ']';
  }

private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zembrix_report
