// zembrix/report.h: records read from every shape of detail line the
// library writes, from the headings of the sweep and the listener, and from
// the plain library's count; the JSON and SARIF writers' escaping.
#define ZEMBRIX_REPORT_IMPLEMENTATION
#include <zembrix/report.h>

#include "support.h"

#include <cstdio>
#include <string>
#include <vector>

#include <zembrix/faults.h>

#include "faults_host.h"

namespace zt {
namespace {

struct Expected {
    std::string file;  // "" with placed false and cut false: no place
    long line;
    size_t size;
    long folded;
    bool placed;
    bool cut;
};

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

bool operator==(const Expected &a, const Expected &b) {
    return a.file == b.file && a.line == b.line && a.size == b.size && a.folded == b.folded &&
           a.placed == b.placed && a.cut == b.cut;
}
void PrintTo(const Expected &e, std::ostream *os) {
    *os << "{" << e.file.substr(0, 40) << (e.file.size() > 40 ? "..." : "") << ", " << e.line << ", " << e.size
        << ", folded " << e.folded << (e.placed ? ", placed" : "") << (e.cut ? ", cut" : "") << "}";
}

class Report : public ZembrixTest {
protected:
    void SetUp() override {
        ZembrixTest::SetUp();
        zembrix_report_clear();
    }
    void TearDown() override {
        zembrix_report_clear();
        zembrix_fail_report_to(nullptr, nullptr);
        ZembrixTest::TearDown();
    }
};

TEST_F(Report, ReadsEveryDetailLineShapeOfACheck) {
    static const char kA[] = "a.c", kB[] = "b.c";
    static const char kOdd[] = "odd, line 3, size 4.c";
    static const std::string kLong(20000, 'x');  // longer than the report's line buffer
    for (int i = 0; i < 3; ++i) Malloc(8, kA, 10);
    Malloc(16, kOdd, 20);
    Malloc(1, nullptr, 5);
    Malloc(0, kA, -7);
    Malloc(2, kLong.c_str(), 1);
    Malloc(4, kB, 30);
    Malloc(4, kB, 30);
    EXPECT_EQ(zembrix_report_check(), 9);

    const std::vector<Expected> got = Records();
    if (!kLocated) {
        EXPECT_EQ(got, (std::vector<Expected>{{"", 0, 0, 8, false, false}}));  // the count alone
        return;
    }
    ASSERT_EQ(got.size(), 6u);  // nine blocks, three of them folded
    EXPECT_EQ(got[0], (Expected{"a.c", 10, 8, 2, true, false}));
    EXPECT_EQ(got[1], (Expected{kOdd, 20, 16, 0, true, false}));
    EXPECT_EQ(got[2], (Expected{"(null)", 5, 1, 0, true, false}));
    EXPECT_EQ(got[3], (Expected{"a.c", -7, 0, 0, true, false}));
    EXPECT_TRUE(got[4].cut);
    EXPECT_FALSE(got[4].placed);
    EXPECT_GT(got[4].file.size(), 10000u);
    EXPECT_EQ(got[4].file, kLong.substr(0, got[4].file.size()));
    EXPECT_EQ(got[5], (Expected{"b.c", 30, 4, 1, true, false}));  // folded by the closing note
}

TEST_F(Report, ExtremeLinesAndSizesComeBackWhole) {
    zembrix_report_log("File: z.c, line -2147483648, size 18446744073709551615\n");
    zembrix_report_log("File: , line 0, size 0\n");
    EXPECT_EQ(Records(), (std::vector<Expected>{{"z.c", -2147483648L, SIZE_MAX, 0, true, false},
                                                 {"", 0, 0, 0, true, false}}));
}

TEST_F(Report, HeadingsGiveContextAndPlacelessRecordsForUnnamedBlocks) {
    zembrix_report_log("Zembrix: fault sweep, run 2 (allocation 2 failed): 2 blocks were still allocated after the "
                       "run (now released)\n");
    zembrix_report_log("Zembrix: T.One: 1 block was still allocated after the test (now released)\n");
    zembrix_report_log("Memory Leak!\n");
    zembrix_report_log("File: t.c, line 4, size 9\n");
    zembrix_report_log("Memory leak detected!:\n1 pointers, 9 bytes (0.01 Kb)\n");
    zembrix_report_log("Wild pointer!\nNot allocated, or freed already\nAttempt made to free it - ignored.\n");
    EXPECT_EQ(Records(), (std::vector<Expected>{{"", 0, 0, 1, false, false}, {"t.c", 4, 9, 0, true, false}}));
    const zembrix_leak_record *r;
    ASSERT_EQ(zembrix_report_records(&r), 2u);
    EXPECT_STREQ(r[0].context, "Zembrix: fault sweep, run 2 (allocation 2 failed): 2 blocks were still allocated "
                               "after the run (now released)");
    EXPECT_STREQ(r[1].context, "Zembrix: T.One: 1 block was still allocated after the test (now released)");
}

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
    EXPECT_EQ(std::string(r[0].context).rfind("Zembrix: fault sweep, run 3 (allocation 3 failed", 0), 0u);
}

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

TEST_F(Report, WritersEscapeNamesAndKeepOnlyRealPlacesInSarif) {
    zembrix_report_log("File: dir\\q\"uote\t\xff\xc3\xa9 \xe2\x82\xac.c, line 3, size 5\n");
    zembrix_report_log("File: C:\\src\\a b.c, line 0, size 1\n");
    zembrix_report_log("File: (null), line 8, size 2\n");
    zembrix_report_log("Zembrix: leak check: 1 block was still allocated\n");  // Bare: no place
    const std::string json = Written(zembrix_report_write_json);
    EXPECT_NE(json.find(R"("file": "dir\\q\"uote\u0009\ufffd)" "\xc3\xa9 \xe2\x82\xac" R"(.c", "line": 3, "size": 5, "blocks": 1, "folded": 0, "cut": false, "context": null})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"({"file": null, "line": null, "size": null, "blocks": 1, "folded": 0, "cut": false, "context": "Zembrix: leak check: 1 block was still allocated"})"),
              std::string::npos)
        << json;

    const std::string sarif = Written(zembrix_report_write_sarif);
    EXPECT_NE(sarif.find(R"("uri": "dir/q%22uote%09%FF%C3%A9%20%E2%82%AC.c"}, "region": {"startLine": 3})"),
              std::string::npos)
        << sarif;
    EXPECT_NE(sarif.find(R"("uri": "file:///C:/src/a%20b.c"}}}])"), std::string::npos) << sarif;  // line 0: no region
    EXPECT_EQ(sarif.find("(null)\""), std::string::npos);  // no location for a null name
    size_t results = 0;
    for (size_t at = 0; (at = sarif.find("\"ruleId\": \"leak\"", at)) != std::string::npos; ++at) ++results;
    EXPECT_EQ(results, 4u);
}

}  // namespace
}  // namespace zt
