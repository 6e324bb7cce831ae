// The address index: which block addresses are registered, found in O(1)
// without reading the blocks themselves. Creation, growth and release live
// here; the per-call operations are inline in address_index.h.
#include <cstring>

#include "address_index.h"

namespace zembrix {
namespace {

uint32_t Log2(uint64_t power_of_two) {
    uint32_t bits = 0;
    while ((uint64_t{1} << bits) < power_of_two) ++bits;
    return bits;
}

}  // namespace

bool IndexReserve(AddressIndex &ix, int32_t table_capacity) {
    const uint64_t slots = static_cast<uint64_t>(table_capacity);
    const uint64_t wanted = (slots * kIndexCellsPerSlots + kIndexSlotsPerCells - 1) / kIndexSlotsPerCells;
    if (ix.capacity >= wanted) return true;
    uint64_t capacity = ix.capacity ? ix.capacity : 1;
    while (capacity < wanted) capacity *= 2;
    if (capacity > (uint64_t{1} << 31) || capacity > SIZE_MAX / sizeof(uintptr_t)) return false;

    const size_t bytes = static_cast<size_t>(capacity) * sizeof(uintptr_t);
    auto *cells = static_cast<uintptr_t *>(Load(g_slots.realloc)(nullptr, bytes));
    if (!cells) return false;
    std::memset(cells, 0, bytes);

    const AddressIndex old = ix;
    ix.cells = cells;
    ix.capacity = static_cast<uint32_t>(capacity);
    ix.shift = 64 - Log2(capacity);
    for (uint32_t pos = 0; pos < old.capacity; ++pos) {
        if (old.cells[pos]) IndexInsert(ix, reinterpret_cast<const void *>(old.cells[pos]));
    }
    if (old.cells) Load(g_slots.free)(old.cells);
    return true;
}

void IndexRelease(AddressIndex &ix) {
    if (ix.cells) Load(g_slots.free)(ix.cells);
    ix = AddressIndex{nullptr, 0, 0};
}

}  // namespace zembrix
