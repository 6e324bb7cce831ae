// The ten replaceable slots and their setters.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "slots.h"

namespace zembrix {
namespace {

// The text is passed as an argument to "%s", not as the format, so a percent sign inside it prints
// literally.
void default_warn(const char *text) { std::fprintf(stderr, "%s", text); }

}  // namespace

// Stays outside the unnamed namespace because IsDefaultAnticipateFree in slots.h compares the slot
// with this address.
void DefaultAnticipateFree(const char *, int32_t) {}

constexpr zbx_malloc_fn kDefaultMalloc = &std::malloc;
constexpr zbx_calloc_fn kDefaultCalloc = &std::calloc;
constexpr zbx_realloc_fn kDefaultRealloc = &std::realloc;
constexpr zbx_free_fn kDefaultFree = &std::free;
// Must remain the address of std::memcpy itself: IsLibraryMemcpy compares against it, and a
// wrapper here would send every header copy through the slower indirect call.
constexpr zbx_memcpy_fn kDefaultMemcpy = &std::memcpy;
constexpr zbx_strcpy_fn kDefaultStrcpy = &std::strcpy;
constexpr zbx_strlen_fn kDefaultStrlen = &std::strlen;
constexpr WarnProc kDefaultWarn = &default_warn;
constexpr AnticipateFreeProc kDefaultAnticipateFree = &DefaultAnticipateFree;

// Constant-initialised: nothing runs when the library is loaded.
constinit Slots g_slots = {
    kDefaultMalloc, kDefaultCalloc, kDefaultRealloc, kDefaultFree, kDefaultMemcpy,
    kDefaultStrcpy, kDefaultStrlen, kDefaultWarn,    nullptr,      kDefaultAnticipateFree,
};

namespace {
// Null restores the default: a library that calls its slots unconditionally
// must never find one empty.
template <typename T>
void Store(std::atomic<T> &slot, T fn, T fallback) {
    // Relaxed order publishes the pointer alone; data that `fn` depends on needs its own
    // synchronisation before other threads call it.
    slot.store(fn ? fn : fallback, std::memory_order_relaxed);
}
}  // namespace

}  // namespace zembrix

using zembrix::g_slots;
using zembrix::Store;

extern "C" {

ZEMBRIX_API void set_zbx_malloc(zbx_malloc_fn fn) { Store(g_slots.malloc, fn, zembrix::kDefaultMalloc); }
ZEMBRIX_API void set_zbx_calloc(zbx_calloc_fn fn) { Store(g_slots.calloc, fn, zembrix::kDefaultCalloc); }
// The first table growth passes a null block, so a replacement has to accept null and allocate, as
// realloc does.
ZEMBRIX_API void set_zbx_realloc(zbx_realloc_fn fn) { Store(g_slots.realloc, fn, zembrix::kDefaultRealloc); }
// Read at the moment of release, so `fn` also receives the slot table, which came from the realloc
// slot.
ZEMBRIX_API void set_zbx_free(zbx_free_fn fn) { Store(g_slots.free, fn, zembrix::kDefaultFree); }
ZEMBRIX_API void set_zbx_memcpy(zbx_memcpy_fn fn) { Store(g_slots.memcpy, fn, zembrix::kDefaultMemcpy); }
ZEMBRIX_API void set_zbx_strcpy(zbx_strcpy_fn fn) { Store(g_slots.strcpy, fn, zembrix::kDefaultStrcpy); }
ZEMBRIX_API void set_zbx_strlen(zbx_strlen_fn fn) { Store(g_slots.strlen, fn, zembrix::kDefaultStrlen); }
ZEMBRIX_API void SetZembrixWarnProc(WarnProc fn) { Store(g_slots.warn, fn, zembrix::kDefaultWarn); }
// Bypasses Store because null is a valid state here, so a reader has to test this slot before
// calling it.
ZEMBRIX_API void SetZembrixLogProc(LogProc fn) {
    g_slots.log.store(fn, std::memory_order_relaxed);  // null means "no log"
}
ZEMBRIX_API void SetZembrixAnticipateFreeProc(AnticipateFreeProc fn) {
    Store(g_slots.anticipate_free, fn, zembrix::kDefaultAnticipateFree);
}

}  // extern "C"
