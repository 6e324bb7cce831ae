// zembrix/detail/sites.h: records folded into their sites by the key rules, the
// figures and contexts a site keeps, the cap on kept records, the order and
// summary, suppression files and their matching, fingerprints, JSON text,
// and report files written whole or not at all.
#include <zembrix/detail/sites.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <direct.h>
#  include <process.h>
#else
#  include <sys/stat.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif
#if defined(__linux__)
#  include <sched.h>
#  include <csignal>
#  include <ctime>
#  include <sys/resource.h>
#endif

namespace zt {
namespace {

// The record only borrows file and context, which stay the caller's strings. Size is the size of
// one block, so Placed("src/a.c", 12, 32, 3) stands for 96 bytes in all. The fields left at zero
// by the braces mean not cut and no hint.
zembrix_sites_record Placed(const char *file, long line, size_t size, long blocks = 1, const char *context = nullptr) {
    zembrix_sites_record r{};
    r.file = file;
    r.line = line;
    r.size = size;
    r.blocks = blocks;
    r.placed = 1;
    r.context = context;
    return r;
}

// File stays NULL, line and size stay 0 and placed stays 0, so such a record adds blocks to its
// site but no known bytes. Its context decides which site it joins.
zembrix_sites_record Placeless(long blocks, const char *context, const char *hint = nullptr) {
    zembrix_sites_record r{};
    r.blocks = blocks;
    r.context = context;
    r.hint = hint;
    return r;
}

// Each test gets a fresh table, set up and freed around it, so records and counts never carry
// over. Fixtures that add their own SetUp or TearDown must call these two as well.
class Sites : public ::testing::Test {
protected:
    void SetUp() override { zembrix_sites_init(&table_); }
    void TearDown() override { zembrix_sites_free(&table_); }

    // A failed ASSERT in a helper returns from the helper alone; the test body goes on with the
    // record missing. The NULL last argument means that no ref is wanted; tests that grow a record
    // later call zembrix_sites_add themselves to get one.
    void Add(const zembrix_sites_record &r) { ASSERT_EQ(zembrix_sites_add(&table_, &r, nullptr), 0); }
    // The result copies the pointers, not the sites they point to. Tests that change the table
    // call this again rather than reuse an earlier result.
    std::vector<const zembrix_site *> Sorted() {
        const zembrix_site **sorted = nullptr;
        const size_t n = zembrix_sites_sorted(&table_, &sorted);
        EXPECT_NE(sorted, nullptr);
        return std::vector<const zembrix_site *>(sorted, sorted + n);
    }

    zembrix_sites table_;
};

// What a site shows: its key and figures; "" for a NULL file.
struct SiteView {
    std::string file;
    long line;
    uint64_t blocks, bytes;
    bool sized;
    size_t min_size, max_size;
};
// Two unsized views are equal whatever their min and max hold, since these mean nothing without a
// size. Testing a.sized alone is enough there, because a.sized == b.sized has already held.
bool operator==(const SiteView &a, const SiteView &b) {
    return a.file == b.file && a.line == b.line && a.blocks == b.blocks && a.bytes == b.bytes && a.sized == b.sized &&
           (!a.sized || (a.min_size == b.min_size && a.max_size == b.max_size));
}
// GoogleTest finds this by argument lookup and uses it in failure messages. The range is left out
// for unsized views, to match what the comparison looks at.
void PrintTo(const SiteView &s, std::ostream *os) {
    *os << "{" << s.file << ":" << s.line << ", " << s.blocks << " blocks, " << s.bytes << " bytes";
    if (s.sized) *os << ", " << s.min_size << ".." << s.max_size;
    *os << "}";
}
// A NULL file becomes "", so a view can't tell a site without a place from one with an empty name.
// Contexts and hints are not copied either; tests that care about them read the site itself.
SiteView View(const zembrix_site *s) {
    return {s->file ? s->file : "", s->line, s->blocks, s->bytes, s->sized != 0, s->min_size, s->max_size};
}

// The name becomes the end of the test's name, so it must be letters, digits or underscores and
// differ from the others in the suite. The records hold bare pointers, which is fine for the
// string literals used below.
struct KeyCase {
    const char *name;
    std::vector<zembrix_sites_record> records;
    std::vector<SiteView> sites;  // in report order
};
void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }
// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in next to the one from Sites.
class SiteKeys : public Sites, public ::testing::WithParamInterface<KeyCase> {};

// Comparing the whole vectors checks the number of sites and their report order as well as their
// figures.
TEST_P(SiteKeys, FoldRecordsIntoTheirSites) {
    for (const zembrix_sites_record &r : GetParam().records) Add(r);
    std::vector<SiteView> got;
    for (const zembrix_site *s : Sorted()) got.push_back(View(s));
    EXPECT_EQ(got, GetParam().sites);
}

// The file is set but placed stays 0, so the name is known while line and size are not. Two such
// records with the same text fold into one site of 2 blocks, 0 bytes and no size range.
zembrix_sites_record Cut(const char *start) {
    zembrix_sites_record r{};
    r.file = start;
    r.blocks = 1;
    r.cut = 1;
    return r;
}

// In the first case the bytes are 3*32 + 1*8 + 2*64 = 232 over 6 blocks, with sizes from 8 to 64.
// In the last, Suite.A gathers 3 + 4 = 7 blocks, Suite.B has 2, and the two records with no
// context share one site of 1 + 1 = 2. Those last two sites tie at 2 blocks, but their views are
// equal, so the expectation does not depend on which comes first.
INSTANTIATE_TEST_SUITE_P(
    Rules, SiteKeys,
    ::testing::Values(
        KeyCase{"OneLineFoldsItsRunsAndSizes",
                {Placed("src/a.c", 12, 32, 3), Placed("src/a.c", 12, 8), Placed("src/a.c", 12, 64, 2)},
                {{"src/a.c", 12, 6, 96 + 8 + 128, true, 8, 64}}},
        KeyCase{"LinesAndFilesAreSitesOfTheirOwn",
                {Placed("src/a.c", 12, 4), Placed("src/a.c", 13, 4), Placed("src/b.c", 12, 4)},
                {{"src/a.c", 12, 1, 4, true, 4, 4}, {"src/a.c", 13, 1, 4, true, 4, 4}, {"src/b.c", 12, 1, 4, true, 4, 4}}},
        KeyCase{"LineZeroPlacesByTheirText",
                {Placed("zembrix::deleter", 0, 16), Placed("zembrix::deleter", 0, 24),
                 Placed("libxml2.so.2: xmlStrndup+0x2c [/usr/lib/libxml2.so.2+0x5a2c3]", 0, 5)},
                {{"zembrix::deleter", 0, 2, 40, true, 16, 24},
                 {"libxml2.so.2: xmlStrndup+0x2c [/usr/lib/libxml2.so.2+0x5a2c3]", 0, 1, 5, true, 5, 5}}},
        KeyCase{"ANegativeLineIsNoLine",
                {Placed("src/a.c", -7, 2), Placed("src/a.c", 0, 2)},
                {{"src/a.c", 0, 2, 4, true, 2, 2}}},
        KeyCase{"ACutNameIsItsTextWithoutASize",
                {Cut("very/long/na"), Cut("very/long/na")},
                {{"very/long/na", 0, 2, 0, false, 0, 0}}},
        KeyCase{"NoPlaceMakesOneSitePerContext",
                {Placeless(3, "Suite.A"), Placeless(2, "Suite.B"), Placeless(4, "Suite.A"), Placeless(1, nullptr),
                 Placeless(1, nullptr)},
                {{"", 0, 7, 0, false, 0, 0}, {"", 0, 2, 0, false, 0, 0}, {"", 0, 2, 0, false, 0, 0}}}),
    [](const ::testing::TestParamInfo<KeyCase> &p) { return std::string(p.param.name); });

// Suite.A ends with 2 + 1 = 3 blocks against 1 for Suite.B, which puts it first in the order;
// neither site has known bytes. The third record folds into Suite.A, but its different hint is
// dropped, as the site already has one.
TEST_F(Sites, NoPlaceSitesKeepTheirContextAndFirstHint) {
    Add(Placeless(2, "Suite.A", "tests/a_test.cpp"));
    Add(Placeless(1, "Suite.B", "tests/b_test.cpp"));
    Add(Placeless(1, "Suite.A", "tests/other.cpp"));
    const std::vector<const zembrix_site *> sites = Sorted();
    ASSERT_EQ(sites.size(), 2u);
    ASSERT_EQ(sites[0]->contexts_count, 1u);
    EXPECT_STREQ(sites[0]->contexts[0], "Suite.A");
    EXPECT_STREQ(sites[0]->hint, "tests/a_test.cpp");
    EXPECT_EQ(sites[0]->blocks, 3u);
    EXPECT_STREQ(sites[1]->contexts[0], "Suite.B");
    EXPECT_STREQ(sites[1]->hint, "tests/b_test.cpp");
}

// Every record has the same file and line, so all contexts land on one site and go past its cap by
// 5.
TEST_F(Sites, ContextsAreDistinctInFirstSeenOrderAndCappedWithACount) {
    std::vector<std::string> names;
    for (int i = 0; i < ZEMBRIX_SITES_CONTEXTS_KEPT + 5; ++i) names.push_back("Suite.T" + std::to_string(i));
    for (int round = 0; round < 2; ++round) {  // each seen twice: the second time changes nothing
        for (const std::string &name : names) Add(Placed("src/a.c", 1, 4, 1, name.c_str()));
    }
    Add(Placed("src/a.c", 1, 4, 1, nullptr));  // no context: none counted
    const std::vector<const zembrix_site *> sites = Sorted();
    ASSERT_EQ(sites.size(), 1u);
    ASSERT_EQ(sites[0]->contexts_count, size_t{ZEMBRIX_SITES_CONTEXTS_KEPT});
    // A std::string on one side makes this compare text, not addresses.
    for (size_t i = 0; i < sites[0]->contexts_count; ++i) EXPECT_EQ(sites[0]->contexts[i], names[i]);
    // The 5 names past the cap were each added twice, yet the count is 5 and not 10: it counts
    // distinct contexts, not sightings.
    EXPECT_EQ(sites[0]->contexts_folded, 5u);
    // Blocks are counted for every record, whether its context was kept, folded or absent: two
    // rounds over all names plus the one without a context.
    EXPECT_EQ(sites[0]->blocks, 2u * names.size() + 1);
}

// Each record has a line of its own, so each makes its own site. This keeps the cap on records
// apart from the sites, which must still number all of them.
TEST_F(Sites, TheFirstRecordsAreKeptAndTheRestOnlyCounted) {
    const long kMore = 500;
    for (long i = 0; i < ZEMBRIX_SITES_RECORDS_KEPT + kMore; ++i) Add(Placed(i % 2 ? "odd.c" : "even.c", i + 1, 8));
    ASSERT_EQ(table_.records_count, size_t{ZEMBRIX_SITES_RECORDS_KEPT});
    EXPECT_EQ(table_.records_folded, uint64_t(kMore));
    for (size_t i = 0; i < table_.records_count; ++i) {
        // Lines were given out as i + 1 in the order of adding, so this shows that the kept
        // records are the first ones, still in that order.
        ASSERT_EQ(table_.records[i].line, long(i) + 1);
        // Kept records share their site's one copy of the name.
        const zembrix_site *site = nullptr;
        // Looking up by line alone is enough, as no two sites here share a line, even across the
        // two files.
        for (size_t s = 0; s < table_.count; ++s) {
            if (table_.sites[s].line == table_.records[i].line) site = &table_.sites[s];
        }
        ASSERT_NE(site, nullptr);
        // Both sides are char pointers, so this compares addresses on purpose: equal text in a
        // second copy would fail.
        EXPECT_EQ(table_.records[i].file, site->file);
    }
    EXPECT_EQ(Sorted().size(), size_t(ZEMBRIX_SITES_RECORDS_KEPT + kMore));  // every record is in a site
}

// A ref filled in by add names one record, and grow changes that record and its site together by a
// signed number of blocks. The order of adding matters here: rest gets index 0 in the kept records
// and detail gets index 1.
TEST_F(Sites, GrowingARecordMovesItsSiteAndShrinkingItAwayDropsIt) {
    zembrix_sites_ref rest{}, detail{};
    zembrix_sites_record r = Placeless(5, "Suite.A");
    ASSERT_EQ(zembrix_sites_add(&table_, &r, &rest), 0);
    r = Placed("src/a.c", 3, 10);
    ASSERT_EQ(zembrix_sites_add(&table_, &r, &detail), 0);
    EXPECT_EQ(detail.kept, 1);

    // The detail goes from 1 to 3 blocks of 10 bytes, so its site shows 30 bytes. The rest goes
    // from 5 to 2 blocks with no bytes known, which is why it sorts second.
    EXPECT_EQ(zembrix_sites_grow(&table_, &detail, 2), 0);
    EXPECT_EQ(zembrix_sites_grow(&table_, &rest, -3), 0);
    EXPECT_EQ(table_.records[0].blocks, 2);
    EXPECT_EQ(table_.records[1].blocks, 3);
    std::vector<const zembrix_site *> sites = Sorted();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(View(sites[0]), (SiteView{"src/a.c", 3, 3, 30, true, 10, 10}));
    EXPECT_EQ(View(sites[1]), (SiteView{"", 0, 2, 0, false, 0, 0}));

    // The return value tells the two outcomes apart: 0 when the record still has blocks, 1 when
    // its last ones went and it was removed.
    EXPECT_EQ(zembrix_sites_grow(&table_, &rest, -2), 1);  // none left: taken out
    // The ref is set to -1, so it no longer names a kept record.
    EXPECT_EQ(rest.kept, -1);
    ASSERT_EQ(table_.records_count, 1u);
    // The remaining record has moved down to index 0, although detail was given index 1 when it
    // was added. An index taken before a removal may thus name another place after it.
    EXPECT_STREQ(table_.records[0].file, "src/a.c");
    sites = Sorted();
    ASSERT_EQ(sites.size(), 1u);  // a site with no block is in no output
    EXPECT_STREQ(sites[0]->file, "src/a.c");
}

// The records are added in an order that differs from the expected one, so an unsorted result
// would fail. Each rule is needed for some pair: a.c:9 leads the 10-byte sites with its 2 blocks,
// then file and line settle the ties.
TEST_F(Sites, OrderIsBytesThenBlocksThenFileThenLine) {
    Add(Placed("b.c", 2, 10));      // 10 bytes, 1 block
    Add(Placed("a.c", 9, 5, 2));    // 10 bytes, 2 blocks
    Add(Placed("a.c", 3, 10));      // 10 bytes, 1 block: a.c before b.c
    Add(Placed("a.c", 1, 10));      // and line 1 before line 3
    Add(Placed("z.c", 1, 100));
    // Fifty blocks are more than any other site has, yet it comes last, because bytes are compared
    // first and it has none known.
    Add(Placeless(50, "Suite.A"));  // blocks, but no bytes known
    std::vector<std::string> got;
    // The inner parentheses build a std::string first; adding the bare ":" literal straight to a
    // char pointer would not compile.
    for (const zembrix_site *s : Sorted()) got.push_back((s->file ? s->file : "-") + (":" + std::to_string(s->line)));
    EXPECT_EQ(got, (std::vector<std::string>{"z.c:1", "a.c:9", "a.c:1", "a.c:3", "b.c:2", "-:0"}));
}

// As with snprintf, a call with no buffer gives the full length without the end NUL. The second
// call gets n + 1 bytes so that the text fits with its NUL, which the resize then cuts off.
std::string Summary(zembrix_sites *t) {
    const long n = zembrix_sites_summary(t, nullptr, 0);
    EXPECT_GT(n, 0);
    std::string text(static_cast<size_t>(n) + 1, '\0');
    EXPECT_EQ(zembrix_sites_summary(t, &text[0], text.size()), n);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Sizes 10 to 130 add up to 910 bytes over 13 blocks; the placeless record adds 2 blocks and no
// bytes, hence 15 blocks at 14 sites. The ten largest run from 130 down to 40. The remaining four
// are the sites of 30, 20 and 10 bytes and the placeless one, which gives a heading, ten lines and
// one closing line.
TEST_F(Sites, TheSummaryNamesTheLargestTenAndCountsTheRest) {
    for (int i = 1; i <= 13; ++i) Add(Placed("src/s.c", i, size_t(i) * 10, 1, "Suite.T"));
    Add(Placeless(2, "Suite.P", "tests/p_test.cpp"));
    const std::string text = Summary(&table_);
    std::vector<std::string> lines;
    // Only text that ends in a newline becomes a line, so a summary without its last newline would
    // come out one line short.
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 12u) << text;
    EXPECT_EQ(lines[0], "Zembrix: 15 blocks (910 bytes known) still allocated at 14 sites; the largest:");
    EXPECT_EQ(lines[1], "  130 bytes in 1 block at src/s.c:13, in Suite.T");
    EXPECT_EQ(lines[10], "  40 bytes in 1 block at src/s.c:4, in Suite.T");
    EXPECT_EQ(lines[11], "  ... and 4 more sites");

    // A cut-off copy keeps the start and says the full length.
    char small[16];
    // The 16-byte buffer takes 15 characters and the NUL, while the return value is still the
    // length of the whole text.
    EXPECT_EQ(zembrix_sites_summary(&table_, small, sizeof small), long(text.size()));
    EXPECT_EQ(std::string(small), text.substr(0, sizeof small - 1));
}

// The 1000-byte site is left out of both totals as well as the list, so the heading says 2 blocks
// and 0 bytes and counts the suppressed site apart.
TEST_F(Sites, TheSummaryLeavesSuppressedSitesOutAndNamesPlacelessOnesByTheirTest) {
    Add(Placed("third_party/z.c", 1, 1000));
    Add(Placeless(2, "Suite.P", "tests/p_test.cpp"));
    zembrix_sites_suppressions s{};
    // The fields are the text, its line in the suppression file and the blocks matched so far. The
    // cast is there because text is a plain char pointer. This set lives on the stack and in a
    // literal, so it must not be passed to zembrix_sites_free_suppressions.
    zembrix_sites_pattern pattern{const_cast<char *>("third_party/*"), 1, 0};
    s.patterns = &pattern;
    s.count = 1;
    ASSERT_EQ(zembrix_sites_suppress(&table_, &s), 0);
    EXPECT_EQ(Summary(&table_), "Zembrix: 2 blocks (0 bytes known) still allocated at 1 site, 1 site suppressed; "
                                "the largest:\n  2 blocks with no place (see tests/p_test.cpp), in Suite.P\n");
}

struct GlobCase {
    const char *pattern, *subject;
    bool matches;
};
void PrintTo(const GlobCase &c, std::ostream *os) { *os << c.pattern << " ~ " << c.subject; }
class SiteGlobs : public ::testing::TestWithParam<GlobCase> {};
// The C function returns an int, so it is turned into a bool before it is compared; any nonzero
// value counts as a match.
TEST_P(SiteGlobs, MatchTheWholeSubject) {
    EXPECT_EQ(zembrix_sites_glob(GetParam().pattern, GetParam().subject) != 0, GetParam().matches)
        << GetParam().pattern << " against " << GetParam().subject;
}
// The subject is the file, a colon and the line, so a site without a place is ":0", and "*:0"
// matches it with an empty star. The pattern must reach the end of the subject, which is why "*:0"
// does not match "src/a.c:10". In the last case there is no b to find, and a matcher that retried
// every earlier star would take exponential time, so the test would seem to hang rather than fail.
INSTANTIATE_TEST_SUITE_P(
    Patterns, SiteGlobs,
    ::testing::Values(GlobCase{"third_party/*", "third_party/zlib/inflate.c:88", true},
                      GlobCase{"third_party/*", "src/third_party/x.c:1", false},
                      GlobCase{"*third_party/*", "src/third_party/x.c:1", true},
                      GlobCase{"src/cache.c:120", "src/cache.c:120", true},
                      GlobCase{"src/cache.c:120", "src/cache.c:1200", false},
                      GlobCase{"src/cache.c:120", "xsrc/cache.c:120", false},
                      GlobCase{"*:0", "zembrix::deleter:0", true},
                      GlobCase{"*:0", ":0", true},
                      GlobCase{"*:0", "src/a.c:10", false},
                      GlobCase{"*.c:1*", "a.c:15", true},
                      GlobCase{"a*b*c", "abXbYc", true},
                      GlobCase{"a*b*c", "abXbYcZ", false},
                      GlobCase{"**", "", true},
                      GlobCase{"?.c:1", "a.c:1", false},  // '?' is a literal
                      GlobCase{"[ab].c:1", "a.c:1", false},
                      GlobCase{"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b",
                               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}));

// A suppression file in a temporary directory, removed at the end.
class SuppressionFile : public ::testing::Test {
protected:
    // Only the latest path is remembered for removal, so a test should write one file. The counter
    // keeps names apart within a process.
    std::string Write(const std::string &text) {
        // The pid too: both libraries' suites run these tests at once, in one temporary directory.
        path_ = ::testing::TempDir() + "zembrix_supp_" + std::to_string(zembrix_sites_pid()) + "_" +
                std::to_string(counter_++) + ".txt";
        // Binary mode keeps "\r\n" and NUL bytes just as the test gives them; text mode on Windows
        // would change line ends.
        FILE *f = std::fopen(path_.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return path_;
    }
    // This runs after failed loads too, and after tests that loaded nothing, which is why s_
    // starts out zeroed.
    void TearDown() override {
        zembrix_sites_free_suppressions(&s_);
        if (!path_.empty()) std::remove(path_.c_str());
    }
    // The string returned by Write lives until the end of the whole expression, so its c_str()
    // stays valid during the load.
    int Load(const std::string &text) { return zembrix_sites_load_suppressions(&s_, Write(text).c_str(), error_, sizeof error_); }

    static int counter_;
    std::string path_;
    zembrix_sites_suppressions s_{};
    char error_[256] = "";
};
int SuppressionFile::counter_ = 0;

// A byte-order mark starts the file, not its first pattern; anywhere else
// it is a pattern's own bytes.
TEST_F(SuppressionFile, SkipsAByteOrderMarkAtTheStart) {
    ASSERT_EQ(Load("\xEF\xBB\xBFsrc/a.c:12\n\xEF\xBB\xBF*:0\n"), 0) << error_;
    ASSERT_EQ(s_.count, 2u);
    EXPECT_STREQ(s_.patterns[0].text, "src/a.c:12");
    EXPECT_EQ(s_.patterns[0].line, 1);
    EXPECT_EQ(zembrix_sites_match(&s_, "src/a.c", 12), &s_.patterns[0]);
    EXPECT_STREQ(s_.patterns[1].text, "\xEF\xBB\xBF*:0");
}

TEST_F(SuppressionFile, ReadsPatternsSkippingCommentsBlanksAndEndsOfLine) {
    ASSERT_EQ(Load("# vendored code\n\n  third_party/*  \r\nsrc/cache.c:120 # the cache's arena\n\t*:0\n"), 0) << error_;
    ASSERT_EQ(s_.count, 3u);
    EXPECT_STREQ(s_.patterns[0].text, "third_party/*");
    EXPECT_EQ(s_.patterns[0].line, 3);
    EXPECT_STREQ(s_.patterns[1].text, "src/cache.c:120");
    EXPECT_EQ(s_.patterns[1].line, 4);
    EXPECT_STREQ(s_.patterns[2].text, "*:0");
    EXPECT_EQ(s_.patterns[2].line, 5);
    EXPECT_EQ(std::string(s_.file), path_);
}

// The messages are zembrix-report's too (tests/report_tool/inputs_test.py
// reads the same ones): one file, one verdict, one wording.
struct MalformedCase {
    const char *name;
    std::string text;
    long line;
    const char *why;
};
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }
const char *const kNeverMatches = "no '*' and no ':LINE' at the end, so it matches nothing";
class MalformedSuppressions : public SuppressionFile, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedSuppressions, NameTheFileAndLine) {
    EXPECT_EQ(Load(GetParam().text), -1);
    EXPECT_EQ(std::string(error_),
              path_ + ":" + std::to_string(GetParam().line) + ": malformed suppression pattern: " + GetParam().why);
    EXPECT_EQ(s_.count, 0u);
    EXPECT_EQ(s_.patterns, nullptr);
}
INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedSuppressions,
    ::testing::Values(MalformedCase{"NoStarAndNoLine", "third_party/*\nsrc/a.c\n", 2, kNeverMatches},
                      MalformedCase{"NotALineAtTheEnd", "# x\n\nsrc/a.c:12x\n", 3, kNeverMatches},
                      MalformedCase{"AColonAlone", "src/a.c:\n", 1, kNeverMatches},
                      MalformedCase{"AControlCharacter", "src/\x01*.c\n", 1, "a control character"},
                      MalformedCase{"ATabInside", "src/a\t*.c\n", 1, "a control character"},
                      MalformedCase{"ANulByte", std::string("ok/*\nsrc/\0*.c\n", 14), 2, "a control character"},
                      MalformedCase{"TooLong", "*\n" + std::string(4097, 'x') + "*\n", 2, "longer than 4096 bytes"}),
    [](const ::testing::TestParamInfo<MalformedCase> &p) { return std::string(p.param.name); });

// The star counts towards the length: 4095 + 1 = 4096 characters are accepted.
TEST_F(SuppressionFile, AFullLengthPatternIsFine) {
    EXPECT_EQ(Load(std::string(4095, 'x') + "*\n"), 0) << error_;
    EXPECT_EQ(s_.count, 1u);
}

TEST_F(SuppressionFile, AnUnreadableFileIsAnErrorNamingIt) {
    const std::string missing = ::testing::TempDir() + "zembrix_no_such_file.txt";
    EXPECT_EQ(zembrix_sites_load_suppressions(&s_, missing.c_str(), error_, sizeof error_), -1);
    EXPECT_EQ(std::string(error_).rfind(missing + ": cannot read the suppression file: ", 0), 0u) << error_;
}

// The zlib site fits both of the first two patterns, but the first one in file order takes it.
// That pattern thus matches 3 + 2 = 5 blocks, and the second stays at 0 and is stale although it
// would have matched alone.
TEST_F(SuppressionFile, FirstMatchWinsCountsBlocksAndLeavesTheRestStale) {
    ASSERT_EQ(Load("third_party/*\nthird_party/zlib/*\n*:0\nsrc/cache.c:120\nnever/*\n"), 0) << error_;
    zembrix_sites t;
    zembrix_sites_init(&t);
    const zembrix_sites_record records[] = {Placed("third_party/zlib/a.c", 5, 8, 3), Placed("third_party/b.c", 1, 8, 2),
                                            Placed("zembrix::deleter", 0, 8), Placed("src/cache.c", 120, 8, 4),
                                            Placed("src/cache.c", 121, 8), Placeless(6, "Suite.P")};
    for (const zembrix_sites_record &r : records) ASSERT_EQ(zembrix_sites_add(&t, &r, nullptr), 0);
    ASSERT_EQ(zembrix_sites_suppress(&t, &s_), 0);
    // Without a reset of the counts at the start of each call, the first pattern would now show
    // 10.
    ASSERT_EQ(zembrix_sites_suppress(&t, &s_), 0);  // again: counted anew, not twice
    EXPECT_EQ(s_.patterns[0].matched, 5u);
    EXPECT_EQ(s_.patterns[1].matched, 0u);  // the first pattern took its blocks
    EXPECT_EQ(s_.patterns[2].matched, 1u + 6u);  // a no-place site is ":0"
    EXPECT_EQ(s_.patterns[3].matched, 4u);
    EXPECT_EQ(s_.patterns[4].matched, 0u);
    std::vector<std::string> stale;
    // NULL asks for the first stale pattern, and each result is passed back in to get the next,
    // until NULL ends the loop.
    for (const zembrix_sites_pattern *p = zembrix_sites_next_stale(&s_, nullptr); p; p = zembrix_sites_next_stale(&s_, p))
        stale.push_back(p->text);
    EXPECT_EQ(stale, (std::vector<std::string>{"third_party/zlib/*", "never/*"}));
    for (size_t i = 0; i < t.count; ++i) {
        const zembrix_site &site = t.sites[i];
        const zembrix_sites_pattern *p = zembrix_sites_match(&s_, site.file, site.line);
        // This compares pointers, so the site must hold the very text of the pattern that won, not
        // a copy. The patterns must therefore outlive any use of suppressed_by.
        EXPECT_EQ(site.suppressed_by, p ? p->text : nullptr) << (site.file ? site.file : "(no place)");
        if (site.file && std::strcmp(site.file, "src/cache.c") == 0 && site.line == 121) {
            EXPECT_EQ(p, nullptr);
        }
    }
    // The table goes first, while the pattern texts its sites point to are still there; TearDown
    // frees s_ afterwards.
    zembrix_sites_free(&t);
}

// Fingerprints are pinned to values of the formula worked out once, apart
// from this code (a one-off FNV-1a 64 in Python over the texts shown), so
// that the header, zembrix-report and the tests cannot drift together.
struct FingerprintCase {
    const char *name;
    const char *file;
    long line;
    const char *program, *context;
    const char *hex;
};
void PrintTo(const FingerprintCase &c, std::ostream *os) { *os << c.name; }
class SiteFingerprints : public ::testing::TestWithParam<FingerprintCase> {};

TEST_P(SiteFingerprints, AreFnv1a64OfTheKeysText) {
    char hex[17];
    zembrix_sites_fingerprint(GetParam().file, GetParam().line, GetParam().program, GetParam().context, hex);
    EXPECT_STREQ(hex, GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SiteFingerprints,
    ::testing::Values(
        // "src/a.c\n12": a placed site's, as every earlier version had it
        FingerprintCase{"Placed", "src/a.c", 12, nullptr, nullptr, "2816f1c3edb6e38b"},
        FingerprintCase{"PlacedNeedsNoProgram", "src/a.c", 12, "unit_tests", "Suite.A", "2816f1c3edb6e38b"},
        // "new without a place\n0"
        FingerprintCase{"PlacedWithoutALine", "new without a place", 0, nullptr, nullptr, "c13d307ec120921b"},
        // "\n0\n10\nunit_testsT.y\n", then the same context in another program
        FingerprintCase{"Placeless", nullptr, 0, "unit_tests", "T.y", "74bdd75496ffa8ad"},
        FingerprintCase{"PlacelessInAnotherProgram", nullptr, 0, "other_test", "T.y", "6d9ccc33990b41e2"},
        // "\n0\n0\nT.y\n" and "\n0\n0\n\n": no program known, no context
        FingerprintCase{"PlacelessOfNoProgram", nullptr, 0, nullptr, "T.y", "4e356aa4ab346618"},
        FingerprintCase{"PlacelessEmpty", nullptr, 0, nullptr, nullptr, "761d67d100e52bc5"},
        // "\n0\n2\nabc\n" and "\n0\n1\nabc\n": where the program ends is part of the text
        FingerprintCase{"ProgramAb", nullptr, 0, "ab", "c", "7103bb5f29174001"},
        FingerprintCase{"ProgramA", nullptr, 0, "a", "bc", "8172f8615fc88666"}),
    [](const ::testing::TestParamInfo<FingerprintCase> &info) { return std::string(info.param.name); });

// A place-less site's fingerprint is its key's (program and context): the
// hint it is shown at is not part of it, so two tests of one source file
// have two.
TEST_F(Sites, APlacelessSitesFingerprintIsOfItsProgramAndContext) {
    Add(Placeless(2, "Suite.A", "tests/a_test.cpp"));
    Add(Placeless(1, "Suite.B", "tests/a_test.cpp"));
    const std::vector<const zembrix_site *> sites = Sorted();
    ASSERT_EQ(sites.size(), 2u);
    char hex[17];
    zembrix_sites_site_fingerprint(sites[0], "unit_tests", hex);
    EXPECT_STREQ(hex, "c28444d38c80c7fd");  // "\n0\n10\nunit_testsSuite.A\n"
    zembrix_sites_site_fingerprint(sites[1], "unit_tests", hex);
    EXPECT_STREQ(hex, "c27a02d38c780352");  // "\n0\n10\nunit_testsSuite.B\n"
}

// After the write the file position is the length of the output, so ftell sizes the string. The
// rewind is needed as well, because C requires a reposition between writing to a stream and
// reading from it.
std::string JsonString(const char *text) {
    FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    zembrix_sites_json_string(f, text);
    std::string out(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(&out[0], 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

struct EscapeCase {
    const char *name, *text, *json;
};
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }
class SiteJsonStrings : public ::testing::TestWithParam<EscapeCase> {};
// JsonString returns a std::string, so this compares text and not pointers.
TEST_P(SiteJsonStrings, AreValidJsonWithInvalidUtf8Replaced) {
    EXPECT_EQ(JsonString(GetParam().text), GetParam().json);
}
// Each byte that is not part of valid UTF-8 gets its own replacement: the cut "\xe2\x82" gives two
// and the three-byte surrogate gives three. The literal "a\x80" "b" is split because b is a hex
// digit and would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Bytes, SiteJsonStrings,
    ::testing::Values(EscapeCase{"QuotesAndBackslashes", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      EscapeCase{"ControlCharacters", "\x01\t\n\x1f\x7f", "\"\\u0001\\u0009\\n\\u001f\\u007f\""},
                      EscapeCase{"ValidUtf8Kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
                      EscapeCase{"AStrayContinuationByte", "a\x80" "b", "\"a\\ufffdb\""},
                      EscapeCase{"ALatin1Byte", "caf\xe9.c", "\"caf\\ufffd.c\""},
                      EscapeCase{"ASequenceCutAtTheEnd", "x\xe2\x82", "\"x\\ufffd\\ufffd\""},
                      EscapeCase{"AnOverlongSlash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
                      EscapeCase{"ASurrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
                      EscapeCase{"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
                      EscapeCase{"NoTextIsNull", nullptr, "null"}),
    [](const ::testing::TestParamInfo<EscapeCase> &p) { return std::string(p.param.name); });

// "(none)" stands for a file that can't be opened, which keeps it apart from an empty file, read
// as "". Tests use it to show that no temporary is left.
std::string ReadFile(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "(none)";
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

TEST_F(Sites, TheProcessReportHoldsRecordsSitesAndSuppressions) {
    Add(Placed("src/a.c", 12, 32, 2, "Suite.T"));
    Add(Placeless(3, "Suite.P", "tests/p_test.cpp"));
    zembrix_sites_suppressions s{};
    zembrix_sites_pattern pattern{const_cast<char *>("*:0"), 4, 0};
    s.file = const_cast<char *>("supp.txt");
    s.patterns = &pattern;
    s.count = 1;
    ASSERT_EQ(zembrix_sites_suppress(&table_, &s), 0);
    const zembrix_sites_info info = {"unit_tests", 4242, "gtest", "located", &s, 2, nullptr, "5f3a9c01", nullptr};
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(zembrix_sites_write_json(f, &table_, &info), 0);
    std::string json(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    ASSERT_EQ(std::fread(&json[0], 1, json.size(), f), json.size());
    std::fclose(f);
    EXPECT_EQ(json,
              "{\n  \"format\": \"zembrix-leaks\",\n  \"version\": 1,\n  \"program\": \"unit_tests\",\n  \"pid\": 4242,\n"
              "  \"instance\": \"5f3a9c01\",\n  \"collector\": \"gtest\",\n  \"library\": \"located\",\n  \"leaks\": [\n"
              "    {\"file\": \"src/a.c\", \"line\": 12, \"size\": 32, \"blocks\": 2, \"folded\": 1, \"cut\": false, "
              "\"context\": \"Suite.T\"},\n"
              "    {\"file\": null, \"line\": null, \"size\": null, \"blocks\": 3, \"folded\": 2, \"cut\": false, "
              "\"context\": \"Suite.P\"}\n  ],\n  \"records_folded\": 0,\n  \"sites\": [\n"
              "    {\"file\": \"src/a.c\", \"line\": 12, \"blocks\": 2, \"bytes\": 64, \"min_size\": 32, \"max_size\": 32, "
              "\"contexts\": [\"Suite.T\"], \"contexts_folded\": 0, \"hint\": null, \"suppressed_by\": null},\n"
              "    {\"file\": null, \"line\": 0, \"blocks\": 3, \"bytes\": 0, \"min_size\": null, \"max_size\": null, "
              "\"contexts\": [\"Suite.P\"], \"contexts_folded\": 0, \"hint\": \"tests/p_test.cpp\", \"suppressed_by\": \"*:0\"}\n"
              "  ],\n  \"suppressions\": {\"file\": \"supp.txt\", \"patterns\": [\n"
              "    {\"pattern\": \"*:0\", \"line\": 4, \"matched\": 3}\n  ]},\n  \"refusals\": 2\n}\n");
}

// The instance is what tells two processes of one program and pid apart in
// the merge: the caller's, else this process's; an empty one is no member.
TEST_F(Sites, TheProcessReportSaysItsInstance) {
    char own[9];
    zembrix_sites_instance(own);
    const struct {
        const char *given, *member;
    } cases[] = {{nullptr, own}, {"0badcafe-2", "0badcafe-2"}, {"", nullptr}};
    for (const auto &c : cases) {
        zembrix_sites_info info = {"unit_tests", 4242, "gtest", "located", nullptr, 0, nullptr, c.given, nullptr};
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(zembrix_sites_write_json(f, &table_, &info), 0);
        std::string json(static_cast<size_t>(std::ftell(f)), '\0');
        std::rewind(f);
        ASSERT_EQ(std::fread(&json[0], 1, json.size(), f), json.size());
        std::fclose(f);
        if (c.member)
            EXPECT_NE(json.find(std::string("\"pid\": 4242,\n  \"instance\": \"") + c.member + "\",\n"), std::string::npos)
                << json;
        else
            EXPECT_EQ(json.find("\"instance\""), std::string::npos) << json;
    }
}

struct NameCase {
    const char *program;
    long pid;
    const char *instance, *collector, *name;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }
class SiteReportNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(SiteReportNames, KeepOnlySafeCharacters) {
    const NameCase &c = GetParam();
    char name[128];
    const size_t n = zembrix_sites_report_name(name, sizeof name, c.program, c.pid, c.instance, c.collector);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(n, std::strlen(c.name));
}
INSTANTIATE_TEST_SUITE_P(
    Programs, SiteReportNames,
    ::testing::Values(NameCase{"unit_tests", 4242, "0a1b2c3d", "gtest", "unit_tests.4242.0a1b2c3d.gtest.json"},
                      NameCase{"my prog (v2)", 7, "5f-2", "at-exit", "my_prog__v2_.7.5f-2.at-exit.json"},
                      NameCase{"../../etc/passwd", 1, "../x", "sweep", ".._.._etc_passwd.1..._x.sweep.json"},
                      NameCase{"caf\xc3\xa9-1.0", 12, "i", "report", "caf__-1.0.12.i.report.json"},
                      NameCase{"", 3, "", "gtest", "unknown.3.gtest.json"},
                      NameCase{nullptr, 3, nullptr, "gtest", "unknown.3.gtest.json"}));

// A program's name as long as a file name may be: the report's name keeps
// its first 128 bytes, so that it and its temporary still fit in 255.
TEST(SiteReportNames, ALongProgramNameIsCutToFitTheFileSystem) {
    const std::string program(255, 'p');
    char name[512];
    const size_t n = zembrix_sites_report_name(name, sizeof name, program.c_str(), 4242, "0a1b2c3d-100", "at-exit");
    EXPECT_EQ(std::string(name), std::string(128, 'p') + ".4242.0a1b2c3d-100.at-exit.json");
    EXPECT_EQ(n, std::strlen(name));
}

TEST(SiteReportNames, ACutCopyStillSaysTheFullLength) {
    char name[8];
    EXPECT_EQ(zembrix_sites_report_name(name, sizeof name, "unit_tests", 4242, "0a1b2c3d", "gtest"), 35u);
    EXPECT_STREQ(name, "unit_te");
}

// The instance is the process's: the same from every call, eight hex digits.
TEST(SiteReportNames, TheInstanceIsThisProcesssOwn) {
    char first[9], second[9];
    zembrix_sites_instance(first);
    zembrix_sites_instance(second);
    EXPECT_EQ(std::strlen(first), 8u);
    EXPECT_EQ(std::strspn(first, "0123456789abcdef"), 8u) << first;
#if defined(__linux__) || defined(_WIN32)
    EXPECT_STREQ(first, second);
#endif
}

#if defined(__linux__)
// The instance of a process that is pid 1 of a pid namespace of its own, as
// the first process of a container is; "" where namespaces cannot be made.
std::string InstanceInANewPidNamespace() {
    int channel[2];
    if (pipe(channel) != 0) return "";
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        if (unshare(CLONE_NEWPID) != 0) _exit(1);
        const pid_t first = fork();  // pid 1 of the new namespace
        if (first == 0) {
            char instance[9];
            zembrix_sites_instance(instance);
            _exit(getpid() == 1 && write(channel[1], instance, 8) == 8 ? 0 : 1);
        }
        int status = 0;
        _exit(first > 0 && waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(channel[1]);
    char got[9] = "";
    const ssize_t n = child > 0 ? read(channel[0], got, 8) : -1;
    close(channel[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return n == 8 ? std::string(got, 8) : std::string();
}

// Two containers sharing a report directory: both first processes are pid
// 1 of one boot, and only their start times tell them apart.
// This process's start time as /proc/self/stat gives it (field 22), or "".
std::string OwnStartTime() {
    FILE *in = std::fopen("/proc/self/stat", "rb");
    if (!in) return "";
    char text[1024];
    const size_t got = std::fread(text, 1, sizeof text - 1, in);
    std::fclose(in);
    text[got] = '\0';
    const char *at = std::strrchr(text, ')');
    for (int field = 2; at && *at && field < 22; ++at) field += *at == ' ';
    return at ? std::string(at, std::strcspn(at, " ")) : "";
}

// A child forked two clock ticks after this process started, as the second
// namespace's first process will be, has a start time of its own; under an
// emulator (qemu-user) /proc/self/stat gives every child the emulator's.
bool StartTimesTellForksApart() {
    int channel[2];
    if (pipe(channel) != 0) return false;
    const long tick_ns = 1000000000L / sysconf(_SC_CLK_TCK);
    const struct timespec wait = {0, 2 * tick_ns};
    nanosleep(&wait, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const std::string own = OwnStartTime();
        _exit(write(channel[1], own.c_str(), own.size()) == static_cast<ssize_t>(own.size()) ? 0 : 1);
    }
    close(channel[1]);
    char got[64] = "";
    const ssize_t n = child > 0 ? read(channel[0], got, sizeof got - 1) : -1;
    close(channel[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return n > 0 && std::string(got, static_cast<size_t>(n)) != OwnStartTime();
}

TEST(SiteReportNames, TheInstanceTellsApartOnePidStartedTwice) {
    if (!StartTimesTellForksApart()) GTEST_SKIP() << "this system's /proc/self/stat gives forks no start time of their own";
    const std::string first = InstanceInANewPidNamespace();
    if (first.empty()) GTEST_SKIP() << "no pid namespace can be made here";
    // Two clock ticks later: a start time of its own.
    const long tick_ns = 1000000000L / sysconf(_SC_CLK_TCK);
    const struct timespec wait = {0, 2 * tick_ns};
    nanosleep(&wait, nullptr);
    const std::string second = InstanceInANewPidNamespace();
    ASSERT_EQ(second.size(), 8u);
    EXPECT_NE(first, second);
}
#endif

// The first check ties the test to the build: the executable's name must start with "zembrix_".
// That also makes it too long for the 4-byte buffer below, whatever follows the prefix.
TEST(SiteProgram, IsThisExecutablesBaseName) {
    char program[256];
#if defined(__linux__) || defined(_WIN32)
    ASSERT_EQ(zembrix_sites_program(program, sizeof program), 0);
    EXPECT_EQ(std::string(program).rfind("zembrix_", 0), 0u) << program;  // the suite's own name
    EXPECT_EQ(std::strpbrk(program, "/\\"), nullptr) << program;
    EXPECT_EQ(std::string(program).find(".exe"), std::string::npos) << program;
    char tiny[4];
    EXPECT_EQ(zembrix_sites_program(tiny, sizeof tiny), -1);  // no room: nothing half written
    EXPECT_STREQ(tiny, "");
#else
    // On other platforms the call is expected to report failure rather than a made-up name.
    EXPECT_EQ(zembrix_sites_program(program, sizeof program), -1);
#endif
}

const char kName[] = "probe.77.i1.sweep.json";
const char kNext[] = "probe.77.i1-2.sweep.json";  // where kName is taken

// A directory of its own, emptied and removed at the end.
class ReportDir : public Sites {
protected:
    void SetUp() override {
        Sites::SetUp();
        dir_ = ::testing::TempDir() + "zembrix_report_dir_" + std::to_string(zembrix_sites_pid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
#if defined(_WIN32)
        ASSERT_EQ(_mkdir(dir_.c_str()), 0) << dir_;
#else
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0) << dir_;
#endif
    }
    void TearDown() override {
        for (const char *report : {kName, kNext, "probe.77.i1-3.sweep.json"}) {
            for (const std::string &name : {std::string(report), std::string(report) + ".tmp"}) {
                const std::string path = dir_ + "/" + name;
#if defined(_WIN32)
                _rmdir(path.c_str());
#else
                rmdir(path.c_str());
#endif
                std::remove(path.c_str());
            }
        }
#if defined(_WIN32)
        _rmdir(dir_.c_str());
#else
        rmdir(dir_.c_str());
#endif
        zembrix_sites_free_claim(&claim_);
        Sites::TearDown();
    }
    int Write() { return zembrix_sites_write_report_dir(dir_.c_str(), &table_, &info_, error_, sizeof error_); }

    std::string dir_;
    zembrix_sites_claim claim_{};
    zembrix_sites_info info_ = {"probe", 77, "sweep", "plain", nullptr, 0, nullptr, "i1", &claim_};
    char error_[512] = "";
};

TEST_F(ReportDir, WritesTheNamedFileAndNoTemporary) {
    Add(Placeless(2, "fault sweep, run 3"));
    ASSERT_EQ(Write(), 0) << error_;
    const std::string json = ReadFile(dir_ + "/" + kName);
    EXPECT_EQ(json.rfind("{\n  \"format\": \"zembrix-leaks\",", 0), 0u) << json;
    EXPECT_NE(json.find("\"collector\": \"sweep\""), std::string::npos);
    EXPECT_NE(json.find("\"instance\": \"i1\""), std::string::npos);
    EXPECT_NE(json.find("\"contexts\": [\"fault sweep, run 3\"]"), std::string::npos);
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
    EXPECT_EQ(ReadFile(dir_ + "/" + kName + ".tmp"), "(none)");

    Add(Placeless(1, "fault sweep, run 4"));  // written again by its claim: its own file replaced whole
    ASSERT_EQ(Write(), 0) << error_;
    EXPECT_NE(ReadFile(dir_ + "/" + kName).find("\"fault sweep, run 4\""), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ + "/" + kNext), "(none)");
}

// Another writer with the same name (no claim: another process with this
// pid and instance) takes the next name; the first report stays as it was.
TEST_F(ReportDir, AReportOfAnotherWriterIsNeverReplaced) {
    Add(Placeless(2, "first process"));
    ASSERT_EQ(Write(), 0) << error_;
    const std::string first = ReadFile(dir_ + "/" + kName);
    zembrix_sites_claim other{};
    info_.claim = &other;
    Add(Placeless(1, "second process"));
    ASSERT_EQ(Write(), 0) << error_;
    EXPECT_EQ(ReadFile(dir_ + "/" + kName), first);
    EXPECT_NE(ReadFile(dir_ + "/" + kNext).find("\"second process\""), std::string::npos);
    ASSERT_NE(other.path, nullptr);
    EXPECT_EQ(std::string(other.path), dir_ + "/" + kNext);
    // Each report says the instance its name has, which sets the second
    // process apart in the merge; a rewrite says it again.
    EXPECT_NE(first.find("\"instance\": \"i1\""), std::string::npos) << first;
    Add(Placeless(1, "second process, again"));
    ASSERT_EQ(Write(), 0) << error_;
    const std::string second = ReadFile(dir_ + "/" + kNext);
    EXPECT_NE(second.find("\"second process, again\""), std::string::npos);
    EXPECT_NE(second.find("\"instance\": \"i1-2\""), std::string::npos) << second;
    zembrix_sites_free_claim(&other);
    info_.claim = nullptr;  // a one-off write: never a taken name either
    ASSERT_EQ(Write(), 0) << error_;
    EXPECT_NE(ReadFile(dir_ + "/probe.77.i1-3.sweep.json").find("\"instance\": \"i1-3\""), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ + "/" + kName), first);
}

// A temporary under the name is another writer's, still writing (or one
// that died doing so): never opened, never truncated; the next name.
TEST_F(ReportDir, AnotherWritersTemporaryIsLeftAlone) {
    const std::string temporary = dir_ + "/" + kName + ".tmp";
    {
        std::FILE *out = std::fopen(temporary.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fputs("{\n  \"format\": \"zembrix-le", out);
        std::fclose(out);
    }
    ASSERT_EQ(Write(), 0) << error_;
    EXPECT_EQ(ReadFile(temporary), "{\n  \"format\": \"zembrix-le");
    EXPECT_EQ(ReadFile(dir_ + "/" + kName), "(none)");
    EXPECT_NE(ReadFile(dir_ + "/" + kNext), "(none)");
}

// Whatever holds the name (here a directory) is left alone: the next name.
TEST_F(ReportDir, ANameTakenByADirectoryIsPassedOver) {
    const std::string taken = dir_ + "/" + kName;
#if defined(_WIN32)
    ASSERT_EQ(_mkdir(taken.c_str()), 0);
#else
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
#endif
    ASSERT_EQ(Write(), 0) << error_;
    EXPECT_NE(ReadFile(dir_ + "/" + kNext), "(none)");
    EXPECT_EQ(ReadFile(taken + ".tmp"), "(none)");
}

#if !defined(_WIN32)
// Two processes with the same pid and instance, one after the other as a
// reused pid or at once in two pid namespaces: two files, both whole.
TEST_F(ReportDir, TwoProcessesWithOneNameWriteTwoFiles) {
    for (const char *context : {"first process", "second process"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            zembrix_sites_claim own{};
            info_.claim = &own;  // a claim of its own, as the process's collector has
            Add(Placeless(1, context));
            _exit(Write() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_NE(ReadFile(dir_ + "/" + kName).find("\"first process\""), std::string::npos);
    EXPECT_NE(ReadFile(dir_ + "/" + kNext).find("\"second process\""), std::string::npos);
}

// A link left at the name, pointing nowhere (or anywhere): the name reads
// as free, but putting the report in place finds it taken, and the report
// goes to the next name; nothing is written through the link.
TEST_F(ReportDir, ALinkAtTheNameIsPassedOverWhenPuttingInPlace) {
    const std::string link = dir_ + "/" + kName, target = dir_ + "/nowhere";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(Write(), 0) << error_;
    EXPECT_EQ(ReadFile(target), "(none)");
    EXPECT_NE(ReadFile(dir_ + "/" + kNext), "(none)");
    EXPECT_EQ(ReadFile(link + ".tmp"), "(none)");
    ASSERT_NE(claim_.path, nullptr);
    EXPECT_EQ(std::string(claim_.path), dir_ + "/" + kNext);
    std::remove(link.c_str());
}

// A claim inherited through fork is the parent's file: the child writes its own.
TEST_F(ReportDir, AForkedChildDoesNotReplaceItsParentsReport) {
    Add(Placeless(1, "parent"));
    ASSERT_EQ(Write(), 0) << error_;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Add(Placeless(1, "child"));
        _exit(Write() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadFile(dir_ + "/" + kName).find("\"child\""), std::string::npos);
    EXPECT_NE(ReadFile(dir_ + "/" + kNext).find("\"child\""), std::string::npos);
}
#endif

TEST_F(ReportDir, FillsInThisProcessWhereTheCallerDoesNot) {
    info_.program = nullptr;
    info_.pid = -1;
    info_.instance = nullptr;
    ASSERT_EQ(Write(), 0) << error_;
    char program[256], name[512], instance[9];
    ASSERT_EQ(zembrix_sites_program(program, sizeof program), 0);
    zembrix_sites_instance(instance);
    zembrix_sites_report_name(name, sizeof name, program, zembrix_sites_pid(), instance, "sweep");
    const std::string path = dir_ + "/" + name;
    const std::string json = ReadFile(path);
    EXPECT_NE(json.find("\"pid\": " + std::to_string(zembrix_sites_pid())), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"program\": \"") + program + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"instance\": \"") + instance + "\""), std::string::npos) << json;
    std::remove(path.c_str());
}

TEST_F(ReportDir, AMissingDirectoryIsAnErrorNamingIt) {
    const std::string missing = dir_ + "/no/such/dir";
    EXPECT_EQ(zembrix_sites_write_report_dir(missing.c_str(), &table_, &info_, error_, sizeof error_), -1);
    // The check stops after the report's name, so the message may go on with a suffix such as
    // ".tmp" or with the reason.
    EXPECT_EQ(std::string(error_).rfind(missing + "/" + kName, 0), 0u) << error_;
}

// A name that cannot even be looked up is no name another writer holds:
// the error is the file system's own reason, from the first name tried,
// not a hundred names passed over and "no free name".
TEST_F(ReportDir, ADirectoryThatIsAFileIsAnErrorNamingWhy) {
    const std::string file = dir_ + "/" + kName + "-dir";
    {
        std::FILE *out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fclose(out);
    }
    EXPECT_EQ(zembrix_sites_write_report_dir(file.c_str(), &table_, &info_, error_, sizeof error_), -1);
    std::remove(file.c_str());
    EXPECT_EQ(std::string(error_).rfind(file + "/" + kName, 0), 0u) << error_;
    EXPECT_EQ(std::string(error_).find("no free name"), std::string::npos) << error_;
}

#if !defined(_WIN32)
// The longest program name a file system takes still gets its report.
TEST_F(ReportDir, ALongProgramNameStillWritesItsReport) {
    const std::string program(255, 'p');
    info_.program = program.c_str();
    ASSERT_EQ(Write(), 0) << error_;
    ASSERT_NE(claim_.path, nullptr);
    const std::string path = claim_.path;
    EXPECT_NE(ReadFile(path).find("\"program\": \"" + program + "\""), std::string::npos);
    std::remove(path.c_str());
}
#endif

// Its own file, gone and a directory in its place: the rewrite fails,
// naming the file, and leaves no temporary.
TEST_F(ReportDir, APutInPlaceThatFailsLeavesNoTemporary) {
    ASSERT_EQ(Write(), 0) << error_;
    const std::string taken = dir_ + "/" + kName;
    ASSERT_EQ(std::remove(taken.c_str()), 0);
#if defined(_WIN32)
    ASSERT_EQ(_mkdir(taken.c_str()), 0);
#else
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
#endif
    EXPECT_EQ(Write(), -1);
    EXPECT_NE(std::string(error_).find("in place"), std::string::npos) << error_;
    EXPECT_EQ(ReadFile(taken + ".tmp"), "(none)");
}

#if defined(__linux__)
// A write the file system refuses part way (the file size limit): the
// report already there stays whole, and no temporary is left.
TEST_F(ReportDir, AWriteThatFailsLeavesTheLastReportWhole) {
    Add(Placed("src/a.c", 1, 4));
    ASSERT_EQ(Write(), 0) << error_;
    const std::string before = ReadFile(dir_ + "/" + kName);
    for (int i = 0; i < 2000; ++i) Add(Placed("src/a_rather_long_name_to_fill_the_file.c", i + 2, 4));

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int written = Write();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(written, -1);
    EXPECT_NE(std::string(error_).find(kName), std::string::npos) << error_;
    EXPECT_EQ(ReadFile(dir_ + "/" + kName), before);
    EXPECT_EQ(ReadFile(dir_ + "/" + kName + ".tmp"), "(none)");
}
#endif

}  // namespace
}  // namespace zt
