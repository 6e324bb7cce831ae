/*
 * zembrix/new/tracked.h - class-scope operator new and delete for a class
 * that opts in. Part of zembrix/new.h; include that.
 *
 *   struct Widget : zembrix::tracked<Widget> { ... };
 *   Widget *w = ZEMBRIX_NEW Widget(3);   // the report names this line
 *   Widget *v = new Widget(4);           // the caller's line where
 *                                        // ZEMBRIX_CALLER_LINE, else
 *                                        // "new without a place", line 0
 *   delete w;                            // back through xz_free
 *
 * The operators are the class's own, so every new-expression of Widget and
 * its delete-expression pair up by construction. Class-scope operators hide
 * the global ones: the forms a host still needs (non-allocating placement,
 * nothrow) are declared here again. Every form aligns to alignof(T), not
 * only the over-aligned ones: on 32-bit Windows an alignment of 16 exceeds
 * the library's 8 without being over-aligned to the compiler.
 *
 * A class derived from Widget inherits Widget's operators, which know only
 * alignof(Widget): they learn a derived class's own alignment only through
 * the language's aligned new (C++17, not with -fno-aligned-new), and only
 * when the compiler deems that alignment over-aligned (beyond
 * __STDCPP_DEFAULT_NEW_ALIGNMENT__). A derived class aligned beyond its base
 * and beyond ZEMBRIX_MALLOC_ALIGN is therefore misaligned by new, new[],
 * nothrow new and ZEMBRIX_NEW in C++11 and C++14 and with
 * -fno-aligned-new, and NOTHING REFUSES IT AT COMPILE TIME: the operators
 * are given a size and never the type, and ZEMBRIX_NEW comes before the
 * type it would have to check. GCC's -Waligned-new=all flags these new-
 * expressions (not those with placement arguments: nothrow, ZEMBRIX_NEW),
 * but flags as well every class derived from zembrix::tracked directly and
 * aligned beyond 16, which these operators align correctly, so this header
 * leaves it a warning of the host's choosing; Clang has no such diagnostic.
 * Make such a class with ZEMBRIX_MAKE_UNIQUE or ZEMBRIX_MAKE_SHARED (the
 * makers align to the type they are given, in every standard), or align the
 * base as strictly, or build with aligned new.
 *
 * 32-bit Windows: the library's alignment is 8, and MinGW's GCC deems only
 * beyond 16 over-aligned, so a class aligned to 16 derived from a base
 * aligned to 8 or less is misaligned by new in every standard, with no
 * diagnostic; MSVC deems beyond 8 over-aligned and from C++17 gives the
 * operators its alignment. A class aligned to 16 that derives from
 * zembrix::tracked directly is aligned in every case.
 */
#ifndef ZEMBRIX_NEW_TRACKED_H
#define ZEMBRIX_NEW_TRACKED_H

#include <zembrix/new/funnel.h>
#include <zembrix/new/place.h>

#include <cstddef>
#include <new>

namespace zembrix {
inline namespace ZEMBRIX_NEW_CONFIGURATION {

template <class T>
class tracked {
    static void *take(std::size_t n, std::size_t align, const place &where) {
        return new_detail::allocate_or_throw(n, align > alignof(T) ? align : alignof(T), where);
    }
    static void *take_or_null(std::size_t n, std::size_t align, const place &where) noexcept {
        return new_detail::allocate_or_null(n, align > alignof(T) ? align : alignof(T), where);
    }
    static void give(void *p, std::size_t align = 0) noexcept {
        new_detail::release(p, align > alignof(T) ? align : alignof(T), new_detail::delete_place());
    }

public:
    // new T, new T[n]
    static void *operator new(std::size_t n ZEMBRIX_DETAIL_CALLER) {
        return take(n, 0, ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    static void *operator new[](std::size_t n ZEMBRIX_DETAIL_CALLER) {
        return take(n, 0, ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    // new (std::nothrow) T: null on failure
    static void *operator new(std::size_t n, const std::nothrow_t &ZEMBRIX_DETAIL_CALLER) noexcept {
        return take_or_null(n, 0, ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    static void *operator new[](std::size_t n, const std::nothrow_t &ZEMBRIX_DETAIL_CALLER) noexcept {
        return take_or_null(n, 0, ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    // ZEMBRIX_NEW T: the place written at the call
    static void *operator new(std::size_t n, const place &where) { return take(n, 0, where); }
    static void *operator new[](std::size_t n, const place &where) { return take(n, 0, where); }
    // new (buffer) T: constructs in the caller's storage, allocates nothing
    static void *operator new(std::size_t, void *buffer) noexcept { return buffer; }
    static void *operator new[](std::size_t, void *buffer) noexcept { return buffer; }

    // delete, delete[]: at class scope the unsized form is the one chosen;
    // the sized ones serve explicit calls.
    static void operator delete(void *p) noexcept { give(p); }
    static void operator delete[](void *p) noexcept { give(p); }
    static void operator delete(void *p, std::size_t) noexcept { give(p); }
    static void operator delete[](void *p, std::size_t) noexcept { give(p); }

    // Called only when a constructor throws, each matching a form above.
#if ZEMBRIX_CALLER_LINE
    static void operator delete(void *p ZEMBRIX_DETAIL_CALLER_TYPE) noexcept { give(p); }
    static void operator delete[](void *p ZEMBRIX_DETAIL_CALLER_TYPE) noexcept { give(p); }
#endif
    static void operator delete(void *p, const std::nothrow_t &ZEMBRIX_DETAIL_CALLER_TYPE) noexcept { give(p); }
    static void operator delete[](void *p, const std::nothrow_t &ZEMBRIX_DETAIL_CALLER_TYPE) noexcept { give(p); }
    static void operator delete(void *p, const place &) noexcept { give(p); }
    static void operator delete[](void *p, const place &) noexcept { give(p); }
    static void operator delete(void *, void *) noexcept {}
    static void operator delete[](void *, void *) noexcept {}

#if defined(__cpp_aligned_new) && __cpp_aligned_new >= 201606L
    // The same for a type the compiler deems over-aligned.
    static void *operator new(std::size_t n, std::align_val_t al ZEMBRIX_DETAIL_CALLER) {
        return take(n, static_cast<std::size_t>(al), ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    static void *operator new[](std::size_t n, std::align_val_t al ZEMBRIX_DETAIL_CALLER) {
        return take(n, static_cast<std::size_t>(al), ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    static void *operator new(std::size_t n, std::align_val_t al,
                              const std::nothrow_t &ZEMBRIX_DETAIL_CALLER) noexcept {
        return take_or_null(n, static_cast<std::size_t>(al),
                            ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    static void *operator new[](std::size_t n, std::align_val_t al,
                                const std::nothrow_t &ZEMBRIX_DETAIL_CALLER) noexcept {
        return take_or_null(n, static_cast<std::size_t>(al),
                            ZEMBRIX_DETAIL_CALLER_PLACE(new_detail::plain_new_place()));
    }
    static void *operator new(std::size_t n, std::align_val_t al, const place &where) {
        return take(n, static_cast<std::size_t>(al), where);
    }
    static void *operator new[](std::size_t n, std::align_val_t al, const place &where) {
        return take(n, static_cast<std::size_t>(al), where);
    }

    static void operator delete(void *p, std::align_val_t al) noexcept { give(p, static_cast<std::size_t>(al)); }
    static void operator delete[](void *p, std::align_val_t al) noexcept { give(p, static_cast<std::size_t>(al)); }
    static void operator delete(void *p, std::size_t, std::align_val_t al) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
    static void operator delete[](void *p, std::size_t, std::align_val_t al) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
#  if ZEMBRIX_CALLER_LINE
    static void operator delete(void *p, std::align_val_t al ZEMBRIX_DETAIL_CALLER_TYPE) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
    static void operator delete[](void *p, std::align_val_t al ZEMBRIX_DETAIL_CALLER_TYPE) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
#  endif
    static void operator delete(void *p, std::align_val_t al,
                                const std::nothrow_t &ZEMBRIX_DETAIL_CALLER_TYPE) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
    static void operator delete[](void *p, std::align_val_t al,
                                  const std::nothrow_t &ZEMBRIX_DETAIL_CALLER_TYPE) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
    static void operator delete(void *p, std::align_val_t al, const place &) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
    static void operator delete[](void *p, std::align_val_t al, const place &) noexcept {
        give(p, static_cast<std::size_t>(al));
    }
#endif
};

}  // namespace ZEMBRIX_NEW_CONFIGURATION
}  // namespace zembrix

// new-expression with the place of the line it is written on, for a class
// derived from zembrix::tracked: ZEMBRIX_NEW Widget(args), ZEMBRIX_NEW Widget[n].
#define ZEMBRIX_NEW new ZEMBRIX_PLACE

#endif /* ZEMBRIX_NEW_TRACKED_H */
