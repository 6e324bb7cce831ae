// The ten replaceable slots: the seven primitives the host may swap and the
// three procedures through which the library speaks. primitives.cpp owns
// them (defaults and setters); the registry and the entry points read them,
// always at the moment of use. The address index never touches them: its
// memory comes from the platform.
#ifndef ZEMBRIX_SLOTS_H
#define ZEMBRIX_SLOTS_H

#include <atomic>
#include <cstddef>
#include <cstring>

#include "zembrix.h"

namespace zembrix {

// Read at each use with relaxed loads: a setter racing with a call is then a
// well-defined race whose loser sees the old function.
struct Slots {
    std::atomic<zbx_malloc_fn> malloc;
    std::atomic<zbx_calloc_fn> calloc;
    std::atomic<zbx_realloc_fn> realloc;
    std::atomic<zbx_free_fn> free;
    std::atomic<zbx_memcpy_fn> memcpy;
    std::atomic<zbx_strcpy_fn> strcpy;
    std::atomic<zbx_strlen_fn> strlen;
    std::atomic<WarnProc> warn;
    std::atomic<LogProc> log;  // null: no separate log
    std::atomic<AnticipateFreeProc> anticipate_free;
};
extern constinit Slots g_slots;

template <typename T>
inline T Load(const std::atomic<T> &slot) {
    return slot.load(std::memory_order_relaxed);
}

// A copy through the memcpy slot. While the slot holds the C library's own
// memcpy the copy is made inline: the same bytes land, and for the few bytes
// of a header the call through the slot would cost more than the copy.
inline bool IsLibraryMemcpy(zbx_memcpy_fn copy) { return copy == &std::memcpy; }
inline void CopyBytes(void *to, const void *from, size_t bytes) {
    const zbx_memcpy_fn copy = Load(g_slots.memcpy);
    if (IsLibraryMemcpy(copy)) {
        std::memcpy(to, from, bytes);
    } else {
        copy(to, from, bytes);
    }
}

// The anticipate-free procedure the slot starts with, and returns to when
// set to null, does nothing: while the slot holds it, a release skips the
// call, which no host can tell from making it.
void DefaultAnticipateFree(const char *file, int32_t line);
inline bool IsDefaultAnticipateFree(AnticipateFreeProc proc) { return proc == &DefaultAnticipateFree; }

}  // namespace zembrix

#endif
