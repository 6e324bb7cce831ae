// A stacked hook place: the hook's caller and the frames that called it,
// each written as a one-frame place and joined by " <- " (called from).
// The site of such a place is keyed by the frame that stands for the
// program's own code (the host frame) and the library frames before it,
// never by an absolute path or a run-time address: a rebuild elsewhere,
// loaded elsewhere, is the same site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zembrix_report {

class SiteTable;
class Symbolizer;
struct Site;

inline constexpr const char* kFrameSeparator = " <- ";
// A text of more frames than this is not one a hook writes: a plain place.
inline constexpr std::size_t kMaxFrames = 1024;

struct StackFrame {
  std::string text;    // as written: `MODULE: SYMBOL+0xOFF [PATH+0xADDR]`
  std::string module;  // "?" where no module holds the address
  std::string symbol;  // empty where none is known
  std::uint64_t offset = 0;
  std::string path;
  std::uint64_t address = 0;
  // Found by a symbolizer: the file as it names it, and, where that lies
  // under the source root, the file relative to it (else empty).
  std::optional<std::string> file, relative_file, function;
  std::uint64_t line = 0;

  // `MODULE: SYMBOL+0xOFF` or `MODULE+0xOFF` ("?" alone for no module:
  // its number is a run-time address).
  std::string stable_text() const;
};

struct Stack {
  std::string text;  // the place as the hooks wrote it (the first one seen)
  std::vector<StackFrame> frames;
  std::size_t host = 0;  // the frame chosen as the site's place
  std::string place;     // how that frame reads: "src/app.c:12" or "app: main+0x1b"
};

// One frame, or nullopt for a text that is not one.
std::optional<StackFrame> parse_frame(const std::string& text);
// TEXT's frames where it is a stack of two or more; nullopt for any other
// text (a one-frame place, a malformed stack), which stays a plain place.
std::optional<std::vector<StackFrame>> parse_stack(const std::string& text);

// The frames of TEXT, a place cut short at a buffer's end, where it is a
// stack whose last frame the cut left partial: the frames before that one
// (the text before the last `] <- ` that a frame begun follows, not empty
// and with no `]` of its own); or a whole stack the cut passed into what
// follows it (part of a separator, the line's rest): its frames through
// its last `]`. nullopt for any other text.
std::optional<std::vector<StackFrame>> parse_cut_stack(const std::string& text);

// The frame a site of FRAMES is placed at: the first whose resolved file
// lies under the source root, else the first outside frame 0's module,
// else the last.
std::size_t host_frame(const std::vector<StackFrame>& frames);
// The key text of a site of FRAMES placed at HOST: the library frames
// before it (stable_text), then the host frame as PLACE reads it.
std::string stack_key(const std::vector<StackFrame>& frames, std::size_t host, std::string* place);
// The stack of TEXT, its FRAMES resolved or not, placed at its host frame;
// its key into KEY.
std::shared_ptr<Stack> keyed_stack(const std::string& text, std::vector<StackFrame> frames, std::string* key);
// The stack of a site a merged output gave keyed by KEY, the hooks'
// TEXT beside it: its frames unresolved, its place the key's.
std::shared_ptr<Stack> stack_of_key(const std::string& text, const std::string& key);

// ROOT: absolute and normalised, no trailing slash. FILE relative to it,
// or nullopt where it does not lie under it.
std::optional<std::string> under_root(const std::string& root, const std::string& file);
// DIR made absolute (against the working directory) and normalised.
std::string source_root_of(const std::string& dir);

// Every site of TABLE whose place is a stack is keyed by its host frame and
// library frames (sites that come to share a key fold into one); sites a
// merged output gave keyed so get their frames. With SYMBOLIZER the frames
// are resolved first (one symbolizer process per module), and with them the
// one-frame hook places, so that no module is asked twice. MORE: the
// frames of other findings' stacked places (a crash's), resolved along.
void fold_stacks(SiteTable& table, Symbolizer* symbolizer, const std::string& root,
                 const std::vector<std::vector<StackFrame>*>& more = {});

// What a suppression pattern is matched against for a stacked site: each
// frame's `TEXT:0` (the subject a one-frame place of it has), each resolved
// frame's `FILE:LINE` (relative to the source root where under it, and as
// the symbolizer named it), and the site's place.
std::vector<std::string> stack_subjects(const Stack& stack);

}  // namespace zembrix_report
