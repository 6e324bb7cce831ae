#ifndef ZEMBRIX_PLATFORM_WIN32_H
#define ZEMBRIX_PLATFORM_WIN32_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// <windows.h> still defines `far` and `near` as empty macros for sixteen-bit
// sources: no name of the library may be either.

// Every text must come out byte for byte as on Linux. MinGW-w64 links
// against msvcrt.dll, whose own printf does not take %zu (nor %lld, in older
// versions of it) and writes three exponent digits for %g; its C99 printf (built into the library from
// the MinGW-w64 runtime, importing nothing new) formats as glibc does. The
// Universal CRT that MSVC links formats the same way on its own.
#if defined(__MINGW32__)
#if !__USE_MINGW_ANSI_STDIO
#error "build with __USE_MINGW_ANSI_STDIO=1: msvcrt.dll's printf formats differently"
#endif
#define ZBX_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#endif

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

// Hints that start a cache miss early; they never fault. (The 32-bit
// headers define the macro to nothing.)
inline void Prefetch([[maybe_unused]] const void *address) { PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, address); }
inline void PrefetchForWrite([[maybe_unused]] const void *address) {
    PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, address);
}

inline void YieldSlice() { Sleep(0); }

// Zeroed pages straight from the operating system, for the address index:
// its memory never goes through the host's primitives. Null when refused.
inline void *MapPages(size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}
inline void UnmapPages(void *pages, size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

}  // namespace zembrix::platform

#endif
