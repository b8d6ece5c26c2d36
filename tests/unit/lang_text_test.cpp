// The language module's text handling: recode table lines and files, the
// Content-Type test and the splitting of agent lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "lang_text.h"

namespace {

struct Table {
    unsigned char bytes[langmod::kTableSize];
    Table() { langmod::identity_table(bytes); }
    unsigned char at(int byte) const { return bytes[byte - 128]; }
};

TEST(LangRecodeLine, MapsUpperHalfBytesOnly) {
    struct Case {
        const char *line;
        bool applied;
        int from, to;   // checked when applied
    } cases[] = {
        {"C1 E1", true, 0xC1, 0xE1},
        {"0xC1\t0xE1 trailing words", true, 0xC1, 0xE1},
        {"  80 1ff", true, 0x80, 0xFF},        // low byte of the second number
        {"ff 00", true, 0xFF, 0x00},
        {"41 61", false, 0, 0},                // below the upper half
        {"100 61", false, 0, 0},               // above a byte
        {"C1", false, 0, 0},                   // one number
        {"# C1 E1", false, 0, 0},              // not starting with numbers
        {"", false, 0, 0},
    };
    for (const Case &c : cases) {
        Table t;
        EXPECT_EQ(langmod::apply_recode_line(t.bytes, c.line), c.applied) << c.line;
        if (c.applied) {
            EXPECT_EQ(t.at(c.from), c.to) << c.line;
        } else {
            EXPECT_EQ(std::memcmp(t.bytes, Table().bytes, sizeof t.bytes), 0) << c.line;
        }
    }
}

TEST(LangRecodeLine, FileLinesLaterOverrideEarlier) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("C1 E1\n41 61\nnonsense\nC2 E2\nC1 D1\n", f);
    // A line longer than one read: its tail is read as a line of its own.
    std::fputs(("C3 E3" + std::string(80, ' ') + "C4 E4\n").c_str(), f);
    std::rewind(f);
    Table t;
    langmod::read_recode_file(t.bytes, f);
    std::fclose(f);
    EXPECT_EQ(t.at(0xC1), 0xD1);
    EXPECT_EQ(t.at(0xC2), 0xE2);
    EXPECT_EQ(t.at(0xC3), 0xE3);
    EXPECT_EQ(t.at(0xC4), 0xE4);
    EXPECT_EQ(t.at(0xC5), 0xC5);
}

TEST(LangRecodeChain, RecodesEveryBufferOfTheChain) {
    Table t;
    langmod::apply_recode_line(t.bytes, "C1 E1");
    langmod::apply_recode_line(t.bytes, "80 41");   // may map into the lower half
    buff *first = alloc_buff(8);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(attach_data("a\xC1\x80", 3, first), 0);
    first->next = alloc_buff(8);
    ASSERT_NE(first->next, nullptr);
    ASSERT_EQ(attach_data("\xC1z\xC2", 3, first->next), 0);
    langmod::recode_chain(first, t.bytes);
    EXPECT_EQ(std::string(first->data, first->used), "a\xE1\x41");
    EXPECT_EQ(std::string(first->next->data, first->next->used), "\xE1z\xC2");
    free_chain(first);
}

TEST(LangContentType, OnlyTextWithoutCharsetIsLabelled) {
    struct Case {
        const char *value;
        bool wanted;
    } cases[] = {
        {"text/html", true},
        {"  TEXT/HTML", true},
        {"text/plain; format=flowed", true},
        {"text/html; CharSet=koi8-r", false},
        {"text/html;charset=utf-8", false},
        {"text/html; level=1;  charset=x", false},
        {"image/gif", false},
        {"text/css", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(langmod::wants_charset(c.value), c.wanted) << c.value;
}

TEST(LangWords, SpacesSeparateOtherBlanksStay) {
    using V = std::vector<std::string>;
    EXPECT_EQ(langmod::space_words("  koi8-r  Mozilla/4\tX  Opera "),
              (V{"koi8-r", "Mozilla/4\tX", "Opera"}));
    EXPECT_EQ(langmod::space_words("   "), V{});
}

}  // namespace
