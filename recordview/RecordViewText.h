#pragma once

#include <string>
#include <string_view>

#include "DateTimeUtil.h"

// Conversions the readers of both engines share.
namespace record_view {

// The form in which both engines take a date-time value: "yyyy-mm-dd hh:nn:ss.zzz".
std::string StoredTime(TDateTime value);

// A stored date-time (ISO text, or days as a number) as the window shows it, "yyyy-mm-dd hh:nn:ss";
// a text that is no date-time stays as it is (made GBK). utf8 is the database's text.
std::string ShownTime(std::string_view utf8);
std::string ShownTime(double days);

// A LIKE pattern, escaped with '\', that finds utf8 anywhere in a text.
std::string ContainsPattern(std::string_view utf8);

} // namespace record_view
