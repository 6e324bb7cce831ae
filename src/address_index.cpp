// The address index: which block addresses are registered, found in O(1)
// without reading the blocks themselves.
#include <cstring>

#include "internal.h"

namespace zembrix {
namespace {

// Fibonacci hashing: the top bits of the product mix every address bit, so
// the alignment zeros at the bottom do no harm.
inline uint32_t Home(const AddressIndex &ix, const void *block) {
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> ix.shift);
}

inline uint32_t Next(const AddressIndex &ix, uint32_t pos) { return (pos + 1) & (ix.capacity - 1); }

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

uint32_t *IndexFind(const AddressIndex &ix, void *const *table, const void *block) {
    if (ix.capacity == 0) return nullptr;
    for (uint32_t pos = Home(ix, block), cell; (cell = ix.cells[pos]) != 0; pos = Next(ix, pos)) {
        if (table[cell - 1] == block) return &ix.cells[pos];
    }
    return nullptr;
}

void IndexInsert(AddressIndex &ix, const void *block, int32_t slot) {
    uint32_t pos = Home(ix, block);
    while (ix.cells[pos] != 0) pos = Next(ix, pos);
    ix.cells[pos] = static_cast<uint32_t>(slot) + 1;
}

void IndexErase(AddressIndex &ix, void *const *table, uint32_t *cell) {
    const uint32_t mask = ix.capacity - 1;
    uint32_t hole = static_cast<uint32_t>(cell - ix.cells);
    for (uint32_t pos = Next(ix, hole), moved; (moved = ix.cells[pos]) != 0; pos = Next(ix, pos)) {
        // An entry may fill the hole unless its home lies after the hole on
        // the way to where it sits: then lookups would no longer reach it.
        const uint32_t home = Home(ix, table[moved - 1]);
        if (((pos - home) & mask) >= ((pos - hole) & mask)) {
            ix.cells[hole] = moved;
            hole = pos;
        }
    }
    ix.cells[hole] = 0;
}

void IndexRetarget(AddressIndex &ix, const void *block, int32_t from, int32_t to) {
    // Slot numbers are unique among the cells, so the cell is found by value
    // alone; the table is mid-compaction and cannot be trusted for keys here.
    const uint32_t old_value = static_cast<uint32_t>(from) + 1;
    uint32_t pos = Home(ix, block);
    while (ix.cells[pos] != old_value) {
        assert(ix.cells[pos] != 0);
        pos = Next(ix, pos);
    }
    ix.cells[pos] = static_cast<uint32_t>(to) + 1;
}

void IndexRelease(AddressIndex &ix) {
    if (ix.cells) Load(g_slots.free)(ix.cells);
    ix = AddressIndex{nullptr, 0, 0};
}

}  // namespace zembrix
