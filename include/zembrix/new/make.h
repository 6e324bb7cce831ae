/*
 * zembrix/new/make.h - smart pointers whose objects are Zembrix blocks.
 * Part of zembrix/new.h; include that.
 *
 *   auto w = ZEMBRIX_MAKE_UNIQUE(Widget, 1, "one");  // zembrix::unique_ptr<Widget>
 *   auto a = ZEMBRIX_MAKE_UNIQUE(int[], 16);         // value-initialised
 *   auto s = ZEMBRIX_MAKE_SHARED(Widget, 2, "two");  // std::shared_ptr<Widget>
 *   auto u = zembrix::make_unique<Widget>(3, "x");   // see below for its place
 *
 * The macros always report the line they are written on; their type must
 * not contain a bare comma (use an alias), and they take up to 31
 * constructor arguments. The functions report the caller's line where
 * ZEMBRIX_CALLER_LINE is 1 and they are given at most four constructor
 * arguments (a defaulted std::source_location cannot follow a deduced
 * pack); otherwise "zembrix::make_unique without a place" (make_shared
 * likewise), line 0. make_unique_at and make_shared_at take a place of the
 * caller's choosing.
 *
 * make_unique gives a std::unique_ptr with zembrix::deleter, which destroys
 * and releases through Zembrix; it converts to a unique_ptr of a base class
 * with a virtual destructor. make_shared is std::allocate_shared with
 * zembrix::allocator: the object and its control block are one block.
 *
 * An array of elements with destructors carries its count in front of its
 * elements, as the language's array cookie does, so that whatever owns it
 * (after reset, release, a move) destroys exactly its elements. Its deleter
 * holds nothing and reads the count from the block: a
 * zembrix::unique_ptr<T[]> may take only the pointers the makers give and
 * release() hands out. The located report gives the whole block: the
 * elements, the count's header (a word, or alignof(T) when that is larger)
 * and, beyond ZEMBRIX_MALLOC_ALIGN, funnel.h's padding. Elements with
 * nothing to destroy have no header.
 */
#ifndef ZEMBRIX_NEW_MAKE_H
#define ZEMBRIX_NEW_MAKE_H

#include <zembrix/new/allocator.h>
#include <zembrix/new/funnel.h>
#include <zembrix/new/place.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace zembrix {
inline namespace ZEMBRIX_NEW_CONFIGURATION {

// Destroys the object and gives its block back. A deleter<Derived> converts
// to deleter<Base> when Base's destructor is virtual (the block is then
// found from the most derived object) and the two agree on whether the
// block was padded for alignment.
template <class T>
struct deleter {
    deleter() noexcept = default;
    template <class U, class = typename std::enable_if<
                           std::is_convertible<U *, T *>::value &&
                           (std::is_same<typename std::remove_cv<U>::type, typename std::remove_cv<T>::type>::value ||
                            std::has_virtual_destructor<T>::value)>::type>
    deleter(const deleter<U> &) noexcept {
        static_assert(new_detail::padded(alignof(U)) == new_detail::padded(alignof(T)),
                      "a base must be as strictly aligned as the derived class beyond ZEMBRIX_MALLOC_ALIGN");
    }
    void operator()(T *p) const noexcept {
        if (!p) return;
        void *block = whole(p, std::is_polymorphic<T>());
        p->~T();
        new_detail::release(block, alignof(T), new_detail::deleter_place());
    }

private:
    static void *whole(T *p, std::true_type) noexcept {
        return const_cast<void *>(dynamic_cast<const volatile void *>(p));
    }
    static void *whole(T *p, std::false_type) noexcept {
        return const_cast<void *>(static_cast<const volatile void *>(p));
    }
};

namespace new_detail {

// An array whose elements have destructors keeps their count with its block,
// as the language's array cookie does: in a header in front of the
// elements, the count in its last word, the header as large as alignof(E)
// when that is more than a word, so that the elements stay aligned to it.
// Whatever owns the array finds the count there, never in a copy of its
// own. Elements with nothing to destroy need no count, and get no header.
template <class E>
constexpr bool counted() noexcept {
    return !std::is_trivially_destructible<E>::value;
}
template <class E>
constexpr std::size_t count_header() noexcept {
    return !counted<E>() ? 0 : alignof(E) > sizeof(std::size_t) ? alignof(E) : sizeof(std::size_t);
}
// The block's alignment: the elements', and the count's.
template <class E>
constexpr std::size_t array_align() noexcept {
    return alignof(E) > alignof(std::size_t) ? alignof(E) : alignof(std::size_t);
}

template <class E>
void *array_block(E *elements) noexcept {
    return static_cast<char *>(const_cast<void *>(static_cast<const volatile void *>(elements))) - count_header<E>();
}

template <class E>
void destroy_elements(E *elements, std::size_t n) noexcept {
    for (std::size_t i = n; i > 0; --i) elements[i - 1].~E();
}

template <class E>
std::size_t element_count(E *elements) noexcept {
    std::size_t n = 0;
    if (counted<E>())
        std::memcpy(&n, static_cast<char *>(array_block(elements)) + count_header<E>() - sizeof n, sizeof n);
    return n;
}

}  // namespace new_detail

// The array form is stateless: it reads the count from the block. So a
// zembrix::unique_ptr<T[]> may take only pointers that
// zembrix::make_unique<T[]>, make_unique_at<T[]> or ZEMBRIX_MAKE_UNIQUE(T[],
// n) gave, directly or through release() of another zembrix::unique_ptr<T[]>:
// never new T[n], a container's buffer or any other array.
template <class T>
struct deleter<T[]> {
    void operator()(T *p) const noexcept {
        if (!p) return;
        new_detail::destroy_elements(p, new_detail::element_count(p));
        new_detail::release(new_detail::array_block(p), new_detail::array_align<T>(), new_detail::deleter_place());
    }
};

template <class T>
using unique_ptr = std::unique_ptr<T, deleter<T>>;

namespace new_detail {

template <class T>
struct unique_of {
    using single = zembrix::unique_ptr<T>;
};
template <class T>
struct unique_of<T[]> {
    using array = zembrix::unique_ptr<T[]>;
};
template <class T, std::size_t N>
struct unique_of<T[N]> {};  // as std::make_unique: no arrays of known bound

template <class T>
using shared_of = typename std::enable_if<!std::is_array<T>::value, std::shared_ptr<T>>::type;

}  // namespace new_detail

template <class T, class... Args>
typename new_detail::unique_of<T>::single make_unique_at(const place &where, Args &&...args) {
    void *block = new_detail::allocate_or_throw(sizeof(T), alignof(T), where);
#if ZEMBRIX_DETAIL_EXCEPTIONS
    try {
        return unique_ptr<T>(::new (block) T(std::forward<Args>(args)...));
    } catch (...) {
        new_detail::release(block, alignof(T), where);
        throw;
    }
#else
    return unique_ptr<T>(::new (block) T(std::forward<Args>(args)...));
#endif
}

// n value-initialised elements, after their count where they have one.
template <class T>
typename new_detail::unique_of<T>::array make_unique_at(const place &where, std::size_t n) {
    using E = typename std::remove_extent<T>::type;
    const std::size_t header = new_detail::count_header<E>();
    if (n > (SIZE_MAX - header) / sizeof(E)) {
#if ZEMBRIX_DETAIL_EXCEPTIONS
        throw std::bad_array_new_length();
#else
        new_detail::throw_bad_alloc();
#endif
    }
    char *block =
        static_cast<char *>(new_detail::allocate_or_throw(header + n * sizeof(E), new_detail::array_align<E>(), where));
    if (header != 0) std::memcpy(block + header - sizeof n, &n, sizeof n);
    E *elements = reinterpret_cast<E *>(block + header);
    std::size_t built = 0;
#if ZEMBRIX_DETAIL_EXCEPTIONS
    try {
        for (; built < n; ++built) ::new (static_cast<void *>(elements + built)) E();
    } catch (...) {
        new_detail::destroy_elements(elements, built);
        new_detail::release(block, new_detail::array_align<E>(), where);
        throw;
    }
#else
    for (; built < n; ++built) ::new (static_cast<void *>(elements + built)) E();
#endif
    return unique_ptr<T>(elements);
}

template <class T, class... Args>
new_detail::shared_of<T> make_shared_at(const place &where, Args &&...args) {
    return std::allocate_shared<T>(allocator<T>(where), std::forward<Args>(args)...);
}

#if ZEMBRIX_CALLER_LINE
// Up to four constructor arguments: the caller's line.
template <class T>
typename new_detail::unique_of<T>::single make_unique(std::source_location at = std::source_location::current()) {
    return make_unique_at<T>(place(at));
}
template <class T, class A1>
typename new_detail::unique_of<T>::single make_unique(A1 &&a1,
                                                      std::source_location at = std::source_location::current()) {
    return make_unique_at<T>(place(at), std::forward<A1>(a1));
}
template <class T, class A1, class A2>
typename new_detail::unique_of<T>::single make_unique(A1 &&a1, A2 &&a2,
                                                      std::source_location at = std::source_location::current()) {
    return make_unique_at<T>(place(at), std::forward<A1>(a1), std::forward<A2>(a2));
}
template <class T, class A1, class A2, class A3>
typename new_detail::unique_of<T>::single make_unique(A1 &&a1, A2 &&a2, A3 &&a3,
                                                      std::source_location at = std::source_location::current()) {
    return make_unique_at<T>(place(at), std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
}
template <class T, class A1, class A2, class A3, class A4>
typename new_detail::unique_of<T>::single make_unique(A1 &&a1, A2 &&a2, A3 &&a3, A4 &&a4,
                                                      std::source_location at = std::source_location::current()) {
    return make_unique_at<T>(place(at), std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3),
                             std::forward<A4>(a4));
}
template <class T>
typename new_detail::unique_of<T>::array make_unique(std::size_t n,
                                                     std::source_location at = std::source_location::current()) {
    return make_unique_at<T>(place(at), n);
}
template <class T>
new_detail::shared_of<T> make_shared(std::source_location at = std::source_location::current()) {
    return make_shared_at<T>(place(at));
}
template <class T, class A1>
new_detail::shared_of<T> make_shared(A1 &&a1, std::source_location at = std::source_location::current()) {
    return make_shared_at<T>(place(at), std::forward<A1>(a1));
}
template <class T, class A1, class A2>
new_detail::shared_of<T> make_shared(A1 &&a1, A2 &&a2, std::source_location at = std::source_location::current()) {
    return make_shared_at<T>(place(at), std::forward<A1>(a1), std::forward<A2>(a2));
}
template <class T, class A1, class A2, class A3>
new_detail::shared_of<T> make_shared(A1 &&a1, A2 &&a2, A3 &&a3,
                                     std::source_location at = std::source_location::current()) {
    return make_shared_at<T>(place(at), std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3));
}
template <class T, class A1, class A2, class A3, class A4>
new_detail::shared_of<T> make_shared(A1 &&a1, A2 &&a2, A3 &&a3, A4 &&a4,
                                     std::source_location at = std::source_location::current()) {
    return make_shared_at<T>(place(at), std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3),
                             std::forward<A4>(a4));
}
// More arguments: the fixed place.
#  define ZEMBRIX_DETAIL_MORE_PARAMS class A1, class A2, class A3, class A4, class A5, class... Rest
#  define ZEMBRIX_DETAIL_MORE_ARGS A1 &&a1, A2 &&a2, A3 &&a3, A4 &&a4, A5 &&a5, Rest &&...rest
#  define ZEMBRIX_DETAIL_MORE_FORWARD                                                                             \
    std::forward<A1>(a1), std::forward<A2>(a2), std::forward<A3>(a3), std::forward<A4>(a4), std::forward<A5>(a5), \
        std::forward<Rest>(rest)...
#else
template <class T>
typename new_detail::unique_of<T>::array make_unique(std::size_t n) {
    return make_unique_at<T>(new_detail::make_unique_place(), n);
}
#  define ZEMBRIX_DETAIL_MORE_PARAMS class... Args
#  define ZEMBRIX_DETAIL_MORE_ARGS Args &&...args
#  define ZEMBRIX_DETAIL_MORE_FORWARD std::forward<Args>(args)...
#endif
template <class T, ZEMBRIX_DETAIL_MORE_PARAMS>
typename new_detail::unique_of<T>::single make_unique(ZEMBRIX_DETAIL_MORE_ARGS) {
    return make_unique_at<T>(new_detail::make_unique_place(), ZEMBRIX_DETAIL_MORE_FORWARD);
}
template <class T, ZEMBRIX_DETAIL_MORE_PARAMS>
new_detail::shared_of<T> make_shared(ZEMBRIX_DETAIL_MORE_ARGS) {
    return make_shared_at<T>(new_detail::make_shared_place(), ZEMBRIX_DETAIL_MORE_FORWARD);
}
#undef ZEMBRIX_DETAIL_MORE_PARAMS
#undef ZEMBRIX_DETAIL_MORE_ARGS
#undef ZEMBRIX_DETAIL_MORE_FORWARD

}  // namespace ZEMBRIX_NEW_CONFIGURATION
}  // namespace zembrix

/* The located forms: ZEMBRIX_MAKE_UNIQUE(Type, args...), ZEMBRIX_MAKE_SHARED
 * (Type, args...). Counting the arguments (one, or more) keeps an empty
 * __VA_ARGS__ out of C++11 to C++17, where it is not allowed. */
#define ZEMBRIX_MAKE_UNIQUE(...) ZEMBRIX_DETAIL_MAKE(make_unique_at, __VA_ARGS__)
#define ZEMBRIX_MAKE_SHARED(...) ZEMBRIX_DETAIL_MAKE(make_shared_at, __VA_ARGS__)

#define ZEMBRIX_DETAIL_EXPAND(x) x
#define ZEMBRIX_DETAIL_CAT(a, b) ZEMBRIX_DETAIL_CAT_(a, b)
#define ZEMBRIX_DETAIL_CAT_(a, b) a##b
#define ZEMBRIX_DETAIL_MAKE(maker, ...) \
  ZEMBRIX_DETAIL_EXPAND(                \
      ZEMBRIX_DETAIL_CAT(ZEMBRIX_DETAIL_MAKE_, ZEMBRIX_DETAIL_ONE_OR_MORE(__VA_ARGS__))(maker, __VA_ARGS__))
#define ZEMBRIX_DETAIL_MAKE_ONE(maker, type) ::zembrix::maker<type>(ZEMBRIX_PLACE)
#define ZEMBRIX_DETAIL_MAKE_MORE(maker, type, ...) ::zembrix::maker<type>(ZEMBRIX_PLACE, __VA_ARGS__)
#define ZEMBRIX_DETAIL_ONE_OR_MORE(...)                                                                            \
  ZEMBRIX_DETAIL_EXPAND(ZEMBRIX_DETAIL_PICK_33RD(                                                                  \
      __VA_ARGS__, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, \
      MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, MORE, ONE, ~))
#define ZEMBRIX_DETAIL_PICK_33RD(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, \
                                 a20, a21, a22, a23, a24, a25, a26, a27, a28, a29, a30, a31, a32, which, ...)          \
  which

#endif /* ZEMBRIX_NEW_MAKE_H */
