/*
 * zembrix/new/allocator.h - an allocator for the standard containers. Part
 * of zembrix/new.h; include that.
 *
 *   std::vector<int, zembrix::allocator<int>> v(ZEMBRIX_PLACE);
 *   std::map<K, V, std::less<K>, zembrix::allocator<std::pair<const K, V>>> m(ZEMBRIX_PLACE);
 *
 * Every block the container asks for reports the place the allocator was
 * given (converted and rebound copies keep it); one built without a place
 * reports "zembrix::allocator without a place", line 0.
 *
 * Any two of these allocators can release each other's blocks, so all of
 * them compare equal and containers move and swap their buffers between
 * them in constant time. The place travels with the buffer: a container
 * moved or swapped into takes the other's allocator, a copy-assigned one
 * keeps its own (the std::allocator choices, and the ones that keep a
 * container's place that of the memory it holds).
 *
 * In the plain library the allocator holds nothing (std::is_empty), so a
 * container is no larger than with std::allocator; in the located one it
 * holds its place, two words.
 */
#ifndef ZEMBRIX_NEW_ALLOCATOR_H
#define ZEMBRIX_NEW_ALLOCATOR_H

#include <zembrix/new/funnel.h>
#include <zembrix/new/place.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace zembrix {
inline namespace ZEMBRIX_NEW_CONFIGURATION {

template <class T>
class allocator {
public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::true_type;
    template <class U>
    struct rebind {
        using other = allocator<U>;
    };

#ifdef ZEMBRIX_LOCATED
    allocator() noexcept : where_(new_detail::allocator_place()) {}
    // Not explicit: `std::vector<int, zembrix::allocator<int>> v(ZEMBRIX_PLACE);`
    allocator(const place &where) noexcept : where_(where) {}
    template <class U>
    allocator(const allocator<U> &other) noexcept : where_(other.where()) {}
#else
    allocator() noexcept = default;
    allocator(const place &) noexcept {}
    template <class U>
    allocator(const allocator<U> &) noexcept {}
#endif

    T *allocate(std::size_t n) {
        if (n > max_size()) {
#if ZEMBRIX_DETAIL_EXCEPTIONS
            throw std::bad_array_new_length();
#else
            new_detail::throw_bad_alloc();
#endif
        }
        return static_cast<T *>(new_detail::allocate_or_throw(n * sizeof(T), alignof(T), where()));
    }
    void deallocate(T *p, std::size_t) noexcept { new_detail::release(p, alignof(T), where()); }
    std::size_t max_size() const noexcept { return SIZE_MAX / sizeof(T); }

#ifdef ZEMBRIX_LOCATED
    place where() const noexcept { return where_; }

private:
    place where_;
#else
    // Nothing kept: the plain library takes no place.
    place where() const noexcept { return new_detail::allocator_place(); }
#endif
};

template <class T, class U>
bool operator==(const allocator<T> &, const allocator<U> &) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const allocator<T> &, const allocator<U> &) noexcept {
    return false;
}

}  // namespace ZEMBRIX_NEW_CONFIGURATION
}  // namespace zembrix

#endif /* ZEMBRIX_NEW_ALLOCATOR_H */
