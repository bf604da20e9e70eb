/*
 * Checks date-times kept as a double, whose whole part counts days from 1899-12-30 and whose
 * fraction is the time of day. The tests cover making and taking apart such values, writing them
 * as text, and two readers: a strict one for the fixed ISO form and a lenient one for request
 * texts. The fixture fixes the formats and sets the clock to 2024-07-15 10:00 before each test,
 * because the lenient reader fills in years from the current date, and gives the real clock back
 * afterwards. Results are mostly compared as text to the millisecond, so those checks also depend
 * on FormatDateTime.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "DateTimeUtil.h"
#include "Errors.h"

namespace {

// A time such as 13:30:15.123 has no exact binary fraction; comparing the text to the millisecond
// avoids asking for equal doubles.
std::string Text(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

// The current year decides two-digit years and month-day dates; fix it.
class DateTimeUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        FixDateTimeFormats();
        SetClockForTesting([] { return EncodeDateTime(2024, 7, 15, 10, 0, 0); });
    }
    // The clock is shared by the whole program, so a fixed one left behind would reach later
    // tests. A null function brings back the real time.
    void TearDown() override { SetClockForTesting(nullptr); }
};

TEST_F(DateTimeUtilTest, EncodesDaysSinceTheZeroDate) {
    EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDateTime(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDateTime(2024, 7, 15), 45488.0);
    EXPECT_EQ(EncodeDateTime(2024, 7, 15, 12), 45488.5);
    // 06:00 is a quarter of a day, hence .25.
    EXPECT_EQ(EncodeDateTime(2000, 2, 29, 6), 36585.25);
    // One day before the zero date is -1, and the time is taken away from it, not added: noon
    // gives -1.5, where -0.5 would belong to the zero date.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 12), -1.5);
}

TEST_F(DateTimeUtilTest, EncodeRefusesDatesThatDoNotExist) {
    // 1900 is no leap year although it divides by 4. The upper limits are exclusive: hour 24,
    // minute 60, second 60 and millisecond 1000 are refused, and so is year 0.
    const int bad[][7] = {{2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},
                          {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0},
                          {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000},
                          {0, 1, 1, 0, 0, 0, 0}};
    for (const auto &b : bad)
        EXPECT_THROW(EncodeDateTime(b[0], b[1], b[2], b[3], b[4], b[5], b[6]), EConvertError)
            << b[0] << "-" << b[1];
}

TEST_F(DateTimeUtilTest, DecodeReturnsTheEncodedParts) {
    const int samples[][7] = {{2024, 7, 15, 9, 5, 3, 250},
                              {1999, 12, 31, 23, 59, 59, 999},
                              {2000, 2, 29, 0, 0, 0, 0},
                              {1900, 3, 1, 12, 0, 0, 1},
                              {9999, 12, 31, 23, 59, 59, 999}};
    // The stored fraction can lie slightly below the true time, so decoding has to round to the
    // nearest millisecond; cutting off could return 249 for 250.
    for (const auto &s : samples) {
        const TDateTimeParts p = DecodeDateTime(EncodeDateTime(s[0], s[1], s[2], s[3], s[4], s[5], s[6]));
        EXPECT_EQ((std::vector<int>{p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MilliSecond}),
                  (std::vector<int>(s, s + 7)));
    }
}

// Before the zero date the day counts back and the time of day forward from the day's start,
// whichever way a date-time is made or taken apart.
TEST_F(DateTimeUtilTest, BeforeTheZeroDateTheTimeOfDayStillCountsFromMidnight) {
    const struct {
        TDateTime value;
        const char *text;
        TDateTime readBack;
    } cases[] = {
        {-1.25, "1899-12-29 06:00:00.000", -1.25},
        {-2.75, "1899-12-28 18:00:00.000", -2.75},
        {-0.25, "1899-12-30 06:00:00.000", 0.25}, // the zero date has no negative side
        {-693593.5, "0001-01-01 12:00:00.000", -693593.5},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Text(c.value), c.text) << c.value;
        TDateTime read = 0;
        EXPECT_TRUE(TryIsoTextToDateTime(c.text, read)) << c.text;
        EXPECT_EQ(read, c.readBack) << c.text;
    }
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
    // The time moves away from zero on both sides: -1 with 0.25 gives -1.25, and 2 with 0.25 gives
    // 2.25.
    EXPECT_EQ(ComposeDateTime(-1, 0.25), -1.25);
    EXPECT_EQ(ComposeDateTime(2, 0.25), 2.25);
}

// A value outside years 1 to 9999 has no date: it is refused, never cast into a calendar.
TEST_F(DateTimeUtilTest, ValuesOutsideYearsOneToNineThousandHaveNoParts) {
    // 1e19 and -9.3e18 lie just outside the range of a 64-bit integer, where a cast has no defined
    // result; the day numbers next to the limits catch a check that is off by one.
    const double tooLarge[] = {1e300,
                               -1e300,
                               HUGE_VAL,
                               -HUGE_VAL,
                               std::nan(""),
                               1e19,
                               -9.3e18,
                               2958466.0,                // 10000-01-01
                               2958465.0 + 0.9999999999, // rounds up to 10000-01-01
                               -693594.0,                // 0000-12-31
                               -693594.5};
    for (double value : tooLarge) {
        TDateTimeParts parts;
        EXPECT_FALSE(TryDecodeDateTime(value, parts)) << value;
        EXPECT_THROW(DecodeDateTime(value), EConvertError) << value;
        EXPECT_THROW(FormatDateTime("yyyy-mm-dd", value), EConvertError) << value;
    }
    EXPECT_EQ(Text(-693593.0), "0001-01-01 00:00:00.000");
    EXPECT_EQ(Text(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999)), "9999-12-31 23:59:59.999");
}

// Fractions of a second are rounded to milliseconds: .1234 becomes .123 and .1235 becomes .124.
// The rounding may carry through the whole date, as 2024-02-29 23:59:59.9996 becomes March 1, but
// a carry into year 10000 is refused.
TEST_F(DateTimeUtilTest, ReadsTheFixedIsoForm) {
    const struct {
        const char *text;
        const char *value; // nullptr: refused
    } cases[] = {
        {"2024-05-06 13:30:15.123", "2024-05-06 13:30:15.123"},
        {"2024-05-06T13:30:15.123", "2024-05-06 13:30:15.123"},
        {"2024-05-06 13:30:15", "2024-05-06 13:30:15.000"},
        {"2024-05-06 13:30", "2024-05-06 13:30:00.000"},
        {"2024-05-06", "2024-05-06 00:00:00.000"},
        {"2024-05-06 13:30:15.5", "2024-05-06 13:30:15.500"},
        {"2024-05-06 13:30:15.12", "2024-05-06 13:30:15.120"},
        {"2024-05-06 13:30:15.1234", "2024-05-06 13:30:15.123"},
        {"2024-05-06 13:30:15.1235", "2024-05-06 13:30:15.124"},
        {"2024-02-29 23:59:59.9996", "2024-03-01 00:00:00.000"},
        {"0001-01-01 00:00:00.000", "0001-01-01 00:00:00.000"},
        {"9999-12-31 23:59:59.999", "9999-12-31 23:59:59.999"},
        {"9999-12-31 23:59:59.9996", nullptr}, // would be year 10000
        {"10000-01-01", nullptr},
        {"0000-12-31", nullptr},
        {"2024-05-06 13:30:15,123", nullptr}, // the fixed form has a point, whatever the locale
        {"2024-5-6", nullptr},
        {"2024-02-30", nullptr},
        {"2024-05-06 24:00", nullptr},
        {"2024-05-06 13:60", nullptr},
        {"2024-05-06 13:30:60", nullptr},
        {"2024-05-06 13:30:15.", nullptr},
        {"2024-05-06 13:30:15.12x", nullptr},
        {"2024-05-06 ", nullptr},
        {"2024-05-06x", nullptr},
        {" 2024-05-06", nullptr},
        {"45418.5", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        TDateTime value = -7;
        const bool ok = TryIsoTextToDateTime(c.text, value);
        EXPECT_EQ(ok, c.value != nullptr) << c.text;
        // A refused case has no expected text, and one that was wrongly accepted has already
        // failed above; comparing with a null pointer must not follow.
        if (ok && c.value) {
            EXPECT_EQ(Text(value), c.value) << c.text;
        }
    }
}

// A doubled letter pads to two digits and a single one does not. mm is the month unless it follows
// hh, nn is the minutes in either place, and characters that are no token are copied as they
// stand.
TEST_F(DateTimeUtilTest, FormatsTokensInAnyCase) {
    const TDateTime t = EncodeDateTime(2024, 7, 5, 9, 8, 3, 25);
    const struct {
        const char *format;
        const char *text;
    } cases[] = {
        {"yyyy-mm-dd hh:nn:ss ", "2024-07-05 09:08:03 "},
        {"yyyymmdd", "20240705"},
        {"yymmdd", "240705"},
        {"hhnn", "0908"},
        {"YYYY-MM-DD", "2024-07-05"},
        {"hh:mm:ss", "09:08:03"}, // mm after hh is the minutes
        {"HH:MM", "09:08"},
        {"hh:nn:ss.zzz", "09:08:03.025"},
        {"d/m/yy h:n:s", "5/7/24 9:8:3"},
        {"[dd.mm]", "[05.07]"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatDateTime(c.format, t), c.text) << c.format;
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", 0), "1899-12-30 00:00:00");
}

// The log stamp has a function of its own, which must agree with the general one down to the
// trailing blank, also at the ends of the calendar and before the zero date.
TEST_F(DateTimeUtilTest, LogStampIsTheLogFormat) {
    for (const TDateTime t : {EncodeDateTime(2024, 7, 5, 9, 8, 3, 25), EncodeDateTime(1, 1, 1),
                              EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), TDateTime{0}, TDateTime{-1.25},
                              EncodeDateTime(2024, 12, 31, 23, 59, 59, 999)})
        EXPECT_EQ(FormatLogStamp(t), FormatDateTime("yyyy-mm-dd hh:nn:ss ", t)) << t;
    EXPECT_THROW(FormatLogStamp(1e9), EConvertError);
}

TEST_F(DateTimeUtilTest, IncMinutesShiftsByWholeMinutes) {
    const TDateTime t = EncodeDateTime(2024, 7, 15, 23, 50);
    // The doubles are compared exactly, so the order of the arithmetic counts: scale to minutes,
    // add, scale back. Adding n / 1440 to t may differ in the last bit.
    for (int n : {0, 1, 10, -30, 1440, -2000})
        EXPECT_EQ(IncMinutes(t, n), (t * 1440 + n) / 1440) << n;
    EXPECT_EQ(Text(IncMinutes(t, 15)), "2024-07-16 00:05:00.000");
    EXPECT_EQ(Text(IncMinutes(t, -30)), "2024-07-15 23:20:00.000");
    // 366 days lead back to the same date of 2023, because February 29, 2024 lies between.
    EXPECT_EQ(Text(IncMinutes(t, -1440 * 366)), "2023-07-15 23:50:00.000");
}

// Two-digit years fall in the hundred years that begin 50 before the current one: 2024 - 50 =
// 1974, so 74 is 1974 and 73 is 2073. A year of four digits is taken as written, even 0024. At 12
// o'clock AM means midnight and PM noon.
TEST_F(DateTimeUtilTest, ReadsRequestDateAndTimeTexts) {
    const struct {
        const char *text;
        const char *value;
    } cases[] = {
        {"2024-07-15 12:00:00", "2024-07-15 12:00:00.000"},
        {"2024-7-5", "2024-07-05 00:00:00.000"},
        {"2024-07-15 ", "2024-07-15 00:00:00.000"}, // empty time: midnight
        {"  2024-07-15   08:30:15  ", "2024-07-15 08:30:15.000"},
        {"2024-07-15 9", "2024-07-15 09:00:00.000"},
        {"2024-07-15 9:30", "2024-07-15 09:30:00.000"},
        {"2024-07-15 23:59:59.250", "2024-07-15 23:59:59.250"},
        {"74-01-02", "1974-01-02 00:00:00.000"}, // two-digit years: 1974 to 2073 in 2024
        {"73-01-02", "2073-01-02 00:00:00.000"},
        {"5-01-02", "2005-01-02 00:00:00.000"},
        {"0024-01-02", "0024-01-02 00:00:00.000"},
        {"07-16", "2024-07-16 00:00:00.000"}, // month and day of the current year
        {"12-31 23:59", "2024-12-31 23:59:00.000"},
        {"2024-07-15 3:00 PM", "2024-07-15 15:00:00.000"},
        {"2024-07-15 PM 3:00", "2024-07-15 15:00:00.000"},
        {"2024-07-15 11:00am", "2024-07-15 11:00:00.000"},
        {"2024-07-15 12:00 AM", "2024-07-15 00:00:00.000"},
        {"2024-07-15 12:30 pm", "2024-07-15 12:30:00.000"},
        {"2024-07-15 12:00:00 Beijing", "2024-07-15 12:00:00.000"}, // after the time nothing is read
        {"2024-02-29 00:00:01", "2024-02-29 00:00:01.000"},
    };
    for (const auto &c : cases) {
        TDateTime t = 0;
        ASSERT_NO_THROW(t = StrToDateTime(c.text)) << c.text;
        EXPECT_EQ(Text(t), c.value) << c.text;
    }
}

// How much of a text the reader looks at: up to the end of the time, and the blanks after it where
// a marker could stand; what follows is not examined. The whole text when it cannot be read.
TEST_F(DateTimeUtilTest, ReadLengthEndsWhereTheReaderStopsLooking) {
    // In "1\t2:00:00" the time ends after the hour 1, and the tab is passed over in search of a
    // marker: 10 + 1 + 1 + 1 = 13. A line feed is no such blank, so it is not counted after a
    // complete time. A line feed right after the date makes the text unreadable, and its whole
    // length of 20 counts.
    const struct {
        std::string text;
        std::size_t length;
    } cases[] = {
        {"2024-05-06", 10},
        {"2024-05-06 14:00:00", 19},
        {"2024-05-06 14:00:00\n", 19},
        {"2024-05-06 14:00:00\r\nforged", 19},
        {"2024-05-06 14:00:00 \n", 20},
        {"2024-05-06 1\t2:00:00", 13},
        {"2024-05-06 2 PM later", 15},
        {"2024-05-06 14:00:00.250x", 23},
        {"2024-05-06 \n", 12},
        {"2024-05-06\n 14:00:00", 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DateTimeTextReadLength(c.text), c.length);
    }
}

TEST_F(DateTimeUtilTest, TwoDigitYearsFollowTheCurrentYear) {
    // With the clock in 2030 the hundred years begin at 1980, so 80 is 1980 and 79 already 2079.
    SetClockForTesting([] { return EncodeDateTime(2030, 1, 1); });
    EXPECT_EQ(Text(StrToDateTime("80-01-01")), "1980-01-01 00:00:00.000");
    EXPECT_EQ(Text(StrToDateTime("79-01-01")), "2079-01-01 00:00:00.000");
    EXPECT_EQ(Text(StrToDateTime("02-03")), "2030-02-03 00:00:00.000");
}

TEST_F(DateTimeUtilTest, RefusesOtherTextsNamingThem) {
    // Some of these pass the strict reader, such as the T between date and time or a fraction of
    // four digits. 23-02-29 becomes 2023, which has no such day, and PM allows no hour above 12.
    for (const char *text : {"",
                             "  ",
                             "2024",
                             "2024/07/15",
                             "15.07.2024",
                             "2024-13-01",
                             "2024-02-30",
                             "23-02-29",
                             "2024-07-15 24:00",
                             "2024-07-15 12:60",
                             "2024-07-15 12:00:60",
                             "2024-07-15 13:00 PM",
                             "2024-07-15 abc",
                             "abc",
                             "2024-07-15x",
                             "2024-07-15 :30",
                             "2024-07-15 12:",
                             "2024-07-15 12:00:",
                             "2024-07-15 12:00:00.",
                             "2024-07-15 12:00:00.1000",
                             "12:00",
                             "2024-07-15T12:00",
                             "-2024-07-15",
                             "12345-01-01"}) {
        try {
            StrToDateTime(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const EConvertError &e) {
            // The message quotes the text as it was given, blanks included.
            EXPECT_EQ(e.what(), "'" + std::string(text) + "' is not a valid date and time");
        }
    }
}

TEST_F(DateTimeUtilTest, NowComesFromTheClockSeam) {
    EXPECT_EQ(Now(), EncodeDateTime(2024, 7, 15, 10, 0, 0));
    // Without a clock of the test's own, Now must return the real time; only a lower limit for the
    // year can be checked.
    SetClockForTesting(nullptr);
    const TDateTimeParts real = DecodeDateTime(Now());
    EXPECT_GE(real.Year, 2024);
}

// SetUp has called FixDateTimeFormats, so these values must not depend on the machine's locale.
TEST_F(DateTimeUtilTest, FormatsAreTheFixedOnes) {
    const TFormatSettings &fs = FormatSettings();
    EXPECT_EQ(fs.DateSeparator, '-');
    EXPECT_EQ(fs.TimeSeparator, ':');
    EXPECT_EQ(fs.ShortDateFormat, "yyyy-MM-dd");
    EXPECT_EQ(fs.ShortTimeFormat, "hh:mm:ss");
}

} // namespace
