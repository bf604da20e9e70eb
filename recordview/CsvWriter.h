#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// CSV for the spreadsheets front desks use (RFC 4180): UTF-8 with a byte-order mark first, so that
// Chinese texts open correctly; CR LF after each row; a field in double quotes when it holds a
// comma, a double quote or a line break, its double quotes doubled.
//
// A field that begins with = + - @, a tab or a carriage return gets a ' in front: a spreadsheet
// would take it for a formula (a guest name comes from outside). A plain number stays as it is
// (card numbers from 80000000 to FFFFFFFF are negative): a minus, digits, perhaps a fraction.
class TCsvWriter {
public:
    // sink receives the bytes in order; the byte-order mark at once.
    explicit TCsvWriter(std::function<void(std::string_view)> sink);

    // Fields are UTF-8.
    void WriteRow(const std::vector<std::string> &fields);

    // One field as it stands in a row.
    static std::string Field(std::string_view utf8);

private:
    std::function<void(std::string_view)> sink_;
};
