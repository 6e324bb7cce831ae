// A text longer than INT_MAX characters, for the paths where a formatter's
// int-sized count overflows. Writing 2 GiB would take seconds (minutes under
// valgrind), so the text is one small run of bytes mapped again and again
// over a reserved range, followed by a page of zeros for its terminator.
#ifndef ZEMBRIX_TESTS_HUGE_TEXT_H
#define ZEMBRIX_TESTS_HUGE_TEXT_H

#include <cstddef>
#include <string>

namespace zt {

class HugeText {
public:
    // `fill` repeated at least `min_length` times. Check ok(): a process
    // whose address space cannot hold the range (32-bit) gets none, and
    // why() says so.
    HugeText(size_t min_length, char fill);
    ~HugeText();
    HugeText(const HugeText &) = delete;
    HugeText &operator=(const HugeText &) = delete;

    bool ok() const { return text_ != nullptr; }
    const std::string &why() const { return why_; }
    const char *c_str() const { return text_; }
    size_t length() const { return length_; }

private:
    char *text_ = nullptr;
    size_t length_ = 0;
    void *reserved_ = nullptr;
    size_t reserved_bytes_ = 0;
    size_t views_ = 0;   // Windows: views mapped, to unmap one by one
    bool tail_ = false;  // Windows: the terminator's granule is allocated
    std::string why_;
};

}  // namespace zt

#endif
