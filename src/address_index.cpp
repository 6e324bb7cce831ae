// The address index: which block addresses are registered, found in O(1)
// without reading the blocks themselves. Creation, growth and release live
// here; the per-call operations are inline in address_index.h.
#include <cstring>

#include "address_index.h"

namespace zembrix {
namespace {

uint32_t Log2(uint32_t power_of_two) {
    uint32_t bits = 0;
    while ((1u << bits) < power_of_two) ++bits;
    return bits;
}

}  // namespace

bool IndexReserve(AddressIndex &ix, void *const *table, int32_t table_count,
                  int32_t table_capacity) {
    const uint64_t wanted = 2 * static_cast<uint64_t>(table_capacity);
    if (ix.capacity >= wanted) return true;
    uint64_t capacity = ix.capacity ? ix.capacity : 1;
    while (capacity < wanted) capacity *= 2;
    if (capacity > (uint64_t{1} << 31) || capacity * sizeof(uint32_t) > SIZE_MAX) return false;

    const size_t bytes = static_cast<size_t>(capacity) * sizeof(uint32_t);
    auto *cells = static_cast<uint32_t *>(Load(g_slots.realloc)(nullptr, bytes));
    if (!cells) return false;
    std::memset(cells, 0, bytes);

    uint32_t *old = ix.cells;
    ix.cells = cells;
    ix.capacity = static_cast<uint32_t>(capacity);
    ix.shift = 64 - Log2(ix.capacity);
    for (int32_t slot = 0; slot < table_count; ++slot) {
        if (table[slot]) IndexInsert(ix, table[slot], slot);
    }
    if (old) Load(g_slots.free)(old);
    return true;
}

void IndexRelease(AddressIndex &ix) {
    if (ix.cells) Load(g_slots.free)(ix.cells);
    ix = AddressIndex{nullptr, 0, 0};
}

}  // namespace zembrix
