#include "symbolize.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "output_text.h"

extern char** environ;

namespace zembrix_report {

namespace {

enum class Tool { kAddr2line, kLlvmSymbolizer };

const char* tool_name(Tool tool) { return tool == Tool::kAddr2line ? "addr2line" : "llvm-symbolizer"; }

struct ToolRun {
  enum class Ended { kExited0, kFailed, kTimedOut } ended = Ended::kFailed;
  std::string output;
};

// The time left before DEADLINE, for poll(): -1 for none (wait forever), 0
// once it has passed.
int milliseconds_left(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60 * 1000));
}

// PID leads a process group of its own: whatever it started (a child that
// holds the output open, say) goes with it.
void end_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// FD as a descriptor numbered past stderr, closed on exec; -1 if it cannot
// be had. FD itself is closed.
int above_standard_streams(int fd) {
  if (fd < 0) return -1;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Runs ARGV (no shell: the module path is whatever a report says) with
// INPUT on its standard input (through a temporary file: a pipe written
// while its output is read would need both at once) and stderr on
// /dev/null, for at most TIMEOUT_SECONDS (0: no bound) until it has closed
// its output and exited. One that takes longer, or writes more than
// MOST_OUTPUT bytes, is killed and reaped: a merge gate must end whatever
// the symbolizer does.
ToolRun run_tool(const std::vector<std::string>& argv, const std::string& input, unsigned timeout_seconds,
                 std::size_t most_output) {
  ToolRun run;
  FILE* in = std::tmpfile();
  if (!in) return run;
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{in};
  if (std::fwrite(input.data(), 1, input.size(), in) != input.size() || std::fflush(in) != 0 ||
      lseek(fileno(in), 0, SEEK_SET) != 0)
    return run;
  // A run started with a standard stream closed would have these take its
  // number, where the symbolizer's own streams go.
  int input_fd = above_standard_streams(dup(fileno(in)));
  int pipe_fds[2] = {-1, -1};
  if (pipe(pipe_fds) == 0)
    for (int& fd : pipe_fds) fd = above_standard_streams(fd);
  if (input_fd < 0 || pipe_fds[0] < 0 || pipe_fds[1] < 0) {
    for (int fd : {input_fd, pipe_fds[0], pipe_fds[1]})
      if (fd >= 0) close(fd);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(input_fd);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return run;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_seconds > 0) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  auto give_up = [&](ToolRun::Ended why) {
    close(pipe_fds[0]);
    end_and_reap(pid);
    run.ended = why;
    run.output.clear();
    return run;
  };
  char buffer[4096];
  for (;;) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    int polled = poll(&ready, 1, milliseconds_left(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return give_up(ToolRun::Ended::kFailed);
    if (polled == 0) {
      if (milliseconds_left(deadline) == 0) return give_up(ToolRun::Ended::kTimedOut);
      continue;
    }
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
    if (run.output.size() > most_output) return give_up(ToolRun::Ended::kFailed);
  }
  close(pipe_fds[0]);
  // Its output closed, it may still not exit (a child of its own holding
  // nothing, a wait on something that never comes): the deadline holds here
  // too.
  int status = 0;
  for (std::chrono::milliseconds nap(1);;) {
    pid_t waited = waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) {
      run.ended = ToolRun::Ended::kFailed;
      run.output.clear();
      return run;
    }
    if (waited == pid) break;
    int left = milliseconds_left(deadline);
    if (left == 0) {
      end_and_reap(pid);
      run.ended = ToolRun::Ended::kTimedOut;
      run.output.clear();
      return run;
    }
    std::this_thread::sleep_for(std::min(nap, std::chrono::milliseconds(left)));
    nap = std::min(nap * 2, std::chrono::milliseconds(50));
  }
  run.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ToolRun::Ended::kExited0 : ToolRun::Ended::kFailed;
  if (run.ended != ToolRun::Ended::kExited0) run.output.clear();
  return run;
}

// TEXT as the outputs write it: a byte that is not UTF-8 as U+FFFD. A
// stacked site's key holds its host frame's file: read back from a merged
// output, it must be the key this run made.
std::string as_utf8(const std::string& text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return text;
  return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

// "file:line", "file:line:column", "file:line (discriminator 2)". Only
// that last parenthesis goes: a source path may hold " (" ("app (copy)/").
std::optional<Resolved> parse_answer(const std::string& function, std::string where, Tool tool) {
  if (auto paren = where.rfind(" (");
      paren != std::string::npos && where.back() == ')' && where.compare(paren, 15, " (discriminator") == 0)
    where.erase(paren);
  if (tool == Tool::kLlvmSymbolizer) {
    auto colon = where.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    where.erase(colon);
  }
  auto colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string file = where.substr(0, colon);
  std::uint64_t line = 0;
  for (char c : where.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    line = line * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (file == "??" || line == 0) return std::nullopt;
  return Resolved{as_utf8(file), line, function == "??" ? std::string() : as_utf8(function)};
}

// 1 to 16 hex digits, either case.
std::optional<std::uint64_t> hex_value(const std::string& hex) {
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : hex) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// "0x1139" (llvm-symbolizer) or "0x0000000000001139" (addr2line): the
// address an answer says it is for.
std::optional<std::uint64_t> echoed_address(const std::string& line) {
  if (line.size() < 3 || line.compare(0, 2, "0x") != 0) return std::nullopt;
  std::size_t digits = line.find_first_not_of('0', 2);
  return digits == std::string::npos ? 0 : hex_value(line.substr(digits));
}

struct Asked {
  std::vector<std::optional<Resolved>> results;  // empty where the tool gave no usable run
  bool timed_out = false;
};

Asked ask(Tool tool, const std::string& module, const std::vector<std::uint64_t>& addresses, unsigned timeout_seconds) {
  // Each answer starts with the address it is for (-a): one that answers
  // short, skips an address or adds lines of its own then leaves frames
  // unresolved, never hands a frame another's line.
  std::vector<std::string> argv;
  if (tool == Tool::kAddr2line)
    argv = {"addr2line", "-a", "-f", "-C", "-e", module};
  else
    argv = {"llvm-symbolizer", "--print-address", "--no-inlines", "-f", "-C", "--obj=" + module};
  std::string input;
  for (std::uint64_t address : addresses) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx\n", static_cast<unsigned long long>(address));
    input += hex;
  }
  // Far above what any answer takes (a demangled name runs to a few KB),
  // short of taking all the memory there is for one that never stops.
  const std::size_t most_output = (std::size_t{1} << 20) + addresses.size() * (std::size_t{64} << 10);
  ToolRun run = run_tool(argv, input, timeout_seconds, most_output);
  Asked asked;
  asked.timed_out = run.ended == ToolRun::Ended::kTimedOut;
  if (run.ended != ToolRun::Ended::kExited0) return asked;
  asked.results.resize(addresses.size());
  std::istringstream lines(run.output);
  std::string echoed, function, where;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    do {
      if (!std::getline(lines, echoed)) return asked;
    } while (echoed.empty());  // llvm-symbolizer ends each answer with a blank line
    if (echoed_address(echoed) != addresses[i]) return asked;
    if (!std::getline(lines, function) || !std::getline(lines, where)) return asked;
    asked.results[i] = parse_answer(function, where, tool);
  }
  return asked;
}

}  // namespace

std::optional<HookPlace> parse_hook_place(const std::string& place) {
  if (place.size() < 6 || place.back() != ']') return std::nullopt;
  auto open = place.rfind('[');
  auto plus = place.rfind("+0x");
  if (open == std::string::npos || plus == std::string::npos || plus < open + 2) return std::nullopt;
  std::optional<std::uint64_t> address = hex_value(place.substr(plus + 3, place.size() - 1 - (plus + 3)));
  if (!address) return std::nullopt;
  return HookPlace{place.substr(open + 1, plus - open - 1), *address};
}

void Symbolizer::want(const std::string& module, std::uint64_t address) {
  auto known = answers_.find(module);
  if (known != answers_.end() && known->second.count(address)) return;
  wanted_[module].insert(address);
}

void Symbolizer::resolve() {
  for (auto& [module, wanted] : wanted_) {
    std::map<std::uint64_t, std::optional<Resolved>>& answers = answers_[module];
    std::vector<std::uint64_t> addresses(wanted.begin(), wanted.end());
    for (std::uint64_t address : addresses) answers[address] = std::nullopt;
    struct stat info;
    // Only a regular file: a device or a pipe named here would hang the tool.
    if (stat(module.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    Asked asked;
    std::optional<Tool> late;
    if (tool_ == Found::kNotYet || tool_ == Found::kAddr2line) {
      asked = ask(Tool::kAddr2line, module, addresses, timeout_seconds_);
      if (!asked.results.empty()) tool_ = Found::kAddr2line;
      if (asked.timed_out) late = Tool::kAddr2line;
    }
    // One that ran out of time is not followed by the other: that would
    // double the wait for a module that may be what stalls them both.
    if (!late && asked.results.empty() && (tool_ == Found::kNotYet || tool_ == Found::kLlvmSymbolizer)) {
      asked = ask(Tool::kLlvmSymbolizer, module, addresses, timeout_seconds_);
      if (!asked.results.empty()) tool_ = Found::kLlvmSymbolizer;
      if (asked.timed_out) late = Tool::kLlvmSymbolizer;
    }
    if (late)
      std::cerr << "zembrix-report: warning: " << tool_name(*late) << " gave no answer for " << visible(module)
                << " within " << timeout_seconds_ << " s (--symbolizer-timeout); its frames stay unresolved\n";
    for (std::size_t i = 0; i < asked.results.size(); ++i) answers[addresses[i]] = std::move(asked.results[i]);
  }
  wanted_.clear();
}

std::optional<Resolved> Symbolizer::answer(const std::string& module, std::uint64_t address) const {
  auto known = answers_.find(module);
  if (known == answers_.end()) return std::nullopt;
  auto found = known->second.find(address);
  return found == known->second.end() ? std::nullopt : found->second;
}

void symbolize_sites(SiteTable& table, Symbolizer& symbolizer) {
  std::vector<std::pair<Site*, HookPlace>> asked;
  for (Site& site : table.sites()) {
    if (!site.file || site.line != 0 || site.stack || site.resolved) continue;
    auto place = parse_hook_place(*site.file);
    if (!place) continue;
    symbolizer.want(place->module_path, place->address);
    asked.emplace_back(&site, *place);
  }
  symbolizer.resolve();
  for (auto& [site, place] : asked) site->resolved = symbolizer.answer(place.module_path, place.address);
}

}  // namespace zembrix_report
