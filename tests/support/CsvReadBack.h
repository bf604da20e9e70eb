/*
 * Splits CSV text into rows of fields in one pass, one character at a time. Two flags carry the
 * state: whether the position is inside quotes, and whether the current row has begun. Inside
 * quotes, commas and line ends are plain data; outside, they close a field or a row.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

// CSV text (RFC 4180, rows ended by CR LF) read back into rows of fields, as a spreadsheet would;
// for tests of what the program exports.
inline std::vector<std::vector<std::string>> ReadCsv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    bool rowStarted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // A doubled quote stands for one quote character and the field goes on: "a ""b"""
            // reads as a "b".
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        rowStarted = true;
        if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            // A lone CR or LF outside quotes does not end a row; it falls through to the last
            // branch and stays in the field.
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            // An empty line gives a row without fields, while "a," gives two fields, the second
            // one empty.
            if (!row.empty() || !field.empty())
                row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            rowStarted = false;
        } else {
            field += c;
        }
    }
    // Takes the last row when the text does not end with CR LF. After a final CR LF the flag is
    // false, so no extra row appears.
    if (rowStarted) {
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}
