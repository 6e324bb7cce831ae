// The block registry: the slot table, its counters and its lock.
#include <cstring>

#include "internal.h"

namespace zembrix {

constinit Registry g_registry = {
    Lock{}, nullptr, 0, 0, 0, 0.0, kCompactStep, AddressIndex{nullptr, 0, 0},
};

void Lock::Acquire() {
    // Spin on a plain read before retrying the exchange, so waiters do not
    // keep stealing the cache line from the holder; yield only after that,
    // since the holder usually finishes within a few hundred cycles.
    constexpr int kSpinsBeforeYield = 64;
    while (platform::Exchange(&word_, 1) != 0) {
        int spins = 0;
        while (platform::Peek(&word_) != 0) {
            if (++spins < kSpinsBeforeYield) {
                platform::Pause();
            } else {
                platform::YieldSlice();
                spins = 0;
            }
        }
    }
}

namespace {

Registry &R = g_registry;

// Grows the table by one step, the index first: a refusal of either leaves
// the table, its capacity and every counter as they were (a larger index is
// harmless).
bool GrowTable() {
    if (R.table_capacity > INT32_MAX - kTableStep) return false;
    const int32_t capacity = R.table_capacity + kTableStep;
    if (static_cast<size_t>(capacity) > SIZE_MAX / sizeof(void *)) return false;
    if (!IndexReserve(R.index, R.table, R.table_count, capacity)) return false;
    void *grown = Load(g_slots.realloc)(R.table, static_cast<size_t>(capacity) * sizeof(void *));
    if (!grown) return false;
    R.table = static_cast<void **>(grown);
    R.table_capacity = capacity;
    return true;
}

// Squeezes out the holes, keeping the live blocks in order; a block that
// moves gets its header's index rewritten and its index cell retargeted.
void CompactTable() {
    assert(R.lock.Held());
    const zbx_memcpy_fn copy = Load(g_slots.memcpy);
    int32_t next = 0;
    for (int32_t i = 0; i < R.table_count; ++i) {
        void *block = R.table[i];
        if (!block) continue;
        if (next != i) {
            copy(block, &next, sizeof next);
            R.table[next] = block;
            IndexRetarget(R.index, block, i, next);
        }
        ++next;
    }
    R.table_count = next;
    const int64_t half = next / 2;
    R.compact_at = R.total_allocations + (half < kCompactStep ? kCompactStep : half);
}

}  // namespace

bool RegisterBlockLocked(int32_t hint, void *block, const Record &record) {
    assert(R.lock.Held());
    if (hint < 0 || hint >= R.table_count) {
        hint = R.table_count;
        if (R.table_count + 1 > R.table_capacity && !GrowTable()) return false;
    }

    zbx_block_header fields{};
    fields.index = hint;
#ifdef ZEMBRIX_LOCATED
    fields.file = record.file;
    fields.line = record.line;
    fields.size = record.size;
    R.total_bytes += static_cast<double>(record.size);
#else
    (void)record;
#endif
    // The whole padded header goes in one copy, so the padding is written too.
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, &fields, sizeof fields);
    Load(g_slots.memcpy)(block, header, kHeaderSize);

    R.table[hint] = block;
    if (hint == R.table_count) ++R.table_count;
    IndexInsert(R.index, block, hint);
    ++R.total_allocations;
    if (R.total_allocations >= R.compact_at) CompactTable();
    return true;
}

uint32_t *FindCell(const void *block) {
    assert(R.lock.Held());
    return IndexFind(R.index, R.table, block);
}

void VacateSlot(int32_t index, uint32_t *cell) {
    assert(R.lock.Held());
    R.table[index] = nullptr;
    IndexErase(R.index, R.table, cell);
}

bool UnregisterBlock(void *block, int32_t index, uint32_t *cell) {
    assert(R.lock.Held());
    if (index < 0 || index >= R.table_count || R.table[index] != block) return false;
    VacateSlot(index, cell);
    if (index == R.table_count - 1) {
        int32_t top = index;
        while (top > 0 && !R.table[top - 1]) --top;
        R.table_count = top;
    }
    return true;
}

void TearDownLocked() {
    assert(R.lock.Held());
    R.table_capacity = 0;
    R.table_count = 0;
    if (R.table) Load(g_slots.free)(R.table);
    R.table = nullptr;
    IndexRelease(R.index);
}

}  // namespace zembrix
