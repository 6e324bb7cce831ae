#ifndef ZEMBRIX_PLATFORM_WIN32_H
#define ZEMBRIX_PLATFORM_WIN32_H

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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

}  // namespace zembrix::platform

#endif
