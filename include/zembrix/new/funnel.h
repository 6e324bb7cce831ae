/*
 * zembrix/new/funnel.h - the one road every block of zembrix/new.h takes.
 * Part of zembrix/new.h; include that.
 *
 * The operators of zembrix::tracked, zembrix::allocator and the makers all
 * allocate through new_detail::allocate and release through new_detail::release, so
 * whatever must see every C++ allocation (a count, a refusal) sits here
 * once: zembrix/faults.h's countdown does, through gate.h. new_detail::allocate gives back null on failure; the
 * throwing and the nothrow forms are built on it as the standard's operator new is: the new-handler is called and the
 * request tried again until it succeeds or there is no handler (std::bad_alloc).
 *
 * Alignment: the library hands out pointers aligned to ZEMBRIX_MALLOC_ALIGN.
 * A stricter alignment is met by asking for `align` more bytes, handing out
 * the first suitably aligned address at least a pointer's size in, and
 * keeping the library's pointer in the word in front of it, where release
 * finds it. The located report gives such a block's size as the size asked
 * for plus `align`; an alignment of ZEMBRIX_MALLOC_ALIGN or less (16 on
 * x86_64: long double, std::max_align_t) costs nothing. Callers pass the
 * same alignment to both (at most ZEMBRIX_MALLOC_ALIGN, or not, is all that
 * matters to release; never a size).
 */
#ifndef ZEMBRIX_NEW_FUNNEL_H
#define ZEMBRIX_NEW_FUNNEL_H

#include <zembrix.h>
#include <zembrix/detail/gate.h>
#include <zembrix/new/place.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#  define ZEMBRIX_DETAIL_EXCEPTIONS 1
#else
#  define ZEMBRIX_DETAIL_EXCEPTIONS 0
#endif

namespace zembrix {
inline namespace ZEMBRIX_NEW_CONFIGURATION {
namespace new_detail {

static_assert(ZEMBRIX_MALLOC_ALIGN >= sizeof(void *), "room for the library's pointer in front of a padded block");

constexpr bool padded(std::size_t align) noexcept { return align > ZEMBRIX_MALLOC_ALIGN; }

// What the library's entry points take, from a place.
inline void *library_malloc(std::size_t bytes, const place &where) noexcept {
#ifdef ZEMBRIX_LOCATED
    return xz_malloc(bytes, where.file(), where.line());
#else
    (void)where;
    return xz_malloc(bytes);
#endif
}

inline void library_free(void *block, const place &where) noexcept {
#ifdef ZEMBRIX_LOCATED
    xz_free(block, where.file(), where.line());
#else
    (void)where;
    xz_free(block);
#endif
}

// Whether zembrix/faults.h refuses this allocation (gate.h): asked once per
// allocation, before the library is.
inline bool refused_by_gate(const place &where) noexcept {
    const ::zembrix::detail::fault_gate_fn gate = ::zembrix::detail::fault_gate().load(std::memory_order_acquire);
    if (!gate) return false;
#ifdef ZEMBRIX_LOCATED
    return gate(where.file(), where.line()) != 0;
#else
    (void)where;
    return gate(nullptr, 0) != 0;
#endif
}

// `bytes` aligned to `align` (a power of two), registered with `where`; null
// when the library or zembrix/faults.h refuses, or the padding would
// overflow.
inline void *allocate(std::size_t bytes, std::size_t align, const place &where) noexcept {
    if (refused_by_gate(where)) return nullptr;
    if (!padded(align)) return library_malloc(bytes, where);
    if (bytes > SIZE_MAX - align) return nullptr;
    void *block = library_malloc(bytes + align, where);
    if (!block) return nullptr;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + sizeof(void *);
    void *aligned = reinterpret_cast<void *>((start + align - 1) & ~static_cast<std::uintptr_t>(align - 1));
    std::memcpy(static_cast<char *>(aligned) - sizeof(void *), &block, sizeof block);
    return aligned;
}

// Gives back what allocate handed out with the same `align`; null is left
// alone, as every standard deallocation function leaves it.
inline void release(void *pointer, std::size_t align, const place &where) noexcept {
    if (!pointer) return;
    if (padded(align)) std::memcpy(&pointer, static_cast<char *>(pointer) - sizeof(void *), sizeof pointer);
    library_free(pointer, where);
}

[[noreturn]] inline void throw_bad_alloc() {
#if ZEMBRIX_DETAIL_EXCEPTIONS
    throw std::bad_alloc();
#else
    std::abort();
#endif
}

// The standard's operator new: a refusal calls the new-handler and tries
// again, until there is no handler.
inline void *allocate_or_throw(std::size_t bytes, std::size_t align, const place &where) {
    for (;;) {
        if (void *p = allocate(bytes, align, where)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw_bad_alloc();
        handler();
    }
}

// The standard's nothrow operator new: the same, with null in place of the
// exception (a handler may throw std::bad_alloc to give up).
inline void *allocate_or_null(std::size_t bytes, std::size_t align, const place &where) noexcept {
#if ZEMBRIX_DETAIL_EXCEPTIONS
    try {
        return allocate_or_throw(bytes, align, where);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
#else
    for (;;) {
        if (void *p = allocate(bytes, align, where)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler) return nullptr;
        handler();
    }
#endif
}

}  // namespace new_detail
}  // namespace ZEMBRIX_NEW_CONFIGURATION
}  // namespace zembrix

#endif /* ZEMBRIX_NEW_FUNNEL_H */
