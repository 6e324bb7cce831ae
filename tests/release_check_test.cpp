// The release check: what xz_free and xz_realloc do with pointers the
// library does not hold, the exact warnings, and the anticipate-free call.
#include "guarded_pages.h"
#include "huge_text.h"
#include "support.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace zt {
namespace {

using ReleaseCheck = ZembrixTest;

const std::string kNullText = "Attempt to free Null pointer - ignored.\n";
const std::string kWildText =
    "Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n";

// The warning as the library formats it; the plain texts name no place.
std::string Warning(const std::string &text, const char *file, int32_t line) {
    if constexpr (kLocated) {
        return text + "At: " + (file ? file : "(null)") + ": Line " + std::to_string(line) + "\n";
    }
    return text;
}

std::vector<std::string> EventTrail() {
    std::vector<std::string> out;
    for (const Event &e : Events()) out.push_back(e.channel + " | " + e.text);
    return out;
}
std::string Warned(const std::string &text) { return "warn | " + text; }
std::string Anticipated(const char *file, int32_t line) {
    return "anticipate | " + std::string(file ? file : "(null)") + ":" + std::to_string(line);
}

unsigned char g_static_area[256];

TEST_F(ReleaseCheck, FreeOfNullIsSilent) {
    InstallCountingPrimitives();
    SetZembrixAnticipateFreeProc(CaptureAnticipate);
    Free(nullptr, "null.c", 3);
    EXPECT_TRUE(Events().empty());  // no warning, no anticipate-free call
    for (int p = 0; p < static_cast<int>(Prim::kCount); ++p) {
        EXPECT_EQ(CallCount(static_cast<Prim>(p)), 0) << "primitive " << p;
    }
}

TEST_F(ReleaseCheck, PointerEqualToTheHeaderSizeGivesTheNullBlockWarning) {
    InstallCountingPrimitives();
    SetZembrixAnticipateFreeProc(CaptureAnticipate);
    struct Place {
        const char *file;
        int32_t line;
    };
    const Place places[] = {{"caller.c", 7}, {nullptr, -1}, {"", 0}};
    for (const Place &place : places) {
        SCOPED_TRACE(place.line);
        ClearEvents();
        Free(reinterpret_cast<void *>(H), place.file, place.line);
        // The block address is null: nothing to anticipate, nothing released.
        EXPECT_EQ(EventTrail(), std::vector<std::string>{Warned(Warning(kNullText, place.file, place.line))});
    }
    EXPECT_EQ(CallCount(Prim::kFree), 0);
    EXPECT_EQ(CallCount(Prim::kMemcpy), 0);
}

TEST_F(ReleaseCheck, DoubleFreeReleasesOnceAndWarnsOnce) {
    InstallCountingPrimitives();
    void *p = Malloc(24);
    void *other = Malloc(24);
    ClearCalls();
    Free(p, "first.c", 1);
    EXPECT_TRUE(Texts("warn").empty());
    Free(p, "second.c", 2);
    EXPECT_EQ(Texts("warn"), std::vector<std::string>{Warning(kWildText, "second.c", 2)});
    const std::vector<Call> released = Calls(Prim::kFree);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].ptr, static_cast<unsigned char *>(p) - H);

    Free(other);  // the refusal changed nothing for the block beside it
    EXPECT_EQ(Texts("warn").size(), 1u);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// Pointers the library never handed out. Several lie where reading the
// header in front of them is an error (heap red zones under ASan, an
// unmapped page): the library must decide without looking there.
TEST_F(ReleaseCheck, ForeignPointersAreRefusedUntouched) {
    const GuardedPages pages;
    ASSERT_TRUE(pages.ok());
    unsigned char *after_gap = pages.after_gap();

    auto *heap = static_cast<unsigned char *>(std::malloc(64));
    unsigned char stack_area[256];
    auto *ours = static_cast<unsigned char *>(Malloc(64));
    ASSERT_NE(ours, nullptr);
    const int32_t ours_slot = HeaderOf(ours).index;

    struct Case {
        const char *name;
        unsigned char *ptr;
        unsigned char *watch;  // bytes that must stay as they are
        size_t watch_size;
    };
    const Case cases[] = {
        {"C library heap", heap, heap, 64},
        {"stack", stack_area + 128, stack_area, sizeof stack_area},
        {"static", g_static_area + 128, g_static_area, sizeof g_static_area},
        {"misaligned static", g_static_area + 129, g_static_area, sizeof g_static_area},
        {"interior of a live block", ours + 16, ours, 64},
        {"misaligned interior", ours + 1, ours, 64},
        {"one past a live block", ours + 64, ours, 64},
        {"first byte after an unmapped page", after_gap, after_gap, 64},
    };
    for (const Case &c : cases) std::memset(c.watch, 0x5A, c.watch_size);

    InstallCountingPrimitives();
    SetZembrixAnticipateFreeProc(CaptureAnticipate);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> before(c.watch, c.watch + c.watch_size);
        ClearEvents();
        ClearCalls();

        Free(c.ptr, "wild.c", 42);
        std::vector<std::string> trail;
        if constexpr (kLocated) trail.push_back(Anticipated("wild.c", 42));
        trail.push_back(Warned(Warning(kWildText, "wild.c", 42)));
        EXPECT_EQ(EventTrail(), trail);

        // xz_realloc refuses it too, with its own place, before the realloc
        // primitive could release or move it; it anticipates nothing.
        ClearEvents();
        EXPECT_EQ(Realloc(c.ptr, 8, "resize.c", 43), nullptr);
        EXPECT_EQ(EventTrail(), std::vector<std::string>{Warned(Warning(kWildText, "resize.c", 43))});

        for (int p = 0; p < static_cast<int>(Prim::kCount); ++p) {
            EXPECT_EQ(CallCount(static_cast<Prim>(p)), 0) << "primitive " << p;
        }
        EXPECT_EQ(std::vector<unsigned char>(c.watch, c.watch + c.watch_size), before);
    }

    EXPECT_EQ(HeaderOf(ours).index, ours_slot);
    ClearEvents();
    Free(ours);  // the registry still holds the block the interior pointers lay in
    EXPECT_TRUE(Texts("warn").empty());
    std::free(heap);  // still ours to release: the library did not
}

// A host that underruns its block can overwrite the slot number in the
// header. The library must then neither write through that number (outside
// the table, or into another block's slot) nor release the block: both the
// release and the resize are refused as wild, and once the host puts the
// number back everything works as before.
TEST_F(ReleaseCheck, OverwrittenHeaderIndexRefusesReleaseAndResize) {
    void *before = Malloc(16);
    void *victim = Malloc(16);
    void *after = Malloc(16);
    const int32_t slot = HeaderOf(victim).index;
    ASSERT_EQ(slot, HeaderOf(before).index + 1);
    std::memset(victim, 0x3C, 16);
    auto *index_field = reinterpret_cast<unsigned char *>(victim) - H + offsetof(zbx_block_header, index);

    struct Case {
        const char *name;
        int32_t index;
    };
    const Case cases[] = {
        {"far past the table", 100000},
        {"before the table", -3},
        {"the slot of the live block below", slot - 1},
        {"the slot of the live block above", slot + 1},
        {"past table_count, inside the table", slot + 2},
    };
    InstallCountingPrimitives();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(index_field, &c.index, sizeof c.index);
        ClearEvents();
        ClearCalls();
        EXPECT_EQ(Realloc(victim, 64, "grow.c", 3), nullptr);
        EXPECT_EQ(Texts("warn"), std::vector<std::string>{Warning(kWildText, "grow.c", 3)});
        Free(victim, "drop.c", 4);
        EXPECT_EQ(Texts("warn"), (std::vector<std::string>{Warning(kWildText, "grow.c", 3),
                                                           Warning(kWildText, "drop.c", 4)}));
        EXPECT_EQ(CallCount(Prim::kRealloc), 0);
        EXPECT_EQ(CallCount(Prim::kFree), 0);
        // Nothing was written: not the header, not the host's bytes.
        EXPECT_EQ(HeaderOf(victim).index, c.index);
        EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char *>(victim),
                                             static_cast<unsigned char *>(victim) + 16),
                  std::vector<unsigned char>(16, 0x3C));
    }
    std::memcpy(index_field, &slot, sizeof slot);
    ClearEvents();
    // The neighbours' slots were not touched: their releases are accepted.
    Free(before);
    Free(after);
    victim = Realloc(victim, 64);
    ASSERT_NE(victim, nullptr);
    EXPECT_EQ(HeaderOf(victim).index, slot);
    Free(victim);
    EXPECT_TRUE(Texts("warn").empty());
    EXPECT_EQ(LivePrimitiveBlocks(), 0);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// A pointer the library does not hold is reported whatever size the resize
// asks for; one it does hold, asked to grow past size_t, quietly stays.
TEST_F(ReleaseCheck, ResizeOfAnUnheldPointerWarnsEvenWhenTheSizeCannotBeServed) {
    void *held = Malloc(8);
    void *gone = Malloc(8);
    Free(gone);
    InstallCountingPrimitives();
    for (size_t size : {SIZE_MAX, SIZE_MAX - H + 1}) {
        SCOPED_TRACE(size);
        ClearEvents();
        EXPECT_EQ(Realloc(g_static_area + 64, size, "huge.c", 1), nullptr);
        EXPECT_EQ(Realloc(gone, size, "huge.c", 2), nullptr);
        EXPECT_EQ(Realloc(held, size, "huge.c", 3), nullptr);
        EXPECT_EQ(Texts("warn"), (std::vector<std::string>{Warning(kWildText, "huge.c", 1),
                                                           Warning(kWildText, "huge.c", 2)}));
    }
    for (int p = 0; p < static_cast<int>(Prim::kCount); ++p) {
        EXPECT_EQ(CallCount(static_cast<Prim>(p)), 0) << "primitive " << p;
    }
    ClearEvents();
    Free(held);
    EXPECT_TRUE(Texts("warn").empty());
}

TEST_F(ReleaseCheck, BlocksReleasedByTheLeakCheckAreWild) {
    void *p = Malloc(32);
    void *q = Malloc(32);
    EXPECT_EQ(ZembrixCheckAndFree(), 2);
    ClearEvents();
    Free(p, "late.c", 5);
    EXPECT_EQ(Realloc(q, 64, "late.c", 6), nullptr);
    EXPECT_EQ(Texts("warn"),
              (std::vector<std::string>{Warning(kWildText, "late.c", 5), Warning(kWildText, "late.c", 6)}));
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

// The anticipate-free procedure hears of every release of a non-null block
// first: before the library reads the header, and before any warning.
struct Anticipation {
    const char *file;
    int32_t line;
    long header_reads_before;
};
std::vector<Anticipation> g_anticipations;

void RecordAnticipation(const char *file, int32_t line) {
    g_anticipations.push_back({file, line, CallCount(Prim::kMemcpy)});
    CaptureAnticipate(file, line);
}

TEST_F(ReleaseCheck, AnticipateFreeComesFirstWithTheCallersPlace) {
    static const char kA[] = "a.c";
    static const char kB[] = "b.c";
    void *p = Malloc(16);
    void *q = Malloc(16);
    InstallCountingPrimitives();
    SetZembrixAnticipateFreeProc(RecordAnticipation);
    g_anticipations.clear();
    ClearCalls();

    Free(p, kA, 1);                                          // accepted
    Free(p, kB, 2);                                          // double free
    Free(g_static_area + 64, nullptr, 3);                    // foreign, no file
    Free(nullptr, "nothing.c", 4);                           // silent
    Free(reinterpret_cast<void *>(H), "header.c", 5);        // null block
    q = Realloc(q, 100, "grow.c", 6);                        // resizes anticipate nothing
    EXPECT_EQ(Realloc(p, 8, "stale.c", 7), nullptr);         // nor do refused ones
    void *r = Realloc(nullptr, 8, "fresh.c", 8);

    std::vector<std::string> trail;
    if constexpr (kLocated) {
        trail = {Anticipated(kA, 1),
                 Anticipated(kB, 2),
                 Warned(Warning(kWildText, kB, 2)),
                 Anticipated(nullptr, 3),
                 Warned(Warning(kWildText, nullptr, 3)),
                 Warned(Warning(kNullText, "header.c", 5)),
                 Warned(Warning(kWildText, "stale.c", 7))};
        ASSERT_EQ(g_anticipations.size(), 3u);
        EXPECT_EQ(g_anticipations[0].file, kA);  // the caller's pointer itself
        EXPECT_EQ(g_anticipations[1].file, kB);
        EXPECT_EQ(g_anticipations[2].file, nullptr);
        // No header had been read when the first release was anticipated.
        EXPECT_EQ(g_anticipations[0].header_reads_before, 0);
    } else {
        trail = {Warned(Warning(kWildText, kB, 2)), Warned(Warning(kWildText, nullptr, 3)),
                 Warned(Warning(kNullText, "header.c", 5)), Warned(Warning(kWildText, "stale.c", 7))};
        EXPECT_TRUE(g_anticipations.empty());  // stored, never called
    }
    EXPECT_EQ(EventTrail(), trail);

    ClearEvents();
    Free(q, kA, 9);
    Free(r, kA, 10);
    EXPECT_EQ(Texts("warn").size(), 0u);
    EXPECT_EQ(g_anticipations.size(), kLocated ? 5u : 0u);
}

// The warn and anticipate-free procedures and the release's free primitive
// run with the registry unlocked: a host whose callback waits for another
// thread that allocates (behind a mutex of its own, say) must not deadlock.
// Each probe asks a second thread for an allocation and a release and waits
// for it; the helper is joined only after the callback has returned, so a
// held lock shows up as a timeout, not a hang.
std::atomic<bool> g_probe_armed{false};
std::atomic<int> g_probes_run{0};
std::atomic<int> g_probes_blocked{0};
std::future<void> g_helper;

void ProbeTheLock() {
    if (!g_probe_armed.exchange(false)) return;  // the helper's own calls pass through
    ++g_probes_run;
    g_helper = std::async(std::launch::async, [] { Free(Malloc(8)); });
    if (g_helper.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++g_probes_blocked;
}
void ProbingWarn(const char *text) {
    CaptureWarn(text);
    ProbeTheLock();
}
void ProbingAnticipate(const char *, int32_t) { ProbeTheLock(); }
void ProbingFree(void *block) {
    ProbeTheLock();
    std::free(block);
}

TEST_F(ReleaseCheck, CallbacksOfTheReleaseRunWithTheRegistryUnlocked) {
    void *warm = Malloc(8);  // the table exists, so the helper never grows it
    struct Probe {
        const char *name;
        std::function<void()> install;
        bool wild;  // probed by a refused release, else by an accepted one
    };
    std::vector<Probe> probes = {
        {"warn", [] { SetZembrixWarnProc(ProbingWarn); }, true},
        {"free", [] { set_zbx_free(ProbingFree); }, false},
    };
    if constexpr (kLocated) {
        probes.push_back({"anticipate", [] { SetZembrixAnticipateFreeProc(ProbingAnticipate); }, true});
    }
    for (const Probe &probe : probes) {
        SCOPED_TRACE(probe.name);
        RestoreDefaults();
        SetZembrixWarnProc(CaptureWarn);
        probe.install();
        g_probes_run = 0;
        g_probes_blocked = 0;
        void *victim = probe.wild ? static_cast<void *>(g_static_area + 64) : Malloc(8);
        g_probe_armed = true;
        Free(victim);
        g_helper.wait();
        EXPECT_EQ(g_probes_run.load(), 1);
        EXPECT_EQ(g_probes_blocked.load(), 0) << "called with the registry locked";
    }
    RestoreDefaults();
    SetZembrixWarnProc(CaptureWarn);
    Free(warm);
    EXPECT_EQ(Texts("warn").size(), kLocated ? 2u : 1u);
}

TEST_F(ReleaseCheck, DefaultWarnProcWritesTheTextToStandardError) {
    RestoreDefaults();
    ::testing::internal::CaptureStderr();
    Free(g_static_area + 32, "stderr.c", 11);
    Free(reinterpret_cast<void *>(H), "stderr.c", 12);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, Warning(kWildText, "stderr.c", 11) + Warning(kNullText, "stderr.c", 12));
}

// A warning lives in a 1,024-byte buffer: a long file name is cut there, the
// text still ends its line, and nothing is written past the buffer (ASan
// would see it).
TEST_F(ReleaseCheck, LongFileNamesAreCutShortKeepingTheLineEnd) {
    constexpr size_t kBuffer = 1024;
    const size_t wild_fixed = Warning(kWildText, "", 7).size();  // everything but the name
    const size_t name_lengths[] = {kBuffer - 1 - wild_fixed, kBuffer - wild_fixed, 100 * 1024};
    void *gone = Malloc(8);
    Free(gone);
    SetZembrixAnticipateFreeProc(RecordAnticipation);
    g_anticipations.clear();
    for (size_t length : name_lengths) {
        SCOPED_TRACE(length);
        std::string name(length, ' ');
        for (size_t i = 0; i < length; ++i) name[i] = static_cast<char>('a' + i % 26);

        // The name is kept by pointer, whatever its length.
        void *kept = Malloc(8, name.c_str(), 1);
        if constexpr (kLocated) {
#ifdef ZEMBRIX_LOCATED
            EXPECT_EQ(HeaderOf(kept).file, name.c_str());
#endif
        }
        Free(kept);

        ClearEvents();
        Free(gone, name.c_str(), 7);
        Free(reinterpret_cast<void *>(H), name.c_str(), 7);
        const std::vector<std::string> texts = Texts("warn");
        ASSERT_EQ(texts.size(), 2u);
        const std::string full[] = {Warning(kWildText, name.c_str(), 7),
                                    Warning(kNullText, name.c_str(), 7)};
        for (int i = 0; i < 2; ++i) {
            if (full[i].size() < kBuffer) {
                EXPECT_EQ(texts[i], full[i]);
            } else {
                ASSERT_EQ(texts[i].size(), kBuffer - 1);
                EXPECT_EQ(texts[i].substr(0, kBuffer - 2), full[i].substr(0, kBuffer - 2));
                EXPECT_EQ(texts[i].back(), '\n');
            }
        }
        if constexpr (kLocated) {
            EXPECT_EQ(g_anticipations.back().file, name.c_str());  // handed on whole
        }
    }
}

// A name longer than INT_MAX characters is more than the formatter can
// count: formatted as it stands it gives no text at all. It must be cut
// short like any other long name, in the warnings and in the leak report.
TEST_F(ReleaseCheck, NamesLongerThanIntMaxAreCutShortToo) {
    const HugeText name(size_t{INT_MAX} + 1, 'n');
    if (!name.ok()) GTEST_SKIP() << "no room for a text of 2 GiB: " << name.why();
    ASSERT_GT(name.length(), size_t{INT_MAX});

    void *gone = Malloc(8);
    Free(gone);
    ClearEvents();
    Free(gone, name.c_str(), 7);
    Free(reinterpret_cast<void *>(H), name.c_str(), 8);
    const std::vector<std::string> texts = Texts("warn");
    ASSERT_EQ(texts.size(), 2u);
    const std::string heads[] = {kWildText, kNullText};
    for (int i = 0; i < 2; ++i) {
        if constexpr (kLocated) {
            // Head, then "At: " and as much of the name as fits, then the line end.
            const std::string expected = heads[i] + "At: " + std::string(1023 - heads[i].size() - 5, 'n') + "\n";
            EXPECT_EQ(texts[i], expected);
        } else {
            EXPECT_EQ(texts[i], heads[i]);  // the plain texts name no place
        }
    }

    if constexpr (kLocated) {
        SetZembrixLogProc(CaptureLog);
        ClearEvents();
        Malloc(24, name.c_str(), 9);
        EXPECT_EQ(ZembrixCheckAndFree(), 1);
        const std::vector<std::string> details = Texts("log");
        ASSERT_EQ(details.size(), 2u);  // the heading and the block's line
        constexpr size_t kDetailBuffer = 10240;
        EXPECT_EQ(details[1], "File: " + std::string(kDetailBuffer - 1 - 7, 'n') + "\n");
    }
}

}  // namespace
}  // namespace zt
