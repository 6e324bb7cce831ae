// The block registry: the slot table, its counters, header writes and compaction.
#include "registry.h"

#include <cstring>

namespace zembrix {

constinit Registry g_registry = {
    Lock{}, nullptr, 0, 0, 0, 0.0, kCompactStep, AddressIndex{nullptr, 0, 0, 0, nullptr, 0},
};

namespace {

Registry &registry = g_registry;

// Past this many live blocks the headers a compaction rewrites are spread
// over more heap than the nearer caches hold, and each is worth loading
// ahead; below it the hint would only cost instructions.
constexpr int32_t kDistantHeaders = int32_t{1} << 16;

// Grows the table by one step: a refusal leaves the table, its capacity and
// every counter as they were.
bool GrowTableLocked() {
    if (registry.table_capacity > INT32_MAX - kTableStep) return false;
    const int32_t capacity = registry.table_capacity + kTableStep;
    if (static_cast<size_t>(capacity) > SIZE_MAX / sizeof(void *)) return false;
    void *grown = Load(g_slots.realloc)(registry.table, static_cast<size_t>(capacity) * sizeof(void *));
    if (!grown) return false;
    registry.table = static_cast<void **>(grown);
    registry.table_capacity = capacity;
    return true;
}

// Squeezes out the holes, keeping the live blocks in order; a block that
// moves gets its header's index rewritten. The index records addresses, not
// slots, so it is not touched.
//
// With many live blocks nearly every move is a cache miss on a header
// somewhere in the heap, so the walk loads the header kAhead slots on while
// it writes the current one.
void CompactTableLocked() {
    assert(registry.lock.Held());
    constexpr int32_t kAhead = 8;
    void **const table = registry.table;
    const int32_t count = registry.table_count;
    const bool distant = count >= kDistantHeaders;
    int32_t next = 0;
    while (next < count && table[next]) ++next;  // the run before the first hole stays put
    // The memcpy slot is read again before every write: a primitive may
    // install another in the middle of the walk, and the next header must go
    // through that one. The check is one load of a line already in cache and
    // a branch that goes the same way every time.
    int32_t scratch;
    for (int32_t i = next; i < count; ++i) {
        if (distant && i + kAhead < count) platform::PrefetchForWrite(table[i + kAhead]);
        void *block = table[i];
        const zbx_memcpy_fn copy = Load(g_slots.memcpy);
        if (IsLibraryMemcpy(copy)) {
            // Holes fall at random, so a branch on each slot is mispredicted
            // about as often as not. This path has none: a hole's header
            // write goes to a scratch word, and the null copied into
            // table[next] lands on a slot already read (next <= i), which
            // the next live block or the lowered table_count overwrites.
            // Masks rather than a conditional: compilers turn `block ? block
            // : &scratch` back into the branch this path is avoiding.
            const auto address = reinterpret_cast<uintptr_t>(block);
            const uintptr_t hole = address == 0;
            const auto header =
                reinterpret_cast<void *>(address | (reinterpret_cast<uintptr_t>(&scratch) & (0 - hole)));
            std::memcpy(header, &next, sizeof next);
            table[next] = block;
            next += static_cast<int32_t>(1 - hole);
        } else if (block) {
            // next < i: every block past the first hole moves. The value
            // goes through a copy of its own so that `next` can stay in a
            // register.
            const int32_t index = next;
            copy(block, &index, sizeof index);
            table[next] = block;
            ++next;
        }
    }
    registry.table_count = next;
    const int64_t half = next / 2;
    registry.compact_at = registry.total_allocations + (half < kCompactStep ? kCompactStep : half);
}

// The padded header's bytes at `at`: padding zeroed, each field stored at
// its offset from the value in hand.
inline void FillHeader(unsigned char *at, int32_t index, const Record &record) {
    std::memset(at, 0, kHeaderSize);
    std::memcpy(at + offsetof(zbx_block_header, index), &index, sizeof index);
#ifdef ZEMBRIX_LOCATED
    std::memcpy(at + offsetof(zbx_block_header, file), &record.file, sizeof record.file);
    std::memcpy(at + offsetof(zbx_block_header, line), &record.line, sizeof record.line);
    std::memcpy(at + offsetof(zbx_block_header, size), &record.size, sizeof record.size);
#else
    (void)record;
#endif
}

// The whole padded header is written, padding included. With the C
// library's memcpy in the slot the fields go straight from registers into
// the block: a header assembled on the stack and copied out with wide loads
// stalls on store forwarding (the loads wait for the narrow stores that
// built it), at every registration. Any other memcpy primitive gets the
// header in one call, as the host would expect.
void WriteHeader(void *block, int32_t index, const Record &record) {
    const zbx_memcpy_fn copy = Load(g_slots.memcpy);
    if (IsLibraryMemcpy(copy)) {
        FillHeader(static_cast<unsigned char *>(block), index, record);
        return;
    }
    unsigned char header[kHeaderSize];
    FillHeader(header, index, record);
    copy(block, header, kHeaderSize);
}

}  // namespace

bool RegisterBlockLocked(int32_t hint, void *block, const Record &record) {
    assert(registry.lock.Held());
    if (hint < 0 || hint >= registry.table_count) {
        hint = registry.table_count;
        if (registry.table_count + 1 > registry.table_capacity && !GrowTableLocked()) return false;
    }
    const IndexPlace place = IndexReserve(registry.index, block);
    if (!place.ok) {
        assert(hint == registry.table_count);  // a resize reserved before its primitive ran
        return false;
    }

#ifdef ZEMBRIX_LOCATED
    registry.total_bytes += static_cast<double>(record.size);
#endif
    WriteHeader(block, hint, record);

    registry.table[hint] = block;
    if (hint == registry.table_count) ++registry.table_count;
    IndexInsert(registry.index, block, place);
    ++registry.total_allocations;
    if (registry.total_allocations >= registry.compact_at) CompactTableLocked();
    return true;
}

IndexCell FindCellLocked(const void *block) {
    assert(registry.lock.Held());
    return IndexFind(registry.index, block);
}

bool ReserveForResizeLocked() {
    assert(registry.lock.Held());
    return IndexReserveAny(registry.index);
}

bool SlotHoldsLocked(int32_t index, const void *block) {
    assert(registry.lock.Held());
    return index >= 0 && index < registry.table_count && registry.table[index] == block;
}

void VacateSlotLocked(int32_t index, const IndexCell &cell) {
    assert(registry.lock.Held());
    assert(index >= 0 && index < registry.table_count && registry.table[index] != nullptr);
    registry.table[index] = nullptr;
    IndexErase(registry.index, cell);
}

namespace {

bool UnregisterBlockLocked(void *block, int32_t index, const IndexCell &cell) {
    if (!SlotHoldsLocked(index, block)) return false;
    VacateSlotLocked(index, cell);
    if (index == registry.table_count - 1) {
        int32_t top = index;
        while (top > 0 && !registry.table[top - 1]) --top;
        registry.table_count = top;
    }
    return true;
}

}  // namespace

bool ReleaseBlockLocked(void *block) {
    assert(registry.lock.Held());
    const IndexCell cell = IndexFind(registry.index, block);
    if (!cell) return false;
    int32_t index;
    CopyBytes(&index, block, sizeof index);  // vouched for: the header is ours to read
    return UnregisterBlockLocked(block, index, cell);
}

void TearDownLocked() {
    assert(registry.lock.Held());
    registry.table_capacity = 0;
    registry.table_count = 0;
    if (registry.table) Load(g_slots.free)(registry.table);
    registry.table = nullptr;
    IndexRelease(registry.index);
}

}  // namespace zembrix
