// The block registry: the slot table, its counters, the address index, and
// the header every block carries in front of the host's pointer. registry.cpp
// owns them; the entry points and the check change them only through
// the functions below, all with the registry lock held. The check alone
// also walks the table directly.
#ifndef ZEMBRIX_REGISTRY_H
#define ZEMBRIX_REGISTRY_H

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "address_index.h"
#include "lock.h"
#include "slots.h"
#include "zembrix.h"

namespace zembrix {

// ------------------------------------------------------------- the header
constexpr size_t kHeaderSize = ZEMBRIX_HEADER_SIZE;
static_assert(kHeaderSize >= sizeof(zbx_block_header));
static_assert(kHeaderSize % ZEMBRIX_MALLOC_ALIGN == 0 && ZEMBRIX_MALLOC_ALIGN % alignof(zbx_block_header) == 0,
              "the host's pointer must keep malloc's alignment, and the header its own");
static_assert(offsetof(zbx_block_header, index) == 0,
              "compaction and the release check touch the index field alone");

// Largest request whose header still fits in size_t.
constexpr size_t kMaxRequest = SIZE_MAX - kHeaderSize;

inline void *BlockOf(void *host) {
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(host) - kHeaderSize);
}
inline void *HostOf(void *block) { return static_cast<unsigned char *>(block) + kHeaderSize; }

// What a registration records besides the slot. Empty in the plain build, so
// the same callers serve both configurations.
struct Record {
#ifdef ZEMBRIX_LOCATED
    size_t size;
    const char *file;
    int32_t line;
#endif
};

// ----------------------------------------------------------- the registry
// Invariants whenever the lock is free:
//  - every registered block at slot i: table[i] is its address, its header's
//    index is i, 0 <= i < table_count <= table_capacity, and the index
//    records its address; the index records no other address;
//  - table_count is 0 or table[table_count - 1] holds a block;
//  - table is null exactly when table_capacity is 0.
struct Registry {
    Lock lock;
    void **table;
    int32_t table_capacity;
    int32_t table_count;
    int64_t total_allocations;  // registrations since load, resizes included
    double total_bytes;         // located only: their sizes added up
    int64_t compact_at;         // total_allocations that runs the next compaction
    AddressIndex index;
};
extern constinit Registry g_registry;

constexpr int32_t kTableStep = 1024;
constexpr int64_t kCompactStep = 1024;

// All of the following need the lock held, and say so by their name: a
// function that reads or writes g_registry (the table, the counters, the
// index), or calls one that does, ends in Locked, here and in the .cpp files
// alike. The address index's own functions take the index they work on and
// know nothing of the lock, so they carry no suffix; their one caller does.

// Enters `block`: at `hint` if that is a slot below table_count that the
// caller has just emptied (a resize, which reserved the index beforehand:
// then it cannot fail), else at the top. Grows the table, then makes room in
// the index, before anything changes, so false (growth refused) leaves the
// table's slots and every counter as they were.
bool RegisterBlockLocked(int32_t hint, void *block, const Record &record);
// The index cell that records `block`; empty if it is not registered.
IndexCell FindCellLocked(const void *block);
// Room in the index for whatever address a resize brings back.
bool ReserveForResizeLocked();
// Whether slot `index` exists below table_count and holds `block`: what a
// header's index must pass before anything is written through it.
bool SlotHoldsLocked(int32_t index, const void *block);
// Empties a slot that SlotHoldsLocked has vouched for, without lowering
// table_count: the resize refills it at once.
void VacateSlotLocked(int32_t index, const IndexCell &cell);
// Releases the table and gives the index's pages back (the check).
void TearDownLocked();

// Takes `block` out of the registry if the index records it and its
// header's slot holds it; reads the header only after the index has vouched.
bool ReleaseBlockLocked(void *block);

}  // namespace zembrix

#endif
