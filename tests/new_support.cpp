/*
 * Reads the leak check as a count with its captured log, builds matching report lines and counts
 * object lifetimes.
 */
#include "new_support.h"

#include <stdexcept>

namespace zt {

Leaks CheckLeaks() {
    // Drops earlier events, which would otherwise be read into this report.
    ClearEvents();
    SetZembrixLogProc(CaptureLog);
    Leaks leaks;
    leaks.count = ZembrixCheckAndFree();
    SetZembrixLogProc(nullptr);
    for (const std::string &text : Texts("log")) leaks.report += text;
    ClearEvents();
    return leaks;
}

std::string Detail(const char *file, long line, std::size_t size) {
    if (!kLocated) return "";
    return "File: " + std::string(file) + ", line " + std::to_string(line) + ", size " + std::to_string(size) + "\n";
}

bool AlignedTo(const void *pointer, std::size_t align) {
    return reinterpret_cast<std::uintptr_t>(pointer) % align == 0;
}

int Lives::built = 0;
int Lives::destroyed = 0;
int Lives::throw_at = 0;

void Lives::Reset(int throw_at_) {
    built = 0;
    destroyed = 0;
    throw_at = throw_at_;
}

void Lives::Born() {
    // With throw_at 3, two births count and the third throws uncounted, leaving 0, so later ones
    // succeed.
    if (throw_at > 0 && --throw_at == 0) throw std::runtime_error("constructor refused");
    ++built;
}

}  // namespace zt
