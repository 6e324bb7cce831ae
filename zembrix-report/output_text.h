// Text helpers the output formats share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "merged_sites.h"

namespace zembrix_report {

// Text with its control characters shown as escapes ("\n", "\x1b",
// "\u009b"): for a terminal, where a raw one forges a line or drives it.
std::string visible(const std::string& text);
// Markup escaped, control characters as visible() shows them.
std::string html_escape(const std::string& text);
// For a Markdown table cell: no line breaks, '|' and Markdown's marks
// escaped, and HTML's too (job summaries render inline HTML); other control
// characters as visible() shows them.
std::string markdown_escape(const std::string& text);
// A path as a SARIF artifact URI: a relative reference, percent-encoded, or
// file:/// for an absolute path (a leading "//host" joins the path: never a
// network reference).
std::string path_uri(const std::string& path);
// 1234567 -> "1,234,567".
std::string grouped(std::uint64_t value);
// How a site's place reads: "src/a.c:12", "libx.so: f+0x2c [...]",
// "(no place) Suite.Test".
std::string place_text(const Site& site);
// A stacked site's library frames before its place, innermost first
// (`libx.so: f+0x3f <- libx.so: g+0x1b`); "" for any other site.
std::string library_frames(const Site& site);
// The same of a stack (a crash's).
std::string library_frames(const Stack& stack);
// The stacked sites among ROWS grouped by their place (the host frame), in
// the order each place first comes.
std::vector<std::pair<std::string, std::vector<const Site*>>> host_groups(const std::vector<const Site*>& rows);
// "32", "16..64" or "" where no size is known.
std::string size_range(const Site& site);

}  // namespace zembrix_report
