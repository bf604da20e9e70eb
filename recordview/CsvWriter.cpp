#include "CsvWriter.h"

#include <utility>

TCsvWriter::TCsvWriter(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {
    sink_("\xEF\xBB\xBF");
}

std::string TCsvWriter::Field(std::string_view utf8) {
    std::string text;
    if (!utf8.empty() && std::string_view("=+-@\t\r").find(utf8.front()) != std::string_view::npos)
        text = "'";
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
