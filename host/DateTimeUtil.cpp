/*
 * Converts between day-count date-times, calendar parts and text, and supplies the current time.
 * Decoding turns a day count into whole milliseconds on a straight line from the zero date and
 * splits them into parts; encoding checks the parts and composes a day count. Two readers turn
 * text into a value: a strict one for data, and a lenient one built on Scanner, which follows the
 * shared format settings and takes a missing year or century from the clock. The settings and the
 * replaceable clock are process-wide; only the clock function has a lock.
 */
#include "DateTimeUtil.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <mutex>

#include <sys/time.h>
#include <time.h>

#include "Errors.h"

namespace {

// 64-bit, because products with day numbers need it: the last day is about 2.6e14 milliseconds
// from the zero date.
constexpr std::int64_t kMsPerDay = 86400000;
// Days from 1899-12-30 to 1970-01-01.
constexpr std::int64_t kUnixDateDelta = 25569;
// The day numbers of 0001-01-01 and 9999-12-31.
constexpr std::int64_t kFirstDay = -693593;
constexpr std::int64_t kLastDay = 2958465;

// The forms are fixed: letters and digits are ASCII whatever the machine's locale says.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

TFormatSettings &MutableFormatSettings() {
    static TFormatSettings settings;
    return settings;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // Counting January and February to the year before puts the leap day at the end of the counted
    // year, so one formula gives the month offsets. For 1970-01-01, y is 1969, era 4, yoe 369, doy
    // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, on the same years that begin in March. Day 0 gives doe 135080, yoe
// 369, doy 306 and mp 10, which is January 1; being in January, it belongs to the year after 1969.
void CivilFromDays(std::int64_t z, int &year, int &month, int &day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // The leap days passed so far in the era are taken out first; otherwise the division by 365
    // would reach the next year too early.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond,
                       TDateTime &result) {
    // The order of the tests matters: DaysInMonth indexes its table with month unchecked, so month
    // must be known to be 1 to 12 before the call. A refusal leaves result as it was.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || milliSecond < 0 ||
        milliSecond > 999)
        return false;
    const double date = static_cast<double>(DaysFromCivil(year, month, day) + kUnixDateDelta);
    const double time =
        static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + milliSecond) / kMsPerDay;
    result = ComposeDateTime(date, time);
    return true;
}

// Milliseconds since the zero date on a straight time line, rounded to the millisecond; false
// outside years 1 to 9999 (also for infinities and NaN).
bool TryToTimeLine(TDateTime value, std::int64_t &ms) {
    // Written as a negated comparison because NaN fails every comparison. It also keeps the value
    // small enough for the conversion to an integer below.
    if (!(std::fabs(value) <= static_cast<double>(kLastDay + 1)))
        return false;
    // For -1.25 whole is -1 and the fraction 0.25: -86400000 + 21600000 is -64800000, which stands
    // for 06:00 on 1899-12-29.
    const double whole = std::trunc(value);
    // Before the zero date the fraction still counts forward from the start of its day.
    ms = static_cast<std::int64_t>(whole) * kMsPerDay + std::llround(std::fabs(value - whole) * kMsPerDay);
    // Checked after rounding, since a time less than half a millisecond before midnight rounds up
    // to the next day, which may lie past the last one.
    return ms >= kFirstDay * kMsPerDay && ms < (kLastDay + 1) * kMsPerDay;
}

TDateTime FromTimeLine(std::int64_t ms) {
    std::int64_t day = ms / kMsPerDay;
    std::int64_t msOfDay = ms % kMsPerDay;
    // Division truncates toward zero, so times before the zero date leave a negative remainder.
    // -64800000 gives day 0 and remainder -64800000, corrected to day -1 and 21600000, which
    // composes to -1.25.
    if (msOfDay < 0) {
        msOfDay += kMsPerDay;
        --day;
    }
    return ComposeDateTime(static_cast<double>(day), static_cast<double>(msOfDay) / kMsPerDay);
}

std::mutex &ClockMutex() {
    static auto *mutex = new std::mutex; // never destroyed: threads may ask for the time at exit
    return *mutex;
}

// Lets Now skip the mutex while no test clock is set. It changes only with ClockMutex held.
std::atomic<bool> testClockSet{false};

// Read and replaced only with ClockMutex held; like the mutex, it is never destroyed.
std::function<TDateTime()> &TestClock() {
    static auto *clock = new std::function<TDateTime()>;
    return *clock;
}

TDateTime SystemNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Breaking the seconds down takes glibc's time zone lock and rules each time; the log asks
    // several times a request, so each thread keeps the last second's result.
    thread_local bool cached = false;
    thread_local time_t cachedSeconds = 0;
    thread_local tm local{};
    const time_t seconds = ts.tv_sec;
    // Only the calendar fields come from the cache; the milliseconds are taken from ts on each
    // call. The cache belongs to the thread and needs no lock.
    if (!cached || seconds != cachedSeconds) {
        localtime_r(&seconds, &local);
        cachedSeconds = seconds;
        cached = true;
    }
    TDateTime result = 0;
    // tm counts years from 1900 and months from 0. tm_sec can be 60 in a leap second, which
    // TryEncodeDateTime would refuse, leaving result at the zero date.
    TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                      local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), result);
    return result;
}

// Fills up with zeros but never cuts: with width 1, 5 is written as 5 and 12 as 12.
void AppendPadded(std::string &out, int value, int width) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<int>(end - digits);
    if (length < width)
        out.append(static_cast<std::size_t>(width - length), '0');
    out.append(digits, end);
}

// The reader of date-time texts: a cursor over the text.
class Scanner {
public:
    // Keeps a reference, so the text must outlive the scanner.
    explicit Scanner(const std::string &text) : s_(text) {}

    bool AtEnd() const { return pos_ >= s_.size(); }
    // How far the reader has looked, blanks it skipped while looking for a marker included.
    std::size_t Furthest() const { return std::max(pos_, furthest_); }

    bool SkipBlanks() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t'))
            ++pos_;
        return pos_ > start;
    }

    bool Char(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Unsigned decimal of at most four significant digits; digits counts what was written.
    bool Number(int &value, int &digits) {
        // The limit is tested at each digit, so n cannot overflow however long the text is.
        // Leading zeros do not count towards it: 00012 gives value 12 and digits 5. After a
        // failure the cursor stays where it stopped.
        const std::size_t start = pos_;
        long long n = 0;
        while (pos_ < s_.size() && IsDigit(s_[pos_])) {
            n = n * 10 + (s_[pos_] - '0');
            if (n > 9999)
                return false;
            ++pos_;
        }
        digits = static_cast<int>(pos_ - start);
        value = static_cast<int>(n);
        return digits > 0;
    }

    // 0: no marker, 1: AM, 2: PM. Blanks before a marker are taken with it.
    int AmPm() {
        const std::size_t start = pos_;
        SkipBlanks();
        // Noted before the cursor may go back, so that Furthest still counts the blanks when no
        // marker follows them.
        furthest_ = std::max(furthest_, pos_);
        const TFormatSettings &fs = FormatSettings();
        if (Word(fs.TimeAMString) || Word("AM"))
            return 1;
        if (Word(fs.TimePMString) || Word("PM"))
            return 2;
        pos_ = start;
        return 0;
    }

private:
    bool Word(const std::string &word) {
        // An empty word would match anywhere, so it is refused. pos_ never passes the end of the
        // text, so the subtraction cannot wrap.
        if (word.empty() || s_.size() - pos_ < word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (UpperAscii(s_[pos_ + i]) != UpperAscii(word[i]))
                return false;
        pos_ += word.size();
        return true;
    }

    const std::string &s_;
    std::size_t pos_ = 0;
    std::size_t furthest_ = 0;
};

// Reads year-month-day, or month-day when no second separator follows. Which of the two it is
// shows only after the second number, so the numbers are given their meaning last.
bool ScanDate(Scanner &in, TDateTime &date) {
    const TFormatSettings &fs = FormatSettings();
    int n1, n2, n3, l1, l2, l3;
    if (!in.Number(n1, l1) || !in.Char(fs.DateSeparator) || !in.Number(n2, l2))
        return false;
    const int currentYear = DecodeDateTime(Now()).Year;
    int year, month, day;
    if (in.Char(fs.DateSeparator)) {
        if (!in.Number(n3, l3))
            return false;
        year = n1;
        month = n2;
        day = n3;
        // The number of digits written decides, not the value: 0025 is the year 25. If the current
        // year is 2024, the window starts at 1974: 75 becomes 1975, while 24 first becomes 1924,
        // lies below the start and moves on to 2024.
        if (l1 <= 2) {
            const int windowStart = currentYear - 50;
            year += windowStart / 100 * 100;
            if (year < windowStart)
                year += 100;
        }
    } else {
        // 02-29 alone is therefore accepted only in a leap year.
        year = currentYear;
        month = n1;
        day = n2;
    }
    return TryEncodeDateTime(year, month, day, 0, 0, 0, 0, date);
}

bool ScanTime(Scanner &in, TDateTime &time) {
    const TFormatSettings &fs = FormatSettings();
    // A marker may stand before the hour or after the time. The second place is looked at only if
    // the first had none.
    int amPm = in.AmPm();
    if (amPm != 0)
        in.SkipBlanks();
    int hour, minute = 0, second = 0, milliSecond = 0, digits;
    if (!in.Number(hour, digits))
        return false;
    if (in.Char(fs.TimeSeparator)) {
        if (!in.Number(minute, digits))
            return false;
        if (in.Char(fs.TimeSeparator)) {
            if (!in.Number(second, digits))
                return false;
            // These digits are a count of milliseconds, not a decimal fraction: 05.5 is 5 seconds
            // and 5 milliseconds. TryIsoTextToDateTime reads .5 as 500.
            if (in.Char(fs.DecimalSeparator) && !in.Number(milliSecond, digits))
                return false;
        }
    }
    if (amPm == 0)
        amPm = in.AmPm();
    if (amPm != 0) {
        // With a marker the hour may be 0 to 12: 12 AM becomes 0, 12 PM becomes 0 + 12 = 12, and 3
        // PM becomes 15.
        if (hour > 12)
            return false;
        if (hour == 12)
            hour = 0;
        if (amPm == 2)
            hour += 12;
    }
    // Scanner::Number lets values up to 9999 through, so the ranges are enforced here, once the
    // marker has shifted the hour.
    if (hour > 23 || minute > 59 || second > 59 || milliSecond > 999)
        return false;
    time = static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + milliSecond) / kMsPerDay;
    return true;
}

} // namespace

const TFormatSettings &FormatSettings() {
    return MutableFormatSettings();
}

// The assignment takes no lock, while FormatSettings hands out a reference to the same object, so
// it must not run while another thread reads the settings.
void FixDateTimeFormats() {
    MutableFormatSettings() = TFormatSettings{};
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int milliSecond) {
    TDateTime result = 0;
    if (!TryEncodeDateTime(year, month, day, hour, minute, second, milliSecond, result))
        throw EConvertError("Invalid argument to date encode");
    return result;
}

// parts is left untouched when value is out of range.
bool TryDecodeDateTime(TDateTime value, TDateTimeParts &parts) {
    std::int64_t ms = 0;
    if (!TryToTimeLine(value, ms))
        return false;
    std::int64_t day = ms / kMsPerDay;
    std::int64_t msOfDay = ms % kMsPerDay;
    // The same correction as in FromTimeLine: the time of day must not be negative when it is
    // split up.
    if (msOfDay < 0) {
        msOfDay += kMsPerDay;
        --day;
    }
    CivilFromDays(day - kUnixDateDelta, parts.Year, parts.Month, parts.Day);
    parts.Hour = static_cast<int>(msOfDay / 3600000);
    parts.Minute = static_cast<int>(msOfDay / 60000 % 60);
    parts.Second = static_cast<int>(msOfDay / 1000 % 60);
    parts.MilliSecond = static_cast<int>(msOfDay % 1000);
    return true;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    TDateTimeParts parts;
    if (!TryDecodeDateTime(value, parts))
        throw EConvertError("Invalid date-time value");
    return parts;
}

TDateTime ComposeDateTime(TDateTime date, double timeOfDay) {
    return date < 0 ? date - timeOfDay : date + timeOfDay;
}

TDateTime Now() {
    // Every log line asks: the program itself never takes the lock.
    if (!testClockSet.load(std::memory_order_acquire))
        return SystemNow();
    std::function<TDateTime()> clock;
    {
        std::lock_guard lock(ClockMutex());
        clock = TestClock();
    }
    // Called on a copy with the lock released, so a test clock may itself call SetClockForTesting
    // without a deadlock. The copy is empty if the real clock was restored after the flag was
    // read.
    return clock ? clock() : SystemNow();
}

void SetClockForTesting(std::function<TDateTime()> clock) {
    std::lock_guard lock(ClockMutex());
    // The flag must be taken from clock before the move below empties it.
    testClockSet.store(static_cast<bool>(clock), std::memory_order_release);
    TestClock() = std::move(clock);
}

TDateTime IncMinutes(TDateTime t, std::int64_t minutes) {
    return (t * 1440 + static_cast<double>(minutes)) / 1440;
}

// Walks the format in runs of one repeated letter or character, ignoring case; used is how much of
// the run one token takes. What remains is read as a new token, so mmmm writes the month twice.
std::string FormatDateTime(std::string_view format, TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    std::string out;
    out.reserve(format.size() + 8);
    char lastLetter = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        char token = UpperAscii(format[i]);
        std::size_t run = 1;
        while (i + run < format.size() && UpperAscii(format[i + run]) == token)
            ++run;
        const bool letter = token >= 'A' && token <= 'Z';
        // lastLetter is not changed by punctuation, so both hh:mm and hhmm give minutes. Any other
        // letter in between makes mm the month again.
        if (token == 'M' && lastLetter == 'H')
            token = 'N';
        if (letter)
            lastLetter = token;
        std::size_t used = run;
        switch (token) {
        case 'Y':
            // The year takes its whole run: one or two letters write two digits, three or more
            // write four.
            if (run <= 2)
                AppendPadded(out, p.Year % 100, 2);
            else
                AppendPadded(out, p.Year, 4);
            break;
        case 'M':
        case 'D':
        case 'H':
        case 'N':
        case 'S': {
            used = run >= 2 ? 2 : 1;
            const int v = token == 'M'   ? p.Month
                          : token == 'D' ? p.Day
                          : token == 'H' ? p.Hour
                          : token == 'N' ? p.Minute
                                         : p.Second;
            AppendPadded(out, v, static_cast<int>(used));
            break;
        }
        case 'Z':
            // Fewer than three are taken one at a time and written without padding.
            used = run >= 3 ? 3 : 1;
            AppendPadded(out, p.MilliSecond, used == 3 ? 3 : 1);
            break;
        default:
            // Copies the character from the format rather than token, which has been folded to
            // upper case.
            used = 1;
            out += format[i];
            break;
        }
        i += used;
    }
    return out;
}

std::string FormatLogStamp(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    // Separators and the final blank come from this template; put overwrites digits only. The year
    // fits its four places because DecodeDateTime refuses anything past 9999.
    char text[] = "0000-00-00 00:00:00 ";
    const auto put = [&text](std::size_t at, int number, int width) {
        for (int i = width - 1; i >= 0; --i, number /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + number % 10);
    };
    put(0, p.Year, 4);
    put(5, p.Month, 2);
    put(8, p.Day, 2);
    put(11, p.Hour, 2);
    put(14, p.Minute, 2);
    put(17, p.Second, 2);
    return std::string(text, sizeof text - 1);
}

bool TryIsoTextToDateTime(std::string_view text, TDateTime &value) {
    std::size_t pos = 0;
    const auto digits = [&](std::size_t n, int &out) {
        out = 0;
        for (std::size_t i = 0; i < n; ++i, ++pos) {
            if (pos >= text.size() || !IsDigit(text[pos]))
                return false;
            out = out * 10 + (text[pos] - '0');
        }
        return true;
    };
    // Steps over a wrong character too, which has no effect because each use returns false on a
    // mismatch.
    const auto separator = [&](char c) { return pos < text.size() && text[pos++] == c; };

    int year, month, day, hour = 0, minute = 0, second = 0;
    std::int64_t msOfDay = 0;
    if (!digits(4, year) || !separator('-') || !digits(2, month) || !separator('-') || !digits(2, day))
        return false;
    if (pos < text.size()) {
        if (text[pos] != ' ' && text[pos] != 'T')
            return false;
        ++pos;
        if (!digits(2, hour) || !separator(':') || !digits(2, minute))
            return false;
        if (pos < text.size() && (!separator(':') || !digits(2, second)))
            return false;
        if (hour > 23 || minute > 59 || second > 59)
            return false;
        msOfDay = ((hour * 60 + minute) * 60 + second) * std::int64_t{1000};
        if (pos < text.size()) {
            if (!separator('.') || pos >= text.size())
                return false;
            // Milliseconds from the first three digits, rounded by the fourth.
            const std::size_t first = pos;
            std::int64_t fraction = 0;
            bool roundUp = false;
            // Every character must be a digit, though only four count: .1235 gives 123 and rounds
            // up to 124.
            for (; pos < text.size(); ++pos) {
                if (!IsDigit(text[pos]))
                    return false;
                if (pos - first < 3)
                    fraction = fraction * 10 + (text[pos] - '0');
                else if (pos - first == 3)
                    roundUp = text[pos] >= '5';
            }
            // Short fractions are scaled to milliseconds: .5 was read as 5 and becomes 500.
            for (std::size_t n = pos - first; n < 3; ++n)
                fraction *= 10;
            msOfDay += fraction + (roundUp ? 1 : 0);
        }
    }
    TDateTime date = 0;
    if (!TryEncodeDateTime(year, month, day, 0, 0, 0, 0, date))
        return false;
    // Added up on the straight time line, where the time counts forward before the zero date too
    // and a rounded fraction can carry: 23:59:59.9996 becomes the next midnight.
    const std::int64_t ms = static_cast<std::int64_t>(date) * kMsPerDay + msOfDay;
    // On 9999-12-31 that carry would leave the supported range.
    if (ms >= (kLastDay + 1) * kMsPerDay)
        return false;
    value = FromTimeLine(ms);
    return true;
}

namespace {

// readLength is set on success and failure alike, value only on success.
bool ScanDateTime(const std::string &text, TDateTime &value, std::size_t &readLength) {
    Scanner in(text);
    in.SkipBlanks();
    TDateTime date = 0, time = 0;
    bool ok = ScanDate(in, date);
    if (ok) {
        // Blanks must separate the date from a time, but may also just end the text; the time then
        // stays midnight.
        const bool blanks = in.SkipBlanks();
        // Whatever follows a complete time is left unread.
        if (!in.AtEnd())
            ok = blanks && ScanTime(in, time);
    }
    readLength = in.Furthest();
    if (ok)
        value = ComposeDateTime(date, time);
    return ok;
}

} // namespace

TDateTime StrToDateTime(const std::string &text) {
    TDateTime value = 0;
    std::size_t readLength = 0;
    if (!ScanDateTime(text, value, readLength))
        throw EConvertError("'" + text + "' is not a valid date and time");
    return value;
}

std::size_t DateTimeTextReadLength(const std::string &text) {
    TDateTime value = 0;
    std::size_t readLength = 0;
    // For "2024-01-02 10:20 xyz" the answer is 17: 16 characters of date and time, and the blank
    // passed in search of a marker.
    return ScanDateTime(text, value, readLength) ? readLength : text.size();
}
