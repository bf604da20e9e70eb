/*
 * Turns rows of UTF-8 fields into CSV bytes and hands them to a sink. The constructor sends the
 * byte-order mark, so a sink must be ready before the writer is made; after that a row goes out as
 * one call, its fields escaped one by one.
 */
#include "CsvWriter.h"

#include <utility>

TCsvWriter::TCsvWriter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {
    sink_("\xEF\xBB\xBF");
}

namespace {

// An optional minus, digits, and an optional fraction: what a spreadsheet reads as the same number.
bool PlainNumber(std::string_view text) {
    // "-12.5" passes; "-", "1." and ".5" do not, since both sides of the point need a digit.
    if (!text.empty() && text.front() == '-')
        text.remove_prefix(1);
    const auto digits = [](std::string_view part) {
        return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos)
        return digits(text);
    return digits(text.substr(0, point)) && digits(text.substr(point + 1));
}

} // namespace

std::string TCsvWriter::Field(std::string_view utf8) {
    std::string text;
    if (!utf8.empty() && std::string_view("=+-@\t\r").find(utf8.front()) != std::string_view::npos &&
        !PlainNumber(utf8))
        text = "'";
    // The ' goes in before the quoting: "=A1,B1" becomes "'=A1,B1" inside double quotes.
    text += utf8;
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

void TCsvWriter::WriteRow(const std::vector<std::string> &fields) {
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            row += ',';
        row += Field(fields[i]);
    }
    row += "\r\n";
    sink_(row);
}
