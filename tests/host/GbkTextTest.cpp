#include <cerrno>
#include <random>
#include <string>

#include <iconv.h>

#include <gtest/gtest.h>

#include "GbkText.h"

namespace {

// The conversions as plain iconv does them over the whole text, one replacement per failure: the
// shortcut for runs of ASCII must give exactly these bytes.
std::string PlainIconv(const char *to, const char *from, const std::string &text,
                       const std::string &replacement, bool skipUtf8Sequence) {
    iconv_t cd = iconv_open(to, from);
    std::string out;
    char *in = const_cast<char *>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        char buffer[64];
        char *outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &left, &outPtr, &outLeft);
        const int error = errno;
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (rc != static_cast<std::size_t>(-1) || error == E2BIG)
            continue;
        std::size_t skip = 1;
        if (skipUtf8Sequence) {
            // The length of a well-formed sequence at in (a character GBK lacks), else one byte.
            const auto b = static_cast<unsigned char>(*in);
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
            std::string sequence(in, std::min(length, left));
            if (length > 1 && sequence.size() == length && gbk::DecodeRequestUtf8(sequence) == sequence)
                skip = length;
        }
        out += replacement;
        in += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

TEST(GbkTextTest, ConvertsExactlyAsPlainIconvDoes) {
    // Pieces that meet at every kind of boundary: ASCII, GBK characters (some with an ASCII second
    // byte), lone and cut-off lead bytes, UTF-8 characters GBK has and lacks, broken UTF-8.
    const std::string pieces[] = {
        "a",
        "<Tag>",
        " ",
        "\x81\x40",
        "\xD6\xD0",
        "\xA1\x41",
        "\xAA\xA1",
        "\x80",
        "\xFF",
        "\xD6",
        "\x81\x7F",
        "中",
        "€",
        "😀",
        "한",
        "\xE4\xB8",
        "\xC0\x80",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
    };
    std::mt19937 random(20240506);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(0, 8);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (std::size_t n = count(random); n > 0; --n)
            text += pieces[pick(random)];
        EXPECT_EQ(gbk::FromUtf8(text), PlainIconv("CP936", "UTF-8", text, "?", true))
            << testing::PrintToString(text);
        EXPECT_EQ(gbk::ToUtf8(text), PlainIconv("UTF-8", "CP936", text, "\xEF\xBF\xBD", false))
            << testing::PrintToString(text);
    }
}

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
