/*
 * Turns the command line into an Options value or throws InputError. One pass over the arguments
 * sorts them into reports, plain flags and options that take a value, where the value is either
 * joined with '=' or the next argument. Defaults and the environment are settled only after that
 * pass, because both depend on what the whole line gave. The result of --help or --version is only
 * a flag here, so acting on it is left to the caller.
 */
#include "options.h"

#include <cstdlib>
#include <cstring>

#include "input_error.h"

namespace zembrix_report {

// A const at namespace scope would be local to this file; the extern declaration in options.h,
// included above, is what lets other files link to it. The text is kept by hand, so a change to an
// option in parse_options() needs one here too.
const char* const kUsage =
    "usage: zembrix-report [options] REPORT...\n"
    "  REPORT                a JSON report, a directory of them, or '-' (standard input)\n"
    "  --suppressions FILE   suppression patterns (as ZEMBRIX_SUPPRESSIONS); without it the\n"
    "                        reports' own decisions stand\n"
    "  --baseline FILE       an earlier --json output: its sites are unchanged, others new,\n"
    "                        its sites now missing absent\n"
    "  --json FILE           the merged report (also what --baseline reads)\n"
    "  --sarif FILE          SARIF 2.1.0 for code scanning\n"
    "  --markdown FILE       a table for a CI job summary\n"
    "  --html FILE           one self-contained page\n"
    "  --location FILE       where SARIF shows a site with no place and no hint\n"
    "  --fail-on new|any|never   exit 1 when a site is new / any unsuppressed site is left /\n"
    "                        never (default: new with --baseline, any without)\n"
    "  --source-root DIR     where the program's own sources are (default: the current\n"
    "                        directory): a stacked place's site is its first frame there\n"
    "  --no-symbolize        keep hook places as they are (no addr2line/llvm-symbolizer)\n"
    "  --symbolizer-timeout SECONDS   how long one symbolizer process may take before it\n"
    "                        is ended and its module's frames stay unresolved (default 120;\n"
    "                        0: no bound; also ZEMBRIX_REPORT_SYMBOLIZER_TIMEOUT)\n"
    "  --allow-empty         accept REPORTs that hold no report (otherwise exit 2)\n"
    "  --help, --version\n"
    "exit status: 0 nothing fails, 1 something fails by --fail-on, 2 usage error, bad input\n"
    "             or no report found (without --allow-empty)\n";

namespace {

// Being noreturn lets callers use it in the middle of an expression or a branch without a value to
// return after it.
[[noreturn]] void usage_error(const std::string& what) { throw InputError(what + "\n" + kUsage); }

// A whole number of seconds, at most a year; nullopt for anything else.
std::optional<unsigned> seconds(const std::string& text) {
  // Eight digits at most keep the sum below 100000000, so the multiplication in the loop cannot
  // overflow a 32-bit unsigned. The limit counts leading zeros too: "000000120" has nine
  // characters and is refused.
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // 366 days are 31622400 seconds; that value passes and 31622401 does not.
  if (value > 366u * 24 * 60 * 60) return std::nullopt;
  return value;
}

}  // namespace

Options parse_options(int argc, char** argv) {
  Options options;
  bool only_reports = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An empty argument lands here as well, before arg[0] is looked at, and "-" is a report
    // (standard input), not an option.
    if (only_reports || arg == "-" || arg.empty() || arg[0] != '-') {
      options.reports.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_reports = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--version") {
      options.version = true;
      continue;
    }
    if (arg == "--no-symbolize") {
      options.symbolize = false;
      continue;
    }
    if (arg == "--allow-empty") {
      options.allow_empty = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Only the first '=' splits, so "--json=a=b" gives the value "a=b". The plain flags above were
    // compared whole, so "--help=x" gets this far and ends as an unknown option.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // Without '=' the next argument is taken whatever it looks like, and advancing i keeps the
    // loop from reading it again: "--json --html" names a file "--html".
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= argc) usage_error("zembrix-report: " + name + " needs a value");
      return argv[++i];
    };
    auto once = [&](std::optional<std::string>& slot) {
      if (slot) usage_error("zembrix-report: " + name + " given twice");
      slot = take();
    };
    if (name == "--suppressions")
      once(options.suppressions);
    else if (name == "--baseline")
      once(options.baseline);
    else if (name == "--location")
      once(options.location);
    else if (name == "--source-root")
      once(options.source_root);
    else if (name == "--json")
      options.json.push_back(take());
    else if (name == "--sarif")
      options.sarif.push_back(take());
    else if (name == "--markdown")
      options.markdown.push_back(take());
    else if (name == "--html")
      options.html.push_back(take());
    else if (name == "--symbolizer-timeout") {
      // Tested before take(), so a repeat is reported as such even when its value is missing or
      // bad.
      if (options.symbolizer_timeout) usage_error("zembrix-report: " + name + " given twice");
      std::string text = take();
      options.symbolizer_timeout = seconds(text);
      if (!options.symbolizer_timeout)
        usage_error("zembrix-report: --symbolizer-timeout takes a whole number of seconds, not '" + text + "'");
    } else if (name == "--fail-on") {
      std::string how = take();
      if (how == "new")
        options.fail_on = FailOn::kNew;
      else if (how == "any")
        options.fail_on = FailOn::kAny;
      else if (how == "never")
        options.fail_on = FailOn::kNever;
      else
        usage_error("zembrix-report: --fail-on takes new, any or never, not '" + how + "'");
    } else {
      usage_error("zembrix-report: unknown option " + name);
    }
  }
  if (!options.help && !options.version && options.reports.empty()) usage_error("zembrix-report: no REPORT given");
  // The variable is only a fallback: a 0 from the command line is a set optional and wins over it.
  // With --help or --version a bad value in the environment is not even looked at.
  if (const char* text = std::getenv("ZEMBRIX_REPORT_SYMBOLIZER_TIMEOUT");
      text && *text && !options.symbolizer_timeout && !options.help && !options.version) {
    options.symbolizer_timeout = seconds(text);
    if (!options.symbolizer_timeout)
      throw InputError(std::string("zembrix-report: ZEMBRIX_REPORT_SYMBOLIZER_TIMEOUT=") + text +
                       " is not a whole number of seconds");
  }
  return options;
}

}  // namespace zembrix_report
