#include "huge_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zt {

HugeText::HugeText(size_t min_length, char fill) {
    constexpr size_t kRun = size_t{64} << 20;  // bytes written once, mapped many times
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

}  // namespace zt
