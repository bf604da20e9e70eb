#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// A date-time is a count of days since 1899-12-30, the fraction being the time of day; 0 is the
// zero date-time.
using TDateTime = double;

struct TDateTimeParts {
    int Year = 1899, Month = 12, Day = 30;
    int Hour = 0, Minute = 0, Second = 0, MilliSecond = 0;
};

// The process-wide text forms of dates and times; fixed before the request server starts and not
// following the machine's regional settings afterwards.
struct TFormatSettings {
    char DateSeparator = '-';
    char TimeSeparator = ':';
    char DecimalSeparator = '.';
    std::string ShortDateFormat = "yyyy-MM-dd";
    std::string ShortTimeFormat = "hh:mm:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
};

const TFormatSettings &FormatSettings();
void FixDateTimeFormats();

// Throws EConvertError on a date or time that does not exist.
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int milliSecond = 0);
// Rounded to the millisecond. A value outside years 1 to 9999 (or not a number) has no parts:
// TryDecodeDateTime answers false, DecodeDateTime and FormatDateTime throw EConvertError.
bool TryDecodeDateTime(TDateTime value, TDateTimeParts &parts);
TDateTimeParts DecodeDateTime(TDateTime value);
// A day number and a time of day (a fraction below 1) as one date-time. Before the zero date the
// time of day counts away from zero, as the day number does: 1899-12-29 06:00 is -1.25.
TDateTime ComposeDateTime(TDateTime date, double timeOfDay);

// The machine's local date and time, to the millisecond. Tests may replace the clock.
TDateTime Now();
void SetClockForTesting(std::function<TDateTime()> clock); // empty function restores the real clock

// t shifted by n whole minutes: (t * 1440 + n) / 1440. 64-bit, so that negating any 32-bit
// setting is safe.
TDateTime IncMinutes(TDateTime t, std::int64_t minutes);

// Tokens, in any letter case: yyyy, yy, mm (the month; the minutes right after hh), dd, hh, nn, ss,
// zzz. Everything else is copied. "yyyy-mm-dd hh:nn:ss", "yyyymmdd", "yymmdd", "hhnn".
std::string FormatDateTime(std::string_view format, TDateTime value);
// FormatDateTime("yyyy-mm-dd hh:nn:ss ", value) without reading a format: every log line starts so.
std::string FormatLogStamp(TDateTime value);

// The fixed text form "yyyy-mm-dd hh:nn:ss.zzz" (as FormatDateTime writes it), for data rather than
// people: four-digit year, two-digit fields, seconds and fraction optional, the whole time optional,
// 'T' allowed between date and time; more fraction digits round to the millisecond. Follows no
// locale. False on any other text and outside years 1 to 9999.
bool TryIsoTextToDateTime(std::string_view text, TDateTime &value);

// A date ("yyyy-MM-dd", one- or two-digit years in the hundred years that begin 50 years before the
// current year, or month-day alone) optionally followed by a time ("hh:mm:ss" with minutes and
// seconds optional, milliseconds after the decimal separator, AM/PM before or after). An empty time
// is midnight. Throws EConvertError naming the text.
TDateTime StrToDateTime(const std::string &text);
// How many characters of text StrToDateTime looks at (blanks after a time, where a marker could
// stand, included); what follows is not examined. The whole length when the text cannot be read.
std::size_t DateTimeTextReadLength(const std::string &text);
