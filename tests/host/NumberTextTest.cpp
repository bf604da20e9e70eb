/*
 * Pins the conversion rules: StrToInt takes a signed decimal or hex number within 32 bits, blanks
 * around it allowed, and otherwise throws EConvertError quoting the text; IntToStr writes 64-bit
 * values.
 */
#include <gtest/gtest.h>

#include "Errors.h"
#include "NumberText.h"

namespace {

TEST(NumberTextTest, StrToIntReadsDecimalAndHex) {
    const struct {
        const char *text;
        std::int32_t value;
    } cases[] = {
        {"123", 123},
        {" 42 ", 42},
        {"-7", -7},
        {"+7", 7},
        {"$FF", 255},
        {"$ff", 255},
        {"0x10", 16},
        {"0X1a", 26},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"0007", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(number_text::StrToInt(c.text), c.value) << c.text;
}

TEST(NumberTextTest, StrToIntRejectsOtherTextsNamingThem) {
    // "$80000000" is 2147483648, one above the limit, and must be refused instead of wrapping to a
    // negative number.
    for (const char *text : {"", " ", "abc", "VQHT0001", "2147483648", "-2147483649", "$80000000", "12 3",
                             "0x", "$", "1.5", "--1", "$G1"}) {
        try {
            number_text::StrToInt(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError &e) {
            EXPECT_EQ(e.what(), "'" + std::string(text) + "' is not a valid integer value");
        }
    }
}

TEST(NumberTextTest, IntToStrWritesDecimal) {
    EXPECT_EQ(number_text::IntToStr(0), "0");
    EXPECT_EQ(number_text::IntToStr(-2147483648LL), "-2147483648");
    // 2^53 + 1, which a double cannot hold, so a detour through floating point would show.
    EXPECT_EQ(number_text::IntToStr(9007199254740993LL), "9007199254740993");
}

} // namespace
