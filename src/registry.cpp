// The block registry: the slot table, its counters and its lock.
#include <cstring>

#include "address_index.h"

namespace zembrix {

constinit IndexHint g_index_hint = {nullptr, 0};

constinit Registry g_registry = {
    Lock{}, nullptr, 0, 0, 0, 0.0, kCompactStep, AddressIndex{nullptr, 0, 0},
};

void Lock::AcquireContended() {
    // Waiting costs the holder too: every read of the word by a waiter pulls
    // the line away, and the holder's release and next acquisition must pull
    // it back. So a waiter backs off for a doubling number of pauses without
    // touching the word, reads it (a plain read first), and only then tries
    // the exchange. Meanwhile a holder that comes straight back usually
    // finds the line still its own and takes the lock again at no transfer,
    // which keeps the total throughput of several threads from collapsing.
    // Past the longest backoff the waiter yields its time slice instead.
    // (Where moving a line between cores costs more than a whole allocation,
    // as on a 2-vCPU virtual machine, waiters that polled the word after a
    // few pauses held two threads to a third of one thread's throughput.)
    constexpr uint32_t kFirstBackoff = 8;
    constexpr uint32_t kLastBackoff = 8192;
    uint32_t backoff = kFirstBackoff;
    do {
        do {
            if (backoff <= kLastBackoff) {
                for (uint32_t i = 0; i < backoff; ++i) platform::Pause();
                backoff *= 2;
            } else {
                platform::YieldSlice();
            }
        } while (platform::Peek(&word_) != 0);
    } while (platform::Exchange(&word_, 1) != 0);
}

namespace {

Registry &R = g_registry;

// Past this size the index no longer stays in the nearer caches and a cell
// is worth loading ahead; below it the hint would only cost instructions.
constexpr uint32_t kFarIndexCells = uint32_t{1} << 16;  // cells: 512 KiB on 64-bit
inline bool IndexIsFar() { return R.index.capacity >= kFarIndexCells; }

void PublishIndexHint() {
    g_index_hint.cells.store(IndexIsFar() ? R.index.cells : nullptr, std::memory_order_relaxed);
    g_index_hint.shift.store(R.index.shift, std::memory_order_relaxed);
}

// Grows the table by one step, the index first: a refusal of either leaves
// the table, its capacity and every counter as they were (a larger index is
// harmless).
bool GrowTable() {
    if (R.table_capacity > INT32_MAX - kTableStep) return false;
    const int32_t capacity = R.table_capacity + kTableStep;
    if (static_cast<size_t>(capacity) > SIZE_MAX / sizeof(void *)) return false;
    const bool reserved = IndexReserve(R.index, capacity);
    PublishIndexHint();
    if (!reserved) return false;
    void *grown = Load(g_slots.realloc)(R.table, static_cast<size_t>(capacity) * sizeof(void *));
    if (!grown) return false;
    R.table = static_cast<void **>(grown);
    R.table_capacity = capacity;
    return true;
}

// Squeezes out the holes, keeping the live blocks in order; a block that
// moves gets its header's index rewritten. Its index cell names the address,
// not the slot, so the index is not touched.
//
// With many live blocks nearly every move is a cache miss on a header
// somewhere in the heap, so the walk loads the header kAhead slots on while
// it writes the current one.
void CompactTable() {
    assert(R.lock.Held());
    constexpr int32_t kAhead = 8;
    void **const table = R.table;
    const int32_t count = R.table_count;
    const bool prefetch = IndexIsFar();
    int32_t next = 0;
    while (next < count && table[next]) ++next;  // the run before the first hole stays put
    const zbx_memcpy_fn copy = Load(g_slots.memcpy);
    if (IsLibraryMemcpy(copy)) {
        // Holes fall at random, so a branch on each slot is mispredicted
        // about as often as not. This loop has none: a hole's header write
        // goes to a scratch word, and the null copied into table[next]
        // lands on a slot already read (next < i), which the next live
        // block or the lowered table_count overwrites.
        int32_t scratch;
        for (int32_t i = next; i < count; ++i) {
            if (prefetch && i + kAhead < count) platform::PrefetchForWrite(table[i + kAhead]);
            void *block = table[i];
            // Masks rather than a conditional: compilers turn `block ? block
            // : &scratch` back into the branch this loop is avoiding.
            const auto address = reinterpret_cast<uintptr_t>(block);
            const uintptr_t hole = address == 0;
            const auto header = reinterpret_cast<void *>(address | (reinterpret_cast<uintptr_t>(&scratch) & (0 - hole)));
            std::memcpy(header, &next, sizeof next);
            table[next] = block;
            next += static_cast<int32_t>(1 - hole);
        }
    } else {
        for (int32_t i = next; i < count; ++i) {
            void *block = table[i];
            if (!block) continue;
            // next < i: every block past the first hole moves. The value
            // goes through a copy of its own so that `next` can stay in a
            // register.
            const int32_t index = next;
            copy(block, &index, sizeof index);
            table[next] = block;
            ++next;
        }
    }
    R.table_count = next;
    const int64_t half = next / 2;
    R.compact_at = R.total_allocations + (half < kCompactStep ? kCompactStep : half);
}

// The whole padded header is written, padding included, in one copy through
// the memcpy slot. With the C library's memcpy there the fields are stored
// straight from registers: staging them on the stack and copying 16 or 32
// bytes back out stalls on store forwarding, at every registration.
void WriteHeader(void *block, const zbx_block_header &fields) {
    const zbx_memcpy_fn copy = Load(g_slots.memcpy);
    if (IsLibraryMemcpy(copy)) {
        std::memcpy(block, &fields, sizeof fields);
        std::memset(static_cast<unsigned char *>(block) + sizeof fields, 0, kHeaderSize - sizeof fields);
        return;
    }
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, &fields, sizeof fields);
    copy(block, header, kHeaderSize);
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
    WriteHeader(block, fields);

    R.table[hint] = block;
    if (hint == R.table_count) ++R.table_count;
    IndexInsert(R.index, block);
    ++R.total_allocations;
    if (R.total_allocations >= R.compact_at) CompactTable();
    return true;
}

uintptr_t *FindCell(const void *block) {
    assert(R.lock.Held());
    return IndexFind(R.index, block);
}

void VacateSlot(int32_t index, uintptr_t *cell) {
    assert(R.lock.Held());
    R.table[index] = nullptr;
    IndexErase(R.index, cell);
}

bool UnregisterBlock(void *block, int32_t index, uintptr_t *cell) {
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

bool ReleaseBlockLocked(void *block) {
    assert(R.lock.Held());
    uintptr_t *cell = IndexFind(R.index, block);
    if (!cell) return false;
    int32_t index;
    CopyBytes(&index, block, sizeof index);  // vouched for: the header is ours to read
    return UnregisterBlock(block, index, cell);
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
