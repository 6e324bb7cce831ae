/*
 * zembrix/detail/gate.h - where zembrix/faults.h stands in front of the C++
 * forms of zembrix/new.h. Included by both (new.h through
 * zembrix/new/funnel.h), never by a user.
 *
 * The forms of new.h are templates and inline functions, compiled once for
 * the whole program whichever files use them, so they cannot ask whether
 * the file they were called from included faults.h. Instead they ask the
 * gate kept here: empty until a C++ source file of the program includes
 * faults.h, which installs its countdown as the gate at start-up. From then
 * on every allocation of new.h, in any file, counts as a host allocation.
 * (One gate per executable or shared library: each has its own copy.)
 */
#ifndef ZEMBRIX_NEW_GATE_H
#define ZEMBRIX_NEW_GATE_H

#include <atomic>
#include <cstdint>

namespace zembrix {
namespace detail {

// Gives non-zero when the allocation at (file, line) must fail; file is
// null where no place is known.
using fault_gate_fn = int (*)(const char *file, std::int32_t line);

inline std::atomic<fault_gate_fn> &fault_gate() noexcept {
    static std::atomic<fault_gate_fn> gate{nullptr};
    return gate;
}

}  // namespace detail
}  // namespace zembrix

#endif /* ZEMBRIX_NEW_GATE_H */
