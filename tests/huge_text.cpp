#include "huge_text.h"

#include "os_memory.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zt {
namespace {
constexpr size_t kRun = size_t{64} << 20;  // bytes written once, mapped many times
}

#if defined(_WIN32)

// Views of one section cannot be placed into a reservation, only into free
// address space: the range is found by reserving it, given back, and then
// filled view by view. Nothing else in the test process maps memory
// meanwhile.
HugeText::HugeText(size_t min_length, char fill) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwAllocationGranularity;
    const size_t runs = (min_length + kRun - 1) / kRun;
    if (runs > (SIZE_MAX - page) / kRun) {
        why_ = "the text does not fit in this process's address space";
        return;
    }
    const size_t bytes = runs * kRun + page;
    auto *base = static_cast<char *>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
    if (!base) {
        why_ = "cannot reserve the text's address range";
        return;
    }
    VirtualFree(base, 0, MEM_RELEASE);
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(static_cast<uint64_t>(kRun) >> 32),
                                        static_cast<DWORD>(kRun), nullptr);
    if (!section) {
        why_ = "cannot make the text's run";
        return;
    }
    size_t mapped = 0;
    while (mapped < runs && MapViewOfFileEx(section, FILE_MAP_WRITE, 0, 0, kRun, base + mapped * kRun)) ++mapped;
    views_ = mapped;
    // The granule after the last run reads as zeros: the terminator.
    const bool tail = mapped == runs &&
                      VirtualAlloc(base + runs * kRun, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) != nullptr;
    CloseHandle(section);  // the views keep it alive
    reserved_ = base;
    reserved_bytes_ = runs * kRun;
    if (!tail) {
        why_ = "cannot map the text's runs into one range";
        return;
    }
    tail_ = true;
    std::memset(base, fill, kRun);  // every run shows these bytes
    text_ = base;
    length_ = runs * kRun;
}

HugeText::~HugeText() {
    auto *base = static_cast<char *>(reserved_);
    for (size_t i = 0; i < views_; ++i) UnmapViewOfFile(base + i * kRun);
    if (tail_) VirtualFree(base + reserved_bytes_, 0, MEM_RELEASE);
}

#else

HugeText::HugeText(size_t min_length, char fill) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t runs = (min_length + kRun - 1) / kRun;
    if (runs > (SIZE_MAX - page) / kRun) {
        why_ = "the text does not fit in this process's address space";
        return;
    }
    reserved_bytes_ = runs * kRun + page;
    void *range = mmap(nullptr, reserved_bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) {
        why_ = std::string("cannot reserve the text's address range: ") + std::strerror(errno);
        reserved_bytes_ = 0;
        return;
    }
    reserved_ = range;
    const int fd = memfd_create("zembrix-huge-text", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kRun)) != 0) {
        why_ = std::string("cannot make the text's run: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return;
    }
    auto *base = static_cast<char *>(range);
    bool mapped = true;
    for (size_t i = 0; i < runs && mapped; ++i) {
        mapped = mmap(base + i * kRun, kRun, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    }
    close(fd);
    // The page after the last run reads as zeros: the terminator.
    mapped = mapped && mmap(base + runs * kRun, page, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
    if (!mapped) {
        why_ = std::string("cannot map the text's runs: ") + std::strerror(errno);
        return;
    }
    std::memset(base, fill, kRun);  // every run shows these bytes
    text_ = base;
    length_ = runs * kRun;
}

HugeText::~HugeText() {
    if (reserved_) munmap(reserved_, reserved_bytes_);
}

#endif

}  // namespace zt
