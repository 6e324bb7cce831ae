// The address index's operations, for the registry alone. The ones on the
// path of every allocation and release are inline: they are a few
// instructions each, and a call apiece would cost as much again.
//
// A cell holds slot + 1 (0 = empty) and its key is the address in
// table[slot]. Linear probing; deletion by backward shift, so there are no
// tombstones and a lookup stops at the first empty cell. All of these need
// the registry lock held; `table` supplies the keys.
#ifndef ZEMBRIX_ADDRESS_INDEX_H
#define ZEMBRIX_ADDRESS_INDEX_H

#include "internal.h"

namespace zembrix {

// Fibonacci hashing: the top bits of the product mix every address bit, so
// the alignment zeros at the bottom do no harm.
constexpr uint64_t kIndexMultiplier = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio

inline uint32_t IndexHome(const AddressIndex &ix, const void *block) {
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
    return static_cast<uint32_t>((key * kIndexMultiplier) >> ix.shift);
}

inline uint32_t IndexNext(const AddressIndex &ix, uint32_t pos) { return (pos + 1) & (ix.capacity - 1); }

// Makes room for a table of `table_capacity` slots (at most half the cells in
// use); a new array is filled from the live slots of `table`.
bool IndexReserve(AddressIndex &ix, void *const *table, int32_t table_count, int32_t table_capacity);
void IndexRelease(AddressIndex &ix);

// The cell that holds `block`, or null.
inline uint32_t *IndexFind(const AddressIndex &ix, void *const *table, const void *block) {
    if (ix.capacity == 0) return nullptr;
    for (uint32_t pos = IndexHome(ix, block), cell; (cell = ix.cells[pos]) != 0; pos = IndexNext(ix, pos)) {
        if (table[cell - 1] == block) return &ix.cells[pos];
    }
    return nullptr;
}

// Starts loading the cell where a lookup or insertion of `block` begins.
inline void IndexPrefetch(const AddressIndex &ix, const void *block) {
    if (ix.capacity != 0) platform::PrefetchForWrite(&ix.cells[IndexHome(ix, block)]);
}

// `block` is not in the index and the index has room (IndexReserve).
inline void IndexInsert(AddressIndex &ix, const void *block, int32_t slot) {
    uint32_t pos = IndexHome(ix, block);
    while (ix.cells[pos] != 0) pos = IndexNext(ix, pos);
    ix.cells[pos] = static_cast<uint32_t>(slot) + 1;
}

// Empties `cell` and closes the gap. The table must still hold the keys of
// the other cells.
inline void IndexErase(AddressIndex &ix, void *const *table, uint32_t *cell) {
    const uint32_t mask = ix.capacity - 1;
    uint32_t hole = static_cast<uint32_t>(cell - ix.cells);
    for (uint32_t pos = IndexNext(ix, hole), moved; (moved = ix.cells[pos]) != 0; pos = IndexNext(ix, pos)) {
        // An entry may fill the hole unless its home lies after the hole on
        // the way to where it sits: then lookups would no longer reach it.
        const uint32_t home = IndexHome(ix, table[moved - 1]);
        if (((pos - home) & mask) >= ((pos - hole) & mask)) {
            ix.cells[hole] = moved;
            hole = pos;
        }
    }
    ix.cells[hole] = 0;
}

// Points the cell of `block` at slot `to` instead of `from`.
inline void IndexRetarget(AddressIndex &ix, const void *block, int32_t from, int32_t to) {
    // Slot numbers are unique among the cells, so the cell is found by value
    // alone; the table is mid-compaction and cannot be trusted for keys here.
    const uint32_t old_value = static_cast<uint32_t>(from) + 1;
    uint32_t pos = IndexHome(ix, block);
    while (ix.cells[pos] != old_value) {
        assert(ix.cells[pos] != 0);
        pos = IndexNext(ix, pos);
    }
    ix.cells[pos] = static_cast<uint32_t>(to) + 1;
}

}  // namespace zembrix

#endif
