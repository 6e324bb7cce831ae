// Declarations shared by the library's sources. Nothing here is exported: the
// library is built with hidden visibility and only zembrix.h's names leave it.
#ifndef ZEMBRIX_INTERNAL_H
#define ZEMBRIX_INTERNAL_H

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "zembrix.h"

namespace zembrix {

// ------------------------------------------------------------- the header
constexpr size_t kHeaderSize = ZEMBRIX_HEADER_SIZE;
static_assert(kHeaderSize >= sizeof(zbx_block_header));
static_assert(kHeaderSize % ZEMBRIX_MALLOC_ALIGN == 0 &&
                  ZEMBRIX_MALLOC_ALIGN % alignof(zbx_block_header) == 0,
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
// the same call sites serve both configurations.
struct Record {
#ifdef ZEMBRIX_LOCATED
    size_t size;
    const char *file;
    int32_t line;
#endif
};

// The caller's place, carried to warnings and to the anticipate-free call.
struct Site {
#ifdef ZEMBRIX_LOCATED
    const char *file;
    int32_t line;
#endif
};

// ZBX_SITE_PARAMS ends the exported argument lists; ZBX_SITE_ARGS forwards
// them; ZBX_SITE packs them.
#ifdef ZEMBRIX_LOCATED
#define ZBX_SITE_PARAMS , const char *file, int32_t line
#define ZBX_SITE_ARGS , file, line
#define ZBX_SITE (Site{file, line})
inline Record MakeRecord(size_t size, const char *file, int32_t line) { return {size, file, line}; }
#else
#define ZBX_SITE_PARAMS
#define ZBX_SITE_ARGS
#define ZBX_SITE (Site{})
inline Record MakeRecord(size_t) { return {}; }
#endif

// ------------------------------------------------- primitives and callbacks
// Read at each use with relaxed loads: a setter racing with a call is then a
// well-defined race whose loser sees the old function.
struct Slots {
    std::atomic<zbx_malloc_fn> malloc;
    std::atomic<zbx_calloc_fn> calloc;
    std::atomic<zbx_realloc_fn> realloc;
    std::atomic<zbx_free_fn> free;
    std::atomic<zbx_memcpy_fn> memcpy;
    std::atomic<zbx_strcpy_fn> strcpy;
    std::atomic<zbx_strlen_fn> strlen;
    std::atomic<WarnProc> warn;
    std::atomic<LogProc> log;  // null: no separate log
    std::atomic<AnticipateFreeProc> anticipate_free;
};
extern constinit Slots g_slots;

template <typename T>
inline T Load(const std::atomic<T> &slot) { return slot.load(std::memory_order_relaxed); }

// A copy through the memcpy slot. While the slot holds the C library's own
// memcpy the copy is made inline: the same bytes land, and for the few bytes
// of a header the call through the slot would cost more than the copy.
inline bool IsLibraryMemcpy(zbx_memcpy_fn copy) { return copy == &std::memcpy; }
inline void CopyBytes(void *to, const void *from, size_t bytes) {
    const zbx_memcpy_fn copy = Load(g_slots.memcpy);
    if (IsLibraryMemcpy(copy)) {
        std::memcpy(to, from, bytes);
    } else {
        copy(to, from, bytes);
    }
}

// Text helpers: format into the caller's buffer, cut short rather than
// overrun, and keep the last line end when cutting.
void FormatText(char *buf, size_t cap, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(ZBX_PRINTF_FORMAT, 3, 4)))
#endif
    ;
inline const char *Printable(const char *file) { return file ? file : "(null)"; }
// A file name is printed with a precision no smaller than its buffer:
// whatever does not fit is cut anyway, and an unbounded %s of a name longer
// than INT_MAX makes the formatter fail outright (EOVERFLOW) and give no text.
constexpr int NamePrecision(size_t buffer) { return static_cast<int>(buffer); }

// ------------------------------------------------------------------- lock
class Lock {
public:
    constexpr Lock() = default;
    // The uncontended case stays inline: one exchange.
    void Acquire() {
        if (platform::Exchange(&word_, 1) != 0) AcquireContended();
    }
    void Release() { platform::Unlock(&word_); }
    bool Held() const { return platform::Peek(&word_) != 0; }

private:
    void AcquireContended();
    // A cache line of its own (the alignment pads the class to 64 bytes):
    // waiters polling the word must not pull the registry fields the holder
    // is writing away from it.
    alignas(64) platform::LockWord word_{0};
};

class LockHolder {
public:
    explicit LockHolder(Lock &lock) : lock_(lock) { lock_.Acquire(); }
    ~LockHolder() { lock_.Release(); }
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

private:
    Lock &lock_;
};

// --------------------------------------------------------------- registry
// Open-addressing set of the registered block addresses, so that a pointer
// is vouched for before anything is read through it. A cell holds the
// address itself (0 = empty): no lookup has to read the table, and moving a
// block between slots leaves its cell alone.
struct AddressIndex {
    uintptr_t *cells;
    uint32_t capacity;  // a power of two, or 0
    uint32_t shift;     // 64 - log2(capacity)
};

// Invariants whenever the lock is free:
//  - every registered block at slot i: table[i] is its address, its header's
//    index is i, 0 <= i < table_count <= table_capacity, and exactly one
//    index cell holds its address; no other cell is in use;
//  - table_count is 0 or table[table_count - 1] holds a block;
//  - the index has at least 4 cells for every 3 slots of the table;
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

// All of the following need the lock held.

// Enters `block`: at `hint` if that is a slot below table_count that the
// caller has just emptied, else at the top. Grows the table and the index
// first, so false (growth refused) leaves everything as it was.
bool RegisterBlockLocked(int32_t hint, void *block, const Record &record);
// The index cell that vouches for `block`, or null if it is not registered.
uintptr_t *FindCell(const void *block);
// Takes `block` out of slot `index` if that slot holds it; `cell` is its
// index cell from FindCell.
bool UnregisterBlock(void *block, int32_t index, uintptr_t *cell);
// Whether slot `index` exists below table_count and holds `block`: what a
// header's index must pass before anything is written through it.
bool SlotHolds(int32_t index, const void *block);
// Empties a slot that SlotHolds has vouched for, without lowering
// table_count: the resize refills it at once.
void VacateSlot(int32_t index, uintptr_t *cell);
// Releases the table and the index and resets both (the leak check).
void TearDownLocked();

// Takes `block` out of the registry if the index vouches for it and its
// header's slot holds it; reads the header only after the index has vouched.
bool ReleaseBlockLocked(void *block);

// The index's geometry for PrefetchIndexCell, which runs without the lock:
// written under the lock whenever the index is replaced, read with relaxed
// loads. Null cells while the index is small enough to stay in cache.
struct IndexHint {
    std::atomic<const uintptr_t *> cells;
    std::atomic<uint32_t> shift;
};
extern constinit IndexHint g_index_hint;

// Fibonacci hashing: the top bits of the product mix every address bit, so
// the alignment zeros at the bottom do no harm.
constexpr uint64_t kIndexMultiplier = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio

inline uint32_t IndexHomeOfKey(uint64_t key, uint32_t shift) {
    return static_cast<uint32_t>((key * kIndexMultiplier) >> shift);
}

// Needs no lock: starts loading the index cell that registering or
// releasing `block` will touch, so the miss overlaps the lock's acquisition.
// Works from geometry published under the lock; a stale one only makes the
// hint useless, since a prefetch never faults.
inline void PrefetchIndexCell(const void *block) {
    const uintptr_t *cells = g_index_hint.cells.load(std::memory_order_relaxed);
    if (!cells) return;
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
    const uint32_t shift = g_index_hint.shift.load(std::memory_order_relaxed);
    platform::PrefetchForWrite(&cells[IndexHomeOfKey(key, shift & 63)]);
}

// The index's operations are in address_index.h: only the registry uses them.

}  // namespace zembrix

#endif
