#include "stacks.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "merged_sites.h"
#include "symbolize.h"

namespace zembrix_report {

namespace {

// "+0xHEX" ending TEXT at END: the number, and where the '+' is. Read
// back from END over at most 17 digits: a text of many " [" with no number
// must not be searched to its start once for each.
std::optional<std::pair<std::uint64_t, std::size_t>> trailing_hex(const std::string& text, std::size_t end) {
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::size_t begin = end;
  while (begin > 0 && end - begin < 17 && is_hex(text[begin - 1])) --begin;
  if (begin == end || end - begin > 16 || begin < 3 || text.compare(begin - 3, 3, "+0x") != 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    char c = text[i];
    value = value << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return std::make_pair(value, begin - 3);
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
  auto address = trailing_hex(text, text.size() - 1);
  if (!address) return std::nullopt;
  // The bracket opens at the first " [" after `+0xOFF`: a path may hold
  // " [" itself (a directory "build [old]"), a module name or a symbol
  // written by the hooks hardly ever.
  for (std::size_t open = text.find(" ["); open != std::string::npos && address->second >= open + 3;
       open = text.find(" [", open + 1)) {
    auto offset = trailing_hex(text, open);
    if (!offset || offset->second == 0) continue;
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
  return std::nullopt;
}

std::optional<std::vector<StackFrame>> parse_stack(const std::string& text) {
  static const std::string kSplit = std::string("]") + kFrameSeparator;
  std::vector<StackFrame> frames;
  std::size_t start = 0, from = 0;
  // The next " [" and "+0x" found, searched for again only once passed: a
  // text of many separators and no frame is read once, not once a separator.
  std::size_t bracket = 0, number = 0;
  for (;;) {
    std::size_t at = text.find(kSplit, from);
    if (at == std::string::npos) break;
    // A split only where a frame follows: the text up to its own ']' holds
    // " [" and "+0x".
    std::size_t next = at + kSplit.size(), close = text.find(']', next);
    if (bracket != std::string::npos && bracket < next) bracket = text.find(" [", next);
    if (number != std::string::npos && number < next) number = text.find("+0x", next);
    if (close == std::string::npos || bracket == std::string::npos || bracket > close || number > close) {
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

std::optional<std::vector<StackFrame>> parse_cut_stack(const std::string& text) {
  static const std::string kSplit = std::string("]") + kFrameSeparator;
  // A whole stack the cut passed into what follows it: part of a
  // separator, the line's own rest.
  const std::size_t close = text.rfind(']');
  if (close != std::string::npos && close + 1 < text.size() &&
      text.compare(close + 1, kSplit.size() - 1, kFrameSeparator) != 0)
    if (auto whole = parse_stack(text.substr(0, close + 1))) return whole;
  const std::size_t at =
      text.size() > kSplit.size() ? text.rfind(kSplit, text.size() - kSplit.size() - 1) : std::string::npos;
  if (at == std::string::npos || text.find(']', at + kSplit.size()) != std::string::npos) return std::nullopt;
  return parse_stack(text.substr(0, at + 1));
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

std::shared_ptr<Stack> keyed_stack(const std::string& text, std::vector<StackFrame> frames, std::string* key) {
  auto stack = std::make_shared<Stack>();
  stack->text = text;
  stack->host = host_frame(frames);
  *key = stack_key(frames, stack->host, &stack->place);
  stack->frames = std::move(frames);
  return stack;
}

std::shared_ptr<Stack> stack_of_key(const std::string& text, const std::string& key) {
  auto stack = std::make_shared<Stack>();
  stack->text = text;
  if (auto frames = parse_stack(text))
    stack->frames = std::move(*frames);
  else if (auto kept = parse_cut_stack(text))
    stack->frames = std::move(*kept);
  const std::size_t separator = std::char_traits<char>::length(kFrameSeparator);
  std::size_t last = 0;
  if (stack->frames.empty()) {
    for (std::size_t at = key.find(kFrameSeparator); at != std::string::npos; at = key.find(kFrameSeparator, at + 1)) {
      ++stack->host;  // the key holds the library frames before the host
      last = at + separator;
    }
  } else {
    // The library frames as the frames read, one by one: a place may hold
    // " <- " of its own (a source file so named).
    for (; stack->host + 1 < stack->frames.size(); ++stack->host) {
      std::string frame = stack->frames[stack->host].stable_text() + kFrameSeparator;
      if (key.compare(last, frame.size(), frame) != 0) break;
      last += frame.size();
    }
  }
  stack->place = key.substr(last);
  if (stack->frames.empty()) return stack;
  if (stack->host >= stack->frames.size()) stack->host = stack->frames.size() - 1;
  // A host frame the writing run resolved under its source root is keyed
  // by that file and line: read back, it is resolved so, and code scanning
  // is shown the same line from either run.
  StackFrame& host = stack->frames[stack->host];
  std::size_t colon = stack->place.rfind(':');
  if (stack->place == host.stable_text() || colon == std::string::npos || colon == 0 ||
      stack->place.size() - colon - 1 > 19)
    return stack;
  std::uint64_t line = 0;
  for (std::size_t i = colon + 1; i < stack->place.size(); ++i) {
    char c = stack->place[i];
    if (c < '0' || c > '9') return stack;
    line = line * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (line == 0) return stack;
  host.file = host.relative_file = stack->place.substr(0, colon);
  host.line = line;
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

void fold_stacks(SiteTable& table, Symbolizer* symbolizer, const std::string& root,
                 const std::vector<std::vector<StackFrame>*>& more) {
  struct Found {
    Site* site;
    std::vector<StackFrame> frames;
  };
  std::vector<Found> stacked;
  for (Site& site : table.sites()) {
    if (site.stack || !site.file || site.line != 0) continue;
    if (auto frames = parse_stack(*site.file)) {
      stacked.push_back({&site, std::move(*frames)});
    } else if (!site.min_size) {
      // Records with no size are cut ones (the library cut the line before
      // its size): a stack among them keeps its complete frames, and keys
      // as the whole stack does.
      if (auto kept = parse_cut_stack(*site.file)) stacked.push_back({&site, std::move(*kept)});
    }
  }
  if (symbolizer) {
    for (const Found& found : stacked)
      for (const StackFrame& frame : found.frames) symbolizer->want(frame.path, frame.address);
    for (const std::vector<StackFrame>* frames : more)
      for (const StackFrame& frame : *frames) symbolizer->want(frame.path, frame.address);
    // The one-frame places too: their modules are often the stacks' own.
    for (Site& site : table.sites())
      if (site.file && site.line == 0 && !site.stack)
        if (auto place = parse_hook_place(*site.file)) symbolizer->want(place->module_path, place->address);
    symbolizer->resolve();
    // A root or a source file named through a symbolic link (a checkout
    // reached by a link, a build that named it by one) lies under the root
    // all the same: where the names differ they are compared resolved, once
    // a file.
    std::error_code error;
    std::string real_root = std::filesystem::weakly_canonical(root, error).generic_string();
    while (real_root.size() > 1 && real_root.back() == '/') real_root.pop_back();
    if (error) real_root.clear();
    std::map<std::string, std::optional<std::string>> real_files;
    auto relative = [&](const std::string& file) -> std::optional<std::string> {
      if (auto in = under_root(root, file)) return in;
      if (real_root.empty() || !std::filesystem::path(file).is_absolute()) return std::nullopt;
      auto [known, added] = real_files.try_emplace(file);
      if (added) {
        std::error_code real_error;
        std::filesystem::path real = std::filesystem::weakly_canonical(file, real_error);
        if (!real_error) known->second = under_root(real_root, real.generic_string());
      }
      return known->second;
    };
    auto answer = [&](std::vector<StackFrame>& frames) {
      for (StackFrame& frame : frames) {
        auto resolved = symbolizer->answer(frame.path, frame.address);
        if (!resolved) continue;
        frame.file = resolved->file;
        frame.line = resolved->line;
        if (!resolved->function.empty()) frame.function = resolved->function;
        frame.relative_file = relative(resolved->file);
      }
    };
    for (Found& found : stacked) answer(found.frames);
    for (std::vector<StackFrame>* frames : more) answer(*frames);
  }
  std::vector<std::pair<Site*, std::string>> keys;
  for (Found& found : stacked) {
    std::string key;
    found.site->stack = keyed_stack(*found.site->file, std::move(found.frames), &key);
    keys.emplace_back(found.site, std::move(key));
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
