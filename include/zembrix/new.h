/*
 * zembrix/new.h - C++ objects as Zembrix blocks, with their place.
 *
 * This header does NOT replace the global operator new, and a host must not
 * either: ZembrixCheckAndFree releases every block it finds, and with a
 * global replacement those would include the live objects of the C++
 * runtime, of the test framework and of every library in the process.
 * Instead a host opts in what it owns, type by type:
 *
 *   struct Widget : zembrix::tracked<Widget> { ... };     // its new and delete
 *   Widget *w = ZEMBRIX_NEW Widget(1);                     // with this line
 *   std::vector<int, zembrix::allocator<int>> v(ZEMBRIX_PLACE);  // containers
 *   auto u = ZEMBRIX_MAKE_UNIQUE(Widget, 2);               // smart pointers
 *   auto s = ZEMBRIX_MAKE_SHARED(Widget, 3);
 *
 * One source serves both libraries: ZEMBRIX_PLACE and the macros name the
 * line they are written on where ZEMBRIX_LOCATED is defined (ZembrixSite),
 * and the plain library ignores them. Failure follows the language: the
 * throwing forms call the new-handler and throw std::bad_alloc, the nothrow
 * forms give back null, and nothing is left registered or half-built.
 * Every form aligns to the type's alignment, beyond ZEMBRIX_MALLOC_ALIGN
 * too, except new and ZEMBRIX_NEW of a class aligned beyond its tracked
 * base where the language passes the operators no alignment (C++11/14,
 * -fno-aligned-new): misaligned, and not refused (new/tracked.h says why).
 *
 * A program links one Zembrix library. What differs between the two lives
 * in an inline namespace, zembrix::located or zembrix::plain (place.h), so
 * that code built for one that hands a container or smart pointer to code
 * built for the other does not link; the names are spelled as above in
 * both. The CMake targets refuse a target that links both.
 *
 * Blocks from here belong to Zembrix: they go back through their own
 * delete, deleter or allocator, never the C++ runtime's, and the leak check
 * releases them without running destructors.
 *
 * C++11 and later; the aligned operator forms from C++17, the caller's line
 * for plain new and the maker functions where std::source_location exists
 * (ZEMBRIX_CALLER_LINE). The parts: new/place.h (zembrix::place,
 * ZEMBRIX_PLACE), new/funnel.h (the one allocation path), new/tracked.h
 * (zembrix::tracked, ZEMBRIX_NEW), new/allocator.h (zembrix::allocator),
 * new/make.h (the makers and zembrix::deleter).
 */
#ifndef ZEMBRIX_NEW_H
#define ZEMBRIX_NEW_H

#include <zembrix/new/place.h>
#include <zembrix/new/funnel.h>
#include <zembrix/new/tracked.h>
#include <zembrix/new/allocator.h>
#include <zembrix/new/make.h>

#endif /* ZEMBRIX_NEW_H */
