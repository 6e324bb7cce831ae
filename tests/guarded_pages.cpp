/*
 * Maps two adjacent pages in one call, then revokes access to the lower; the destructor releases
 * both, even if that second step failed.
 */
#include "guarded_pages.h"

#include "os_memory.h"

namespace zt {

#if defined(_WIN32)

GuardedPages::GuardedPages() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<unsigned char *>(
        VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (!base_) return;
    DWORD previous;
    ok_ = VirtualProtect(base_, page_, PAGE_NOACCESS, &previous) != 0;
}

GuardedPages::~GuardedPages() {
    // MEM_RELEASE demands size 0 and frees both pages.
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
}

#else

GuardedPages::GuardedPages() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not null: stored in base_, it would pass the destructor's test and reach
    // munmap.
    if (map == MAP_FAILED) return;
    base_ = static_cast<unsigned char *>(map);
    ok_ = mprotect(base_, page_, PROT_NONE) == 0;
}

GuardedPages::~GuardedPages() {
    if (base_) munmap(base_, 2 * page_);
}

#endif

}  // namespace zt
