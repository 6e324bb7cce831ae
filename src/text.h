// Formatting of the library's texts (warnings and the leak report) into
// fixed buffers in the caller's frame: no text ever needs memory. Used by
// the entry points and the check; it knows nothing of the registry.
#ifndef ZEMBRIX_TEXT_H
#define ZEMBRIX_TEXT_H

#include <cstddef>
#include <cstdint>

#include "platform.h"  // the printf dialect the texts follow

namespace zembrix {

// Formats into the caller's buffer, cut short rather than overrun, and keeps
// the last line end when cutting.
void FormatText(char *buf, size_t cap, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(ZBX_PRINTF_FORMAT, 3, 4)))
#endif
    ;
inline const char *Printable(const char *file) { return file ? file : "(null)"; }
// The leak report's detail line, "File: %.*s, line %d, size %zu\n" (the
// pieces of zembrix/detail/protocol.h) with the name's precision at
// NamePrecision(cap), byte for byte what FormatText
// makes of it, cut the same way. Written by hand: the report formats one
// per leaked block, and the general formatter cost about half of the
// located check's time per block.
void FormatDetail(char *buf, size_t cap, const char *file, int32_t line, size_t size);
// A file name is printed with a precision no smaller than its buffer:
// whatever does not fit is cut anyway, and an unbounded %s of a name longer
// than INT_MAX makes the formatter fail outright (EOVERFLOW) and give no text.
constexpr int NamePrecision(size_t buffer) { return static_cast<int>(buffer); }

}  // namespace zembrix

#endif
