// The address index's operations, for the registry alone. The ones on the
// path of every allocation and release are inline: they are a few
// instructions each, and a call apiece would cost as much again.
//
// A cell holds a registered block's address (0 = empty), so a lookup, an
// insertion and an erasure read the index alone, and a compaction, which
// moves blocks between slots but not in memory, leaves the index untouched.
// Linear probing; deletion by backward shift, so there are no tombstones and
// a lookup stops at the first empty cell. All of these need the registry
// lock held.
#ifndef ZEMBRIX_ADDRESS_INDEX_H
#define ZEMBRIX_ADDRESS_INDEX_H

#include "internal.h"

namespace zembrix {

// The index keeps at least kIndexCellsPerSlots cells for every
// kIndexSlotsPerCells slots of the table, so it is at most three quarters
// full even when every slot holds a block: short probes, and at a million
// live blocks (a table of about 1.5 million slots) a 16 MB index.
constexpr uint64_t kIndexCellsPerSlots = 4;
constexpr uint64_t kIndexSlotsPerCells = 3;

inline uint32_t IndexHome(const AddressIndex &ix, uintptr_t address) {
    return IndexHomeOfKey(static_cast<uint64_t>(address), ix.shift);
}

inline uint32_t IndexNext(const AddressIndex &ix, uint32_t pos) { return (pos + 1) & (ix.capacity - 1); }

// Makes room for a table of `table_capacity` slots; a new array takes over
// the cells of the old one.
bool IndexReserve(AddressIndex &ix, int32_t table_capacity);
void IndexRelease(AddressIndex &ix);

// The cell that holds `block`, or null.
inline uintptr_t *IndexFind(const AddressIndex &ix, const void *block) {
    if (ix.capacity == 0) return nullptr;
    const auto key = reinterpret_cast<uintptr_t>(block);
    for (uint32_t pos = IndexHome(ix, key); ix.cells[pos] != 0; pos = IndexNext(ix, pos)) {
        if (ix.cells[pos] == key) return &ix.cells[pos];
    }
    return nullptr;
}

// `block` is non-null, not in the index, and the index has room
// (IndexReserve).
inline void IndexInsert(AddressIndex &ix, const void *block) {
    const auto key = reinterpret_cast<uintptr_t>(block);
    uint32_t pos = IndexHome(ix, key);
    while (ix.cells[pos] != 0) pos = IndexNext(ix, pos);
    ix.cells[pos] = key;
}

// Empties `cell` and closes the gap.
inline void IndexErase(AddressIndex &ix, uintptr_t *cell) {
    const uint32_t mask = ix.capacity - 1;
    uint32_t hole = static_cast<uint32_t>(cell - ix.cells);
    for (uint32_t pos = IndexNext(ix, hole); ix.cells[pos] != 0; pos = IndexNext(ix, pos)) {
        // An entry may fill the hole unless its home lies after the hole on
        // the way to where it sits: then lookups would no longer reach it.
        const uint32_t home = IndexHome(ix, ix.cells[pos]);
        if (((pos - home) & mask) >= ((pos - hole) & mask)) {
            ix.cells[hole] = ix.cells[pos];
            hole = pos;
        }
    }
    ix.cells[hole] = 0;
}

}  // namespace zembrix

#endif
