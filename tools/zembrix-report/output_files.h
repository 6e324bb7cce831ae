// Puts every output in place or none: each is written to a temporary name in
// its own directory first, and only when all are written are they renamed
// over their final names (each rename is atomic; the set as a whole is not,
// but a failure can only come before the first rename).
#pragma once

#include <string>
#include <vector>

namespace zembrix_report {

class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  ~OutputFiles();  // removes whatever temporary file is left

  // Writes TEXT under a temporary name beside PATH. Throws InputError.
  void stage(const std::string& path, const std::string& text);
  // Renames every staged file into place. Throws InputError.
  void commit();

 private:
  struct Staged {
    std::string path, temporary;
  };
  std::vector<Staged> staged_;
};

}  // namespace zembrix_report
