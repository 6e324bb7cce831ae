// zembrix/detail/protocol.h: the one reader of the library's texts and the
// helpers' headings. Each shape read back with its figures, at the edges of
// the fields that hold them and one past them (no text of its shape, never
// a figure cut down), names that hold the shape's own words, and texts cut
// at the library's buffers.
#include <zembrix/detail/protocol.h>
#include <zembrix/detail/collect.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zt {
namespace {

// The decimal one above `n`, however wide the type that holds `n`.
std::string OnePast(uint64_t n) {
    // Works on the decimal text because adding one to SIZE_MAX in its own type would wrap to 0.
    std::string digits = std::to_string(n);
    // Walks back over the trailing nines, turning each to 0, as a carry does by hand: "199"
    // becomes "100" with `at` left at 1, so the digit before it goes up and gives "200".
    size_t at = digits.size();
    while (at > 0 && digits[at - 1] == '9') digits[--at] = '0';
    // Nothing but nines: the carry runs out of digits and needs a new one in front, so "99", now
    // "00", gives "100".
    if (at == 0) return "1" + digits;
    ++digits[at - 1];
    return digits;
}

// The figures come as text so that a case can hold one that no integer type could carry, such as a
// size past SIZE_MAX.
std::string Detail(const std::string &name, const std::string &line, const std::string &size) {
    return ZEMBRIX_PROTOCOL_DETAIL_FILE + name + ZEMBRIX_PROTOCOL_DETAIL_LINE + line + ZEMBRIX_PROTOCOL_DETAIL_SIZE +
           size + ZEMBRIX_PROTOCOL_DETAIL_END;
}
std::string Note(const std::string &count) { return ZEMBRIX_PROTOCOL_NOTE + count + ZEMBRIX_PROTOCOL_NOTE_REPEATS; }

// `count` is compared for every case, so it must be 0 wherever the text is no note; `place`,
// `line`, `size` and `cut` are compared for detail lines alone.
struct ReadCase {
    const char *name;
    std::string text;
    int kind;
    std::string place;  // a detail line's name
    long line;
    size_t size;
    long count;
    bool cut;
};

TEST(Protocol, ReadsEachTextWithItsFiguresAndNoFigurePastItsField) {
    // Makes the cut text exactly as long as the buffer allows. The sizeof also counts the prefix's
    // closing NUL, which here stands for the "\n" added in the case: prefix, name and line end
    // come to the buffer's size less 1, leaving room for the NUL.
    const std::string kCut(ZEMBRIX_PROTOCOL_DETAIL_BUFFER - 1 - sizeof ZEMBRIX_PROTOCOL_DETAIL_FILE, 'n');
    const std::string kSizeMax = std::to_string(SIZE_MAX), kLongMax = std::to_string(LONG_MAX);
    const int kDetail = ZEMBRIX_PROTOCOL_KIND_DETAIL, kNote = ZEMBRIX_PROTOCOL_KIND_NOTE,
              kOther = ZEMBRIX_PROTOCOL_KIND_OTHER;
    // A detail's line number is held to 32 bits even where long is wider, and one past either end
    // makes the whole text kOther. The lowest is written as -2147483647L - 1 because 2147483648
    // does not fit a 32-bit long.
    const std::vector<ReadCase> cases = {
        {"Detail", Detail("a.c", "3", "4"), kDetail, "a.c", 3, 4, 0, false},
        {"NameWithTheShapesWords", Detail("x, line 1, size 2", "5", "6"), kDetail, "x, line 1, size 2", 5, 6, 0, false},
        {"EmptyName", Detail("", "0", "0"), kDetail, "", 0, 0, 0, false},
        {"LineAtInt32Min", Detail("a.c", "-2147483648", "1"), kDetail, "a.c", -2147483647L - 1, 1, 0, false},
        {"LinePastInt32Min", Detail("a.c", "-2147483649", "1"), kOther, "", 0, 0, 0, false},
        {"LineAtInt32Max", Detail("a.c", "2147483647", "1"), kDetail, "a.c", 2147483647L, 1, 0, false},
        {"LinePastInt32Max", Detail("a.c", "2147483648", "1"), kOther, "", 0, 0, 0, false},
        {"SizeAtSizeMax", Detail("a.c", "1", kSizeMax), kDetail, "a.c", 1, SIZE_MAX, 0, false},
        {"SizePastSizeMax", Detail("a.c", "1", OnePast(SIZE_MAX)), kOther, "", 0, 0, 0, false},
        {"NoLineEnd", "File: a.c, line 1, size 2", kOther, "", 0, 0, 0, false},
        {"NoLineEndAfterTwoDigits", "File: a.c, line 1, size 23", kOther, "", 0, 0, 0, false},
        {"CutAtTheBuffer", ZEMBRIX_PROTOCOL_DETAIL_FILE + kCut + "\n", kDetail, kCut, 0, 0, 0, true},
        {"NoteAfterALine", Note("3"), kNote, "", 0, 0, 3, false},
        {"NoteAtTheEnd", ZEMBRIX_PROTOCOL_NOTE "7" ZEMBRIX_PROTOCOL_NOTE_LAST, kNote, "", 0, 0, 7, false},
        {"NoteAtLongMax", Note(kLongMax), kNote, "", 0, 0, LONG_MAX, false},
        {"NotePastLongMax", Note(OnePast(LONG_MAX)), kOther, "", 0, 0, 0, false},
        {"NoteOfNone", Note("0"), kOther, "", 0, 0, 0, false},
        {"NoteOfAnotherEnding", "Another 2 pointers - same line, and size, and more\n", kOther, "", 0, 0, 0, false},
        {"Start", ZEMBRIX_PROTOCOL_START, ZEMBRIX_PROTOCOL_KIND_START, "", 0, 0, 0, false},
        {"Summary", ZEMBRIX_PROTOCOL_SUMMARY "\n1 pointers, 2 bytes\n", ZEMBRIX_PROTOCOL_KIND_SUMMARY, "", 0, 0, 0, false},
        {"WildRefusal", ZEMBRIX_PROTOCOL_WILD_WARNING, ZEMBRIX_PROTOCOL_KIND_REFUSAL, "", 0, 0, 0, false},
        {"NullRefusal", ZEMBRIX_PROTOCOL_NULL_WARNING "At: a.c: Line 2\n", ZEMBRIX_PROTOCOL_KIND_REFUSAL, "", 0, 0, 0, false},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        zembrix_protocol_text read;
        // A wrong kind ends the test here, since the fields below have meaning only for the kind
        // expected.
        ASSERT_EQ(zembrix_protocol_read(c.text.c_str(), &read), c.kind);
        if (c.kind == kDetail) {
            // Taken by its length, so the test does not count on a NUL right after the name.
            EXPECT_EQ(std::string(read.name, read.name_length), c.place);
            EXPECT_EQ(read.line, c.line);
            EXPECT_EQ(read.size, c.size);
            EXPECT_EQ(read.cut != 0, c.cut);
        }
        EXPECT_EQ(read.count, c.count);
    }
}

// Kind and place are read by separate calls and do not depend on each other: "NoRefusal" has a
// place without a kind, "NoLine" a kind without a place.
struct RefusalCase {
    const char *name;
    std::string text;
    int kind;          // -1: no refusal
    bool has_place;
    std::string place;
    // 0 where the number cannot be used, negative or past the 32-bit maximum: unlike in a detail
    // line, the name is still kept.
    long line;
    bool cut;
};

TEST(Protocol, ReadsARefusalsKindAndPlaceFromTheEnd) {
    const std::string wild = ZEMBRIX_PROTOCOL_WILD_WARNING, null = ZEMBRIX_PROTOCOL_NULL_WARNING;
    // The 5 is "At: " and the closing "\n"; with the warning and the name they fill the buffer up
    // to its NUL.
    const std::string kCut(ZEMBRIX_PROTOCOL_WARNING_BUFFER - 1 - wild.size() - 5, 'q');
    const int kWild = ZEMBRIX_PROTOCOL_REFUSED_WILD, kNull = ZEMBRIX_PROTOCOL_REFUSED_NULL;
    const std::vector<RefusalCase> cases = {
        {"Located", wild + "At: a.c: Line 7\n", kWild, true, "a.c", 7, false},
        {"Plain", null, kNull, false, "", 0, false},
        {"NameWithTheShapesWords", wild + "At: odd: Line 9: Line 12\n", kWild, true, "odd: Line 9", 12, false},
        {"LineAtInt32Max", null + "At: a.c: Line 2147483647\n", kNull, true, "a.c", 2147483647L, false},
        {"LinePastInt32Max", null + "At: a.c: Line 2147483648\n", kNull, true, "a.c", 0, false},
        {"NegativeLine", wild + "At: a.c: Line -3\n", kWild, true, "a.c", 0, false},
        {"CutAtTheBuffer", wild + "At: " + kCut + "\n", kWild, true, kCut, 0, true},
        {"NoLine", wild + "At: a.c\n", kWild, false, "", 0, false},
        {"WildWithoutItsLineEnd", "Wild pointer!", -1, false, "", 0, false},
        {"NoRefusal", "Free this\nAt: a.c: Line 7\n", -1, true, "a.c", 7, false},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        zembrix_protocol_place place;
        EXPECT_EQ(zembrix_protocol_refusal_kind(c.text.c_str()), c.kind);
        ASSERT_EQ(zembrix_protocol_refusal_place(c.text.c_str(), &place) != 0, c.has_place);
        if (!c.has_place) continue;
        EXPECT_EQ(std::string(place.name, place.name_length), c.place);
        EXPECT_EQ(place.line, c.line);
        EXPECT_EQ(place.cut != 0, c.cut);
    }
    // A null text is accepted and answers as a text without a refusal does.
    EXPECT_EQ(zembrix_protocol_refusal_kind(nullptr), -1);
}

TEST(Protocol, ReadsAHeadingsCountFromTheEndAndTellsTheCutNote) {
    struct HeadingCase {
        std::string text;
        long count;  // -1: no heading
        std::string what;
    };
    // The shared tail of the headings. A case that spells its words out without the heading's end
    // is no heading.
    const std::string still = ZEMBRIX_PROTOCOL_HEADING_STILL " after the test" ZEMBRIX_PROTOCOL_HEADING_END "\n";
    // The count nearest the end wins: the name holding "7 blocks were still allocated" is read
    // whole, with 3 as its count.
    const std::vector<HeadingCase> cases = {
        {"Zembrix: T.x: 2" ZEMBRIX_PROTOCOL_HEADING_MANY + still, 2, "T.x"},
        {"Zembrix: T.x: 1" ZEMBRIX_PROTOCOL_HEADING_ONE + still + "more words\n", 1, "T.x"},
        {"Zembrix: run (at x: 7 blocks were still allocated.c): 3 blocks were" + still, 3,
         "run (at x: 7 blocks were still allocated.c)"},
        {"Zembrix: T.x: " + std::to_string(LONG_MAX) + ZEMBRIX_PROTOCOL_HEADING_MANY + still, LONG_MAX, "T.x"},
        {"Zembrix: T.x: " + OnePast(LONG_MAX) + ZEMBRIX_PROTOCOL_HEADING_MANY + still, -1, ""},
        {"Zembrix: T.x: 2 blocks were still allocated after the test\n", -1, ""},
        {"Zembrix: T.x:2 blocks were" + still, -1, ""},
        {"Zembrix: T.x: 2 apples were" + still, -1, ""},
        {"Zembrix T.x: 2 blocks were" + still, -1, ""},
        {ZEMBRIX_PROTOCOL_CUT_NOTE, -1, ""},
    };
    for (const HeadingCase &c : cases) {
        SCOPED_TRACE(c.text);
        size_t what = 0;
        ASSERT_EQ(zembrix_protocol_heading(c.text.c_str(), &what), c.count);
        // `what` is a length, counted from just past the heading's opening words: for "Zembrix:
        // T.x: 2" it is 3, giving "T.x". The -1 drops the NUL that sizeof counts.
        if (c.count >= 0) EXPECT_EQ(c.text.substr(sizeof ZEMBRIX_PROTOCOL_HEADING - 1, what), c.what);
    }
    EXPECT_TRUE(zembrix_protocol_cut_note(ZEMBRIX_PROTOCOL_CUT_NOTE));
    EXPECT_FALSE(zembrix_protocol_cut_note(cases[0].text.c_str()));
}

// A detail line handed to a collector by other code than the library may
// name a place longer than any the library writes: the collector keeps its
// start, cut, and writes nothing past the buffer it copies the name into.
TEST(Protocol, ACollectorKeepsANameLongerThanItsBufferCut) {
    // `after` directly follows the collector, so a copy running out of the collector's end changes
    // its bytes.
    struct Guarded {
        zembrix_collect collect;
        char after[2 * ZEMBRIX_PROTOCOL_DETAIL_BUFFER];
    };
    // The longest name that leaves room for the NUL; the cases take it, one more, and twice it.
    const size_t kFits = sizeof(zembrix_collect{}.name) - 1;
    const struct {
        size_t length;
        bool placed;
    } cases[] = {{kFits, true}, {kFits + 1, false}, {2 * kFits, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // The parentheses zero the whole struct, which the comparison of `after` with zeros relies
        // on.
        std::unique_ptr<Guarded> guarded(new Guarded());
        zembrix_collect &collect = guarded->collect;
        zembrix_collect_begin(&collect, nullptr, "T.x", nullptr);
        // The text is a temporary gone after this statement, so the name read from the record
        // below has to be the collector's own copy.
        ASSERT_EQ(zembrix_collect_text(&collect, Detail(std::string(c.length, 'n'), "3", "4").c_str()),
                  ZEMBRIX_COLLECT_DETAIL);
        ASSERT_EQ(collect.check.records_count, 1u);
        const zembrix_sites_record &r = collect.check.records[0];
        EXPECT_EQ(r.placed != 0, c.placed);
        EXPECT_EQ(r.cut != 0, !c.placed);
        EXPECT_EQ(r.line, c.placed ? 3 : 0);
        EXPECT_EQ(std::strlen(r.file), std::min(c.length, kFits));
        // Built with an explicit length so that every byte is compared, not just those before the
        // first NUL.
        EXPECT_EQ(std::string(guarded->after, sizeof guarded->after), std::string(sizeof guarded->after, '\0'));
        // Comes after the last use of `r`, which refers to a record held by the collector.
        zembrix_collect_finish(&collect);
    }
}

}  // namespace
}  // namespace zt
