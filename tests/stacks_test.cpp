// Stacked hook places (zembrix/detail/sites/stack.h): the texts that are a
// stack and those that stay plain places, the key and short name a stack
// gets, and the collectors' sites, suppressions and texts for blocks the
// located library was handed such a text for, with line 0, as the hooks do.
#include <zembrix/detail/collect.h>

#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zt {
namespace {

const std::string kStrdup = "libxml2.so.2: xmlStrdup+0x3f [/usr/lib/x86_64-linux-gnu/libxml2.so.2+0xcfdaf]";
const std::string kGetProp = "libxml2.so.2: xmlGetProp+0x1b [/usr/lib/x86_64-linux-gnu/libxml2.so.2+0x6a10b]";
const std::string kParse = "catalog: parse_item+0x2a [/home/u/src/catalog/build/catalog+0x11ab]";
const std::string kLoad = "catalog: load_catalog+0x51 [/home/u/src/catalog/build/catalog+0x1e21]";
const std::string kMain = "catalog: main+0x9 [/home/u/src/catalog/build/catalog+0x1f09]";
const std::string kStart = "libc.so.6+0x29d90 [/usr/lib/x86_64-linux-gnu/libc.so.6+0x29d90]";

std::string Stack(const std::vector<std::string> &frames) {
    std::string text;
    for (const std::string &f : frames) text += (text.empty() ? "" : " <- ") + f;
    return text;
}

// ------------------------------------------------------------ the parser

struct StackCase {
    const char *name;
    std::string text;
    size_t frames;       // 0: a plain place
    size_t host;
    std::string key;     // as zembrix-report keys it without a symbolizer
    std::string summary; // the short name the collectors' texts give
};
void PrintTo(const StackCase &c, std::ostream *os) { *os << c.name; }
class StackTexts : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackTexts, SplitIntoFramesKeyedByTheLibraryFramesAndTheHostFrame) {
    const StackCase &c = GetParam();
    zembrix_stack s;
    const int stacked = zembrix_stack_read(c.text.data(), c.text.size(), &s);
    const size_t as_key = zembrix_sites_stacked_key(c.text.c_str(), c.text.size(), 0, nullptr, 0);
    ASSERT_EQ(stacked, c.frames != 0);
    ASSERT_EQ(as_key == static_cast<size_t>(-1), c.frames == 0);
    if (!stacked) return;
    EXPECT_EQ(s.count, c.frames);
    EXPECT_EQ(s.host, c.host);
    std::string key(as_key, '\0');
    ASSERT_EQ(zembrix_sites_stacked_key(c.text.c_str(), c.text.size(), 0, &key[0], as_key + 1), as_key);
    EXPECT_EQ(key, c.key);
    EXPECT_LE(key.size(), c.text.size());
    std::string summary(zembrix_stack_summary(&s, nullptr, 0), '\0');
    zembrix_stack_summary(&s, &summary[0], summary.size() + 1);
    EXPECT_EQ(summary, c.summary);
    // Every frame as written, in order, and nothing else.
    std::vector<std::string> frames;
    zembrix_stack_frame f;
    for (size_t at = 0; zembrix_stack_next(&s, &at, &f);) frames.emplace_back(f.text, f.length);
    EXPECT_EQ(Stack(frames), c.text);
    EXPECT_EQ(frames.size(), c.frames);
    // Only line 0 is a hook's place.
    EXPECT_EQ(zembrix_sites_stacked_key(c.text.c_str(), c.text.size(), 7, nullptr, 0), static_cast<size_t>(-1));
}

std::string Frames(int n, const std::string &frame) {
    std::vector<std::string> all(static_cast<size_t>(n), frame);
    return Stack(all);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, StackTexts,
    ::testing::Values(
        StackCase{"ThreeFrames", Stack({kStrdup, kGetProp, kParse}), 3, 2,
                  "libxml2.so.2: xmlStrdup+0x3f <- libxml2.so.2: xmlGetProp+0x1b <- catalog: parse_item+0x2a",
                  "catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f"},
        StackCase{"CallersPastTheHostAreNoPartOfTheKey", Stack({kStrdup, kParse, kLoad, kMain, kStart}), 5, 1,
                  "libxml2.so.2: xmlStrdup+0x3f <- catalog: parse_item+0x2a",
                  "catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f"},
        StackCase{"OneModuleThroughoutIsHostedAtItsLastFrame", Stack({kParse, kLoad, kMain}), 3, 2,
                  "catalog: parse_item+0x2a <- catalog: load_catalog+0x51 <- catalog: main+0x9",
                  "catalog: main+0x9, through catalog: parse_item+0x2a"},
        StackCase{"NoSymbolAndNoModule",
                  Stack({"libz.so.1+0x00a0 [/lib/libz.so.1+0xa0]", "?+0x7f3a2b [?+0x7f3a2b]", kParse}), 3, 1,
                  "libz.so.1+0xa0 <- ?", "?, through libz.so.1+0xa0"},
        StackCase{"ASeparatorInsideAPathIsNoSplit",
                  Stack({"liba.so: f+0x1 [/o] <- dd/liba.so+0x2]", "app: main+0x3 [/app+0x4]"}), 2, 1,
                  "liba.so: f+0x1 <- app: main+0x3", "app: main+0x3, through liba.so: f+0x1"},
        StackCase{"TheDeepestStack", Frames(1024, kParse), 1024, 1023,
                  Frames(1024, "catalog: parse_item+0x2a"),
                  "catalog: parse_item+0x2a, through catalog: parse_item+0x2a"},
        StackCase{"OneFrameIsAPlainPlace", kStrdup, 0, 0, "", ""},
        StackCase{"MoreThanTheDeepestIsAPlainPlace", Frames(1025, kParse), 0, 0, "", ""},
        StackCase{"NothingAfterTheSeparator", kStrdup + " <- ", 0, 0, "", ""},
        StackCase{"AFrameWithoutItsBrackets", Stack({kStrdup, "catalog: parse_item+0x2a"}), 0, 0, "", ""},
        StackCase{"AFrameWithoutItsOffset", Stack({"libxml2.so.2: xmlStrdup [/l+0x1]", kParse}), 0, 0, "", ""},
        StackCase{"AnUpperCaseNumber", Stack({"libxml2.so.2: xmlStrdup+0x3F [/l+0x1]", kParse}), 0, 0, "", ""},
        StackCase{"ANumberOfSeventeenDigits", Stack({"liba.so+0x10000000000000000 [/l+0x1]", kParse}), 0, 0, "", ""},
        StackCase{"AnEmptySymbol", Stack({"liba.so: +0x1 [/l+0x1]", kParse}), 0, 0, "", ""},
        StackCase{"AnEmptyPath", Stack({"liba.so: f+0x1 [+0x1]", kParse}), 0, 0, "", ""},
        StackCase{"AFileAndLinePlace", "src/a.c <- src/b.c", 0, 0, "", ""}),
    [](const ::testing::TestParamInfo<StackCase> &info) { return std::string(info.param.name); });

// ------------------------------------------- through the located library

// The blocks the test leaked, checked, their texts read by a collector
// into a check's table as the listener and the at-exit check read them.
class StackedSites : public ZembrixTest {
protected:
    void SetUp() override {
        ZembrixTest::SetUp();
        if (!kLocated) GTEST_SKIP() << "the plain library names no place";
        zembrix_sites_init(&process_);
    }
    void TearDown() override {
        zembrix_collect_finish(&collect_);
        zembrix_sites_free(&process_);
        zembrix_sites_free_suppressions(&suppressions_);
        ZembrixTest::TearDown();
    }

    // What a hook does for a block it is asked for: the stack as the file,
    // line 0.
    void Leak(const std::string &stack, size_t size) {
        texts_.push_back(stack);
        ASSERT_NE(Malloc(size, texts_.back().c_str(), 0), nullptr);
    }
    void Check() {
        SetZembrixLogProc(CaptureLog);
        ClearEvents();
        zembrix_collect_begin(&collect_, &process_, "Suite.Test", nullptr);
        const int leaked = ZembrixCheckAndFree();
        for (const Event &e : Events()) zembrix_collect_text(&collect_, e.text.c_str());
        zembrix_collect_end(&collect_, leaked);
    }
    std::vector<const zembrix_site *> Sites() {
        const zembrix_site **sorted = nullptr;
        const size_t n = zembrix_sites_sorted(&collect_.check, &sorted);
        return std::vector<const zembrix_site *>(sorted, sorted + n);
    }
    void Suppress(const std::string &patterns) {
        // One file per process: ctest runs each case in its own process, many
        // at once, in one temporary directory, and a shared name let one case
        // load another's patterns (or a file another had just truncated).
        const std::string path =
            ::testing::TempDir() + "zembrix_stacks_supp_" + std::to_string(zembrix_sites_pid()) + ".txt";
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(patterns.c_str(), f);
        std::fclose(f);
        char error[256];
        const int loaded = zembrix_sites_load_suppressions(&suppressions_, path.c_str(), error, sizeof error);
        std::remove(path.c_str());
        ASSERT_EQ(loaded, 0) << error;
        zembrix_sites_suppress(&collect_.check, &suppressions_);
    }
    std::string SummaryOf() {
        char *summary = zembrix_collect_summary(&collect_);
        std::string out = summary ? summary : "";
        std::free(summary);
        return out;
    }
    std::string Suppressed() {
        std::string out(zembrix_collect_suppressed(&collect_, nullptr, 0), '\0');
        zembrix_collect_suppressed(&collect_, &out[0], out.size() + 1);
        return out;
    }

    std::vector<std::string> texts_{};
    zembrix_collect collect_{};
    zembrix_sites process_{};
    zembrix_sites_suppressions suppressions_{};
};

std::string Hex(const zembrix_site *s, const char *program = nullptr) {
    char hex[17];
    zembrix_sites_site_fingerprint(s, program, hex);
    return hex;
}
std::string Fingerprint(const std::string &key) {
    char hex[17];
    zembrix_sites_fingerprint(key.c_str(), 0, nullptr, nullptr, hex);
    return hex;
}

TEST_F(StackedSites, TwoHostFramesIntoOneLibraryFunctionAreTwoSitesAndCallersFold) {
    Leak(Stack({kStrdup, kParse, kLoad}), 10);
    Leak(Stack({kStrdup, kParse, kMain, kStart}), 20);  // the same host frame, other callers
    Leak(Stack({kStrdup, kLoad, kMain}), 7);             // another host frame
    Check();
    const std::vector<const zembrix_site *> sites = Sites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0]->blocks, 2u);
    EXPECT_EQ(sites[0]->bytes, 30u);
    EXPECT_EQ(sites[0]->line, 0);
    EXPECT_EQ(sites[0]->file, Stack({kStrdup, kParse, kLoad})) << "the first text of the site is its file";
    EXPECT_EQ(sites[1]->blocks, 1u);
    EXPECT_EQ(sites[1]->bytes, 7u);
    EXPECT_EQ(Hex(sites[0]), Fingerprint("libxml2.so.2: xmlStrdup+0x3f <- catalog: parse_item+0x2a"));
    EXPECT_EQ(Hex(sites[1]), Fingerprint("libxml2.so.2: xmlStrdup+0x3f <- catalog: load_catalog+0x51"));
    // The key as zembrix-report's identity takes it: no paths, no addresses.
    const std::string key = "libxml2.so.2: xmlStrdup+0x3f <- catalog: parse_item+0x2a";
    const zembrix_sites_key k = zembrix_sites_make_key(ZEMBRIX_SITE_LEAK, key.c_str(), 0, nullptr, nullptr);
    char expected[17];
    zembrix_sites_key_fingerprint(&k, expected);
    EXPECT_EQ(Hex(sites[0]), expected);
    // A stacked place's fingerprint is its key's, never its text's.
    EXPECT_EQ(Fingerprint(Stack({kStrdup, kParse, kStart})), Fingerprint(key));
    // The process's table keys them alike, and each kept record keeps the
    // text it came with.
    EXPECT_EQ(process_.count, 2u);
    std::vector<std::string> kept;
    for (size_t i = 0; i < collect_.check.records_count; ++i) kept.push_back(collect_.check.records[i].file);
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> given(texts_.begin(), texts_.end());
    std::sort(given.begin(), given.end());
    EXPECT_EQ(kept, given);
}

TEST_F(StackedSites, SitesThatDifferInTheLibraryFramesStayApart) {
    Leak(Stack({kStrdup, kParse}), 4);
    Leak(Stack({kStrdup, kGetProp, kParse}), 4);
    Check();
    EXPECT_EQ(Sites().size(), 2u);
}

TEST_F(StackedSites, OneFrameAndMalformedStacksStayPlainPlaces) {
    const std::string odd = kStrdup + " <- catalog: parse_item+0x2a";  // the second frame has no brackets
    Leak(kStrdup, 3);
    Leak(odd, 5);
    Check();
    const std::vector<const zembrix_site *> sites = Sites();
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0]->file, odd);
    EXPECT_EQ(sites[1]->file, kStrdup);
    EXPECT_EQ(Hex(sites[0]), Fingerprint(odd));
    const std::string summary = SummaryOf();
    EXPECT_NE(summary.find("  5 bytes in 1 block at " + odd + ", in Suite.Test\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("  3 bytes in 1 block at " + kStrdup + ", in Suite.Test\n"), std::string::npos) << summary;
}

TEST_F(StackedSites, TheSummaryNamesTheHostFrameThroughTheLibrarysFrame) {
    Leak(Stack({kStrdup, kGetProp, kParse, kMain}), 16);
    Check();
    const std::string summary = SummaryOf();
    EXPECT_NE(summary.find("  16 bytes in 1 block at catalog: parse_item+0x2a, through libxml2.so.2: "
                           "xmlStrdup+0x3f, in Suite.Test\n"),
              std::string::npos)
        << summary;
    EXPECT_EQ(summary.find("/usr/lib"), std::string::npos) << "no path: " << summary;
}

// A stack deeper than the library's buffers leave room for: 64 frames, each
// with a path of a few hundred bytes under `root`, so a refusal warning
// (1,024 bytes) keeps two frames and a detail line (10,240) a few dozen.
std::string DeepStack(const std::string &root) {
    const std::string dir = root + std::string(300, 'd') + "/";
    std::vector<std::string> frames{"libdeep.so: deep_alloc+0x1f [" + dir + "libdeep.so+0x1a2f]"};
    for (int i = 1; i < 64; ++i)
        frames.push_back("app: step" + std::to_string(i) + "+0x" + std::to_string(10 + i) + " [" + dir + "app+0x" +
                         std::to_string(4000 + i) + "]");
    return Stack(frames);
}
const char kDeepKey[] = "libdeep.so: deep_alloc+0x1f <- app: step1+0x11";

std::string KeyOf(const zembrix_site *s) {
    const size_t n = zembrix_sites_stacked_key(s->file, std::strlen(s->file), s->line, nullptr, 0);
    if (n == static_cast<size_t>(-1)) return std::string("(plain) ") + s->file;
    std::string key(n, '\0');
    zembrix_sites_stacked_key(s->file, std::strlen(s->file), s->line, &key[0], n + 1);
    return key;
}

TEST_F(StackedSites, AStackCutShortAtTheBuffersKeysAsItsCompleteFramesInARefusalAndALeak) {
    const std::string stack = DeepStack("/home/u/build-a/");
    ASSERT_GT(stack.size(), size_t{ZEMBRIX_PROTOCOL_DETAIL_BUFFER});
    Leak(stack, 24);
    SetZembrixWarnProc(CaptureWarn);
    ClearEvents();
    static char never_allocated[64];
    Free(never_allocated + H, stack.c_str(), 0);
    const std::vector<std::string> warnings = Texts("warn");
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_EQ(warnings[0].size(), size_t{ZEMBRIX_PROTOCOL_WARNING_BUFFER - 1}) << "the warning is cut";
    zembrix_sites_refused refused{};
    ASSERT_EQ(zembrix_sites_refused_add(&refused, warnings[0].c_str(), "Suite.Test", nullptr),
              ZEMBRIX_PROTOCOL_REFUSED_WILD);
    Check();
    const std::vector<const zembrix_site *> sites = Sites();
    ASSERT_EQ(sites.size(), 1u);
    const zembrix_sites &wild = refused.kinds[ZEMBRIX_PROTOCOL_REFUSED_WILD];
    ASSERT_EQ(wild.count, 1u);
    EXPECT_EQ(KeyOf(sites[0]), kDeepKey);
    EXPECT_EQ(KeyOf(&wild.sites[0]), kDeepKey);
    EXPECT_EQ(Hex(sites[0]), Fingerprint(kDeepKey));
    // Each place is the stack's start, through the last complete frame.
    for (const char *file : {sites[0]->file, wild.sites[0].file}) {
        const std::string place = file;
        EXPECT_EQ(stack.compare(0, place.size(), place), 0) << place;
        EXPECT_EQ(place.back(), ']');
        EXPECT_EQ(stack.compare(place.size(), 4, " <- "), 0) << place;
    }
    ASSERT_EQ(collect_.check.records_count, 1u);
    EXPECT_EQ(collect_.check.records[0].cut, 1) << "the record says its place was cut";
    zembrix_sites_refused_free(&refused);
}

TEST_F(StackedSites, CutStacksOfTwoBuildsAtOtherPathsAreOneSite) {
    Leak(DeepStack("/home/u/build-a/"), 24);
    Leak(DeepStack("/srv/ci/workspace/checkout-17/build/"), 24);
    Check();
    const std::vector<const zembrix_site *> sites = Sites();
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0]->blocks, 2u);
    EXPECT_EQ(KeyOf(sites[0]), kDeepKey);
}

// A whole stack that ends a few bytes before the library's buffer does: the
// cut falls in the text after the place (", line 0, size 24" of a detail
// line, ": Line 0" of a refusal), and the place is still the whole stack.
TEST_F(StackedSites, AStackTheCutFollowsIntoTheLineKeysAsTheWholeStack) {
    const std::string head = "libdeep.so: deep_alloc+0x1f [/l/libdeep.so+0x1a2f] <- app: step1+0x11 [/";
    const std::string tail = "app+0xfa1]";
    const size_t detail = ZEMBRIX_PROTOCOL_DETAIL_BUFFER - 1 - std::strlen(ZEMBRIX_PROTOCOL_DETAIL_FILE) - 1;
    const size_t warning = ZEMBRIX_PROTOCOL_WARNING_BUFFER - 1 - std::strlen(ZEMBRIX_PROTOCOL_WILD_WARNING) -
                           std::strlen(ZEMBRIX_PROTOCOL_PLACE) - 1;
    static char never_allocated[64];
    SetZembrixWarnProc(CaptureWarn);
    ClearEvents();
    for (const size_t into : {1, 3, 8}) {  // bytes of the line's rest the cut keeps
        for (const size_t room : {detail, warning}) {
            const std::string stack = head + std::string(room - into - head.size() - tail.size(), 'p') + tail;
            if (room == detail) Leak(stack, 24);
            else Free(never_allocated + H, stack.c_str(), 0);
        }
    }
    const std::vector<std::string> warnings = Texts("warn");
    ASSERT_EQ(warnings.size(), 3u);
    zembrix_sites_refused refused{};
    for (const std::string &w : warnings) {
        ASSERT_EQ(w.size(), size_t{ZEMBRIX_PROTOCOL_WARNING_BUFFER - 1}) << "the warning is cut";
        ASSERT_EQ(zembrix_sites_refused_add(&refused, w.c_str(), "Suite.Test", nullptr), ZEMBRIX_PROTOCOL_REFUSED_WILD);
    }
    Check();
    ASSERT_EQ(collect_.check.records_count, 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(collect_.check.records[i].cut, 1) << "each detail line is cut";
    const std::string key = "libdeep.so: deep_alloc+0x1f <- app: step1+0x11";
    const std::vector<const zembrix_site *> sites = Sites();
    const zembrix_sites &wild = refused.kinds[ZEMBRIX_PROTOCOL_REFUSED_WILD];
    for (const zembrix_site *site : sites) EXPECT_EQ(KeyOf(site), key);
    for (size_t i = 0; i < wild.count; ++i) EXPECT_EQ(KeyOf(&wild.sites[i]), key);
    EXPECT_EQ(sites.size(), 1u);
    EXPECT_EQ(wild.count, 1u);
    zembrix_sites_refused_free(&refused);
}

// A cut text keeps the frames before the one the cut left partial; a text
// that is no cut stack stays as it came.
TEST(StackCutLength, KeepsTheCompleteFramesOfACutStack) {
    const std::string two = Stack({kStrdup, kParse});
    const std::string three = Stack({kStrdup, kParse, kLoad});
    struct {
        std::string text;
        size_t kept;
    } cases[] = {
        {three.substr(0, three.size() - 10), two.size()},                  // within the last frame's path
        {three.substr(0, two.size() + 6), two.size()},                     // just into the last frame
        {three, three.size()},                                             // whole: cut at a frame's end
        {two + " <- ", two.size() + 4},                                    // nothing of a frame after it
        {three.substr(0, kStrdup.size() + 10), kStrdup.size() + 10},       // one complete frame
        {kStrdup + " <- " + kParse + "] <- lib", kStrdup.size() + 4 + kParse.size() + 8},  // no stack before
        {"src/a.c", 7},
    };
    for (const auto &c : cases) EXPECT_EQ(zembrix_stack_cut_length(c.text.data(), c.text.size()), c.kept) << c.text;
}

// A whole stack the cut passed into what follows it ends at its last ']':
// part of a separator, or the rest of the line the place was in.
TEST(StackCutLength, EndsAWholeStackAtItsLastFrame) {
    const std::string two = Stack({kStrdup, kParse});
    for (const char *after : {" ", " <", " <-", ", li", ": Line 0"})
        EXPECT_EQ(zembrix_stack_cut_length((two + after).data(), two.size() + std::strlen(after)), two.size())
            << after;
    // A whole separator with nothing after it begins no frame: the text
    // stays as it came, however many frames come before.
    const std::string three = Stack({kStrdup, kParse, kLoad}) + " <- ";
    EXPECT_EQ(zembrix_stack_cut_length(three.data(), three.size()), three.size());
}

// Two sites of one host frame and one library call into the hooks, apart
// in the library's frames between: each summary line names the whole
// library path, so the lines differ; a site whose short name is its own
// keeps it short.
TEST_F(StackedSites, SitesWhoseShortNamesMatchAreNamedByTheirLibraryFrames) {
    const std::string kHandler = "libxml2.so.2: xmlFindHandler+0x12 [/usr/lib/x86_64-linux-gnu/libxml2.so.2+0x5012]";
    Leak(Stack({kStrdup, kGetProp, kParse, kMain}), 16);
    Leak(Stack({kStrdup, kHandler, kParse, kMain}), 8);
    Leak(Stack({kStrdup, kLoad, kMain}), 4);
    Check();
    const std::string through = "catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f <- libxml2.so.2: ";
    const std::vector<std::string> lines = {
        "  16 bytes in 1 block at " + through + "xmlGetProp+0x1b, in Suite.Test\n",
        "  8 bytes in 1 block at " + through + "xmlFindHandler+0x12, in Suite.Test\n",
        "  4 bytes in 1 block at catalog: load_catalog+0x51, through libxml2.so.2: xmlStrdup+0x3f, in Suite.Test\n"};
    const std::string summary = SummaryOf();
    for (const std::string &line : lines) EXPECT_NE(summary.find(line), std::string::npos) << line << summary;
    Suppress("libxml2.so.2: xmlStrdup*\n");
    const std::string suppressed = Suppressed();
    EXPECT_NE(suppressed.find("  " + through + "xmlGetProp+0x1b: 1 block, 16 bytes"), std::string::npos) << suppressed;
    EXPECT_NE(suppressed.find("  " + through + "xmlFindHandler+0x12: 1 block, 8 bytes"), std::string::npos)
        << suppressed;
}

// Sites of one host frame whose short names differ (another library call,
// another offset in the same function) keep them short.
TEST_F(StackedSites, SitesOfOneHostFrameWhoseShortNamesDifferKeepThemShort) {
    const std::string kStrdupLater = "libxml2.so.2: xmlStrdup+0x40 [/usr/lib/x86_64-linux-gnu/libxml2.so.2+0xcfdb0]";
    Leak(Stack({kStrdup, kGetProp, kParse}), 16);
    Leak(Stack({kGetProp, kParse}), 8);
    Leak(Stack({kStrdupLater, kGetProp, kParse}), 4);
    Check();
    const std::string at = " at catalog: parse_item+0x2a, through libxml2.so.2: ";
    const std::string summary = SummaryOf();
    for (const std::string &line : {"  16 bytes in 1 block" + at + "xmlStrdup+0x3f, in Suite.Test\n",
                                    "  8 bytes in 1 block" + at + "xmlGetProp+0x1b, in Suite.Test\n",
                                    "  4 bytes in 1 block" + at + "xmlStrdup+0x40, in Suite.Test\n"})
        EXPECT_NE(summary.find(line), std::string::npos) << line << summary;
}

// Names are told apart among the sites listed together: one of two sites
// that share a short name suppressed, each list holds one of them, short.
TEST_F(StackedSites, ASuppressedSiteIsToldApartOnlyFromTheSuppressedOnes) {
    const std::string kHandler = "libxml2.so.2: xmlFindHandler+0x12 [/usr/lib/x86_64-linux-gnu/libxml2.so.2+0x5012]";
    Leak(Stack({kStrdup, kGetProp, kParse}), 16);
    Leak(Stack({kStrdup, kHandler, kParse}), 8);
    Check();
    Suppress("libxml2.so.2: xmlGetProp*:0\n");
    const std::string place = "catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f";
    const std::string summary = SummaryOf();
    EXPECT_NE(summary.find("  8 bytes in 1 block at " + place + ", in Suite.Test\n"), std::string::npos) << summary;
    EXPECT_EQ(Suppressed(), "  " + place + ": 1 block, 16 bytes, suppressed by libxml2.so.2: xmlGetProp*:0\n");
}

// A pattern suppresses a stacked site when it matches one frame's text and
// ":0", or the host frame as the key names it; the first pattern that
// matches wins.
struct SuppressCase {
    const char *name;
    const char *patterns;
    const char *by;  // nullptr: not suppressed
};
void PrintTo(const SuppressCase &c, std::ostream *os) { *os << c.name; }
class StackedSuppressions : public StackedSites, public ::testing::WithParamInterface<SuppressCase> {};

TEST_P(StackedSuppressions, MatchAnyFrameOrTheHostPlace) {
    const SuppressCase &c = GetParam();
    Leak(Stack({kStrdup, kGetProp, kParse, kMain}), 16);
    Check();
    Suppress(c.patterns);
    const std::vector<const zembrix_site *> sites = Sites();
    ASSERT_EQ(sites.size(), 1u);
    if (!c.by) {
        EXPECT_EQ(sites[0]->suppressed_by, nullptr) << sites[0]->suppressed_by;
        EXPECT_EQ(zembrix_sites_match(&suppressions_, sites[0]->file, 0), nullptr);
        return;
    }
    ASSERT_NE(sites[0]->suppressed_by, nullptr);
    EXPECT_STREQ(sites[0]->suppressed_by, c.by);
    const zembrix_sites_pattern *p = zembrix_sites_match(&suppressions_, sites[0]->file, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->text, c.by);
    EXPECT_EQ(Suppressed(), std::string("  catalog: parse_item+0x2a, through libxml2.so.2: xmlStrdup+0x3f: 1 block, 16 "
                                        "bytes, suppressed by ") +
                                c.by + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, StackedSuppressions,
    ::testing::Values(SuppressCase{"TheLibrarysFrame", "libxml2.so.2: xmlStrdup*\n", "libxml2.so.2: xmlStrdup*"},
                      SuppressCase{"AnInnerLibraryFrame", "libxml2.so.2: xmlGetProp*:0\n", "libxml2.so.2: xmlGetProp*:0"},
                      SuppressCase{"TheHostFrame", "catalog: parse_item*\n", "catalog: parse_item*"},
                      SuppressCase{"ACallerPastTheHost", "catalog: main+0x9 [*]:0\n", "catalog: main+0x9 [*]:0"},
                      SuppressCase{"TheFirstPatternThatMatchesWins", "*: parse_item*\nlibxml2.so.2: *\n",
                                   "*: parse_item*"},
                      SuppressCase{"NoFrameAlone", "*xmlStrdup* <- *\n", nullptr},
                      SuppressCase{"TheHostPlaceWithALine", "catalog: parse_item+0x2a:0\n", nullptr},
                      SuppressCase{"AnotherLibrary", "libz.so.1*\n", nullptr}),
    [](const ::testing::TestParamInfo<SuppressCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
