// The address index: which block addresses are registered, answered without
// reading the blocks. It owns its memory, which comes straight from the
// operating system (platform.h) and never from the host's primitives, so
// the host sees only the calls the contract names. Only the registry may
// touch it, and only with the registry lock held.
//
// Layout. Address space is cut into granules of kGranule bytes; a bitmap
// leaf holds one bit per granule of a kLeafSpan-byte stretch and says "a
// registered block starts here". A leaf is 4 KiB and covers 512 KiB, so the
// index is about 1/128 of the heap and lies in address order: the bits of
// neighbouring blocks share a cache line, and the index of a heap of a
// million blocks stays in the nearer caches. Leaves are found through a
// small open-addressing directory keyed by the stretch. An address the
// granule cannot express (one a replaced malloc primitive handed out off the
// granule) is kept exactly, as an entry of the same directory: its key is
// the address itself, whose low bits are not zero, where a leaf's key is
// the stretch number shifted up past those bits, so the two never meet.
//
// Leaves stay until the check gives the whole index back: a leaf
// emptied by releases is taken again by the next block in its stretch, and
// the heap's address range bounds their number. Nothing outlives the check,
// since nothing of the library's runs at unload: pages kept for the next
// registration would be lost by every host that checks and then unloads.
#ifndef ZEMBRIX_ADDRESS_INDEX_H
#define ZEMBRIX_ADDRESS_INDEX_H

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace zembrix {

using LeafWord = uint64_t;

constexpr unsigned kGranuleShift = 4;
constexpr uintptr_t kGranule = uintptr_t{1} << kGranuleShift;  // malloc's alignment on x86_64
constexpr unsigned kLeafSpanShift = 19;                        // a leaf covers 512 KiB
constexpr size_t kLeafBits = size_t{1} << (kLeafSpanShift - kGranuleShift);
constexpr size_t kLeafBytes = kLeafBits / 8;  // 4 KiB: one page
constexpr uint32_t kFirstDirectoryEntries = 256;

struct IndexEntry {
    uintptr_t key;
    LeafWord *leaf;  // null: an empty entry; kExactMark: an exact address
};

struct AddressIndex {
    IndexEntry *entries;  // null until the first registration
    uint32_t capacity;    // a power of two, or 0
    uint32_t shift;       // bits of the hash to drop: word bits - log2(capacity)
    uint32_t used;        // entries in use, at most half the capacity
    LeafWord *spare;      // a leaf mapped ahead for a resize, or null
    size_t mapped_bytes;  // everything above, as reported in "extra memory"
};

// Where a registered address is recorded: a bit of a leaf word, or an exact
// entry. Valid until the index next changes.
struct IndexCell {
    LeafWord *word;
    LeafWord mask;
    IndexEntry *exact;
    explicit operator bool() const { return word != nullptr || exact != nullptr; }
};

namespace index_detail {

extern LeafWord kExactMark[1];

inline bool OnGranule(uintptr_t address) { return (address & (kGranule - 1)) == 0; }
inline uintptr_t LeafKey(uintptr_t address) { return (address >> kLeafSpanShift) << kGranuleShift; }
inline uintptr_t KeyOf(uintptr_t address) { return OnGranule(address) ? LeafKey(address) : address; }

// Fibonacci hashing: the top bits of the product mix every key bit.
inline uint32_t Home(const AddressIndex &ix, uintptr_t key) {
    return static_cast<uint32_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> ix.shift);
}
inline uint32_t Next(const AddressIndex &ix, uint32_t pos) { return (pos + 1) & (ix.capacity - 1); }

inline IndexEntry *FindEntry(const AddressIndex &ix, uintptr_t key) {
    if (ix.capacity == 0) return nullptr;
    for (uint32_t pos = Home(ix, key); ix.entries[pos].leaf; pos = Next(ix, pos)) {
        if (ix.entries[pos].key == key) return &ix.entries[pos];
    }
    return nullptr;
}

inline size_t BitOf(uintptr_t address) { return (address >> kGranuleShift) & (kLeafBits - 1); }

}  // namespace index_detail

// The cell recording `block`, or an empty cell if it is not registered.
// Reads the directory and at most one leaf word: never the block.
inline IndexCell IndexFind(const AddressIndex &ix, const void *block) {
    using namespace index_detail;
    const auto address = reinterpret_cast<uintptr_t>(block);
    IndexEntry *entry = FindEntry(ix, KeyOf(address));
    if (!entry) return {nullptr, 0, nullptr};
    if (!OnGranule(address)) return {nullptr, 0, entry};
    const size_t bit = BitOf(address);
    LeafWord *word = &entry->leaf[bit / 64];
    const LeafWord mask = LeafWord{1} << (bit % 64);
    if ((*word & mask) == 0) return {nullptr, 0, nullptr};
    return {word, mask, nullptr};
}

// Where an insertion of a block will record it: a bit of a leaf word, or
// (word null) an exact entry whose room is already there. `ok` is false
// when the operating system refused the memory this needed (a larger
// directory may remain: harmless).
struct IndexPlace {
    LeafWord *word;
    LeafWord mask;
    bool ok;
};

IndexPlace IndexReserveSlow(AddressIndex &ix, const void *block);
void IndexPlaceExact(AddressIndex &ix, const void *block);
void IndexEraseExact(AddressIndex &ix, IndexEntry *entry);

// Makes sure `block` can be inserted without asking for memory. The common
// case, a block in a stretch that has its leaf, stays inline: one probe of
// the directory.
inline IndexPlace IndexReserve(AddressIndex &ix, const void *block) {
    using namespace index_detail;
    const auto address = reinterpret_cast<uintptr_t>(block);
    if (OnGranule(address)) {
        if (IndexEntry *entry = FindEntry(ix, LeafKey(address))) {
            const size_t bit = BitOf(address);
            return {&entry->leaf[bit / 64], LeafWord{1} << (bit % 64), true};
        }
    }
    return IndexReserveSlow(ix, block);
}
// Makes sure any one address can be inserted without asking for memory: a
// resize reserves this before its primitive runs, since the new address is
// known only afterwards.
bool IndexReserveAny(AddressIndex &ix);
// Records `block` where IndexReserve said; nothing in the index may have
// changed in between.
inline void IndexInsert(AddressIndex &ix, const void *block, const IndexPlace &place) {
    if (place.word) {
        *place.word |= place.mask;
    } else {
        IndexPlaceExact(ix, block);
    }
}
inline void IndexErase(AddressIndex &ix, const IndexCell &cell) {
    if (cell.word) {
        *cell.word &= ~cell.mask;
    } else {
        IndexEraseExact(ix, cell.exact);
    }
}
// Gives every page back to the operating system and empties the index.
void IndexRelease(AddressIndex &ix);

}  // namespace zembrix

#endif
