// zembrix/report.h: records read from every shape of detail line the
// library writes, from the headings of the sweep and the listener, and from
// the plain library's count; texts of other shapes left alone; every call
// from several threads at once; the JSON and SARIF writers' escaping and
// places.
#define ZEMBRIX_REPORT_IMPLEMENTATION
#include <zembrix/report.h>

#include "support.h"

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zembrix/faults.h>

#include "faults_host.h"

namespace zt {
namespace {

// What the tests compare a zembrix_leak_record by. It owns its file name, so a value stays usable
// after the report is cleared or logged to again. The context is left out and checked separately
// through Contexts().
struct Expected {
    std::string file;  // "" with placed false and cut false: no place
    long line;
    // Zero in records without a place, but also a real size: a detail line may say size 0, so
    // placed has to tell the two apart.
    size_t size;
    // Further blocks the record stands for besides its own first one. A record therefore covers
    // folded + 1 blocks, and a heading of 10 blocks without details shows up as folded 9.
    long folded;
    bool placed;
    // True when the name filled the library's line buffer. The line and size were lost with the
    // rest of it, so both are 0, placed is false and file holds the part that was kept.
    bool cut;
};

// Takes a copy of the report's records in order. A null file becomes "", which makes it look like
// an empty name, so callers tell the two apart by placed.
std::vector<Expected> Records() {
    const zembrix_leak_record *r;
    const size_t n = zembrix_report_records(&r);
    std::vector<Expected> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back({r[i].file ? r[i].file : "", r[i].line, r[i].size, r[i].folded, r[i].placed != 0,
                       r[i].cut != 0});
    }
    return out;
}

// The context of each record, in order; "" where it has none (a heading is
// never empty).
std::vector<std::string> Contexts() {
    const zembrix_leak_record *r;
    const size_t n = zembrix_report_records(&r);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(r[i].context ? r[i].context : "");
    return out;
}

// Lets EXPECT_EQ compare whole vectors of records, so that one assertion checks count, order and
// every field.
bool operator==(const Expected &a, const Expected &b) {
    return a.file == b.file && a.line == b.line && a.size == b.size && a.folded == b.folded &&
           a.placed == b.placed && a.cut == b.cut;
}
// GoogleTest finds this by argument lookup and uses it in failure messages. The name is shortened
// to 40 characters because the tests of cut names hold thousands of them.
void PrintTo(const Expected &e, std::ostream *os) {
    *os << "{" << e.file.substr(0, 40) << (e.file.size() > 40 ? "..." : "") << ", " << e.line << ", " << e.size
        << ", folded " << e.folded << (e.placed ? ", placed" : "") << (e.cut ? ", cut" : "") << "}";
}

// The report is one state shared by the whole process, as its calls take no handle, so each test
// has to begin and end with it empty. Otherwise records of one test would shift the counts and
// indexes of the next.
class Report : public ZembrixTest {
protected:
    // The clearing comes after the base set-up, so that nothing logged during that step can count
    // as a record of the test.
    void SetUp() override {
        ZembrixTest::SetUp();
        zembrix_report_clear();
    }
    // Undoes this fixture's settings before the base class tears down its own. Some tests send the
    // sweep's output to zembrix_report_log, and the null pair keeps that choice from lasting into
    // the next test.
    void TearDown() override {
        zembrix_report_clear();
        zembrix_fail_report_to(nullptr, nullptr);
        ZembrixTest::TearDown();
    }
};

// A name the library cuts at its line buffer keeps the start of the name
// and the line end: this many characters of it are left.
constexpr size_t kCutName = ZEMBRIX_REPORT_DETAIL_BUFFER - sizeof "File: \n";

// Goes through a real leak check instead of hand-written texts, so it ties the parser to what the
// library writes. The leaks cover a repeated line, a name that looks like a detail line, a null
// name, a negative line, size 0 and names longer than the buffer.
TEST_F(Report, ReadsEveryDetailLineShapeOfACheck) {
    static const char kA[] = "a.c", kB[] = "b.c";
    static const char kOdd[] = "odd, line 3, size 4.c";
    static const std::string kLong(20000, 'x');  // longer than the report's line buffer
    // Cut where its start ends like a whole line's line and size.
    static const std::string kCrafted =
        std::string(kCutName - 18, 'y') + ", line 12, size 34" + std::string(100, 'z');
    // Three equal leaks in a row give one detail line and a note for the other two, hence one
    // record with folded 2.
    for (int i = 0; i < 3; ++i) Malloc(8, kA, 10);
    Malloc(16, kOdd, 20);
    Malloc(1, nullptr, 5);
    // Same file as the first leaks but another line and size, so it must not be folded into them.
    // It also covers a negative line together with a size of 0.
    Malloc(0, kA, -7);
    Malloc(2, kLong.c_str(), 1);
    Malloc(4, kB, 30);
    Malloc(4, kB, 30);
    Malloc(6, kCrafted.c_str(), 40);
    // The count is of blocks, not of lines or records: 3 + 1 + 1 + 1 + 1 + 2 + 1 = 10.
    EXPECT_EQ(zembrix_report_check(), 10);

    const std::vector<Expected> got = Records();
    const std::string kHeading =
        "Zembrix: leak check: 10 blocks were still allocated at the check (now released)";
    if (!kLocated) {
        // The plain library writes no detail lines, so all that is known is the heading's count:
        // one record for the first block and 9 folded into it.
        EXPECT_EQ(got, (std::vector<Expected>{{"", 0, 0, 9, false, false}}));  // the count alone
        EXPECT_EQ(Contexts(), std::vector<std::string>{kHeading});
        return;
    }
    ASSERT_EQ(got.size(), 7u);  // ten blocks, three of them folded
    EXPECT_EQ(got[0], (Expected{"a.c", 10, 8, 2, true, false}));
    EXPECT_EQ(got[1], (Expected{kOdd, 20, 16, 0, true, false}));
    EXPECT_EQ(got[2], (Expected{"(null)", 5, 1, 0, true, false}));
    EXPECT_EQ(got[3], (Expected{"a.c", -7, 0, 0, true, false}));
    EXPECT_EQ(got[4], (Expected{kLong.substr(0, kCutName), 0, 0, 0, false, true}));
    EXPECT_EQ(got[5], (Expected{"b.c", 30, 4, 1, true, false}));  // folded by the note before the next
    EXPECT_EQ(got[6], (Expected{kCrafted.substr(0, kCutName), 0, 0, 0, false, true}));
    EXPECT_EQ(Contexts(), std::vector<std::string>(7, kHeading));
}

// Uses the ends of the ranges: the smallest 32-bit int as a line, the largest size_t as a size,
// and an empty name with zeros. The last must still count as placed, since the line has the full
// shape.
TEST_F(Report, ExtremeLinesAndSizesComeBackWhole) {
    // The largest size the platform's library can write (size_t is 32 bits on
    // 32-bit targets).
    zembrix_report_log(("File: z.c, line -2147483648, size " + std::to_string(SIZE_MAX) + "\n").c_str());
    zembrix_report_log("File: , line 0, size 0\n");
    EXPECT_EQ(Records(), (std::vector<Expected>{{"z.c", -2147483648L, SIZE_MAX, 0, true, false},
                                                 {"", 0, 0, 0, true, false}}));
}

// The first heading gets no details before the next one, so its 2 blocks become one placeless
// record with folded 1. The second heading's single block is named by the t.c line, which takes
// the place of the placeless record. The two closing texts, a leak summary and a refusal, add
// nothing.
TEST_F(Report, HeadingsGiveContextAndPlacelessRecordsForUnnamedBlocks) {
    zembrix_report_log("Zembrix: fault sweep, run 2 (allocation 2 failed): 2 blocks were still allocated after the "
                       "run (now released)\n");
    zembrix_report_log("Zembrix: T.One: 1 block was still allocated after the test (now released)\n");
    zembrix_report_log("Memory Leak!\n");
    zembrix_report_log("File: t.c, line 4, size 9\n");
    zembrix_report_log("Memory leak detected!:\n1 pointers, 9 bytes (0.01 Kb)\n");
    zembrix_report_log("Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n");
    EXPECT_EQ(Records(), (std::vector<Expected>{{"", 0, 0, 1, false, false}, {"t.c", 4, 9, 0, true, false}}));
    EXPECT_EQ(Contexts(), (std::vector<std::string>{
                              "Zembrix: fault sweep, run 2 (allocation 2 failed): 2 blocks were still allocated "
                              "after the run (now released)",
                              "Zembrix: T.One: 1 block was still allocated after the test (now released)"}));
}

// The texts report.h reads, each by its whole shape: a heading's count from
// its end, wherever WHAT holds words like its own; a heading's report and no
// more; fold notes and detail lines exactly as the library writes them.
// Other texts change nothing. Each case starts with no records.
struct TextCase {
    const char *name;
    std::vector<std::string> texts;
    // The records expected after all texts have been logged, not after each. A placeless record
    // can shrink or disappear as later detail lines account for its blocks.
    std::vector<Expected> records;
    // Parallel to records: entry i is the context of record i, so both lists must have the same
    // length.
    std::vector<std::string> contexts;  // "" for none
};
// Prints the case name in place of the raw bytes that GoogleTest would otherwise show for a struct
// it cannot print.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

// A heading of `what`, `count` blocks and `when`, as the helpers write it.
std::string Heading(const std::string &what, int count, const std::string &when) {
    return "Zembrix: " + what + ": " + std::to_string(count) + (count == 1 ? " block was" : " blocks were") +
           " still allocated " + when + " (now released)";
}
// The part in brackets holds "18 blocks were still allocated" as part of a file name, while the
// heading's own count is 2. Reading from the front would give 18 blocks; reading from the end
// gives one record with folded 1.
const std::string kSweep = Heading("fault sweep, run 4 (allocation 4 failed at odd: 18 blocks were still allocated.c, "
                                   "line 9)", 2, "after the run");
// Goes further than the one above: the name holds a complete heading ending, "(now released)"
// included, with the count 7. The real count is the last one, 1, so the record has folded 0.
const std::string kShaped = Heading("fault sweep, run 1 (allocation 1 failed at x: 7 blocks were still allocated "
                                    "after the run (now released).c, line 2)", 1, "after the run");
const std::string kTest = Heading("Suite.Test", 1, "after the test");
const std::string kBefore = Heading("Suite.Later", 1, "before the test began");
const std::string kBeforeSweep = Heading("fault sweep", 3, "before the sweep");
const std::string kCraftedLine =
    "File: " + std::string(kCutName - 18, 'y') + ", line 12, size 34\n";  // fills the buffer: cut

// Joins the clearing fixture with the case parameter, so each TextCase runs as a test of its own
// against an empty report.
class ReportTexts : public Report, public ::testing::WithParamInterface<TextCase> {};

// Logs the case's texts one call at a time, because the report treats each call as one text: a
// heading, a detail line or a note that arrives joined to something else is another shape.
TEST_P(ReportTexts, ReadByTheirWholeShape) {
    const TextCase &c = GetParam();
    for (const std::string &text : c.texts) zembrix_report_log(text.c_str());
    EXPECT_EQ(Records(), c.records);
    EXPECT_EQ(Contexts(), c.contexts);
}

const Expected kA{"a.c", 1, 2, 0, true, false};
const Expected kB{"b.c", 3, 4, 0, true, false};
const std::string kDetailA = "File: a.c, line 1, size 2\n", kDetailB = "File: b.c, line 3, size 4\n";

// In the cases with a heading, its count is a budget that detail lines and fold notes use up. With
// 3 blocks, one detail line and a note for 1 more leave 1 block, shown as a placeless record with
// folded 0, which stands at the heading's position and so before the details. Once the budget is
// spent, or another "Memory Leak!" opens a new report, later lines have no context. A text about
// lost lines ends the heading's report too, leaving the unnamed blocks placeless.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReportTexts,
    ::testing::Values(
        TextCase{"CountReadAtTheEndPastAFileNamesWords", {kSweep + "\n"}, {{"", 0, 0, 1, false, false}}, {kSweep}},
        TextCase{"CountReadAtTheEndPastAWholeHeadingInAName", {kShaped + "\n"}, {{"", 0, 0, 0, false, false}},
                 {kShaped}},
        TextCase{"HeadingsOfBlocksFromBefore",
                 {kBefore + "\n", kDetailA, kBeforeSweep + "\n", "Memory Leak!\n", kDetailB,
                  "Another 1 pointers allocated - same line, and same size\n"},
                 {kA, {"", 0, 0, 0, false, false}, {"b.c", 3, 4, 1, true, false}},
                 {kBefore, kBeforeSweep, kBeforeSweep}},
        TextCase{"ACheckAfterTheListenersReportHasNoContext",
                 {kTest + "\n", kDetailA, "Memory Leak!\n", kDetailB}, {kA, kB}, {kTest, ""}},
        TextCase{"ACheckAfterTheSweepsReportHasNoContext",
                 {kShaped + "\n", "Memory Leak!\n", kDetailA, "Memory Leak!\n", kDetailB}, {kA, kB}, {kShaped, ""}},
        TextCase{"DetailsPastTheHeadingsCountHaveNoContext", {kTest + "\n", kDetailA, kDetailB}, {kA, kB}, {kTest, ""}},
        TextCase{"ACheckWithoutAnyHeading", {"Memory Leak!\n", kDetailA}, {kA}, {""}},
        TextCase{"LinesLostToMemoryLeaveTheRestWithTheHeading",
                 {kBeforeSweep + "\n", "Memory Leak!\n", kDetailA,
                  "Zembrix: (the rest of the report was lost: no memory to hold it)\n", "Memory Leak!\n", kDetailB},
                 {{"", 0, 0, 1, false, false}, kA, kB},
                 {kBeforeSweep, kBeforeSweep, ""}},
        TextCase{"RefusalsOnTheWayChangeNothing",
                 {kShaped + "\n", "Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - "
                                  "ignored.\nAt: File: c.c, line 5, size 6: Line 7\n",
                  "Attempt to free Null pointer - ignored.\nAt: Memory Leak!: Line 3\n", "Memory Leak!\n", kDetailA},
                 {kA},
                 {kShaped}},
        TextCase{"ACraftedNameCutByTheBufferIsNoPlace",
                 {kCraftedLine},
                 {{std::string(kCutName - 18, 'y') + ", line 12, size 34", 0, 0, 0, false, true}},
                 {""}},
        TextCase{"FoldNotesOnlyAsTheLibraryWritesThem",
                 {kDetailA, "Another 2 pointers - same line, and size\n", "Another 3 apples\n",
                  "Another 5 pointers - same line, and size, and more\n",
                  "Another 1 pointers allocated - same line, and same size\n"},
                 {{"a.c", 1, 2, 3, true, false}},
                 {""}},
        TextCase{"DetailLinesOfOtherShapesAreNoRecords",
                 {"File: a.c, line 1x, size 2\n", "File: a.c, line 2147483648, size 1\n",
                  "File: a.c, line -2147483649, size 1\n", "File: a.c, size 1\n",
                  "File: a.c, line 1, size 99999999999999999999\n", "File: a.c, line 1, size 2",
                  "File: a.c, line 1, size 2\nFile: b.c\n", "File: a.c, line 1, size -2\n"},
                 {},
                 {}},
        TextCase{"TextsThatAreNoHeadings",
                 {"Zembrix: the fault sweep stopped after 3 runs, each with a failed allocation: the body makes "
                  "more allocations than that\n",
                  "Zembrix: 2 blocks were still allocated at exit; exit status 1\n",
                  "Zembrix: T.x: 2 blocks were still allocated after the test\n",
                  "Zembrix: T.x: 2 blocks were still allocated after the test (now released)",
                  "Zembrix: T.x: 2 blocks were still allocatedly kept (now released)\n",
                  "Zembrix: T.x: 2 apples were still allocated (now released)\n",
                  "Zembrix: T.x:2 blocks were still allocated (now released)\n"},
                 {},
                 {}}),
    [](const ::testing::TestParamInfo<TextCase> &p) { return std::string(p.param.name); });

// Runs a real sweep with the report as its log procedure. Its third run leaks, so the sweep
// returns 1 and the report must hold one record, placed at the line the host noted in
// run.first_line when the library names places.
TEST_F(Report, TheSweepWritesItsRunsThere) {
    zembrix_fail_report_to(CaptureWarn, zembrix_report_log);
    faults_host_run run{};
    ASSERT_EQ(zembrix_fail_sweep(faults_host_leaky_third, &run, 100), 1);
    const std::vector<Expected> got = Records();
    if (kLocated) {
        EXPECT_EQ(got, (std::vector<Expected>{{faults_host_file, run.first_line, 8, 0, true, false}}));
    } else {
        EXPECT_EQ(got, (std::vector<Expected>{{"", 0, 0, 0, false, false}}));
    }
    const zembrix_leak_record *r;
    ASSERT_EQ(zembrix_report_records(&r), 1u);
    // rfind with position 0 tests for a prefix. The rest of the heading depends on how the failed
    // allocation is described, so just the fixed start is compared.
    EXPECT_EQ(std::string(r[0].context).rfind("Zembrix: fault sweep, run 3 (allocation 3 failed", 0), 0u);

    // The sweep left the report as the log procedure: a check of the host's
    // own afterwards writes no heading, and its records have none.
    Malloc(4, "later.c", 3);
    // This leak has no heading in front of it. If the report still held the sweep's heading open,
    // later.c would be listed as a leak of run 3.
    EXPECT_EQ(ZembrixCheckAndFree(), 1);
    if (kLocated) {
        ASSERT_EQ(Records().size(), 2u);
        EXPECT_EQ(Records()[1], (Expected{"later.c", 3, 4, 0, true, false}));
        EXPECT_EQ(Contexts()[1], "");
    }
}

// The sweep's own words for blocks it found before its first run, as it
// writes them: the report files those blocks under that heading, with the
// count the heading gives (the plain library names none: one record for both).
TEST_F(Report, BlocksFromBeforeTheSweepComeUnderItsHeading) {
    zembrix_fail_report_to(CaptureWarn, zembrix_report_log);
    Malloc(3, "fixture.c", 12);
    Malloc(5, "fixture.c", 13);
    faults_host_run run{};
    // Blocks that are already allocated keep the sweep from running its body, and -2 tells this
    // apart from a run number. The two fixture.c blocks are released and logged on the way.
    ASSERT_EQ(zembrix_fail_sweep(faults_host_leaky_third, &run, 100), -2);
    if (kLocated) {
        EXPECT_EQ(Records(), (std::vector<Expected>{{"fixture.c", 12, 3, 0, true, false},
                                                    {"fixture.c", 13, 5, 0, true, false}}));
    } else {
        EXPECT_EQ(Records(), (std::vector<Expected>{{"", 0, 0, 1, false, false}}));
    }
    // Holds for both libraries: two records, one for each block, or the single placeless one, and
    // the same heading with the count 2 on each.
    for (const std::string &context : Contexts()) {
        EXPECT_EQ(context, "Zembrix: fault sweep not run: 2 blocks were still allocated before the sweep (now released)");
    }
}

// Runs one of the report's writers on a temporary file and returns what it wrote. A writer must
// return 0 on success and leave the file position at the end of its output, as that position gives
// the length to read back.
std::string Written(int (*write)(FILE *)) {
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(write(f), 0);
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(&text[0], 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
}

// Several threads log at once (listeners, sweeps or the library on threads
// of their own) while another writes the report out: the first records are
// kept whole, each thread's in the order it sent them, and every one is in
// its site.
TEST_F(Report, LogsFromManyThreadsAtOnceAreAllCounted) {
    // Makes 4 * 3000 = 12000 records, which must be more than ZEMBRIX_SITES_RECORDS_KEPT: the test
    // expects exactly that many to be kept and the rest to be counted as folded.
    constexpr int kThreads = 4, kLines = 3000;
    std::atomic<bool> writing{true};
    // Writes JSON and SARIF over and over while the loggers run, so that reading and adding
    // overlap. Just the return values are checked, since the content changes from one moment to
    // the next.
    std::thread reader([&writing] {
        FILE *sink = std::tmpfile();
        ASSERT_NE(sink, nullptr);
        while (writing.load()) {
            EXPECT_EQ(zembrix_report_write_json(sink), 0);
            EXPECT_EQ(zembrix_report_write_sarif(sink), 0);
            // Starts over at the beginning of the file each time; otherwise it would grow with
            // every round until the loggers finish.
            std::rewind(sink);
        }
        std::fclose(sink);
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t] {
            char text[64];
            for (int i = 1; i <= kLines; ++i) {
                // File, line and size together identify the sender: the thread number is in the
                // name and the size is t + 1. A record mixed from two threads would therefore show
                // a size that does not fit its name.
                std::snprintf(text, sizeof text, "File: thread%d.c, line %d, size %d\n", t, i, t + 1);
                zembrix_report_log(text);
            }
        });
    }
    // The loggers end first, so the reader is busy for as long as they log. Only then is it told
    // to stop, and the checks below begin with no other thread using the report.
    for (std::thread &logger : loggers) logger.join();
    writing.store(false);
    reader.join();

    const std::vector<Expected> got = Records();
    ASSERT_EQ(got.size(), size_t{ZEMBRIX_SITES_RECORDS_KEPT});
    // The last line seen from each thread. Lines count from 1, so the starting 0 makes the first
    // record of each thread fit the same last + 1 check as the others.
    std::vector<long> last(kThreads, 0);
    for (const Expected &e : got) {
        int t = -1;
        ASSERT_EQ(std::sscanf(e.file.c_str(), "thread%d.c", &t), 1) << e.file;
        ASSERT_TRUE(t >= 0 && t < kThreads) << e.file;
        EXPECT_TRUE(e.placed);
        EXPECT_EQ(e.size, static_cast<size_t>(t + 1));
        // Records of different threads may interleave in any way, but within one thread the lines
        // must follow each other without a gap. This also shows that the kept records are the
        // first ones sent.
        EXPECT_EQ(e.line, last[t] + 1) << "thread " << t;
        last[t] = e.line;
    }
    const std::string json = Written(zembrix_report_write_json);
    // Records beyond the cap are not lost: the JSON has to count each of them, 12000 less the
    // number kept.
    const size_t folded = size_t{kThreads} * kLines - ZEMBRIX_SITES_RECORDS_KEPT;
    EXPECT_NE(json.find("\"records_folded\": " + std::to_string(folded) + ","), std::string::npos);
    for (int t = 0; t < kThreads; ++t) {  // one site a line, the last one's too
        const std::string site = "{\"file\": \"thread" + std::to_string(t) + ".c\", \"line\": " +
                                 std::to_string(kLines) + ", \"blocks\": 1, \"bytes\": " + std::to_string(t + 1) + ",";
        EXPECT_NE(json.find(site), std::string::npos) << site;
    }
}

// The library hands refusals to the warn procedure on the refusing thread,
// outside its lock: here the report's, while checks run on another thread.
// Not one becomes a record, and the checks' records keep their heading.
std::atomic<long> g_refusals_heard{0};
// Counts the refusal and passes its text on to the report, so that the test knows refusals really
// arrived while the checks ran.
void HearRefusal(const char *text) {
    ++g_refusals_heard;
    zembrix_report_log(text);
}

// Mixes refusal texts from two threads with 300 real checks. A refusal landing between a check's
// heading and its details must neither add a record nor end the heading's report.
TEST_F(Report, RefusalsFromOtherThreadsDuringChecksAreNeverRecords) {
    constexpr int kRounds = 300;
    g_refusals_heard = 0;
    SetZembrixWarnProc(HearRefusal);
    std::atomic<bool> refusing{true};
    std::vector<std::thread> refusers;
    for (int t = 0; t < 2; ++t) {
        refusers.emplace_back([&refusing] {
            // A stack address stands for a pointer the library never handed out, so freeing it is
            // refused. The null pointer on the next line is the other kind of refusal.
            int never_allocated = 0;
            while (refusing.load()) {
                Free(&never_allocated, "refused.c", 7);
                Free(nullptr, "refused.c", 8);
            }
        });
    }
    while (g_refusals_heard.load() == 0) std::this_thread::yield();
    // Each round uses its number as the line, so the records can be matched to their rounds. The
    // two equal leaks fold into one record with folded 1. The loop starts after the first refusal
    // has been heard, so the refusers are already at work.
    for (int round = 1; round <= kRounds; ++round) {
        Malloc(8, "leak.c", round);
        Malloc(8, "leak.c", round);
        ASSERT_EQ(zembrix_report_check(), 2);
    }
    refusing.store(false);
    for (std::thread &refuser : refusers) refuser.join();

    const std::vector<Expected> got = Records();
    ASSERT_EQ(got.size(), size_t{kRounds});
    for (int round = 1; round <= kRounds; ++round) {
        EXPECT_EQ(got[round - 1], (kLocated ? Expected{"leak.c", round, 8, 1, true, false}
                                            : Expected{"", 0, 0, 1, false, false}));
    }
    EXPECT_EQ(Contexts(), std::vector<std::string>(kRounds, "Zembrix: leak check: 2 blocks were still allocated "
                                                            "at the check (now released)"));
}

// A refusal is counted and listed under one lock: a clear on another thread
// falls before both or after both, so no report counts fewer than it lists.
TEST_F(Report, RefusalsCountedAsListedWhileAnotherThreadClears) {
    constexpr int kRounds = 2000;
    std::atomic<bool> refusing{true};
    std::atomic<long> refused{0};
    std::vector<std::thread> refusers;
    for (int t = 0; t < 2; ++t) {
        refusers.emplace_back([&] {
            while (refusing.load()) {
                zembrix_report_log("Wild pointer!\nAt: cleared.c: Line 3\n");
                ++refused;
            }
        });
    }
    while (refused.load() == 0) std::this_thread::yield();
    long mismatched = 0;
    std::string last;
    for (int round = 0; round < kRounds; ++round) {
        zembrix_report_clear();
        const std::string json = Written(zembrix_report_write_json);
        const size_t counted = json.find("\"refusals\": "), listed = json.find("\"count\": ");
        ASSERT_NE(counted, std::string::npos) << json;
        const long n = std::stol(json.substr(counted + 12));
        const long in_list = listed == std::string::npos ? 0 : std::stol(json.substr(listed + 9));
        if (n != in_list) {
            ++mismatched;
            last = json;
        }
    }
    refusing.store(false);
    for (std::thread &refuser : refusers) refuser.join();
    EXPECT_EQ(mismatched, 0) << last;
}

// A refused release is a finding of the report's own: by kind and the place
// the warning ends with, with how often; a place read from the end (a name
// may hold ": Line "); a name the library's buffer cut has no line; one with
// no place (the plain library's) under the open heading.
TEST_F(Report, RefusalsAreWrittenByKindAndPlaceWithTheirCount) {
    const std::string wild = "Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n";
    const std::string null = "Attempt to free Null pointer - ignored.\n";
    zembrix_report_log((wild + "At: src/a.c: Line 7\n").c_str());
    zembrix_report_log((wild + "At: src/a.c: Line 7\n").c_str());
    zembrix_report_log((null + "At: src/a.c: Line 7\n").c_str());
    zembrix_report_log((wild + "At: odd: Line 9: Line 12\n").c_str());
    const std::string cut(1023 - wild.size() - 5, 'n');  // the warning fills the library's 1024 bytes
    zembrix_report_log((wild + "At: " + cut + "\n").c_str());
    zembrix_report_log("Zembrix: T.One: 1 block was still allocated after the test (now released)\n");
    zembrix_report_log(wild.c_str());
    const std::string json = Written(zembrix_report_write_json);
    const std::string rest = R"j(, "contexts": [], "contexts_folded": 0, "hint": null})j";
    const std::string expected =
        R"j("refusals": 6,
  "refused": [
    {"kind": "wild", "file": "src/a.c", "line": 7, "count": 2)j" + rest + R"j(,
    {"kind": "wild", "file": null, "line": 0, "count": 1, "contexts": ["Zembrix: T.One: 1 block was still allocated after the test (now released)"], "contexts_folded": 0, "hint": null},
    {"kind": "wild", "file": ")j" + cut + R"j(", "line": 0, "count": 1)j" + rest + R"j(,
    {"kind": "wild", "file": "odd: Line 9", "line": 12, "count": 1)j" + rest + R"j(,
    {"kind": "null", "file": "src/a.c", "line": 7, "count": 1)j" + rest + R"j(
  ]
})j";
    EXPECT_NE(json.find(expected), std::string::npos) << json;
}

// A refusal's text longer than any the library writes (another writer's,
// handed to the log procedure): its name is kept cut at the library's
// buffer, without a line, and nothing past it is touched.
TEST_F(Report, ARefusalLongerThanTheLibrarysBufferIsKeptCut) {
    const std::string wild = "Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n";
    zembrix_report_log((wild + "At: " + std::string(5000, 'q') + ": Line 3\n").c_str());
    const std::string json = Written(zembrix_report_write_json);
    EXPECT_NE(json.find("{\"kind\": \"wild\", \"file\": \"" + std::string(1023, 'q') + "\", \"line\": 0, \"count\": 1,"),
              std::string::npos)
        << json.substr(0, 400);
}

// A figure past what its field holds is not read at all, as in every
// collector: a fold note of more blocks than a long holds folds nothing
// (rather than a count cut down), and a refusal's line past any the library
// writes leaves its place without a line.
TEST_F(Report, FiguresPastTheirFieldsAreNotRead) {
    zembrix_report_log("File: a.c, line 1, size 2\n");
    zembrix_report_log(("Another " + std::to_string(static_cast<unsigned long>(LONG_MAX) + 1ul) +
                        " pointers - same line, and size\n")
                           .c_str());
    EXPECT_EQ(Records(), (std::vector<Expected>{{"a.c", 1, 2, 0, true, false}}));
    zembrix_report_log("Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n"
                       "At: a.c: Line 2147483648\n");
    const std::string json = Written(zembrix_report_write_json);
    EXPECT_NE(json.find(R"({"kind": "wild", "file": "a.c", "line": 0, "count": 1,)"), std::string::npos) << json;
}

TEST_F(Report, WritersEscapeNamesAndKeepOnlyRealPlacesInSarif) {
    zembrix_report_log("File: dir\\q\"uote\t\xff\xc3\xa9 \xe2\x82\xac.c, line 3, size 5\n");
    zembrix_report_log("File: C:\\src\\a b.c, line 9, size 1\n");
    zembrix_report_log("File: (null), line 8, size 2\n");
    zembrix_report_log("Zembrix: leak check: 1 block was still allocated at the check (now released)\n");
    const std::string json = Written(zembrix_report_write_json);
    EXPECT_NE(json.find(R"("file": "dir\\q\"uote\u0009\ufffd)" "\xc3\xa9 \xe2\x82\xac" R"(.c", "line": 3, "size": 5, "blocks": 1, "folded": 0, "cut": false, "context": null})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"x({"file": null, "line": null, "size": null, "blocks": 1, "folded": 0, "cut": false, "context": "Zembrix: leak check: 1 block was still allocated at the check (now released)"})x"),
              std::string::npos)
        << json;

    const std::string sarif = Written(zembrix_report_write_sarif);
    EXPECT_NE(sarif.find(R"("uri": "dir/q%22uote%09%FF%C3%A9%20%E2%82%AC.c"}, "region": {"startLine": 3})"),
              std::string::npos)
        << sarif;
    EXPECT_NE(sarif.find(R"("uri": "file:///C:/src/a%20b.c"}, "region": {"startLine": 9})"), std::string::npos)
        << sarif;
    EXPECT_EQ(sarif.find("(null)\""), std::string::npos);  // no location for a null name
    size_t results = 0;
    for (size_t at = 0; (at = sarif.find("\"ruleId\": \"zembrix/leak\"", at)) != std::string::npos; ++at) ++results;
    EXPECT_EQ(results, 4u);
}

// The report's sites: records of one place folded into one SARIF result
// with its figures and fingerprint, largest first; the JSON names the same
// sites in the same order.
TEST_F(Report, SarifHasOneResultPerSiteWithItsFigures) {
    zembrix_report_log((Heading("Suite.A", 3, "after the test") + "\n").c_str());
    zembrix_report_log("Memory Leak!\n");
    zembrix_report_log("File: src/a.c, line 12, size 8\n");
    zembrix_report_log("Another 1 pointers allocated - same line, and same size\n");
    zembrix_report_log("File: src/b.c, line 4, size 100\n");
    zembrix_report_log((Heading("Suite.B", 1, "after the test") + "\n").c_str());
    zembrix_report_log("Memory Leak!\n");
    zembrix_report_log("File: src/a.c, line 12, size 24\n");
    const std::string sarif = Written(zembrix_report_write_sarif);
    const size_t b = sarif.find("\"uri\": \"src/b.c\""), a = sarif.find("\"uri\": \"src/a.c\"");
    ASSERT_NE(a, std::string::npos) << sarif;
    EXPECT_LT(b, a) << "100 bytes before 40";
    EXPECT_EQ(sarif.find("\"uri\": \"src/a.c\"", a + 1), std::string::npos) << "one result for the place";
    const std::string fingerprint = "2816f1c3edb6e38b";  // FNV-1a 64 of "src/a.c\n12", worked out apart
    const std::string result_a =
        "\"message\": {\"text\": \"3 blocks, 40 bytes (8 to 24 each), allocated here, still allocated at the leak "
        "check (" + Heading("Suite.A", 3, "after the test") + "; and in 1 more)\"}, \"properties\": {\"blocks\": 3, "
        "\"bytes\": 40, \"minSize\": 8, \"maxSize\": 24, \"contexts\": [\"" + Heading("Suite.A", 3, "after the test") +
        "\", \"" + Heading("Suite.B", 1, "after the test") + "\"], \"contextsFolded\": 0}, \"partialFingerprints\": "
        "{\"zembrixSite/v1\": \"" + fingerprint + "\"}, \"locations\": [{\"physicalLocation\": {\"artifactLocation\": "
        "{\"uri\": \"src/a.c\"}, \"region\": {\"startLine\": 12}}}]}";
    EXPECT_NE(sarif.find(result_a), std::string::npos) << sarif;

    const std::string json = Written(zembrix_report_write_json);
    EXPECT_EQ(json.rfind("{\n  \"format\": \"zembrix-leaks\",\n  \"version\": 1,\n", 0), 0u) << json;
    EXPECT_NE(json.find("\"collector\": \"report\""), std::string::npos);
    EXPECT_NE(json.find(kLocated ? "\"library\": \"located\"" : "\"library\": \"plain\""), std::string::npos);
    const size_t site_b = json.find("{\"file\": \"src/b.c\", \"line\": 4, \"blocks\": 1, \"bytes\": 100, \"min_size\": 100");
    const size_t site_a = json.find("{\"file\": \"src/a.c\", \"line\": 12, \"blocks\": 3, \"bytes\": 40, \"min_size\": 8, "
                                    "\"max_size\": 24, \"contexts\": [");
    ASSERT_NE(site_b, std::string::npos) << json;
    ASSERT_NE(site_a, std::string::npos) << json;
    EXPECT_LT(site_b, site_a);
    EXPECT_LT(json.find("\"sites\": ["), site_b);
}

// A hook's stacked place (line 0): one SARIF result for the stacks that
// share the program's frame and the library frames before it, its message
// naming both frames without paths, and its fingerprint that of the key
// zembrix-report gives the stack, never of the text.
TEST_F(Report, SarifNamesAStackedSiteByItsHostAndLibraryFrames) {
    if (!kLocated) GTEST_SKIP() << "the plain library names no place";
    static const std::string kLib = "libxml2.so.2: xmlStrdup+0x3f [/usr/lib/libxml2.so.2+0xcfdaf]";
    static const std::string kOne = kLib + " <- catalog: parse_item+0x2a [/src/catalog+0x11ab] <- catalog: main+0x9 "
                                           "[/src/catalog+0x1f09]";
    static const std::string kTwo = kLib + " <- catalog: parse_item+0x2a [/src/catalog+0x11ab]";
    Malloc(8, kOne.c_str(), 0);
    Malloc(8, kTwo.c_str(), 0);
    ASSERT_EQ(zembrix_report_check(), 2);
    const std::string sarif = Written(zembrix_report_write_sarif);
    const std::string message = "\"2 blocks, 16 bytes (8 each), allocated at catalog: parse_item+0x2a, through "
                                "libxml2.so.2: xmlStrdup+0x3f, still allocated at the leak check (";
    EXPECT_NE(sarif.find(message), std::string::npos) << sarif;
    char fingerprint[17];
    const char *key = "libxml2.so.2: xmlStrdup+0x3f <- catalog: parse_item+0x2a";
    const zembrix_sites_key k = zembrix_sites_make_key(ZEMBRIX_SITE_LEAK, key, 0, nullptr, nullptr);
    zembrix_sites_key_fingerprint(&k, fingerprint);
    EXPECT_NE(sarif.find(std::string("{\"zembrixSite/v1\": \"") + fingerprint + "\"}"), std::string::npos) << sarif;
    size_t results = 0;
    for (size_t at = 0; (at = sarif.find("\"ruleId\": \"zembrix/leak\"", at)) != std::string::npos; ++at) ++results;
    EXPECT_EQ(results, 1u);
    EXPECT_EQ(sarif.find("\"locations\""), std::string::npos) << "no file to show it at";
}

// The listener's heading names the test's source file: a site without a
// place of its own is shown at that file, without a line; a heading of
// another shape gives no file.
struct HintCase {
    const char *name;
    // The part of the heading between "Zembrix: " and the count, where the listener puts "(test at
    // file:line)" after the test's name.
    std::string what;
    const char *hint;  // nullptr: none
    const char *uri;
};
void PrintTo(const HintCase &c, std::ostream *os) { *os << c.name; }
class ReportHints : public Report, public ::testing::WithParamInterface<HintCase> {};

TEST_P(ReportHints, PlaceNoPlaceSitesAtTheTestsFile) {
    const HintCase &c = GetParam();
    zembrix_report_log((Heading(c.what, 2, "after the test") + "\n").c_str());
    zembrix_report_log("Memory Leak!\n");
    ASSERT_EQ(Records().size(), 1u);
    const std::string json = Written(zembrix_report_write_json);
    const std::string sarif = Written(zembrix_report_write_sarif);
    if (!c.hint) {
        EXPECT_NE(json.find("\"hint\": null"), std::string::npos) << json;
        EXPECT_EQ(sarif.find("\"locations\""), std::string::npos) << sarif;
        return;
    }
    EXPECT_NE(json.find(std::string("\"hint\": \"") + c.hint + "\""), std::string::npos) << json;
    EXPECT_NE(sarif.find("shown at the test's file, not the leak's"), std::string::npos) << sarif;
    EXPECT_NE(sarif.find(std::string("\"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": \"") +
                         c.uri + "\"}}}]"),
              std::string::npos)
        << sarif;
    // Of the site's key, this program and the heading, not of the hint it is
    // shown at (the formula's values are pinned in sites_test.cpp).
    char program[512], fingerprint[17];
    ASSERT_EQ(zembrix_sites_program(program, sizeof program), 0);
    zembrix_sites_fingerprint(nullptr, 0, program, Heading(c.what, 2, "after the test").c_str(), fingerprint);
    EXPECT_NE(sarif.find(std::string("{\"zembrixSite/v1\": \"") + fingerprint + "\"}"), std::string::npos) << sarif;
}

// The hint runs from the first "(test at " to the last colon before the line number. In "S.T (test
// at x (test at y):z.cpp:3)" that gives "x (test at y):z.cpp". A missing line, a missing file or
// text after the closing bracket gives no hint.
INSTANTIATE_TEST_SUITE_P(
    Headings, ReportHints,
    ::testing::Values(HintCase{"TheListeners", "Suite.Test (test at tests/a_test.cpp:12)", "tests/a_test.cpp",
                               "tests/a_test.cpp"},
                      HintCase{"AnAbsoluteOne", "P/S.T/0 (test at /src/t/a_test.cpp:7)", "/src/t/a_test.cpp",
                               "file:///src/t/a_test.cpp"},
                      HintCase{"ANameWithColonsAndParens", "S.T (test at x (test at y):z.cpp:3)",
                               "x (test at y):z.cpp", "x%20(test%20at%20y)%3Az.cpp"},
                      HintCase{"NoLine", "Suite.Test (test at tests/a_test.cpp)", nullptr, nullptr},
                      HintCase{"NoFile", "Suite.Test (test at :12)", nullptr, nullptr},
                      HintCase{"NotAtTheEnd", "Suite.Test (test at a.cpp:1) more", nullptr, nullptr},
                      HintCase{"NoneNamed", "Suite.Test", nullptr, nullptr},
                      HintCase{"ASweep", "fault sweep, run 2 (allocation 2 failed at a.c, line 3)", nullptr, nullptr}),
    [](const ::testing::TestParamInfo<HintCase> &p) { return std::string(p.param.name); });

// More leaks than records kept: the check's records past the cap are in
// their sites, each under the check's heading.
TEST_F(Report, ACheckPastTheRecordCapKeepsEveryBlockInItsSite) {
    // 200 leaks more than the report keeps as records. Each has a line of its own, so no two can
    // fold into one record or one site.
    constexpr int kLeaks = ZEMBRIX_SITES_RECORDS_KEPT + 200;
    for (int i = 1; i <= kLeaks; ++i) Malloc(16, "many.c", i);
    ASSERT_EQ(zembrix_report_check(), kLeaks);
    const std::string heading = Heading("leak check", kLeaks, "at the check");
    const std::string json = Written(zembrix_report_write_json);
    // The finished heading contains the check's block count, and every site has to name that
    // heading. This running text must not remain in the output once the check has returned.
    EXPECT_EQ(json.find("zembrix check running"), std::string::npos) << "a context left unnamed";
    if (!kLocated) {
        // The plain library gives one site for all blocks. Its sizes are unknown, so the smallest
        // and largest are null and not 0, and bytes is 0.
        EXPECT_NE(json.find("{\"file\": null, \"line\": 0, \"blocks\": " + std::to_string(kLeaks) +
                            ", \"bytes\": 0, \"min_size\": null, \"max_size\": null, \"contexts\": [\"" + heading + "\"]"),
                  std::string::npos)
            << json;
        return;
    }
    EXPECT_EQ(Records().size(), size_t{ZEMBRIX_SITES_RECORDS_KEPT});
    EXPECT_NE(json.find("\"records_folded\": 200,"), std::string::npos);
    // The first record, the last one kept and the last one past the cap. All three sites must look
    // alike, so a reader of the sites cannot tell where the cap was.
    for (int line : {1, ZEMBRIX_SITES_RECORDS_KEPT, kLeaks}) {
        const std::string site = "{\"file\": \"many.c\", \"line\": " + std::to_string(line) +
                                 ", \"blocks\": 1, \"bytes\": 16, \"min_size\": 16, \"max_size\": 16, \"contexts\": [\"" +
                                 heading + "\"], \"contexts_folded\": 0";
        EXPECT_NE(json.find(site), std::string::npos) << site;
    }
}

// Where SARIF puts a record: at a real file name and a line of 1 or more,
// under a URI that is a relative reference or a file: URI, and never one
// that names a host.
struct SarifPlace {
    const char *name;
    std::string file;
    long line;
    const char *uri;  // nullptr: the result has no location
};
void PrintTo(const SarifPlace &c, std::ostream *os) { *os << c.name; }
class ReportSarifPlaces : public Report, public ::testing::WithParamInterface<SarifPlace> {};

// Each case logs one hand-made detail line and looks at the location of its SARIF result. The
// record itself must exist in every case: a name that is no real file loses its location, not its
// result.
TEST_P(ReportSarifPlaces, LocateOnlyRealFilesUnderSafeUris) {
    const SarifPlace &c = GetParam();
    const std::string line = "File: " + c.file + ", line " + std::to_string(c.line) + ", size 3\n";
    zembrix_report_log(line.c_str());
    // Guards the cases without a location. If the line were not read at all, "locations" would be
    // missing as well and the check below would pass for the wrong reason.
    ASSERT_EQ(Records().size(), 1u) << "not read as a detail line";
    const std::string sarif = Written(zembrix_report_write_sarif);
    if (!c.uri) {
        EXPECT_EQ(sarif.find("\"locations\""), std::string::npos) << sarif;
        return;
    }
    const std::string expected = std::string(R"("artifactLocation": {"uri": ")") + c.uri +
                                 R"("}, "region": {"startLine": )" + std::to_string(c.line) + "}";
    EXPECT_NE(sarif.find(expected), std::string::npos) << sarif;
}

INSTANTIATE_TEST_SUITE_P(
    Places, ReportSarifPlaces,
    ::testing::Values(SarifPlace{"PlainNewWithoutAPlace", "new without a place", 0, nullptr},
                      SarifPlace{"TheDeletersPlace", "zembrix::deleter", 0, nullptr},
                      SarifPlace{"ANegativeLine", "src/a.c", -4, nullptr},
                      SarifPlace{"AnEmptyName", "", 5, nullptr},
                      SarifPlace{"ANullName", "(null)", 5, nullptr},
                      SarifPlace{"ARootAlone", "//", 5, nullptr},
                      SarifPlace{"ARelativeName", "src/a b.c", 7, "src/a%20b.c"},
                      SarifPlace{"AnAbsoluteName", "/usr/src/a.c", 1, "file:///usr/src/a.c"},
                      SarifPlace{"ADoubleSlashName", "//host/share/a.c", 2, "file:///host/share/a.c"},
                      SarifPlace{"AUncName", R"(\\host\share\a.c)", 2, "file:///host/share/a.c"},
                      SarifPlace{"AWindowsDevicePath", R"(\\?\C:\src\a.c)", 2, "file:///C:/src/a.c"},
                      SarifPlace{"ADriveLetter", R"(C:\src\a.c)", 3, "file:///C:/src/a.c"},
                      SarifPlace{"ADriveRelativeName", "c:a.c", 3, "c%3Aa.c"},
                      SarifPlace{"AColonInTheFirstSegment", "a:b/c.c", 3, "a%3Ab/c.c"},
                      SarifPlace{"ASchemeLikeName", "http://host/a.c", 3, "http%3A//host/a.c"},
                      SarifPlace{"ColonsPastADrive", "D:/x:y.c", 3, "file:///D:/x%3Ay.c"},
                      SarifPlace{"PercentQueryAndFragment", "a%b?c#d.c", 3, "a%25b%3Fc%23d.c"}),
    [](const ::testing::TestParamInfo<SarifPlace> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace zt

