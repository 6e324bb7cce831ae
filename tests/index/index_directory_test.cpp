// The index's directory where its probes wrap from the last slot to the
// first, its growth past an entry in that last slot, and the pages every
// release must give back. Addresses are chosen by where the directory's own
// hash puts them, so each case is reached on every run and every platform.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "address_index.h"

extern "C" void zembrix_test_index_memory_hook(int (*hook)(size_t bytes));
extern "C" void zembrix_test_index_return_hook(void (*hook)(size_t bytes));

namespace {

using namespace zembrix;

size_t g_granted = 0;
size_t g_returned = 0;

class IndexDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        g_granted = g_returned = 0;
        zembrix_test_index_memory_hook([](size_t bytes) {
            g_granted += bytes;
            return 0;
        });
        zembrix_test_index_return_hook([](size_t bytes) { g_returned += bytes; });
    }
    void TearDown() override {
        IndexRelease(ix_);
        EXPECT_EQ(g_returned, g_granted) << "pages kept past the release";
        zembrix_test_index_memory_hook(nullptr);
        zembrix_test_index_return_hook(nullptr);
    }

    void Insert(uintptr_t address) {
        const void *block = reinterpret_cast<const void *>(address);
        const IndexPlace place = IndexReserve(ix_, block);
        ASSERT_TRUE(place.ok);
        IndexInsert(ix_, block, place);
    }
    bool Has(uintptr_t address) const { return static_cast<bool>(IndexFind(ix_, reinterpret_cast<const void *>(address))); }
    void Erase(uintptr_t address) {
        const IndexCell cell = IndexFind(ix_, reinterpret_cast<const void *>(address));
        ASSERT_TRUE(cell) << std::hex << address;
        IndexErase(ix_, cell);
    }

    // `count` addresses whose directory key has its home at `slot` of a
    // directory of the first size: exact ones (off the granule, each its own
    // key) or one per stretch (on the granule, the stretch's leaf the key).
    std::vector<uintptr_t> HomedAt(uint32_t slot, size_t count, bool exact) const {
        AddressIndex probe{};
        probe.capacity = kFirstDirectoryEntries;
        probe.shift = 64 - 8;
        static_assert(kFirstDirectoryEntries == 256, "the shift above assumes 2^8 entries");
        std::vector<uintptr_t> found;
        // Well away from null and within 32 bits, so the same search serves
        // 32-bit builds.
        for (uintptr_t n = exact ? 0x1000 : 0x100; found.size() < count; ++n) {
            const uintptr_t address = exact ? (n << 4) + 8 : n << kLeafSpanShift;
            if (index_detail::Home(probe, index_detail::KeyOf(address)) == slot) found.push_back(address);
        }
        return found;
    }

    AddressIndex ix_{nullptr, 0, 0, 0, nullptr, 0};
};

// A run of exact entries that starts in the last two slots spills over into
// the first ones. Erasing any one of them, or all in a shuffled order, must
// leave every other one findable: the backward shift has to follow the
// probe sequence across the wrap.
TEST_F(IndexDirectory, ExactEntriesAroundTheWrapSurviveEveryErasure) {
    std::vector<uintptr_t> run = HomedAt(kFirstDirectoryEntries - 1, 4, true);
    const std::vector<uintptr_t> before = HomedAt(kFirstDirectoryEntries - 2, 3, true);
    const std::vector<uintptr_t> first = HomedAt(0, 2, true);
    run.insert(run.begin(), before.begin(), before.end());
    run.insert(run.end(), first.begin(), first.end());

    for (size_t gone = 0; gone < run.size(); ++gone) {
        for (uintptr_t a : run) Insert(a);
        ASSERT_EQ(ix_.capacity, kFirstDirectoryEntries) << "the directory grew: the wrap is not reached";
        Erase(run[gone]);
        for (size_t i = 0; i < run.size(); ++i) {
            EXPECT_EQ(Has(run[i]), i != gone) << "erased entry " << gone << ", entry " << i;
        }
        for (size_t i = 0; i < run.size(); ++i) {
            if (i != gone) Erase(run[i]);
        }
        EXPECT_EQ(ix_.used, 0u);
    }

    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        for (uintptr_t a : run) Insert(a);
        std::vector<uintptr_t> order = run;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t k = 0; k < order.size(); ++k) {
            Erase(order[k]);
            for (size_t j = k + 1; j < order.size(); ++j) ASSERT_TRUE(Has(order[j])) << "round " << round;
            ASSERT_FALSE(Has(order[k]));
        }
    }
}

// Leaves homed at the last slot: found across the wrap, and every one of
// their pages, the spare's too, given back at the release (TearDown).
TEST_F(IndexDirectory, LeavesInTheLastSlotsAreFoundAndGivenBack) {
    std::vector<uintptr_t> stretches = HomedAt(kFirstDirectoryEntries - 1, 3, false);
    for (uintptr_t s : stretches) Insert(s + 16 * 5);
    ASSERT_TRUE(IndexReserveAny(ix_));  // the spare a resize maps ahead
    for (uintptr_t s : stretches) {
        EXPECT_TRUE(Has(s + 16 * 5));
        EXPECT_FALSE(Has(s)) << "a neighbour in the same leaf";
        EXPECT_FALSE(Has(s + 16 * 5 + 8)) << "off the granule, beside a registered block";
    }
    EXPECT_EQ(g_granted, kFirstDirectoryEntries * sizeof(IndexEntry) + 4 * kLeafBytes);
}

// The directory grows past an entry sitting in its last slot (homed there,
// or pushed there from the slot before): the new directory must have it,
// and the bytes the index says it holds (the leak summary's "extra
// memory") must drop by the directory it gave back.
struct LastSlot {
    const char *name;
    bool exact;       // an exact entry, or a leaf's
    uint32_t home;    // the last slot, or the one before with its first taker
};
void PrintTo(const LastSlot &c, std::ostream *os) { *os << c.name; }
class IndexDirectoryGrowth : public IndexDirectory, public ::testing::WithParamInterface<LastSlot> {};

TEST_P(IndexDirectoryGrowth, KeepsTheEntryInTheOldLastSlot) {
    const LastSlot c = GetParam();
    constexpr uint32_t kLast = kFirstDirectoryEntries - 1;
    // The block recorded by an entry: a leaf's stretch gets a block inside it.
    auto block = [&c](uintptr_t address) { return c.exact ? address : address + 16 * 5; };
    std::vector<uintptr_t> homed = HomedAt(c.home, c.home == kLast ? 1 : 2, c.exact);
    for (uintptr_t a : homed) Insert(block(a));
    const uintptr_t last = block(homed.back());
    ASSERT_EQ(ix_.capacity, kFirstDirectoryEntries);
    ASSERT_EQ(ix_.entries[kLast].key, index_detail::KeyOf(last)) << "the entry is not in the last slot";

    // Exact entries homed well away from the last slots, until the
    // directory grows under them.
    std::vector<uintptr_t> others;
    for (uint32_t slot = 1; ix_.capacity == kFirstDirectoryEntries; ++slot) {
        ASSERT_LT(slot, kLast - 1);
        others.push_back(HomedAt(slot, 1, true)[0]);
        Insert(others.back());
    }
    EXPECT_EQ(ix_.capacity, 2 * kFirstDirectoryEntries);
    EXPECT_EQ(ix_.mapped_bytes, g_granted - g_returned) << "a directory given back is still counted";

    EXPECT_TRUE(Has(last)) << "the old last slot's entry was dropped";
    for (uintptr_t a : homed) EXPECT_TRUE(Has(block(a)));
    for (uintptr_t a : others) EXPECT_TRUE(Has(a));
    Erase(last);
    EXPECT_FALSE(Has(last));
    EXPECT_EQ(ix_.used, (c.exact ? homed.size() - 1 : homed.size()) + others.size());
}

INSTANTIATE_TEST_SUITE_P(Entries, IndexDirectoryGrowth,
                         ::testing::Values(LastSlot{"ExactHomedThere", true, kFirstDirectoryEntries - 1},
                                           LastSlot{"ExactPushedThere", true, kFirstDirectoryEntries - 2},
                                           LastSlot{"LeafHomedThere", false, kFirstDirectoryEntries - 1},
                                           LastSlot{"LeafPushedThere", false, kFirstDirectoryEntries - 2}),
                         [](const ::testing::TestParamInfo<LastSlot> &p) { return std::string(p.param.name); });

}  // namespace
