#include "symbolize.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zembrix_report {

namespace {

enum class Tool { kAddr2line, kLlvmSymbolizer };

// Runs ARGV (no shell: the module path is whatever a report says) with
// INPUT on its standard input (through a temporary file: a pipe written
// while its output is read would need both at once) and stderr on
// /dev/null; its standard output, or nullopt when it could not be started
// or did not exit 0.
std::optional<std::string> run_tool(const std::vector<std::string>& argv, const std::string& input) {
  FILE* in = std::tmpfile();
  if (!in) return std::nullopt;
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{in};
  if (std::fwrite(input.data(), 1, input.size(), in) != input.size() || std::fflush(in) != 0 ||
      lseek(fileno(in), 0, SEEK_SET) != 0)
    return std::nullopt;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(in), 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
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

std::vector<std::optional<Resolved>> ask(Tool tool, const std::string& module,
                                         const std::vector<std::uint64_t>& addresses) {
  std::vector<std::string> argv;
  if (tool == Tool::kAddr2line)
    argv = {"addr2line", "-f", "-C", "-e", module};
  else
    argv = {"llvm-symbolizer", "--no-inlines", "-f", "-C", "--obj=" + module};
  std::string input;
  for (std::uint64_t address : addresses) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx\n", static_cast<unsigned long long>(address));
    input += hex;
  }
  std::vector<std::optional<Resolved>> results(addresses.size());
  std::optional<std::string> output = run_tool(argv, input);
  if (!output) return {};
  std::istringstream lines(*output);
  std::string function, where;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    do {
      if (!std::getline(lines, function)) return results;
    } while (function.empty());  // llvm-symbolizer ends each answer with a blank line
    if (!std::getline(lines, where)) return results;
    results[i] = parse_answer(function, where, tool);
  }
  return results;
}

}  // namespace

std::optional<HookPlace> parse_hook_place(const std::string& place) {
  if (place.size() < 6 || place.back() != ']') return std::nullopt;
  auto open = place.rfind('[');
  auto plus = place.rfind("+0x");
  if (open == std::string::npos || plus == std::string::npos || plus < open + 2) return std::nullopt;
  std::string hex = place.substr(plus + 3, place.size() - 1 - (plus + 3));
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t address = 0;
  for (char c : hex) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    address = address << 4 | static_cast<std::uint64_t>(digit);
  }
  return HookPlace{place.substr(open + 1, plus - open - 1), address};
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
    std::vector<std::optional<Resolved>> found;
    if (tool_ == Found::kNotYet || tool_ == Found::kAddr2line) {
      found = ask(Tool::kAddr2line, module, addresses);
      if (!found.empty()) tool_ = Found::kAddr2line;
    }
    if (found.empty() && (tool_ == Found::kNotYet || tool_ == Found::kLlvmSymbolizer)) {
      found = ask(Tool::kLlvmSymbolizer, module, addresses);
      if (!found.empty()) tool_ = Found::kLlvmSymbolizer;
    }
    for (std::size_t i = 0; i < found.size(); ++i) answers[addresses[i]] = std::move(found[i]);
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
