// Puts every output in place or none. Every path is checked when it is
// given, before anything is written. A regular file (or a name not taken
// yet) is written to a temporary name in its own directory first, and only
// when all are written are they renamed over their final names (each rename
// is atomic; the set as a whole is not, but a failure can only come before
// the first rename). Anything else (a device, a FIFO, a terminal,
// /dev/stdout) is written through in place, never renamed over: renaming
// over /dev/stdout would replace the system's link with a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zembrix_report {

// An output's text on its way to its file: the writer appends to text() and
// calls spill() now and then, so an output of a million sites is never held
// whole (the merged JSON and SARIF of one were 260 MB of strings).
class TextSink {
public:
  std::string& text() { return buffer_; }
  void spill() {
    if (buffer_.size() >= kChunk) flush();
  }

private:
  friend class OutputFiles;
  static constexpr std::size_t kChunk = 1 << 20;
  TextSink(int fd, const std::string& path) : fd_(fd), path_(path) { buffer_.reserve(kChunk + kChunk / 2); }
  void flush();  // throws InputError

  int fd_;
  const std::string& path_;
  std::string buffer_;
};

class OutputFiles {
public:
  using Writer = std::function<void(TextSink&)>;
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles();  // removes whatever temporary file is left

  // Checks PATH (a directory is refused, and a file given for an output
  // before; a device or FIFO is opened now) and keeps WRITE for commit().
  // Throws InputError.
  void stage(const std::string& path, Writer write);
  // Writes every staged file under its temporary name, then the outputs
  // written in place, then renames the staged files into place. Throws
  // InputError.
  void commit();

private:
  struct Staged {
    std::string path, temporary;
    int fd = -1;  // an output written in place: open since stage()
    Writer write;
    std::string file;  // an output renamed into place: its file, however it is named
  };
  void write_to(int fd, const Staged& output);
  std::vector<Staged> staged_;
};

}  // namespace zembrix_report
