// The address index's memory: directory growth, leaves and the teardown.
// The per-call lookups are inline in address_index.h.
#include "address_index.h"

#include <atomic>
#include <cassert>

#include "zembrix.h"

namespace zembrix {

LeafWord index_detail::kExactMark[1] = {0};

namespace {

using namespace index_detail;

#ifdef ZEMBRIX_TEST_HOOKS
// The test build's way to refuse the index its memory: the hook sees every
// request before the operating system does, and a non-zero answer refuses it.
// The return hook sees every page given back, so that a test can tell that
// what was granted went back.
std::atomic<int (*)(size_t)> g_memory_hook{nullptr};
std::atomic<void (*)(size_t)> g_return_hook{nullptr};
#endif

void *Map(AddressIndex &ix, size_t bytes) {
#ifdef ZEMBRIX_TEST_HOOKS
    if (auto hook = g_memory_hook.load(std::memory_order_relaxed); hook && hook(bytes) != 0) return nullptr;
#endif
    void *pages = platform::MapPages(bytes);
    if (pages) ix.mapped_bytes += bytes;
    return pages;
}

void Unmap(AddressIndex &ix, void *pages, size_t bytes) {
#ifdef ZEMBRIX_TEST_HOOKS
    if (auto hook = g_return_hook.load(std::memory_order_relaxed)) hook(bytes);
#endif
    platform::UnmapPages(pages, bytes);
    ix.mapped_bytes -= bytes;
}

uint32_t Log2(uint64_t power_of_two) {
    uint32_t bits = 0;
    while ((uint64_t{1} << bits) < power_of_two) ++bits;
    return bits;
}

void Place(AddressIndex &ix, uintptr_t key, LeafWord *leaf) {
    uint32_t pos = Home(ix, key);
    while (ix.entries[pos].leaf) pos = Next(ix, pos);
    ix.entries[pos] = IndexEntry{key, leaf};
    ++ix.used;
}

// Room for one more entry at most half full, so probes stay short.
bool ReserveEntry(AddressIndex &ix) {
    if (ix.used + 1 <= ix.capacity / 2) return true;
    const uint64_t capacity = ix.capacity ? uint64_t{ix.capacity} * 2 : kFirstDirectoryEntries;
    if (capacity > (uint64_t{1} << 30) || capacity > SIZE_MAX / sizeof(IndexEntry)) return false;
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(IndexEntry);
    auto *entries = static_cast<IndexEntry *>(Map(ix, bytes));
    if (!entries) return false;
    const AddressIndex old = ix;
    ix.entries = entries;
    ix.capacity = static_cast<uint32_t>(capacity);
    ix.shift = 64 - Log2(capacity);
    ix.used = 0;
    for (uint32_t pos = 0; pos < old.capacity; ++pos) {
        if (old.entries[pos].leaf) Place(ix, old.entries[pos].key, old.entries[pos].leaf);
    }
    if (old.entries) Unmap(ix, old.entries, static_cast<size_t>(old.capacity) * sizeof(IndexEntry));
    return true;
}

}  // namespace

IndexPlace IndexReserveSlow(AddressIndex &ix, const void *block) {
    const auto address = reinterpret_cast<uintptr_t>(block);
    if (!ReserveEntry(ix)) return {nullptr, 0, false};
    if (!OnGranule(address)) return {nullptr, 0, true};  // the exact entry takes its room at insertion
    auto *leaf = ix.spare ? ix.spare : static_cast<LeafWord *>(Map(ix, kLeafBytes));
    if (!leaf) return {nullptr, 0, false};
    ix.spare = nullptr;
    Place(ix, LeafKey(address), leaf);
    const size_t bit = BitOf(address);
    return {&leaf[bit / 64], LeafWord{1} << (bit % 64), true};
}

bool IndexReserveAny(AddressIndex &ix) {
    if (!ReserveEntry(ix)) return false;
    if (!ix.spare) ix.spare = static_cast<LeafWord *>(Map(ix, kLeafBytes));
    return ix.spare != nullptr;
}

void IndexPlaceExact(AddressIndex &ix, const void *block) {
    assert(ix.used + 1 <= ix.capacity / 2);
    Place(ix, reinterpret_cast<uintptr_t>(block), kExactMark);
}

// Backward shift, so there are no tombstones and a lookup stops at the first
// empty entry.
void IndexEraseExact(AddressIndex &ix, IndexEntry *entry) {
    const uint32_t mask = ix.capacity - 1;
    uint32_t hole = static_cast<uint32_t>(entry - ix.entries);
    for (uint32_t pos = Next(ix, hole); ix.entries[pos].leaf; pos = Next(ix, pos)) {
        // An entry may fill the hole unless its home lies after the hole on
        // the way to where it sits: lookups would no longer reach it.
        const uint32_t home = Home(ix, ix.entries[pos].key);
        if (((pos - home) & mask) >= ((pos - hole) & mask)) {
            ix.entries[hole] = ix.entries[pos];
            hole = pos;
        }
    }
    ix.entries[hole] = IndexEntry{0, nullptr};
    --ix.used;
}

void IndexRelease(AddressIndex &ix) {
    for (uint32_t pos = 0; pos < ix.capacity; ++pos) {
        LeafWord *leaf = ix.entries[pos].leaf;
        if (leaf && leaf != kExactMark) Unmap(ix, leaf, kLeafBytes);
    }
    if (ix.spare) Unmap(ix, ix.spare, kLeafBytes);
    if (ix.entries) Unmap(ix, ix.entries, static_cast<size_t>(ix.capacity) * sizeof(IndexEntry));
    assert(ix.mapped_bytes == 0);
    ix = AddressIndex{nullptr, 0, 0, 0, nullptr, 0};
}

}  // namespace zembrix

#ifdef ZEMBRIX_TEST_HOOKS
extern "C" ZEMBRIX_API void zembrix_test_index_memory_hook(int (*hook)(size_t bytes)) {
    zembrix::g_memory_hook.store(hook, std::memory_order_relaxed);
}
extern "C" ZEMBRIX_API void zembrix_test_index_return_hook(void (*hook)(size_t bytes)) {
    zembrix::g_return_hook.store(hook, std::memory_order_relaxed);
}
#endif
