// The leak check: what it releases, what it counts and, in the located
// build, the report it writes.
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ostream>
#include <map>
#include <random>

namespace zt {
namespace {

// Distinct arrays, so equal names still sit at different addresses.
char kA[] = "a.c";
char kAlias[] = "a.c";
char kB[] = "b.c";
char kC[] = "c.c";

// Sent as one whole text ahead of the detail lines, so ReportLines can drop it by plain equality.
constexpr char kHeading[] = "Memory Leak!\n";
// Ends in a blank line because it sits inside the summary, between the leak figures and the "Extra
// memory" line. It is expected there just when a log procedure other than the warn procedure is
// set.
constexpr char kSeeLog[] = "See the memory leak log for details\n\n";

// Renders the expected detail text into 256 bytes, enough for the short names used here. The tests
// with very long names do not use it, since this buffer would cut them far earlier than the report
// does.
std::string Detail(const char *file, int line, size_t size) {
    char text[256];
    std::snprintf(text, sizeof text, "File: %s, line %d, size %zu\n", file, line, size);
    return text;
}
// The fold line for a run that ends because a different block follows. n leaves out the block
// already shown in the detail line: three equal blocks give one Detail and Between(2).
std::string Between(int n) {
    return "Another " + std::to_string(n) + " pointers - same line, and size\n";
}
// The fold line for a run still open when the table ends. Its wording differs from Between's, so
// the two cannot stand in for each other in an expected list.
std::string AtEnd(int n) {
    return "Another " + std::to_string(n) + " pointers allocated - same line, and same size\n";
}
// rfind with position 0 can match only at the start, which makes it a prefix test; the figures
// after the title are left to the summary tests.
bool IsSummary(const std::string &text) { return text.rfind("Memory leak detected!:\n", 0) == 0; }

// The channel's texts after the heading, without the summary.
std::vector<std::string> ReportLines(const std::string &channel) {
    std::vector<std::string> out;
    for (const std::string &t : Texts(channel)) {
        if (t != kHeading && !IsSummary(t)) out.push_back(t);
    }
    return out;
}

using LeakCheck = ZembrixTest;

TEST_F(LeakCheck, NothingEverAllocatedGivesZeroAndSilence) {
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Events().empty());
    // The lock was left free: allocation still works.
    void *p = Malloc(1);
    ASSERT_NE(p, nullptr);
    Free(p);
}

// The counting primitives go in after the block is released, so the one free they see belongs to
// the check itself.
TEST_F(LeakCheck, AllReleasedGivesZeroSilenceAndReleasesTheTable) {
    void *p = Malloc(8);
    Free(p);
    InstallCountingPrimitives();
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(CallCount(Prim::kFree), 1);  // the table: the address index never goes through the primitives
}

TEST_F(LeakCheck, ReleasesEveryBlockThroughTheFreePrimitiveOfTheMoment) {
    std::vector<void *> kept;
    for (int i = 0; i < 5; ++i) kept.push_back(Malloc(16));
    InstallCountingPrimitives();  // installed only after the blocks were made
    EXPECT_EQ(ZembrixCheckAndFree(), 5);
    std::vector<const void *> freed;
    for (const Call &c : Calls(Prim::kFree)) freed.push_back(c.ptr);
    for (void *host : kept) {
        // The primitive gets the start of the raw block, which lies H bytes before the pointer the
        // host was given.
        const void *block = static_cast<char *>(host) - H;
        // Exactly one release per block: 0 would be a block left behind, 2 a double free. The
        // order of the releases is not tested.
        EXPECT_EQ(std::count(freed.begin(), freed.end(), block), 1);
    }
    EXPECT_EQ(freed.size(), kept.size() + 1);  // plus the table, and nothing else
}

TEST_F(LeakCheck, AfterACheckTheRegistryStartsAgain) {
    void *p = Malloc(8);
    ASSERT_EQ(ZembrixCheckAndFree(), 1);
    ClearEvents();
    EXPECT_EQ(ZembrixCheckAndFree(), 0);  // no table any more
    EXPECT_TRUE(Events().empty());

    Free(p);  // released by the check: refused, and never read (ASan, valgrind)
    ASSERT_EQ(Texts("warn").size(), 1u);
    EXPECT_EQ(Texts("warn")[0].rfind("Wild pointer!\n", 0), 0u);

    InstallCountingPrimitives();
    void *q = Malloc(8);
    ASSERT_NE(q, nullptr);
    bool table_rebuilt = false;
    for (const Call &c : Calls(Prim::kRealloc)) {
        // A realloc from null with room for 1024 pointers is a new table being made, not the old
        // one growing.
        table_rebuilt |= c.ptr == nullptr && c.a == 1024 * sizeof(void *);
    }
    EXPECT_TRUE(table_rebuilt);
    // Slots are handed out from the beginning again, so the first block after a check sits at
    // index 0.
    EXPECT_EQ(HeaderOf(q).index, 0);
    Free(q);
    EXPECT_EQ(ZembrixCheckAndFree(), 0);
}

#ifndef ZEMBRIX_LOCATED
// Log and anticipate procedures are installed to show that this build calls neither, even with two
// blocks leaked. The third block is freed normally and stays out of the count.
TEST_F(LeakCheck, PlainBuildOnlyCounts) {
    SetZembrixLogProc(CaptureLog);
    SetZembrixAnticipateFreeProc(CaptureAnticipate);
    Malloc(8);
    Malloc(8);
    void *p = Malloc(8);
    Free(p);
    EXPECT_EQ(ZembrixCheckAndFree(), 2);
    EXPECT_TRUE(Events().empty());
}
#else
// ------------------------------------------------------------------ report

using LeakReport = ZembrixTest;

TEST_F(LeakReport, WorkedExample) {
    for (int i = 0; i < 3; ++i) Malloc(8, kA, 10);
    Malloc(4, kB, 20);
    EXPECT_EQ(ZembrixCheckAndFree(), 4);
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_EQ(warn.size(), 5u);
    EXPECT_EQ(warn[0], kHeading);
    EXPECT_EQ(warn[1], Detail("a.c", 10, 8));
    EXPECT_EQ(warn[2], Between(2));
    EXPECT_EQ(warn[3], Detail("b.c", 20, 4));
    EXPECT_TRUE(IsSummary(warn[4]));
    EXPECT_NE(warn[4].find("\n4 pointers, 28 bytes (0.03 Kb)\n"), std::string::npos);
    EXPECT_EQ(warn[4].find(kSeeLog), std::string::npos);
}

struct Alloc {
    const char *file;
    int line;
    size_t size;
};
struct FoldCase {
    const char *name;
    std::vector<Alloc> allocs;
    std::vector<int> freed;  // positions in allocs released before the check
    // The texts between the heading and the summary, in table order.
    std::vector<std::string> expected;
};

void PrintTo(const FoldCase &c, std::ostream *os) { *os << c.name; }

class Folding : public LeakReport, public ::testing::WithParamInterface<FoldCase> {};

// Everything is allocated before anything is freed, so the table order is the order of allocs and
// each release leaves a hole that no later block fills. In HolesDoNotBreakARun, freeing position 2
// leaves a, a, hole, a, b: one detail line for a.c, Between(2) across the hole, then b.c, and a
// count of 5 - 1 = 4.
TEST_P(Folding, NeighboursWithOneKeyFold) {
    const FoldCase &c = GetParam();
    std::vector<void *> ptrs;
    for (const Alloc &a : c.allocs) ptrs.push_back(Malloc(a.size, a.file, a.line));
    for (int i : c.freed) Free(ptrs[static_cast<size_t>(i)]);
    EXPECT_EQ(ZembrixCheckAndFree(), static_cast<int>(c.allocs.size() - c.freed.size()));
    EXPECT_EQ(ReportLines("warn"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Folding,
    ::testing::Values(
        FoldCase{"RunClosedByEndOfTable",
                 {{kA, 1, 8}, {kA, 1, 8}, {kA, 1, 8}},
                 {},
                 {Detail("a.c", 1, 8), AtEnd(2)}},
        FoldCase{"EqualNamesAtTwoAddressesDoNotFold",
                 {{kA, 1, 8}, {kAlias, 1, 8}},
                 {},
                 {Detail("a.c", 1, 8), Detail("a.c", 1, 8)}},
        FoldCase{"NonNeighboursDoNotFold",
                 {{kA, 1, 8}, {kB, 1, 8}, {kA, 1, 8}},
                 {},
                 {Detail("a.c", 1, 8), Detail("b.c", 1, 8), Detail("a.c", 1, 8)}},
        FoldCase{"OtherLineOrSizeBreaksTheRun",
                 {{kA, 1, 8}, {kA, 2, 8}, {kA, 2, 9}},
                 {},
                 {Detail("a.c", 1, 8), Detail("a.c", 2, 8), Detail("a.c", 2, 9)}},
        FoldCase{"HolesDoNotBreakARun",
                 {{kA, 1, 8}, {kA, 1, 8}, {kC, 9, 1}, {kA, 1, 8}, {kB, 2, 4}},
                 {2},
                 {Detail("a.c", 1, 8), Between(2), Detail("b.c", 2, 4)}},
        FoldCase{"NullFileName", {{nullptr, 5, 3}}, {}, {Detail("(null)", 5, 3)}}),
    [](const ::testing::TestParamInfo<FoldCase> &info) { return std::string(info.param.name); });

// A resize keeps the block's slot but takes the file, line and size of the Realloc call, so c.c is
// listed before b.c although it was given later.
TEST_F(LeakReport, ResizedBlockIsReportedInItsOldPlaceWithItsNewOrigin) {
    void *first = Malloc(8, kA, 10);
    Malloc(4, kB, 20);
    ASSERT_NE(Realloc(first, 16, kC, 30), nullptr);
    EXPECT_EQ(ZembrixCheckAndFree(), 2);
    EXPECT_EQ(ReportLines("warn"),
              (std::vector<std::string>{Detail("c.c", 30, 16), Detail("b.c", 20, 4)}));
}

// Checks the folding by arithmetic: a detail line stands for one block and a fold line for n more,
// so together they must equal the count returned. With 3 sizes, 2 files and 2 lines there are just
// 12 keys, which makes equal neighbours frequent.
TEST_F(LeakReport, LeakedCountIsDetailLinesPlusFoldedRepeats) {
    std::mt19937 rng(20261214);
    const char *files[] = {kA, kB};
    std::vector<void *> ptrs;
    for (int i = 0; i < 3000; ++i) {
        // The compiler may evaluate the three draws in any order, so the mix can differ between
        // platforms despite the fixed seed. The equation tested below holds for any mix.
        ptrs.push_back(Malloc(rng() % 3, files[rng() % 2], static_cast<int32_t>(rng() % 2)));
    }
    for (size_t i = 0; i < ptrs.size(); ++i) {
        if (rng() % 3 == 0) Free(ptrs[i]);
    }
    const int leaked = ZembrixCheckAndFree();
    int details = 0;
    int repeats = 0;
    for (const std::string &t : ReportLines("warn")) {
        int n = 0;
        if (t.rfind("File: ", 0) == 0) {
            // Both fold wordings begin with "Another N", so the one scan below covers runs closed
            // by another block and by the end of the table.
            ++details;
        } else if (std::sscanf(t.c_str(), "Another %d", &n) == 1) {
            repeats += n;
        } else {
            ADD_FAILURE() << "unexpected text: " << t;
        }
    }
    // About two thirds of the 3000 blocks stay. This bound keeps the equation below from passing
    // on a nearly empty report.
    EXPECT_GT(leaked, 1000);
    EXPECT_EQ(leaked, details + repeats);
}

TEST_F(LeakReport, LongFileNameIsCutShortNotOverrun) {
    std::string name(20000, 'n');
    Malloc(1, name.c_str(), 1);
    EXPECT_EQ(ZembrixCheckAndFree(), 1);
    const std::vector<std::string> lines = ReportLines("warn");
    ASSERT_EQ(lines.size(), 1u);
    // A 10,240-byte line buffer holds 10,239 characters and the terminator. The cut falls inside
    // the name here, yet the last character must still be a line end.
    EXPECT_EQ(lines[0].size(), 10239u);
    EXPECT_EQ(lines[0].rfind("File: nnnn", 0), 0u);
    EXPECT_EQ(lines[0].back(), '\n');
}

// The detail line at its edges: names that fill the 10,240-byte line to
// either side of the cut, no name, an empty one, and the extremes of the
// line and size fields (as a host that wrote over a header leaves them).
// Each must read exactly as the C library's snprintf writes the format, cut
// to the buffer with the line end kept.
struct DetailCase {
    const char *name;
    int name_length;  // -1: no name (null)
    int32_t line;
    size_t size;
};
void PrintTo(const DetailCase &c, std::ostream *os) { *os << c.name; }
class DetailLine : public ZembrixTest, public ::testing::WithParamInterface<DetailCase> {};

TEST_P(DetailLine, ReadsAsTheFormatWouldWriteIt) {
    const DetailCase c = GetParam();
    const std::string name(c.name_length < 0 ? 0 : static_cast<size_t>(c.name_length), 'n');
    const char *file = c.name_length < 0 ? nullptr : name.c_str();
    void *p = Malloc(1, file, 1);
    ASSERT_NE(p, nullptr);
    // The header is copied out, changed and copied back, so fields other than line and size return
    // as they were and the check can still find the block.
    zbx_block_header header = HeaderOf(p);
    header.line = c.line;
    header.size = c.size;
    std::memcpy(static_cast<unsigned char *>(p) - H, &header, sizeof header);
    EXPECT_EQ(ZembrixCheckAndFree(), 1);

    constexpr size_t kLine = 10240;  // the report's line buffer
    std::vector<char> expected(kLine);
    // snprintf returns the length the full text would have had, which is how the cut is noticed
    // below. The precision bounds how much of the name is read.
    const int n = std::snprintf(expected.data(), kLine, "File: %.*s, line %d, size %zu\n", static_cast<int>(kLine),
                                file ? file : "(null)", c.line, c.size);
    // When cut, the last character kept is at kLine - 2 and the terminator at kLine - 1. A name of
    // 10216 gives 10216 + 23 = 10239 characters and just fits; 10217 gives 10240, so the line end
    // is lost and has to replace the final digit.
    if (n >= static_cast<int>(kLine)) expected[kLine - 2] = '\n';
    const std::vector<std::string> warn = Texts("warn");
    // Heading, detail line and summary; a single block has nothing to fold.
    ASSERT_EQ(warn.size(), 3u);
    EXPECT_EQ(warn[1], expected.data());
}

// "File: " + name + ", line 1, size 8\n" is 23 characters besides the name.
INSTANTIATE_TEST_SUITE_P(
    Edges, DetailLine,
    ::testing::Values(DetailCase{"Short", 3, 7, 8}, DetailCase{"NoName", -1, 7, 8}, DetailCase{"EmptyName", 0, 7, 8},
                      DetailCase{"TwoShortOfTheBuffer", 10215, 1, 8}, DetailCase{"FillsTheBuffer", 10216, 1, 8},
                      DetailCase{"OneOver", 10217, 1, 8}, DetailCase{"TwoOver", 10218, 1, 8},
                      DetailCase{"CutInTheNumbers", 10200, INT32_MIN, SIZE_MAX},
                      DetailCase{"LongerThanTheBuffer", 20000, 1, 8}, DetailCase{"LineZero", 3, 0, 0},
                      DetailCase{"LineMinusOne", 3, -1, 1}, DetailCase{"LineMin", 3, INT32_MIN, 1},
                      DetailCase{"LineMax", 3, INT32_MAX, 1}, DetailCase{"SizeMax", 3, 1, SIZE_MAX}),
    [](const ::testing::TestParamInfo<DetailCase> &p) { return std::string(p.param.name); });

// ----------------------------------------------------------------- channel

void OtherWarn(const char *text) {
    // Still recorded on the "warn" channel, with a prefix that tells which of the two procedures
    // was called.
    CaptureWarn(("[other] " + std::string(text)).c_str());
}
// Runs for every text sent to the log, so the warn procedure is already replaced when the heading
// arrives; later calls set the same one again.
void LogThenSwapWarn(const char *text) {
    CaptureLog(text);
    SetZembrixWarnProc(OtherWarn);
}

TEST_F(LeakReport, WithoutLogEverythingGoesToWarn) {
    Malloc(8, kA, 1);
    ZembrixCheckAndFree();
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_EQ(warn.size(), 3u);
    EXPECT_EQ(warn[0], kHeading);
    EXPECT_EQ(warn[1], Detail("a.c", 1, 8));
    EXPECT_EQ(warn[2].find(kSeeLog), std::string::npos);
}

// Two equal blocks of 8 bytes make 16, and 16 / 1024 prints as 0.02. The search string spans the
// lines on both sides of the pointer to the log, which pins its place in the summary.
TEST_F(LeakReport, WithLogDetailsGoToLogAndSummaryPointsThere) {
    SetZembrixLogProc(CaptureLog);
    Malloc(8, kA, 1);
    Malloc(8, kA, 1);
    ZembrixCheckAndFree();
    EXPECT_EQ(Texts("log"),
              (std::vector<std::string>{kHeading, Detail("a.c", 1, 8), AtEnd(1)}));
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find(std::string("(0.02 Kb)\n") + kSeeLog + "Extra memory"),
              std::string::npos);
}

// One procedure in both roles must not make the summary point to a separate log, so the texts are
// the same three as with no log set.
TEST_F(LeakReport, LogSetToTheWarnProcedureActsAsNoLog) {
    SetZembrixLogProc(CaptureWarn);
    Malloc(8, kA, 1);
    ZembrixCheckAndFree();
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_EQ(warn.size(), 3u);
    EXPECT_EQ(warn[2].find(kSeeLog), std::string::npos);
    EXPECT_TRUE(Texts("log").empty());
}

// The summary has to go to the warn procedure in place when it is sent, not to one remembered from
// the start of the check.
TEST_F(LeakReport, WarnProcedureReplacedDuringTheWalkGetsTheSummary) {
    SetZembrixLogProc(LogThenSwapWarn);
    Malloc(8, kA, 1);
    ZembrixCheckAndFree();
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].rfind("[other] Memory leak detected!:\n", 0), 0u);
    EXPECT_NE(warn[0].find(kSeeLog), std::string::npos);
}

// ----------------------------------------------------------------- summary

// Tracks the bookkeeping block (the table) the library obtains through
// realloc, so the expected overhead is computed from what it really holds.
// No host block is resized while these are installed.
std::map<void *, size_t> g_bookkeeping;
// Sizes are added up at release because the map entry is gone by the time the check returns.
size_t g_bookkeeping_freed = 0;
void *TrackingRealloc(void *block, size_t size) {
    void *out = std::realloc(block, size);
    if (out) {
        // The old entry goes before the new one is stored: when realloc resizes in place both have
        // the same key, and the reverse order would erase the fresh entry. On failure the old
        // block is still valid and keeps its entry.
        g_bookkeeping.erase(block);
        g_bookkeeping[out] = size;
    }
    return out;
}
void TrackingFree(void *block) {
    auto it = g_bookkeeping.find(block);
    // A block that is not in the map, such as the host's own or a table made before these were
    // installed, is freed without being counted.
    if (it != g_bookkeeping.end()) {
        g_bookkeeping_freed += it->second;
        g_bookkeeping.erase(it);
    }
    std::free(block);
}

TEST_F(LeakReport, SummaryFigures) {
    // The session totals run on across checks, so tests run earlier in the same process would
    // change the figures.
    if (!FreshLibrary()) GTEST_SKIP() << "reads lifetime totals: run this test alone (as CTest does)";
    // History: 10 bytes resized to 20 and released, then 100 bytes leaked.
    void *p = Malloc(10, kA, 1);
    p = Realloc(p, 20, kA, 2);
    Free(p, kA, 3);
    set_zbx_realloc(TrackingRealloc);  // the table comes from here
    set_zbx_free(TrackingFree);
    // Releases the table made before the tracking was installed, so the next block has to obtain a
    // new one through TrackingRealloc.
    ZembrixCheckAndFree();
    ClearEvents();
    // The check gave the index's pages back (a directory, a leaf and the
    // leaf the resize held ready), so the next summary counts only what the
    // next block asks for: a directory and a leaf, whatever earlier checks
    // held.
    EXPECT_EQ(IndexRequests().size(), 3u);
    EXPECT_EQ(IndexBytesHeld(), 0u);
    ClearIndexRequests();
    Malloc(100, kB, 4);
    EXPECT_EQ(IndexRequests().size(), 2u);
    size_t index_bytes = 0;
    for (const IndexRequest &r : IndexRequests()) index_bytes += r.bytes;

    EXPECT_EQ(ZembrixCheckAndFree(), 1);
    EXPECT_EQ(g_bookkeeping_freed, 1024 * sizeof(void *));  // the table, and nothing else
    // One leaked block means one header, plus the table and the index pages. For the same reason
    // the average per pointer expected below equals the whole overhead.
    const size_t overhead = H + g_bookkeeping_freed + index_bytes;

    char expected[1024];
    // The totals count the resize as an allocation of its own: 10 + 20 + 100 = 130 bytes in 3
    // pointers, though 100 bytes in 1 pointer are leaked.
    std::snprintf(expected, sizeof expected,
                  "Memory leak detected!:\n1 pointers, 100 bytes (0.10 Kb)\n"
                  "Extra memory for debug info: %zu bytes (%.2f Kb)\n"
                  "Average per pointer %g bytes\n\n"
                  "Total allocations in session including ones freed normally:\n"
                  "3 pointers, 130 bytes (0.13 Kb)\n",
                  overhead, static_cast<double>(overhead) / 1024.0,
                  static_cast<double>(overhead));
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_FALSE(warn.empty());
    EXPECT_EQ(warn.back(), expected);
}

TEST_F(LeakReport, TotalsCarryOverChecks) {
    if (!FreshLibrary()) GTEST_SKIP() << "reads lifetime totals: run this test alone (as CTest does)";
    Malloc(7, kA, 1);
    ZembrixCheckAndFree();
    ClearEvents();
    Malloc(5, kA, 2);
    ZembrixCheckAndFree();
    const std::vector<std::string> warn = Texts("warn");
    ASSERT_FALSE(warn.empty());
    // 7 + 5 = 12 bytes in 2 pointers: the block released by the first check still counts in the
    // second check's totals.
    EXPECT_NE(warn.back().find("normally:\n2 pointers, 12 bytes (0.01 Kb)\n"), std::string::npos);
}

#endif  // ZEMBRIX_LOCATED

}  // namespace
}  // namespace zt
