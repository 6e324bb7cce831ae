#include "stacks.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "merged_sites.h"
#include "symbolize.h"

namespace zembrix_report {

namespace {

// "+0xHEX" ending TEXT at END: the number, and where the '+' is.
std::optional<std::pair<std::uint64_t, std::size_t>> trailing_hex(const std::string& text, std::size_t end) {
  std::size_t plus = text.rfind("+0x", end);
  if (plus == std::string::npos || plus + 3 >= end || end - (plus + 3) > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = plus + 3; i < end; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return std::make_pair(value, plus);
}

std::string hex(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value);
  return "0x" + out;
}

}  // namespace

std::string StackFrame::stable_text() const {
  if (module == "?") return "?";
  return module + (symbol.empty() ? "" : ": " + symbol) + "+" + hex(offset);
}

std::optional<StackFrame> parse_frame(const std::string& text) {
  if (text.size() < 6 || text.back() != ']') return std::nullopt;
  std::size_t open = text.rfind(" [");
  if (open == std::string::npos || open == 0) return std::nullopt;
  auto address = trailing_hex(text, text.size() - 1);
  if (!address || address->second < open + 3) return std::nullopt;
  auto offset = trailing_hex(text, open);
  if (!offset || offset->second == 0) return std::nullopt;
  StackFrame frame;
  frame.text = text;
  frame.path = text.substr(open + 2, address->second - open - 2);
  frame.address = address->first;
  frame.offset = offset->first;
  std::string head = text.substr(0, offset->second);  // MODULE or MODULE: SYMBOL
  std::size_t colon = head.find(": ");
  frame.module = head.substr(0, colon);
  if (colon != std::string::npos) frame.symbol = head.substr(colon + 2);
  if (frame.module.empty() || (colon != std::string::npos && frame.symbol.empty())) return std::nullopt;
  return frame;
}

std::optional<std::vector<StackFrame>> parse_stack(const std::string& text) {
  static const std::string kSplit = std::string("]") + kFrameSeparator;
  std::vector<StackFrame> frames;
  std::size_t start = 0, from = 0;
  for (;;) {
    std::size_t at = text.find(kSplit, from);
    if (at == std::string::npos) break;
    // A split only where a frame follows: the text up to its own ']' holds
    // " [" and "+0x".
    std::size_t next = at + kSplit.size(), close = text.find(']', next);
    std::size_t bracket = text.find(" [", next);
    if (close == std::string::npos || bracket == std::string::npos || bracket > close ||
        text.find("+0x", next) > close) {
      from = at + 1;
      continue;
    }
    auto frame = parse_frame(text.substr(start, at + 1 - start));
    if (!frame || frames.size() == kMaxFrames) return std::nullopt;
    frames.push_back(std::move(*frame));
    start = from = next;
  }
  if (frames.empty()) return std::nullopt;
  auto last = parse_frame(text.substr(start));
  if (!last || frames.size() == kMaxFrames) return std::nullopt;
  frames.push_back(std::move(*last));
  return frames;
}

std::size_t host_frame(const std::vector<StackFrame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].relative_file) return i;
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (frames[i].module != frames[0].module) return i;
  return frames.size() - 1;
}

std::string stack_key(const std::vector<StackFrame>& frames, std::size_t host, std::string* place) {
  std::string key;
  for (std::size_t i = 0; i < host; ++i) key += frames[i].stable_text() + kFrameSeparator;
  const StackFrame& frame = frames[host];
  *place = frame.relative_file ? *frame.relative_file + ":" + std::to_string(frame.line) : frame.stable_text();
  return key + *place;
}

std::shared_ptr<Stack> stack_of_key(const std::string& text, const std::string& key) {
  auto stack = std::make_shared<Stack>();
  stack->text = text;
  if (auto frames = parse_stack(text)) stack->frames = std::move(*frames);
  const std::size_t separator = std::char_traits<char>::length(kFrameSeparator);
  std::size_t last = 0;
  for (std::size_t at = key.find(kFrameSeparator); at != std::string::npos; at = key.find(kFrameSeparator, at + 1)) {
    ++stack->host;  // the key holds the library frames before the host
    last = at + separator;
  }
  stack->place = key.substr(last);
  if (!stack->frames.empty() && stack->host >= stack->frames.size()) stack->host = stack->frames.size() - 1;
  return stack;
}

std::optional<std::string> under_root(const std::string& root, const std::string& file) {
  std::filesystem::path path(file);
  if (!path.is_absolute()) return std::nullopt;
  std::string normal = path.lexically_normal().generic_string();
  std::string prefix = root == "/" ? root : root + "/";
  if (normal.size() <= prefix.size() || normal.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return normal.substr(prefix.size());
}

std::string source_root_of(const std::string& dir) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(dir.empty() ? "." : dir, error);
  std::string root = path.lexically_normal().generic_string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

void fold_stacks(SiteTable& table, Symbolizer* symbolizer, const std::string& root) {
  struct Found {
    Site* site;
    std::vector<StackFrame> frames;
  };
  std::vector<Found> stacked;
  for (Site& site : table.sites()) {
    if (site.stack || !site.file || site.line != 0) continue;
    if (auto frames = parse_stack(*site.file)) stacked.push_back({&site, std::move(*frames)});
  }
  if (symbolizer) {
    for (const Found& found : stacked)
      for (const StackFrame& frame : found.frames) symbolizer->want(frame.path, frame.address);
    // The one-frame places too: their modules are often the stacks' own.
    for (Site& site : table.sites())
      if (site.file && site.line == 0 && !site.stack)
        if (auto place = parse_hook_place(*site.file)) symbolizer->want(place->module_path, place->address);
    symbolizer->resolve();
    for (Found& found : stacked) {
      for (StackFrame& frame : found.frames) {
        auto resolved = symbolizer->answer(frame.path, frame.address);
        if (!resolved) continue;
        frame.file = resolved->file;
        frame.line = resolved->line;
        if (!resolved->function.empty()) frame.function = resolved->function;
        frame.relative_file = under_root(root, resolved->file);
      }
    }
  }
  std::vector<std::pair<Site*, std::string>> keys;
  for (Found& found : stacked) {
    auto stack = std::make_shared<Stack>();
    stack->text = *found.site->file;
    stack->host = host_frame(found.frames);
    keys.emplace_back(found.site, stack_key(found.frames, stack->host, &stack->place));
    stack->frames = std::move(found.frames);
    found.site->stack = std::move(stack);
  }
  table.rekey(keys);
}

std::vector<std::string> stack_subjects(const Stack& stack) {
  std::vector<std::string> subjects;
  for (const StackFrame& frame : stack.frames) {
    subjects.push_back(frame.text + ":0");
    if (frame.file) subjects.push_back(*frame.file + ":" + std::to_string(frame.line));
    if (frame.relative_file) subjects.push_back(*frame.relative_file + ":" + std::to_string(frame.line));
  }
  subjects.push_back(stack.place);
  return subjects;
}

}  // namespace zembrix_report
