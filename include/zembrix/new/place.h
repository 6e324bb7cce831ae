/*
 * zembrix/new/place.h - where a C++ allocation was asked for. Part of
 * zembrix/new.h; include that.
 *
 * zembrix::place carries a file and a line to the located library and
 * nothing at all in the plain one, so that one host source serves both:
 * ZEMBRIX_PLACE names the line it is written on in either build, and Bare
 * drops it.
 */
#ifndef ZEMBRIX_NEW_PLACE_H
#define ZEMBRIX_NEW_PLACE_H

#include <zembrix.h>

#include <cstdint>

#if defined(__has_include)
#  if __has_include(<version>)
#    include <version>
#  endif
#endif
/* 1 where a defaulted std::source_location parameter can name the caller's
 * line (C++20 with a library that has it): plain new, new[] and the makers
 * with up to four constructor arguments then report the caller's line. */
#if defined(__cpp_lib_source_location) && __cpp_lib_source_location >= 201907L
#  include <source_location>
#  define ZEMBRIX_CALLER_LINE 1
#else
#  define ZEMBRIX_CALLER_LINE 0
#endif

/* Everything of new.h whose layout or meaning depends on the library lives
 * in an inline namespace named after the configuration, zembrix::located or
 * zembrix::plain. Hosts spell the names as zembrix::place, zembrix::allocator
 * and so on in both; but a block belongs to the library that allocated it,
 * and the two libraries must never meet in one program, so code built for
 * one that hands a container, a smart pointer or a place to code built for
 * the other names different types and does not link. (zembrix::detail, the
 * gate of gate.h, stays outside: zembrix/faults.h reopens it.) */
#ifdef ZEMBRIX_LOCATED
#  define ZEMBRIX_NEW_CONFIGURATION located
#else
#  define ZEMBRIX_NEW_CONFIGURATION plain
#endif

namespace zembrix {
inline namespace ZEMBRIX_NEW_CONFIGURATION {

class place {
public:
    // `file` is kept by pointer, as the library keeps it: a literal.
#ifdef ZEMBRIX_LOCATED
    constexpr place(const char *file, std::int32_t line) noexcept : file_(file), line_(line) {}
    constexpr const char *file() const noexcept { return file_; }
    constexpr std::int32_t line() const noexcept { return line_; }
#else
    constexpr place(const char *, std::int32_t) noexcept {}
    constexpr const char *file() const noexcept { return ""; }
    constexpr std::int32_t line() const noexcept { return 0; }
#endif
#if ZEMBRIX_CALLER_LINE
    constexpr explicit place(const std::source_location &at) noexcept
        : place(at.file_name(), static_cast<std::int32_t>(at.line())) {}
#endif

private:
#ifdef ZEMBRIX_LOCATED
    const char *file_;
    std::int32_t line_;
#endif
};

namespace new_detail {
// The places reported where the language cannot give the caller's: line 0
// and a file name saying which form was used without one.
constexpr place plain_new_place() noexcept { return place("new without a place", 0); }
constexpr place delete_place() noexcept { return place("delete of a zembrix::tracked class", 0); }
constexpr place allocator_place() noexcept { return place("zembrix::allocator without a place", 0); }
constexpr place make_unique_place() noexcept { return place("zembrix::make_unique without a place", 0); }
constexpr place make_shared_place() noexcept { return place("zembrix::make_shared without a place", 0); }
constexpr place deleter_place() noexcept { return place("zembrix::deleter", 0); }
}  // namespace new_detail

}  // namespace ZEMBRIX_NEW_CONFIGURATION
}  // namespace zembrix

#define ZEMBRIX_PLACE (::zembrix::place(__FILE__, __LINE__))

/* The trailing parameter that names the caller's line where the language
 * can (its type alone, for the matching placement delete), and the place it
 * gives; elsewhere nothing, and `fixed`. */
#if ZEMBRIX_CALLER_LINE
#  define ZEMBRIX_DETAIL_CALLER , std::source_location caller_ = std::source_location::current()
#  define ZEMBRIX_DETAIL_CALLER_TYPE , std::source_location
#  define ZEMBRIX_DETAIL_CALLER_PLACE(fixed) ::zembrix::place(caller_)
#else
#  define ZEMBRIX_DETAIL_CALLER
#  define ZEMBRIX_DETAIL_CALLER_TYPE
#  define ZEMBRIX_DETAIL_CALLER_PLACE(fixed) fixed
#endif

#endif /* ZEMBRIX_NEW_PLACE_H */
