/*
 * Writes each output to a temporary file beside its destination and renames it there later. The
 * caller stages its outputs first and then calls commit(); the destructor removes each temporary
 * whose name is still set. Text travels through a TextSink, whose last partial chunk stage()
 * flushes.
 */
#include "output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input_error.h"

namespace zembrix_report {

namespace {

// out/a.json gives out/.a.json.XXXXXX, in the same directory because rename() cannot cross file
// systems.
std::string temporary_template(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".XXXXXX";  // a dot name: a report directory reader skips it
}

// The mask can be read only by setting it, so it is put back at once; 022 gives 0644.
mode_t creation_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace

OutputFiles::~OutputFiles() {
  for (const Staged& s : staged_)
    if (!s.temporary.empty()) std::remove(s.temporary.c_str());
}

void TextSink::flush() {
  const char* data = buffer_.data();
  std::size_t left = buffer_.size();
  // write() may take only part of the data, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t written = write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw InputError(path_ + ": cannot write: " + std::strerror(written < 0 ? errno : ENOSPC));
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  buffer_.clear();
}

void OutputFiles::stage(const std::string& path, const std::function<void(TextSink&)>& write) {
  if (path.empty() || path.back() == '/') throw InputError("'" + path + "': not a file name to write");
  std::string name = temporary_template(path);
  int fd = mkstemp(name.data());
  if (fd < 0) throw InputError(path + ": cannot write: " + std::strerror(errno));
  // Recorded before the writer runs, so that the destructor finds the file if writing throws.
  staged_.push_back({path, name});
  // mkstemp makes the file 0600; an output is as readable as any other file
  // the user makes.
  fchmod(fd, creation_mode());
  try {
    TextSink sink(fd, path);
    write(sink);
    sink.flush();
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) throw InputError(path + ": cannot write: " + std::strerror(errno));
}

void OutputFiles::commit() {
  for (Staged& s : staged_) {
    if (std::rename(s.temporary.c_str(), s.path.c_str()) != 0)
      throw InputError(s.path + ": cannot put the output in place: " + std::strerror(errno));
    // Tells the destructor that nothing is left to remove.
    s.temporary.clear();
  }
}

}  // namespace zembrix_report
