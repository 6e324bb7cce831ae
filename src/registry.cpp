// The block registry: the slot table, its counters and its lock.
#include <cstring>

#include "address_index.h"

namespace zembrix {

constinit Registry g_registry = {
    Lock{}, nullptr, 0, 0, 0, 0.0, kCompactStep, AddressIndex{nullptr, 0, 0},
};

void Lock::AcquireContended() {
    // Spin on a plain read before retrying the exchange, so waiters do not
    // keep stealing the cache line from the holder; yield only after that,
    // since the holder usually finishes within a few hundred cycles.
    constexpr int kSpinsBeforeYield = 64;
    do {
        int spins = 0;
        while (platform::Peek(&word_) != 0) {
            if (++spins < kSpinsBeforeYield) {
                platform::Pause();
            } else {
                platform::YieldSlice();
                spins = 0;
            }
        }
    } while (platform::Exchange(&word_, 1) != 0);
}

namespace {

Registry &R = g_registry;

// Past this size the index no longer stays in the nearer caches and a cell
// is worth loading ahead; below it the hint would only cost instructions.
constexpr uint32_t kFarIndexCells = uint32_t{1} << 16;  // 256 KiB
inline bool IndexIsFar() { return R.index.capacity >= kFarIndexCells; }

// The index's geometry for PrefetchIndexCell, which runs without the lock:
// written under the lock whenever the index is replaced, read with relaxed
// loads. Null cells while the index is small enough to stay in cache.
struct IndexHint {
    std::atomic<const uint32_t *> cells;
    std::atomic<uint32_t> shift;
};
constinit IndexHint g_hint = {nullptr, 0};

void PublishIndexHint() {
    g_hint.cells.store(IndexIsFar() ? R.index.cells : nullptr, std::memory_order_relaxed);
    g_hint.shift.store(R.index.shift, std::memory_order_relaxed);
}

// Grows the table by one step, the index first: a refusal of either leaves
// the table, its capacity and every counter as they were (a larger index is
// harmless).
bool GrowTable() {
    if (R.table_capacity > INT32_MAX - kTableStep) return false;
    const int32_t capacity = R.table_capacity + kTableStep;
    if (static_cast<size_t>(capacity) > SIZE_MAX / sizeof(void *)) return false;
    const bool reserved = IndexReserve(R.index, R.table, R.table_count, capacity);
    PublishIndexHint();
    if (!reserved) return false;
    void *grown = Load(g_slots.realloc)(R.table, static_cast<size_t>(capacity) * sizeof(void *));
    if (!grown) return false;
    R.table = static_cast<void **>(grown);
    R.table_capacity = capacity;
    return true;
}

// Squeezes out the holes, keeping the live blocks in order; a block that
// moves gets its header's index rewritten and its index cell retargeted.
//
// With many live blocks nearly every move is two cache misses in memory
// spread all over the heap (the header, the index cell), so the walk loads
// the ones kAhead slots on while it works on the current one.
void CompactTable() {
    assert(R.lock.Held());
    constexpr int32_t kAhead = 8;
    const zbx_memcpy_fn copy = Load(g_slots.memcpy);
    void **const table = R.table;
    const int32_t count = R.table_count;
    const bool far = IndexIsFar();
    int32_t next = 0;
    while (next < count && table[next]) ++next;  // the run before the first hole stays put
    for (int32_t i = next; i < count; ++i) {
        if (far && i + kAhead < count) {
            if (const void *ahead = table[i + kAhead]) {
                platform::PrefetchForWrite(ahead);
                IndexPrefetch(R.index, ahead);
            }
        }
        void *block = table[i];
        if (!block) continue;
        copy(block, &next, sizeof next);  // next < i: every block past the first hole moves
        table[next] = block;
        IndexRetarget(R.index, block, i, next);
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
    if (IndexIsFar()) IndexPrefetch(R.index, block);  // its cell loads while the header is written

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

void PrefetchIndexCell(const void *block) {
    const uint32_t *cells = g_hint.cells.load(std::memory_order_relaxed);
    if (!cells) return;
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
    const uint32_t shift = g_hint.shift.load(std::memory_order_relaxed);
    platform::PrefetchForWrite(&cells[(key * kIndexMultiplier) >> (shift & 63)]);
}

uint32_t *FindCell(const void *block) {
    assert(R.lock.Held());
    // The release check reads the header next if the block is found: start
    // loading it now, alongside the index lookup. A prefetch reads nothing
    // the program sees and cannot fault, so a foreign pointer is safe here.
    platform::Prefetch(block);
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
    PublishIndexHint();
}

}  // namespace zembrix
