/*
 * Reads report documents from files, directories or standard input and merges their content into
 * tables that outlast any one document. DocumentEvents receives the JSON parser's events, tracks
 * its position on a stack of levels and gathers plain records; finish() then checks the whole and
 * throws, so merging starts only on a document that passed. ReportReader::read_file() drives this,
 * merges the leak sites itself and hands refusals and crashes to functions of their own. A
 * "zembrix-leaks" document speaks for one process and a "zembrix-merged" one for many, which
 * decides where program, process names and counts are taken from.
 */
#include "reports.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "input_error.h"
#include "json_input.h"
#include "stacks.h"

namespace zembrix_report {

namespace fs = std::filesystem;

namespace {

// One JSON value that is not an object or an array, seen during its event:
// TEXT views the parser's own buffer (a string's text, a fraction as
// written), so most values cost no copy. KeptScalar is the owning form.
struct Scalar {
  // Tells which field holds the value: count for kCount, negative for kNegative, text for the
  // others. So 5 is kCount, -1 is kNegative, and 1.5 is kFraction with its digits as written.
  enum Kind { kNull, kBool, kCount, kNegative, kFraction, kText } kind = kNull;
  std::uint64_t count = 0;
  std::int64_t negative = 0;
  std::string_view text;  // kText, kFraction; "null", "true", "false", "binary" for those

  // The form a message quotes. Strings go through dump() for its quotes and escapes, so that "5"
  // the string reads differently from 5 the number.
  std::string shown() const {
    if (kind == kText) return Json(std::string(text)).dump();
    if (kind == kCount) return std::to_string(count);
    if (kind == kNegative) return std::to_string(negative);
    return std::string(text);
  }
};

// A Scalar that outlives its event (the header's members).
struct KeptScalar {
  explicit KeptScalar(const Scalar& v) : kind(v.kind), count(v.count), negative(v.negative), text(v.text) {}
  // The result views this object's text and must not outlive it.
  Scalar view() const { return {kind, count, negative, text}; }
  Scalar::Kind kind;
  std::uint64_t count;
  std::int64_t negative;
  std::string text;
};

// The member names the reader acts on, told apart once per key.
enum class Key {
  kOther,
  kFormat,
  kVersion,
  kProgram,
  kPid,
  kCollector,
  kSites,
  kSuppressions,
  kFile,
  kLine,
  kBlocks,
  kBytes,
  kMinSize,
  kMaxSize,
  kContexts,
  kContextsFolded,
  kProcesses,
  kProcessesFolded,
  kHint,
  kSuppressedBy,
  kState,
  kPatterns,
  kPattern,
  kMatched,
  kTotals,
  kRefused,
  kRefusals,
  kKind,
  kCount
};

// A linear scan, with the members a leak site has placed first so that the most repeated names
// match early. A name not listed gives kOther; the reader tells a few of those, such as "stack" or
// "cause", apart by their text, and passes over the rest.
Key key_of(std::string_view name) {
  static constexpr std::pair<std::string_view, Key> kKeys[] = {{"file", Key::kFile},
                                                               {"line", Key::kLine},
                                                               {"blocks", Key::kBlocks},
                                                               {"bytes", Key::kBytes},
                                                               {"min_size", Key::kMinSize},
                                                               {"max_size", Key::kMaxSize},
                                                               {"contexts", Key::kContexts},
                                                               {"contexts_folded", Key::kContextsFolded},
                                                               {"hint", Key::kHint},
                                                               {"suppressed_by", Key::kSuppressedBy},
                                                               {"processes", Key::kProcesses},
                                                               {"processes_folded", Key::kProcessesFolded},
                                                               {"state", Key::kState},
                                                               {"format", Key::kFormat},
                                                               {"version", Key::kVersion},
                                                               {"program", Key::kProgram},
                                                               {"pid", Key::kPid},
                                                               {"collector", Key::kCollector},
                                                               {"sites", Key::kSites},
                                                               {"suppressions", Key::kSuppressions},
                                                               {"patterns", Key::kPatterns},
                                                               {"pattern", Key::kPattern},
                                                               {"matched", Key::kMatched},
                                                               {"totals", Key::kTotals},
                                                               {"refused", Key::kRefused},
                                                               {"refusals", Key::kRefusals},
                                                               {"kind", Key::kKind},
                                                               {"count", Key::kCount}};
  for (const auto& [text, key] : kKeys)
    if (text == name) return key;
  return Key::kOther;
}

// Bits of SiteRecord::seen. Presence is kept apart from the value because 0 and null are proper
// values: a site with file, line and bytes has 1 + 2 + 8 = 11, which shows that blocks is missing.
enum : unsigned { kHasFile = 1, kHasLine = 2, kHasBlocks = 4, kHasBytes = 8 };
// The same for CrashRecord::seen. end_object() asks for the first three, finish() for those that
// depend on the format.
enum : unsigned {
  kCrashCause = 1,
  kCrashFile = 2,
  kCrashLine = 4,
  kCrashRun = 8,
  kCrashAllocation = 16,
  kCrashContext = 32,
  kCrashCount = 64
};

// Where the reader is in the document.
enum class Frame {
  kTop,
  kSites,
  kSite,
  kContexts,
  kProcesses,
  kSuppressions,
  kPatterns,
  kPattern,
  kRefused,
  kRefusal,
  kRefusalContexts,
  kRefusalProcesses,
  kTotals,
  kStack,
  kCrashes,
  kCrash,
  kCrashContexts,
  kCrashProcesses,
  kCrashStack,
  // Anything the reader does not act on, with all that lies below it: nothing matches a kOther
  // parent, so its children become kOther too and raise no problem.
  kOther
};

// The events of one document. A problem with the content is noted, not
// thrown at once: "this is another format" is the better message when the
// header, which may come last, shows it.
class DocumentEvents : public nlohmann::json_sax<Json> {
public:
  explicit DocumentEvents(TextPool& texts) : texts_(texts) {}
  bool null() override { return value({Scalar::kNull, 0, 0, "null"}); }
  bool boolean(bool b) override { return value({Scalar::kBool, 0, 0, b ? "true" : "false"}); }
  // A value from 0 up becomes kCount whichever event brings it, so count() has one kind to accept.
  bool number_integer(number_integer_t n) override {
    return n >= 0 ? number_unsigned(static_cast<std::uint64_t>(n)) : value({Scalar::kNegative, 0, n, {}});
  }
  bool number_unsigned(number_unsigned_t n) override { return value({Scalar::kCount, n, 0, {}}); }
  // Keeps the text as written, so 1.0 stays a fraction and is refused where a count is wanted. An
  // integer too large for 64 bits also arrives as a float, and is then reported with its digits,
  // not rounded.
  bool number_float(number_float_t, const string_t& text) override { return value({Scalar::kFraction, 0, 0, text}); }
  bool string(string_t& s) override { return value({Scalar::kText, 0, 0, s}); }
  bool binary(binary_t&) override { return value({Scalar::kNull, 0, 0, "binary"}); }
  bool key(string_t& k) override {
    // Copied, not moved: the parser would then grow a new buffer for every
    // token, and KEY_ keeps its own capacity from member to member.
    key_.assign(k);
    key_id_ = key_of(key_);
    return true;
  }
  bool start_object(std::size_t) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  // Only remembers the error; returning false ends the parse, and finish() throws with the
  // source's name, which is not known here.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error_position_ = position;
    error_what_ = e.what();
    return false;
  }

  // The document as a whole: throws InputError, or leaves the sites and
  // the header to take.
  void finish(const std::string& source, const std::string& data, bool merged_only);

  std::string format;
  std::optional<std::string> program, collector;
  // Empty where the report gives null.
  std::optional<std::uint64_t> pid;
  std::string instance;  // a process report's; empty where it has none (an older collector's)
  std::vector<SiteRecord> sites;
  // A site owns the part from its contexts_begin up to its contexts_end, so one vector serves the
  // whole document.
  std::vector<std::uint32_t> contexts;  // every site's, as ids of the table's texts
  // Every site's file, one after another: files are many and mostly
  // distinct, so they are not worth the pool's lookup until merged.
  std::string file_texts;
  // Set whenever PATTERNS has an entry in a document that passed finish(), because a suppressions
  // object without a file is a noted problem.
  std::optional<std::string> suppression_file;
  std::vector<ReportedPattern> patterns;
  std::optional<std::uint64_t> total_processes;  // a merged output's totals.processes
  std::vector<RefusalRecord> refused;
  std::optional<std::uint64_t> refusal_count;  // a process report's "refusals"
  std::vector<CrashRecord> crashes;

private:
  // A level's path is made only for a message: it is the member name or
  // the index each level was entered by, read back from the levels below.
  struct Level {
    Frame frame;
    bool indexed;  // entered as an array's item (INDEX) or an object's member (NAME)
    std::size_t index;
    std::string name;  // short: kept in the string itself, no allocation
    // The children finished so far. In an array that is also the index of the one being read: 2
    // while the third item is open.
    std::size_t items = 0;
  };
  bool value(const Scalar& v);
  void enter(Frame frame);
  std::string path_of(std::size_t depth) const;  // of levels_[depth]
  std::string child_path() const;
  // Only the first problem is kept, since later ones may follow from it. Once one is set the
  // document will be refused, and sites, refusals and crashes are no longer collected.
  void note(const std::string& where, const std::string& what) {
    if (problem_.empty()) problem_ = "at " + where + ": " + what;
  }
  // WHERE empty: the value being read now.
  std::optional<std::uint64_t> count(const Scalar& v, const std::string& where, bool null_ok);
  std::optional<std::string> text(const Scalar& v, const std::string& where, bool null_ok);

  // The table's own pool, so the context ids gathered here can go straight into its sites.
  TextPool& texts_;
  std::vector<Level> levels_;
  std::string key_;
  // KEY_ and this belong to the last key seen at any depth. They are good only while that member's
  // value starts; array items have no key, so the array frames must not consult them.
  Key key_id_ = Key::kOther;
  bool top_is_object_ = false;
  // Kept as they came, whatever their type, because what is allowed depends on the format and that
  // may be the last member read.
  std::optional<KeptScalar> format_, version_, program_, pid_, collector_, instance_;
  bool has_sites_ = false;
  // The site being read. One is enough, as sites do not nest; the same holds for the pattern, the
  // refusal and the crash below.
  SiteRecord site_;
  ReportedPattern pattern_;
  // 1 for "pattern", 2 for "line", 4 for "matched"; 7 is a complete pattern.
  unsigned pattern_seen_ = 0;
  RefusalRecord refusal_;
  void refusal_value(const Scalar& v);
  CrashRecord crash_;
  void crash_value(const Scalar& v);
  // The top's "crashes": asked by its text, as "instance" is, so that the
  // members every site has are told apart by no longer a list.
  bool at_crashes(const Level& up) const {
    return up.frame == Frame::kTop && key_id_ == Key::kOther && key_ == "crashes";
  }
  std::string problem_;
  std::size_t error_position_ = 0;
  // Empty means that the text parsed.
  std::string error_what_;
};

namespace {

// The frames whose children are found by index. A new array frame has to be added here, or its
// items would be named by a stale key. An array that is passed over is kOther and may be left out,
// because no message names a place below one.
bool is_array(Frame frame) {
  return frame == Frame::kSites || frame == Frame::kContexts || frame == Frame::kProcesses ||
         frame == Frame::kPatterns || frame == Frame::kRefused || frame == Frame::kRefusalContexts ||
         frame == Frame::kRefusalProcesses || frame == Frame::kCrashes || frame == Frame::kCrashContexts ||
         frame == Frame::kCrashProcesses;
}

}  // namespace

std::string DocumentEvents::path_of(std::size_t depth) const {
  std::string where;
  // Starts at 1: level 0 is the document itself and has neither name nor index.
  for (std::size_t i = 1; i <= depth && i < levels_.size(); ++i) {
    const Level& l = levels_[i];
    where = l.indexed ? index_path(where, l.index) : member_path(where, l.name.c_str());
  }
  return where;
}

// The path of a value that has no level of its own, being a scalar or a container not entered yet.
// Its last step comes from the parent: the count of finished items in an array, the current key in
// an object.
std::string DocumentEvents::child_path() const {
  const Level& up = levels_.back();
  std::string where = path_of(levels_.size() - 1);
  return is_array(up.frame) ? index_path(where, up.items) : member_path(where, key_.c_str());
}

// Each start event must come through here exactly once, known frame or not, because each end event
// pops one level.
void DocumentEvents::enter(Frame frame) {
  if (levels_.empty()) {
    levels_.push_back({frame, false, 0, {}});
    return;
  }
  const Level& up = levels_.back();
  // The parent's count is raised only when the child ends, so at this point it is the child's own
  // index.
  if (is_array(up.frame))
    levels_.push_back({frame, true, up.items, {}});
  else
    levels_.push_back({frame, false, 0, key_});
}

// Gives nullopt for anything but a count, and notes a problem unless it is a null that NULL_OK
// admits. Callers that turn the result into 0 for a bad value do no harm: the note makes finish()
// throw before the record is merged.
std::optional<std::uint64_t> DocumentEvents::count(const Scalar& v, const std::string& where, bool null_ok) {
  if (v.kind == Scalar::kCount) return v.count;
  if (!(null_ok && v.kind == Scalar::kNull))
    note(where.empty() ? child_path() : where, "expected an integer >= 0, found " + v.shown());
  return std::nullopt;
}

std::optional<std::string> DocumentEvents::text(const Scalar& v, const std::string& where, bool null_ok) {
  if (v.kind == Scalar::kText) return std::string(v.text);
  if (!(null_ok && v.kind == Scalar::kNull))
    note(where.empty() ? child_path() : where, "expected a string, found " + v.shown());
  return std::nullopt;
}

// Picks the child's frame from the parent's frame and the current key. An object where something
// else belongs is noted and entered as kOther, and parsing goes on, so that a format member
// further down can still be read.
bool DocumentEvents::start_object(std::size_t) {
  if (levels_.empty()) {
    top_is_object_ = true;
    enter(Frame::kTop);
    return true;
  }
  Level& up = levels_.back();
  Frame frame = Frame::kOther;
  if (up.frame == Frame::kSites) {
    frame = Frame::kSite;
    // A fresh record, so that no optional member of the site before carries over.
    site_ = SiteRecord();
    // Both ends at the current size make an empty range, which is right for a site that lists no
    // contexts.
    site_.contexts_begin = site_.contexts_end = contexts.size();
  } else if (up.frame == Frame::kTop && key_id_ == Key::kSuppressions) {
    frame = Frame::kSuppressions;
  } else if (up.frame == Frame::kTop && key_id_ == Key::kTotals) {
    frame = Frame::kTotals;
  } else if (up.frame == Frame::kPatterns) {
    frame = Frame::kPattern;
    pattern_ = ReportedPattern();
    pattern_seen_ = 0;
  } else if (up.frame == Frame::kSite && (key_id_ == Key::kContexts || key_id_ == Key::kProcesses)) {
    note(child_path(), "expected an array");
  } else if (up.frame == Frame::kSite && key_id_ == Key::kOther && key_ == "stack") {
    frame = Frame::kStack;
  } else if (up.frame == Frame::kContexts || up.frame == Frame::kProcesses) {
    note(child_path(), "expected a string, found an object");
  } else if (up.frame == Frame::kTop && key_id_ == Key::kSites) {
    note("sites", "expected an array");
  } else if (up.frame == Frame::kRefused) {
    frame = Frame::kRefusal;
    refusal_ = RefusalRecord();
  } else if (up.frame == Frame::kTop && key_id_ == Key::kRefused) {
    note("refused", "expected an array");
  } else if (up.frame == Frame::kRefusal && (key_id_ == Key::kContexts || key_id_ == Key::kProcesses)) {
    note(child_path(), "expected an array");
  } else if (up.frame == Frame::kRefusalContexts || up.frame == Frame::kRefusalProcesses) {
    note(child_path(), "expected a string, found an object");
  } else if (at_crashes(up)) {
    note("crashes", "expected an array");
  } else if (up.frame == Frame::kCrashes) {
    frame = Frame::kCrash;
    crash_ = CrashRecord();
  } else if (up.frame == Frame::kCrash && (key_id_ == Key::kContexts || key_id_ == Key::kProcesses)) {
    note(child_path(), "expected an array");
  } else if (up.frame == Frame::kCrash && key_id_ == Key::kOther && key_ == "stack") {
    frame = Frame::kCrashStack;
  } else if (up.frame == Frame::kCrashContexts || up.frame == Frame::kCrashProcesses) {
    note(child_path(), "expected a string, found an object");
  }
  enter(frame);
  return true;
}

// Completes the record the object stood for, checks that its required members came, and only then
// pops the level, since the paths in the messages need it.
bool DocumentEvents::end_object() {
  const Frame frame = levels_.back().frame;
  if (frame == Frame::kSite) {
    // Names the first one missing, in this order. A member of the wrong type has still set its
    // bit, so it is reported for its type and not as missing.
    const char* missing = !(site_.seen & kHasFile)     ? "file"
                          : !(site_.seen & kHasLine)   ? "line"
                          : !(site_.seen & kHasBlocks) ? "blocks"
                          : !(site_.seen & kHasBytes)  ? "bytes"
                                                       : nullptr;
    if (missing) note(member_path(path_of(levels_.size() - 1), missing), "missing");
    // Moving from site_ is fine because start_object() assigns a new record before the next site
    // is filled.
    if (problem_.empty()) sites.push_back(std::move(site_));
  } else if (frame == Frame::kPattern) {
    // With "pattern" and "line" but no "matched" the bits are 1 + 2 = 3, and the pattern is
    // refused.
    if (pattern_seen_ != 7)
      note(path_of(levels_.size() - 1), "a pattern needs \"pattern\", \"line\" and \"matched\"");
    else
      patterns.push_back(pattern_);
  } else if (frame == Frame::kSuppressions && !suppression_file) {
    note(member_path(path_of(levels_.size() - 1), "file"), "missing");
  } else if (frame == Frame::kRefusal) {
    // The bits are those refusal_value() sets: 1 kind, 2 file, 4 line, 8 count.
    const char* missing = !(refusal_.seen & 1)   ? "kind"
                          : !(refusal_.seen & 2) ? "file"
                          : !(refusal_.seen & 4) ? "line"
                          : !(refusal_.seen & 8) ? "count"
                                                 : nullptr;
    if (missing) note(member_path(path_of(levels_.size() - 1), missing), "missing");
    if (problem_.empty()) refused.push_back(std::move(refusal_));
  } else if (frame == Frame::kCrash) {
    // What the format asks for beside these is known once the format is
    // (finish): a process report's run, a merged output's count.
    const char* missing = !(crash_.seen & kCrashCause)  ? "cause"
                          : !(crash_.seen & kCrashFile) ? "file"
                          : !(crash_.seen & kCrashLine) ? "line"
                                                        : nullptr;
    // Kept in the record because finish() may still have to name this crash, when the levels are
    // gone.
    crash_.path = path_of(levels_.size() - 1);
    if (missing) note(member_path(crash_.path, missing), "missing");
    if (problem_.empty()) crashes.push_back(std::move(crash_));
  }
  levels_.pop_back();
  // Counts the finished child in its parent, which makes the next item's index right.
  if (!levels_.empty()) ++levels_.back().items;
  return true;
}

bool DocumentEvents::start_array(std::size_t) {
  if (levels_.empty()) {
    // A document that is an array is passed over whole; finish() refuses it because top_is_object_
    // stays false.
    enter(Frame::kOther);
    return true;
  }
  Level& up = levels_.back();
  Frame frame = Frame::kOther;
  if (up.frame == Frame::kTop && key_id_ == Key::kSites) {
    frame = Frame::kSites;
    // Set for an empty array too: a report with "sites": [] is complete and simply has no leaks,
    // while one without the member is refused.
    has_sites_ = true;
  } else if (up.frame == Frame::kSite && key_id_ == Key::kContexts) {
    frame = Frame::kContexts;
  } else if (up.frame == Frame::kSite && key_id_ == Key::kProcesses) {
    frame = Frame::kProcesses;
  } else if (up.frame == Frame::kSuppressions && key_id_ == Key::kPatterns) {
    frame = Frame::kPatterns;
  } else if (up.frame == Frame::kTop && key_id_ == Key::kRefused) {
    frame = Frame::kRefused;
  } else if (up.frame == Frame::kRefusal && key_id_ == Key::kContexts) {
    frame = Frame::kRefusalContexts;
  } else if (up.frame == Frame::kRefusal && key_id_ == Key::kProcesses) {
    frame = Frame::kRefusalProcesses;
  } else if (at_crashes(up)) {
    frame = Frame::kCrashes;
  } else if (up.frame == Frame::kCrash && key_id_ == Key::kContexts) {
    frame = Frame::kCrashContexts;
  } else if (up.frame == Frame::kCrash && key_id_ == Key::kProcesses) {
    frame = Frame::kCrashProcesses;
  } else if (up.frame == Frame::kRefused || up.frame == Frame::kCrashes) {
    note(child_path(), "expected an object");
  } else if (up.frame == Frame::kRefusalContexts || up.frame == Frame::kRefusalProcesses ||
             up.frame == Frame::kCrashContexts || up.frame == Frame::kCrashProcesses) {
    note(child_path(), "expected a string, found an array");
  } else if (up.frame == Frame::kSites) {
    note(child_path(), "expected an object");
  } else if (up.frame == Frame::kContexts || up.frame == Frame::kProcesses) {
    note(child_path(), "expected a string, found an array");
  }
  enter(frame);
  return true;
}

bool DocumentEvents::end_array() {
  levels_.pop_back();
  if (!levels_.empty()) ++levels_.back().items;
  return true;
}

// Files a scalar by the frame it is in. The parent's count goes up after the switch, so a path
// made inside it still carries this item's own index.
bool DocumentEvents::value(const Scalar& v) {
  if (levels_.empty()) return true;  // a bare scalar document: finish() says what it is not
  Level& up = levels_.back();
  // The member's path is made only for a message: this runs for every value.
  const std::string where;
  switch (up.frame) {
    case Frame::kTop:
      // The header's members are only stored here; finish() judges them. A null for
      // "suppressions", "refused" or "crashes" counts as not given, while "sites" has to be an
      // array.
      if (key_id_ == Key::kFormat)
        format_.emplace(v);
      else if (key_id_ == Key::kVersion)
        version_.emplace(v);
      else if (key_id_ == Key::kProgram)
        program_.emplace(v);
      else if (key_id_ == Key::kPid)
        pid_.emplace(v);
      else if (key_id_ == Key::kCollector)
        collector_.emplace(v);
      else if (key_id_ == Key::kSites)
        note("sites", "expected an array");
      else if (key_id_ == Key::kSuppressions && v.kind != Scalar::kNull)
        note("suppressions", "expected an object");
      else if (key_id_ == Key::kRefusals)
        refusal_count = count(v, "refusals", true);
      else if (key_id_ == Key::kRefused && v.kind != Scalar::kNull)
        note("refused", "expected an array");
      else if (at_crashes(up) && v.kind != Scalar::kNull)
        note("crashes", "expected an array");
      // Asked here, not among the keys every site's members are told
      // apart by: it is a member of the top only.
      else if (key_id_ == Key::kOther && key_ == "instance")
        instance_.emplace(v);
      break;
    case Frame::kSites:
      note(child_path(), "expected an object");
      break;
    case Frame::kSite:
      if (key_id_ == Key::kFile) {
        site_.has_file = v.kind == Scalar::kText;
        if (site_.has_file) {
          // An offset, not a pointer, because the string moves as it grows. With 100 bytes held,
          // "src/a.c" gets file_at 100 and file_length 7.
          site_.file_at = file_texts.size();
          site_.file_length = v.text.size();
          file_texts.append(v.text);
        } else {
          text(v, where, true);  // notes anything but null
        }
        // Set for null as well: the member has to be there, but null is how a site without a place
        // is written.
        site_.seen |= kHasFile;
      } else if (key_id_ == Key::kLine) {
        site_.line = count(v, where, false).value_or(0);
        site_.seen |= kHasLine;
      } else if (key_id_ == Key::kBlocks) {
        site_.blocks = count(v, where, false).value_or(0);
        site_.seen |= kHasBlocks;
      } else if (key_id_ == Key::kBytes) {
        site_.bytes = count(v, where, false).value_or(0);
        site_.seen |= kHasBytes;
      } else if (key_id_ == Key::kMinSize) {
        // A null leaves the optional empty, so an unknown size stays apart from a size of 0 and
        // does not pull the merged minimum down.
        site_.min_size = count(v, where, true);
      } else if (key_id_ == Key::kMaxSize) {
        site_.max_size = count(v, where, true);
      } else if (key_id_ == Key::kContextsFolded) {
        site_.contexts_folded = count(v, where, true).value_or(0);
      } else if (key_id_ == Key::kProcessesFolded) {
        site_.processes_folded = count(v, where, true).value_or(0);
      } else if (key_id_ == Key::kHint) {
        site_.hint = text(v, where, true);
      } else if (key_id_ == Key::kSuppressedBy) {
        site_.suppressed_by = text(v, where, true);
      } else if (key_id_ == Key::kProgram) {
        site_.program = text(v, where, true);
      } else if (key_id_ == Key::kState) {
        // Other states are not kept; a merged output's "new" or "unchanged" was relative to that
        // run's baseline.
        site_.absent = v.kind == Scalar::kText && v.text == "absent";
      } else if ((key_id_ == Key::kContexts || key_id_ == Key::kProcesses) && v.kind != Scalar::kNull) {
        note(child_path(), "expected an array");
      }
      break;
    case Frame::kContexts:
      if (v.kind == Scalar::kText) {
        contexts.push_back(texts_.intern(v.text));
        // The end follows each context pushed. Only the open site appends, so its range has no
        // gaps.
        site_.contexts_end = contexts.size();
      } else {
        // Called for the problem it notes; the result is empty here.
        text(v, where, false);
      }
      break;
    case Frame::kProcesses:
      if (auto t = text(v, where, false)) site_.processes.push_back(std::move(*t));
      break;
    case Frame::kSuppressions:
      if (key_id_ == Key::kFile)
        suppression_file = text(v, where, false);
      else if (key_id_ == Key::kPatterns)
        note(child_path(), "expected an array");
      break;
    case Frame::kPatterns:
      note(child_path(), "expected an object");
      break;
    case Frame::kTotals:
      // Totals other than this are passed over; merging works them out from the sites.
      if (key_id_ == Key::kProcesses) total_processes = count(v, where, true);
      break;
    case Frame::kStack:
      // Only the key is read from a stack; read_file() has the stack made from it again for a
      // merged output.
      if (key_id_ == Key::kOther && key_ == "key") site_.stack_key = text(v, where, false);
      break;
    case Frame::kPattern:
      if (key_id_ == Key::kPattern) {
        pattern_.pattern = text(v, where, false).value_or("");
        pattern_seen_ |= 1;
      } else if (key_id_ == Key::kLine) {
        pattern_.line = count(v, where, false).value_or(0);
        pattern_seen_ |= 2;
      } else if (key_id_ == Key::kMatched) {
        pattern_.matched = count(v, where, false).value_or(0);
        pattern_seen_ |= 4;
      }
      break;
    case Frame::kRefused:
      note(child_path(), "expected an object");
      break;
    case Frame::kRefusal:
      refusal_value(v);
      break;
    case Frame::kRefusalContexts:
      if (auto t = text(v, where, false)) refusal_.contexts.push_back(std::move(*t));
      break;
    case Frame::kRefusalProcesses:
      if (auto t = text(v, where, false)) refusal_.processes.push_back(std::move(*t));
      break;
    case Frame::kCrashes:
      note(child_path(), "expected an object");
      break;
    case Frame::kCrash:
      crash_value(v);
      break;
    case Frame::kCrashContexts:
      if (auto t = text(v, where, false)) crash_.contexts.push_back(std::move(*t));
      break;
    case Frame::kCrashProcesses:
      if (auto t = text(v, where, false)) crash_.processes.push_back(std::move(*t));
      break;
    case Frame::kCrashStack:
      if (key_id_ == Key::kOther && key_ == "key") crash_.stack_key = text(v, where, false);
      break;
    case Frame::kOther:
      break;
  }
  ++up.items;
  return true;
}

// Fills the open refusal. A required member sets its bit even when its value was bad, so that the
// type is what gets reported.
void DocumentEvents::refusal_value(const Scalar& v) {
  const std::string where;
  switch (key_id_) {
    case Key::kKind:
      if (auto t = text(v, where, false)) {
        if (t->empty()) note(child_path(), "expected a kind, found \"\"");
        refusal_.kind = std::move(*t);
      }
      refusal_.seen |= 1;
      break;
    case Key::kFile:
      // Null is allowed: a refusal without a place.
      refusal_.file = text(v, where, true);
      refusal_.seen |= 2;
      break;
    case Key::kLine:
      refusal_.line = count(v, where, false).value_or(0);
      refusal_.seen |= 4;
      break;
    case Key::kCount:
      refusal_.count = count(v, where, false).value_or(0);
      refusal_.seen |= 8;
      break;
    case Key::kContextsFolded:
      refusal_.contexts_folded = count(v, where, true).value_or(0);
      break;
    case Key::kProcessesFolded:
      refusal_.processes_folded = count(v, where, true).value_or(0);
      break;
    case Key::kHint:
      refusal_.hint = text(v, where, true);
      break;
    case Key::kProgram:
      refusal_.program = text(v, where, true);
      break;
    case Key::kState:
      refusal_.absent = v.kind == Scalar::kText && v.text == "absent";
      break;
    case Key::kContexts:
    case Key::kProcesses:
      if (v.kind != Scalar::kNull) note(child_path(), "expected an array");
      break;
    default:
      break;
  }
}

// Takes the members that key_of() does not know by their text first, then the shared ones by their
// id.
void DocumentEvents::crash_value(const Scalar& v) {
  const std::string where;
  if (key_id_ == Key::kOther) {
    if (key_ == "cause") {
      if (auto t = text(v, where, false)) {
        if (t->empty()) note(child_path(), "expected a cause, found \"\"");
        crash_.cause = std::move(*t);
      }
      crash_.seen |= kCrashCause;
    } else if (key_ == "run") {
      // One message for every run that is none: "an integer >= 0" would
      // tell a sweep's -1 that 0 passes.
      const bool counted = v.kind == Scalar::kCount && v.count >= 1;
      if (!counted) note(child_path(), "expected a run >= 1, found " + v.shown());
      // A refused run is stored as 0, which no accepted run can be.
      crash_.run = counted ? v.count : 0;
      crash_.seen |= kCrashRun;
    } else if (key_ == "allocation") {
      crash_.allocation = count(v, where, false).value_or(0);
      crash_.seen |= kCrashAllocation;
    } else if (key_ == "context") {
      crash_.context = text(v, where, false);
      crash_.seen |= kCrashContext;
    }
    return;
  }
  switch (key_id_) {
    case Key::kFile:
      crash_.file = text(v, where, true);
      crash_.seen |= kCrashFile;
      break;
    case Key::kLine:
      // A report's line is the C long the sweep was given (negative where
      // the caller passed one, null with no place): keyed as 0 where below 1.
      if (v.kind == Scalar::kCount)
        crash_.line = v.count;
      else if (v.kind != Scalar::kNegative && v.kind != Scalar::kNull)
        note(child_path(), "expected an integer or null, found " + v.shown());
      crash_.seen |= kCrashLine;
      break;
    case Key::kCount:
      crash_.count = count(v, where, false).value_or(0);
      crash_.seen |= kCrashCount;
      break;
    case Key::kContextsFolded:
      crash_.contexts_folded = count(v, where, true).value_or(0);
      break;
    case Key::kProcessesFolded:
      crash_.processes_folded = count(v, where, true).value_or(0);
      break;
    case Key::kProgram:
      crash_.program = text(v, where, true);
      break;
    case Key::kState:
      crash_.absent = v.kind == Scalar::kText && v.text == "absent";
      break;
    case Key::kContexts:
    case Key::kProcesses:
      if (v.kind != Scalar::kNull) note(child_path(), "expected an array");
      break;
    default:
      break;
  }
}

// Decides on the whole document, from the broadest fault to the narrowest: syntax, format,
// version, missing sites, then the first problem noted on the way. So a file of another format is
// called that, not blamed for a member it has no reason to hold. Nothing may be taken from the
// events before this returns.
void DocumentEvents::finish(const std::string& source, const std::string& data, bool merged_only) {
  if (!error_what_.empty()) throw_syntax_error(source, data, error_position_, error_what_);
  std::string name = display_name(source) + ": ";
  std::string expected = merged_only ? "\"zembrix-merged\"" : "\"zembrix-leaks\" or \"zembrix-merged\"";
  if (!top_is_object_ || !format_ || format_->kind != Scalar::kText)
    throw InputError(name + "at the top: not a Zembrix report (no \"format\" member; expected " + expected + ")");
  format = format_->text;
  if (!(format == "zembrix-merged" || (!merged_only && format == "zembrix-leaks")))
    throw InputError(name + "at format: \"" + format + "\" is not " + expected);
  if (!version_) throw InputError(name + "at version: missing");
  // Only the integer 1 passes; 1.0 came as a fraction and "1" as a string, and either is refused
  // here.
  if (version_->kind != Scalar::kCount || version_->count != 1)
    throw InputError(name + "at version: version " + version_->view().shown() + " of \"" + format +
                     "\" is not known (only 1 is)");
  // Asked only without a noted problem, because "sites" of the wrong type has left a better
  // message already.
  if (!has_sites_ && problem_.empty()) throw InputError(name + "at sites: missing");
  // These members are required of a process report only. Program and pid may be null, for a
  // process that could not tell them. Collector must be a string, which read_file() relies on when
  // it dereferences it. Instance may be left out.
  if (format == "zembrix-leaks" && problem_.empty()) {
    if (!program_)
      note("program", "missing");
    else
      program = text(program_->view(), "program", true);
    if (!pid_)
      note("pid", "missing");
    else
      pid = count(pid_->view(), "pid", true);
    if (!collector_)
      note("collector", "missing");
    else
      collector = text(collector_->view(), "collector", false);
    if (instance_) instance = text(instance_->view(), "instance", true).value_or(std::string());
  }
  // The part of the crash check that had to wait for the format: a process report describes one
  // run per entry, a merged output a number of runs.
  for (const CrashRecord& crash : crashes) {
    const char* missing = nullptr;
    if (format == "zembrix-leaks")
      missing = !(crash.seen & kCrashRun)          ? "run"
                : !(crash.seen & kCrashAllocation) ? "allocation"
                : !(crash.seen & kCrashContext)    ? "context"
                                                   : nullptr;
    else if (!(crash.seen & kCrashCount))
      missing = "count";
    if (missing) note(member_path(crash.path, missing), "missing");
  }
  if (!problem_.empty()) throw InputError(name + problem_);
}

}  // namespace

// The short form, without the instance, as a report that has none is named.
std::string process_name(const std::string* program, const std::uint64_t* pid, const std::string& collector) {
  return process_name(program, pid, std::string(), collector);
}

// Program "app", pid 42, instance "i7" and collector "c" give "app.42.i7.c"; with no instance
// "app.42.c", and with no pid either "app.unknown.c".
std::string process_name(const std::string* program, const std::uint64_t* pid, const std::string& instance,
                         const std::string& collector) {
  return (program ? *program : "unknown") + "." + (pid ? std::to_string(*pid) : "unknown") + "." +
         (instance.empty() ? std::string() : instance + ".") + collector;
}

bool unfinished_report(std::string_view name) {
  // One leading dot is dropped so that a hidden temporary file is recognised like a plain one.
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  // NAME.json.tmp, and the same with anything after it, should a writer
  // ever add a suffix of its own to the temporary name.
  std::size_t at = name.find(".json.tmp");
  // Nine is the length of ".json.tmp". "a.json.tmp" and "a.json.tmp-1" match; "a.json.tmpx" does
  // not, nor does a name with nothing before the suffix.
  return at != std::string_view::npos && at > 0 &&
         (at + 9 == name.size() || name[at + 9] == '.' || name[at + 9] == '-');
}

// A directory is listed in full before the first of its files is read, so an unfinished report in
// it stops the run before any of them is merged. What is not a directory, or cannot be told to be
// one, goes to read_file().
void ReportReader::read_argument(const std::string& argument) {
  std::error_code error;
  if (argument != "-" && fs::is_directory(argument, error)) {
    std::vector<std::string> files;
    fs::directory_iterator it(argument, error), end;
    if (error) throw InputError(argument + ": cannot read the directory: " + error.message());
    for (; it != end; it.increment(error)) {
      const fs::path& path = it->path();
      std::string name = path.filename().string();
      // A writer renames its finished report into place from NAME.json.tmp:
      // one left under that name is a process that died writing it, whose
      // leaks would otherwise pass as none.
      if (unfinished_report(name))
        throw InputError(path.string() + ": an unfinished report (its writer never renamed it into place)");
      // Hidden files and names not ending in .json are not reports.
      if (name.empty() || name[0] == '.' || path.extension() != ".json") continue;
      if (!it->is_regular_file(error)) continue;
      files.push_back(path.string());
    }
    // A failed increment makes the iterator the end, which looks like a finished listing; without
    // this test the files not reached would be missing in silence.
    if (error) throw InputError(argument + ": cannot read the directory: " + error.message());
    // Directory order is up to the file system. Merging keeps the first hint it meets, and
    // contexts in turn, so a fixed order gives the same output each time.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) read_file(file);
    return;
  }
  read_file(argument);
}

// Reads one document and adds it to what was read before. The table is not touched for sites until
// finish() has accepted the document. Two passes follow over the sites: the first works out keys
// and hashes, the second merges.
void ReportReader::read_file(const std::string& path) {
  // A file given twice (a directory and a file in it, a link to another):
  // its leaks are there once, counted twice they would be twice the size.
  if (struct stat st; path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_ino != 0) {
    // Device and inode name the file whatever path led to it. Standard input, pipes and other
    // special files skip the test and are read each time they are given.
    auto file = std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    auto earlier = std::find_if(files_read_.begin(), files_read_.end(), [&](const auto& f) { return f.first == file; });
    if (earlier != files_read_.end()) {
      std::cerr << "zembrix-report: warning: " << path << ": given twice"
                << (earlier->second == path ? std::string() : " (as " + earlier->second + " too)") << ", read once\n";
      return;
    }
    files_read_.emplace_back(file, path);
  }
  read_whole(path, buffer_);
  ++reports_read_;
  DocumentEvents events(table_.texts());
  // The site buffers go from file to file, as the text's does: grown
  // afresh for each file they were faulted in afresh.
  events.sites.swap(spare_sites_);
  events.contexts.swap(spare_contexts_);
  events.file_texts.swap(spare_file_texts_);
  struct GiveBack {
    DocumentEvents& events;
    ReportReader& reader;
    ~GiveBack() {
      events.sites.clear();
      events.contexts.clear();
      events.file_texts.clear();
      events.sites.swap(reader.spare_sites_);
      events.contexts.swap(reader.spare_contexts_);
      events.file_texts.swap(reader.spare_file_texts_);
    }
  } give_back{events, *this};
  // The result is not needed: a syntax error is held in EVENTS, and the finish() call that follows
  // throws it.
  Json::sax_parse(buffer_, &events);
  events.finish(path, buffer_, merged_only_);

  bool leaks = events.format == "zembrix-leaks";
  // Holds exactly one id for a process report and none for a merged output, so ids[0] may be used
  // only under LEAKS.
  std::vector<std::uint32_t> ids;
  if (leaks) {
    const std::string* program = events.program ? &*events.program : nullptr;
    const std::uint64_t* pid = events.pid ? &*events.pid : nullptr;
    // Two processes with one program and pid (the pid reused, or two pid
    // namespaces) are two by their instances; the collectors of one are one.
    std::string short_name = process_name(program, pid, *events.collector);
    std::string name = process_name(program, pid, events.instance, *events.collector);
    // Without a pid the process cannot be grouped with others, so its full name stands for process
    // and group alike. With program "app", pid 42 and instance "i7" the process is "app.42.i7" and
    // the group "app.42".
    if (!pid) {
      ids.push_back(table_.process_id(name, short_name, name, name));
    } else {
      std::string group = (program ? *program : "unknown") + "." + std::to_string(*pid);
      std::string process = events.instance.empty() ? group : group + "." + events.instance;
      ids.push_back(table_.process_id(name, short_name, process, group));
    }
  }
  // Every file's site's key and hash first, so that the table can be asked
  // for the merged sites of those a few ahead while this one is merged: over a few
  // hundred thousand sites, nearly every lookup is a read from memory.
  std::vector<Keyed>& keyed = keyed_;
  // The entries point into EVENTS, its records and its file texts, so the list is of use only
  // during this call and is emptied here before it is filled again. Neither buffer may grow once
  // the keys are taken.
  keyed.clear();
  std::vector<std::uint32_t>& named = named_processes_;  // a merged output's, by process
  named.clear();
  for (SiteRecord& record : events.sites) {
    if (!leaks && record.absent) continue;  // listed only because that run's baseline had it
    const std::uint32_t* contexts = events.contexts.data() + record.contexts_begin;
    const std::uint32_t* contexts_end = events.contexts.data() + record.contexts_end;
    std::string_view key;
    if (record.has_file && record.stack_key && !leaks) {
      key = *record.stack_key;  // the text the hooks wrote is kept with the site, not its key
    } else if (record.has_file) {
      key = std::string_view(events.file_texts).substr(record.file_at, record.file_length);
    } else {
      // A site with no place is one per program and context (its first
      // one): the report's program, or a merged output's for the site.
      const std::optional<std::string>& program = leaks ? events.program : record.program;
      // Interned because KEY is only a view: the text built here needs storage that lasts until
      // the second pass.
      key = table_.texts().text(table_.texts().intern(placeless_key(
          program ? *program : std::string_view(),
          contexts != contexts_end ? std::string_view(table_.texts().text(contexts[0])) : std::string_view())));
    }
    keyed.push_back({&record, key, SiteTable::hash_of(!record.has_file, key, record.line)});
  }
  constexpr std::size_t kSlotsAhead = 24, kSitesAhead = 16, kKeyTextsAhead = 8;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    // The parts of a lookup are asked for at falling distances. While site 0 is merged, the slot
    // for site 24, the merged site for 16 and the key text for 8 are fetched; near the end the
    // tests stop each from running past the list.
    if (i + kSlotsAhead < keyed.size()) table_.prefetch_slot(keyed[i + kSlotsAhead].hash);
    if (i + kSitesAhead < keyed.size()) table_.prefetch_site(keyed[i + kSitesAhead].hash);
    if (i + kKeyTextsAhead < keyed.size()) table_.prefetch_key_text(keyed[i + kKeyTextsAhead].hash);
    SiteRecord& record = *keyed[i].record;
    const std::uint32_t* contexts = events.contexts.data() + record.contexts_begin;
    const std::uint32_t* contexts_end = events.contexts.data() + record.contexts_end;
    // Must be given the same key, line and placeless flag that the hash was made from in the first
    // pass.
    Site& site = table_.at(!record.has_file, keyed[i].key, record.line, keyed[i].hash);
    if (record.has_file && record.stack_key && !leaks && !site.stack)
      site.stack = stack_of_key(events.file_texts.substr(record.file_at, record.file_length), *record.stack_key);
    add_saturating(site.blocks, record.blocks);
    add_saturating(site.bytes, record.bytes);
    // A record without a size leaves the merged one alone; 32 merged with 16 gives a minimum of
    // 16.
    if (record.min_size) site.min_size = site.min_size ? std::min(*site.min_size, *record.min_size) : *record.min_size;
    if (record.max_size) site.max_size = site.max_size ? std::max(*site.max_size, *record.max_size) : *record.max_size;
    for (const std::uint32_t* c = contexts; c != contexts_end; ++c) table_.add_context(site, *c);
    add_saturating(site.contexts_folded_upstream, record.contexts_folded);
    add_saturating(site.processes_folded_upstream, record.processes_folded);
    // The first hint found stays. The record is not needed afterwards, so its text is moved.
    if (!site.hint && record.hint) site.hint = std::move(record.hint);
    // Both facts are kept: a site suppressed in one report and not in another has the flag set and
    // a suppression recorded, so the flag still shows the report that did not suppress it.
    if (!record.suppressed_by)
      site.reported_unsuppressed = true;
    else if (!site.reported_suppression)
      site.reported_suppression = std::move(record.suppressed_by);
    if (leaks) {
      site.add_process(ids[0]);
    } else {
      for (const std::string& name : record.processes) {
        std::uint32_t id = table_.process_id(name);
        site.add_process(id);
        // Several names may belong to one process, so the process behind the id is noted, not the
        // name, for the count below.
        named.push_back(table_.process_of_id(id));
      }
    }
  }
  if (!leaks && events.total_processes) {
    // A merged output keeps 16 process names a site and none for a process
    // that leaked nothing: the processes it counted past those it names
    // are processes of their own, or read back it would count fewer.
    std::sort(named.begin(), named.end());
    // unique() drops only neighbours that are equal, hence the sort. With a total of 40 processes
    // and 16 distinct ones named, 24 are added without a name.
    std::uint64_t distinct = static_cast<std::uint64_t>(std::unique(named.begin(), named.end()) - named.begin());
    // Also keeps the unsigned subtraction from wrapping where the total is the smaller.
    if (*events.total_processes > distinct) table_.add_unnamed_processes(*events.total_processes - distinct);
  }
  // The name that tells the process apart: how it is shown is known only
  // once every report is read (SiteTable::shown_process).
  merge_refusals(events.refused, leaks, events.program, events.refusal_count,
                 leaks ? &table_.process_key(ids[0]) : nullptr);
  // No process name is passed for a merged output, since each of its records lists its own.
  merge_crashes(events.crashes, leaks, events.program, leaks ? &table_.process_key(ids[0]) : nullptr);
  for (ReportedPattern& seen : events.patterns) {
    seen.file = *events.suppression_file;
    // The same pattern on the same line of the same file is one pattern seen by several reports,
    // so its matches add up. A pattern edited between two runs stays as two entries.
    auto same = std::find_if(patterns_.begin(), patterns_.end(), [&](const ReportedPattern& p) {
      return p.file == seen.file && p.line == seen.line && p.pattern == seen.pattern;
    });
    if (same == patterns_.end())
      patterns_.push_back(std::move(seen));
    else
      add_saturating(same->matched, seen.matched);
  }
}

namespace {

// Compares before adding, so nothing wraps: for a two below the maximum and b = 3, 3 is more than
// the 2 that are left and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// PROCESS is set exactly when LEAKS is, and only then dereferenced. COUNTED is the total the
// report itself gave, which may exceed what its records add up to.
void ReportReader::merge_refusals(const std::vector<RefusalRecord>& records, bool leaks,
                                  const std::optional<std::string>& program,
                                  const std::optional<std::uint64_t>& counted, const std::string* process) {
  std::uint64_t placed = 0;
  for (const RefusalRecord& record : records) {
    if ((!leaks && record.absent) || record.count == 0) continue;
    // A refusal is found by kind, place, program and first context. The line counts only together
    // with a file, so placeless refusals do not split by a stray line number.
    Refusal& site =
        refusals_.at(record.kind, record.file, record.file ? record.line : 0, leaks ? program : record.program,
                     record.contexts.empty() ? std::string() : record.contexts[0]);
    site.count = saturating_add(site.count, record.count);
    for (const std::string& context : record.contexts) site.add_context(context);
    site.contexts_folded_upstream = saturating_add(site.contexts_folded_upstream, record.contexts_folded);
    if (!site.hint && record.hint) site.hint = record.hint;
    if (leaks) {
      site.add_process(*process);
    } else {
      for (const std::string& name : record.processes) site.add_process(name);
      site.processes_folded_upstream = saturating_add(site.processes_folded_upstream, record.processes_folded);
    }
    // Sums what the records accounted for, to be held against COUNTED below.
    placed = saturating_add(placed, record.count);
  }
  // A report that counted more refusals than it gives sites for (written
  // before reports gave them, or short of memory): the rest still count.
  if (leaks && counted && *counted > placed) {
    // If the report counted 10 and its records hold 7, the other 3 go under the unknown kind, with
    // no place or context, but with the program and process they came from.
    Refusal& site = refusals_.at(kUnknownRefusal, std::nullopt, 0, program, std::string());
    site.count = saturating_add(site.count, *counted - placed);
    site.add_process(*process);
  }
}

// Adds each crash to the one with the same cause, place key, line and program. As for refusals,
// PROCESS is set only for a process report.
void ReportReader::merge_crashes(const std::vector<CrashRecord>& records, bool leaks,
                                 const std::optional<std::string>& program, const std::string* process) {
  for (const CrashRecord& record : records) {
    // A record listed as absent was there only for that run's baseline, and a count of 0 adds
    // nothing; a process report has no count, so neither test applies to it.
    if (!leaks && (record.absent || record.count == 0)) continue;
    // A merged output's stacked crash is found by the key its run made, as
    // its leak sites are; the text the hooks wrote stays beside it.
    const std::optional<std::string>& place_key =
        record.file && record.stack_key && !leaks ? record.stack_key : record.file;
    Crash& crash = crashes_.at(record.cause, record.file, place_key, record.line, leaks ? program : record.program);
    // The first record with this key supplies the stack; later ones find it there and only add
    // their counts.
    if (place_key != record.file && !crash.stack) crash.stack = stack_of_key(*record.file, *record.stack_key);
    if (leaks) {
      // Each record of a process report is a single crashed run, hence 1. Its context may be
      // dereferenced because finish() refuses such a report without one.
      crash.count = saturating_add(crash.count, 1);
      crash.add_context(*record.context);
      crash.add_process(*process);
    } else {
      // A merged record brings its own number of runs, and the contexts and processes it had
      // already folded away are carried on as counts.
      crash.count = saturating_add(crash.count, record.count);
      for (const std::string& context : record.contexts) crash.add_context(context);
      crash.contexts_folded_upstream = saturating_add(crash.contexts_folded_upstream, record.contexts_folded);
      for (const std::string& name : record.processes) crash.add_process(name);
      crash.processes_folded_upstream = saturating_add(crash.processes_folded_upstream, record.processes_folded);
    }
  }
}

}  // namespace zembrix_report
