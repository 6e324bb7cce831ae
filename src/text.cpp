#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "text.h"
#include "zembrix/detail/protocol.h"

namespace zembrix {
namespace {

// A text of `length` characters cut short to the buffer still ends its line.
void KeepLineEnd(char *buf, size_t cap, size_t length) {
    if (length >= cap && cap >= 2) buf[cap - 2] = '\n';
}

// Appends as vsnprintf stores: at most cap - 1 characters land, the rest is
// only counted, so the caller can tell a cut text as FormatText does.
class Appender {
public:
    Appender(char *buf, size_t cap) : buf_(buf), cap_(cap) {}
    void Put(const char *text, size_t n) {
        if (length_ + 1 < cap_) {
            const size_t room = cap_ - 1 - length_;
            std::memcpy(buf_ + length_, text, n < room ? n : room);
        }
        length_ += n;
    }
    void PutDecimal(uint64_t value, bool negative) {
        char digits[24];
        size_t at = sizeof digits;
        do {
            digits[--at] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (negative) digits[--at] = '-';
        Put(digits + at, sizeof digits - at);
    }
    // Terminates and, when cut, keeps the line end.
    void Finish() {
        if (cap_ == 0) return;
        buf_[length_ < cap_ ? length_ : cap_ - 1] = '\0';
        KeepLineEnd(buf_, cap_, length_);
    }

private:
    char *buf_;
    size_t cap_;
    size_t length_ = 0;  // of the whole text, cut or not
};

}  // namespace

void FormatDetail(char *buf, size_t cap, const char *file, int32_t line, size_t size) {
    Appender out(buf, cap);
    out.Put(ZEMBRIX_PROTOCOL_DETAIL_FILE, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_FILE));
    const char *name = Printable(file);
    // %.*s reads no further than its precision, and neither does this.
    out.Put(name, strnlen(name, static_cast<size_t>(NamePrecision(cap))));
    out.Put(ZEMBRIX_PROTOCOL_DETAIL_LINE, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_LINE));
    // The magnitude in 64 bits: INT32_MIN has no positive 32-bit twin.
    const int64_t wide = line;
    out.PutDecimal(static_cast<uint64_t>(wide < 0 ? -wide : wide), wide < 0);
    out.Put(ZEMBRIX_PROTOCOL_DETAIL_SIZE, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_SIZE));
    out.PutDecimal(size, false);
    out.Put(ZEMBRIX_PROTOCOL_DETAIL_END, ZEMBRIX_PROTOCOL_LENGTH_(ZEMBRIX_PROTOCOL_DETAIL_END));
    out.Finish();
}

void FormatText(char *buf, size_t cap, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, cap, format, args);
    va_end(args);
    if (n < 0) {
        buf[0] = '\0';
    } else {
        KeepLineEnd(buf, cap, static_cast<size_t>(n));
    }
}

}  // namespace zembrix
