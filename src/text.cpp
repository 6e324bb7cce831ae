#include <cstdarg>
#include <cstdio>

#include "text.h"

namespace zembrix {

void FormatText(char *buf, size_t cap, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, cap, format, args);
    va_end(args);
    if (n < 0) {
        buf[0] = '\0';
    } else if (static_cast<size_t>(n) >= cap && cap >= 2) {
        buf[cap - 2] = '\n';  // cut short: every text still ends its line
    }
}

}  // namespace zembrix
