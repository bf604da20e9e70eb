#include <gtest/gtest.h>

#include "GbkText.h"

namespace {

TEST(GbkTextTest, RoundTripsThroughGbk) {
    const struct {
        const char *utf8;
        const char *gbk;
    } cases[] = {
        {"", ""},
        {"IssueCard 101", "IssueCard 101"},
        {"中文", "\xD6\xD0\xCE\xC4"},
        {"门锁接口", "\xC3\xC5\xCB\xF8\xBD\xD3\xBF\xDA"},
        {"€", "\x80"}, // code page 936 puts the euro sign at 0x80
        {"卡号：12", "\xBF\xA8\xBA\xC5\xA3\xBA"
                     "12"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gbk::FromUtf8(c.utf8), c.gbk) << c.utf8;
        EXPECT_EQ(gbk::ToUtf8(c.gbk), c.utf8) << c.utf8;
    }
}

TEST(GbkTextTest, CharactersGbkLacksBecomeOneQuestionMarkEach) {
    EXPECT_EQ(gbk::FromUtf8("a😀b"), "a?b");
    EXPECT_EQ(gbk::FromUtf8("한국"), "??");
    EXPECT_EQ(gbk::FromUtf8("房한间"), "\xB7\xBF?\xBC\xE4");
    // Bytes that are not UTF-8 at all go the same way, one per byte.
    EXPECT_EQ(gbk::FromUtf8("x\xFFy\xE4\xB8"), "x?y??");
}

TEST(GbkTextTest, InvalidGbkBytesBecomeReplacementCharacters) {
    EXPECT_EQ(gbk::ToUtf8("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(gbk::ToUtf8("a\xD6"), "a\xEF\xBF\xBD"); // lead byte cut off at the end
}

TEST(GbkTextTest, DecodeRequestUtf8KeepsValidTextAndRejectsTheRest) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"<Request type=\"IssueCard\"/>", true},
        {"张三", true},
        {"\xF0\x9F\x98\x80", true},  // four-byte sequence
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xC2\x80", true},          // smallest two-byte value
        {"\xC0\x80", false},         // overlong NUL
        {"\xE0\x80\xAF", false},     // overlong '/'
        {"\xF0\x80\x80\xAF", false}, // overlong in four bytes
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // beyond U+10FFFF
        {"\x80", false},             // stray continuation byte
        {"ab\xE4\xB8", false},       // lead byte without its continuation bytes
        {"a\xE4\xB8z", false},
        {"\xF8\x88\x80\x80\x80", false}, // five-byte form
        {"\xFF", false},
        {"\xD6\xD0\xCE\xC4", false}, // GBK, not UTF-8
    };
    for (const auto &c : cases)
        EXPECT_EQ(gbk::DecodeRequestUtf8(c.bytes), c.valid ? c.bytes : std::string())
            << testing::PrintToString(c.bytes);
}

} // namespace
