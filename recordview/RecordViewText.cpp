/*
 * Brings date-times and search texts into the forms the database readers bind and show. Values
 * that cannot be read as a date-time are passed on as text, so odd data stays visible and a search
 * does not fail on it.
 */
#include "RecordViewText.h"

#include <charconv>

#include "GbkText.h"

namespace record_view {

std::string StoredTime(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value);
}

std::string ShownTime(std::string_view utf8) {
    if (utf8.empty())
        return {};
    TDateTime value = 0;
    if (TryIsoTextToDateTime(utf8, value))
        return ShownTime(value);
    return gbk::FromUtf8(utf8);
}

std::string ShownTime(double days) {
    TDateTimeParts parts;
    if (!TryDecodeDateTime(days, parts)) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, days).ptr;
        return std::string(text, end);
    }
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", days);
}

std::string ContainsPattern(std::string_view utf8) {
    // UTF-8, not GBK: a GBK character's second byte may be the escape character itself.
    std::string pattern = "%";
    // "5%_a" becomes "%5\%\_a%"; an empty text becomes "%%", which matches whatever is not null.
    for (const char c : utf8) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

} // namespace record_view
