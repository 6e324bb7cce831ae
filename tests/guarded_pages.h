// Memory laid out as an inaccessible page followed by a readable and
// writable one, for pointers the library must refuse without looking in
// front of them: any read below the second page faults. The one place where
// the tests differ between POSIX systems and Windows (guarded_pages.cpp).
#ifndef ZEMBRIX_TESTS_GUARDED_PAGES_H
#define ZEMBRIX_TESTS_GUARDED_PAGES_H

#include <cstddef>

namespace zt {

class GuardedPages {
public:
    GuardedPages();
    ~GuardedPages();
    GuardedPages(const GuardedPages &) = delete;
    GuardedPages &operator=(const GuardedPages &) = delete;

    // False if the pages could not be mapped or the first one protected.
    bool ok() const { return ok_; }
    // The first byte of the accessible page, just after the guard.
    unsigned char *after_gap() const { return base_ + page_; }

private:
    unsigned char *base_ = nullptr;
    size_t page_ = 0;
    bool ok_ = false;
};

}  // namespace zt

#endif
