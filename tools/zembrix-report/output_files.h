// Puts every output in place or none: each is written to a temporary name in
// its own directory first, and only when all are written are they renamed
// over their final names (each rename is atomic; the set as a whole is not,
// but a failure can only come before the first rename).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zembrix_report {

// An output's text on its way to its staged file: the writer appends to
// text() and calls spill() now and then, so an output of a million sites is
// never held whole (the merged JSON and SARIF of one were 260 MB of strings).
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
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles();  // removes whatever temporary file is left

  // Writes under a temporary name beside PATH what WRITE puts in its sink.
  // Throws InputError.
  void stage(const std::string& path, const std::function<void(TextSink&)>& write);
  void stage(const std::string& path, const std::string& text) {
    stage(path, [&](TextSink& sink) { sink.text() += text; });
  }
  // Renames every staged file into place. Throws InputError.
  void commit();

 private:
  struct Staged {
    std::string path, temporary;
  };
  std::vector<Staged> staged_;
};

}  // namespace zembrix_report
