#ifndef ZEMBRIX_PLATFORM_WIN32_H
#define ZEMBRIX_PLATFORM_WIN32_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace zembrix::platform {

using LockWord = volatile LONG;

inline uint32_t Exchange(LockWord *word, uint32_t value) {
    return static_cast<uint32_t>(InterlockedExchange(word, static_cast<LONG>(value)));
}

inline void Unlock(LockWord *word) { InterlockedExchange(word, 0); }

// A plain read for the polite spin before the exchange; a stale value only
// costs one more round.
inline uint32_t Peek(const LockWord *word) { return static_cast<uint32_t>(*word); }

inline void Pause() { YieldProcessor(); }

// Hints that start a cache miss early; they never fault.
inline void Prefetch(const void *address) { PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, address); }
inline void PrefetchForWrite(const void *address) { PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, address); }

inline void YieldSlice() { Sleep(0); }

// Zeroed pages straight from the operating system, for the address index:
// its memory never goes through the host's primitives. Null when refused.
inline void *MapPages(size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
inline void UnmapPages(void *pages, size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace zembrix::platform

#endif
