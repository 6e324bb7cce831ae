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

std::string temporary_template(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + ".XXXXXX";  // a dot name: a report directory reader skips it
}

mode_t creation_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

[[noreturn]] void cannot_write(const std::string& path, int error) {
  throw InputError(path + ": cannot write: " + std::strerror(error));
}

// The descriptor a name of this process's own descriptors stands for
// (/dev/stdout, /dev/fd/N), or -1. Written through that descriptor, an
// output goes where the caller sent the stream, at its offset and with its
// flags: opening /proc/self/fd/1 anew would truncate a log that the shell
// opened for appending.
int named_descriptor(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
    std::size_t n = prefix.size();
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
    if (path.find_first_not_of("0123456789", n) != std::string::npos) return -1;
    return std::atoi(path.c_str() + n);
  }
  return -1;
}

// PATH with its directory resolved ("/dev/./stdout" is "/dev/stdout"), or
// "" where the directory cannot be.
std::string resolved_directory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char* real = realpath(dir.c_str(), nullptr);
  if (!real) return "";
  std::string out = real;
  std::free(real);
  return (out == "/" ? "" : out) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// named_descriptor() of PATH, or of any name PATH leads to through its
// directory and its links: "/dev//stdout", or a link to /proc/self/fd/1,
// stands for standard output as "/dev/stdout" does. Renamed over, as a
// regular file it seems to be, it would replace the system's link (running
// as root) or the link, with the stream left empty.
int descriptor_behind(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    if (int named = named_descriptor(at); named >= 0) return named;
    at = resolved_directory(at);
    if (at.empty()) return -1;
    if (int named = named_descriptor(at); named >= 0) return named;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    ssize_t n = readlink(at.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return -1;
    target.resize(static_cast<std::size_t>(n));
    at = target[0] == '/' ? target : at.substr(0, at.rfind('/') + 1) + target;
  }
  return -1;
}

}  // namespace

OutputFiles::~OutputFiles() {
  for (const Staged& s : staged_) {
    if (!s.temporary.empty()) std::remove(s.temporary.c_str());
    if (s.fd >= 0) close(s.fd);
  }
}

void TextSink::flush() {
  const char* data = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    ssize_t written = write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) cannot_write(path_, written < 0 ? errno : ENOSPC);
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  buffer_.clear();
}

void OutputFiles::stage(const std::string& path, Writer write) {
  if (path.empty() || path.back() == '/') throw InputError("'" + path + "': not a file name to write");
  Staged output{path, "", -1, std::move(write), ""};
  if (int named = descriptor_behind(path); named >= 0) {
    int flags = fcntl(named, F_GETFL);
    if (flags < 0) cannot_write(path, errno);
    if ((flags & O_ACCMODE) == O_RDONLY) cannot_write(path, EBADF);
    output.fd = fcntl(named, F_DUPFD_CLOEXEC, 3);
    if (output.fd < 0) cannot_write(path, errno);
  } else if (struct stat st; stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw InputError(path + ": a directory, not a file to write");
    if (!S_ISREG(st.st_mode)) {
      output.fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (output.fd < 0) cannot_write(path, errno);
    } else {
      output.file = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
  } else {
    std::string resolved = resolved_directory(path);
    output.file = resolved.empty() ? path : resolved;
  }
  // Renamed into place one after the other, the later of two outputs to one
  // file would replace the earlier, lost without a word.
  for (const Staged& earlier : staged_) {
    if (!output.file.empty() && earlier.file == output.file) {
      if (output.fd >= 0) close(output.fd);
      throw InputError(path + ": given for two outputs" +
                       (earlier.path == path ? std::string() : " (as " + earlier.path + " too)") +
                       "; each output needs a file of its own");
    }
  }
  staged_.push_back(std::move(output));
}

void OutputFiles::write_to(int fd, const Staged& output) {
  TextSink sink(fd, output.path);
  output.write(sink);
  sink.flush();
}

void OutputFiles::commit() {
  for (Staged& s : staged_) {
    if (s.fd >= 0) continue;
    std::string name = temporary_template(s.path);
    int fd = mkstemp(name.data());
    if (fd < 0) cannot_write(s.path, errno);
    s.temporary = name;
    // mkstemp makes the file 0600; an output is as readable as any other
    // file the user makes.
    fchmod(fd, creation_mode());
    try {
      write_to(fd, s);
    } catch (...) {
      close(fd);
      throw;
    }
    if (close(fd) != 0) cannot_write(s.path, errno);
  }
  // Before the renames: an output in place that cannot be written leaves
  // every file output as it was.
  for (Staged& s : staged_) {
    if (s.fd < 0) continue;
    write_to(s.fd, s);
    int fd = s.fd;
    s.fd = -1;
    if (close(fd) != 0 && errno != EINTR) cannot_write(s.path, errno);
  }
  for (Staged& s : staged_) {
    if (s.temporary.empty()) continue;
    if (std::rename(s.temporary.c_str(), s.path.c_str()) != 0)
      throw InputError(s.path + ": cannot put the output in place: " + std::strerror(errno));
    s.temporary.clear();
  }
}

}  // namespace zembrix_report
