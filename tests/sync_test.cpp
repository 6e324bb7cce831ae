// The helpers' atomics and spin lock (zembrix/detail/sync.h): what each
// read-modify-write gives back and leaves, and that the lock lets one thread
// in at a time and hands over what it guarded (the tsan stage sees a lock
// that fails to acquire or release as a race).
#include <zembrix/detail/sync.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace zt {
namespace {

struct LongStep {
    const char *what;
    long start;
    long (*step)(volatile long *word);
    long given_back;
    long left;
};

long Exchange7(volatile long *word) { return zembrix_sync_exchange_long(word, 7); }
long AddMinusOne(volatile long *word) { return zembrix_sync_add_long(word, -1); }
long AddRelaxedThree(volatile long *word) { return zembrix_sync_add_long_relaxed(word, 3); }
long TryLock(volatile long *word) { return zembrix_sync_try_lock(word); }

TEST(Sync, LongReadModifyWritesGiveBackTheValueBefore) {
    const LongStep steps[] = {
        {"exchange", 2, Exchange7, 2, 7},
        {"add -1 from 1 (the sweep's countdown reaching 0)", 1, AddMinusOne, 1, 0},
        {"add -1 below 0", 0, AddMinusOne, 0, -1},
        {"relaxed add", -5, AddRelaxedThree, -5, -2},
        {"try_lock on a free word", 0, TryLock, 1, 1},
        {"try_lock on a held word", 1, TryLock, 0, 1},
    };
    for (const LongStep &s : steps) {
        volatile long word = 0;
        zembrix_sync_store_long(&word, s.start);
        EXPECT_EQ(s.step(&word), s.given_back) << s.what;
        EXPECT_EQ(zembrix_sync_load_long(&word), s.left) << s.what;
        EXPECT_EQ(zembrix_sync_load_long_relaxed(&word), s.left) << s.what;
    }
}

TEST(Sync, IntAddAndCompareExchange) {
    volatile int word = 0;
    zembrix_sync_store_int_seq_cst(&word, 4);
    EXPECT_EQ(zembrix_sync_add_int_seq_cst(&word, 1), 4);
    EXPECT_EQ(zembrix_sync_add_int_release(&word, -3), 5);
    EXPECT_EQ(zembrix_sync_load_int_seq_cst(&word), 2);

    // A failed exchange leaves the word and says what it held.
    int expected = 0;
    EXPECT_EQ(zembrix_sync_compare_exchange_int(&word, &expected, 9), 0);
    EXPECT_EQ(expected, 2);
    EXPECT_EQ(zembrix_sync_load_int(&word), 2);
    EXPECT_EQ(zembrix_sync_compare_exchange_int(&word, &expected, 9), 1);
    EXPECT_EQ(expected, 2);
    EXPECT_EQ(zembrix_sync_load_int(&word), 9);
}

void Procedure() {}

TEST(Sync, PointerWidthWordsKeepEveryBit) {
    // All bits set: a store or load cut to a narrower word would lose some.
    volatile uintptr_t number = 0;
    zembrix_sync_store_uintptr(&number, ~static_cast<uintptr_t>(0));
    EXPECT_EQ(zembrix_sync_load_uintptr(&number), ~static_cast<uintptr_t>(0));

    int target = 0;
    void *volatile pointer = nullptr;
    zembrix_sync_store_ptr(&pointer, &target);
    EXPECT_EQ(zembrix_sync_load_ptr(&pointer), static_cast<void *>(&target));

    volatile zembrix_sync_proc proc = nullptr;
    zembrix_sync_store_proc(&proc, Procedure);
    EXPECT_EQ(zembrix_sync_load_proc(&proc), &Procedure);
}

TEST(Sync, LockLetsOneThreadInAtATime) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    volatile long lock = 0;
    // Plain words: only the lock orders them. Inside, `inside` is 1 and the
    // two halves agree, or another thread got in too.
    long inside = 0, first = 0, second = 0, overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                zembrix_sync_lock(&lock);
                if (++inside != 1 || first != second) ++overlaps;
                ++first;
                if (i % 64 == 0) zembrix_sync_yield();  // a holder put aside: the others must wait
                ++second;
                --inside;
                zembrix_sync_unlock(&lock);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(first, static_cast<long>(kThreads) * kRounds);
    EXPECT_EQ(second, first);
    EXPECT_EQ(zembrix_sync_load_long(&lock), 0);
}

}  // namespace
}  // namespace zt
