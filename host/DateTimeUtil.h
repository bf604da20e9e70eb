#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
TDateTimeParts DecodeDateTime(TDateTime value);

// The machine's local date and time, to the millisecond. Tests may replace the clock.
TDateTime Now();
void SetClockForTesting(std::function<TDateTime()> clock); // empty function restores the real clock

// t shifted by n whole minutes: (t * 1440 + n) / 1440. 64-bit, so that negating any 32-bit
// setting is safe.
TDateTime IncMinutes(TDateTime t, std::int64_t minutes);

// Tokens, in any letter case: yyyy, yy, mm (the month; the minutes right after hh), dd, hh, nn, ss,
// zzz. Everything else is copied. "yyyy-mm-dd hh:nn:ss", "yyyymmdd", "yymmdd", "hhnn".
std::string FormatDateTime(const std::string &format, TDateTime value);

// A date ("yyyy-MM-dd", one- or two-digit years in the hundred years that begin 50 years before the
// current year, or month-day alone) optionally followed by a time ("hh:mm:ss" with minutes and
// seconds optional, milliseconds after the decimal separator, AM/PM before or after). An empty time
// is midnight. Throws EConvertError naming the text.
TDateTime StrToDateTime(const std::string &text);
