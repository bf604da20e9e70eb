// Writes an Access file of the Windows desk (T_Room, T_IssueCardRecord) for tests and benchmarks:
//   make-access-file OUT --records N [--rooms M] [--jet3]   N generated records, M rooms
//   make-access-file OUT --from DESCRIPTION [--jet3]          rows from a text file
// A description has one row a line, fields separated by tabs, \N for NULL, date-times as
// "yyyy-mm-dd hh:mm:ss.zzz":
//   room    RoomNo  LastCheckInTime
//   record  RegisterId  CardNo  RoomNo  CardType  LastCheckInTime  CheckInTime  CheckOutTime  IsCopy
//           GuestName  OpratingTime
// Rows are generated or read one at a time while the file is written.

#include "AccessWriter.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace {

using namespace accesstest;

// The whole field has to be digits with an optional minus sign: "12a", an empty field and a number
// beyond 64 bits all throw.
std::int64_t ParseNumber(const std::string &text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        throw std::runtime_error("not a number: " + text);
    return value;
}

Value ParseDateTime(const std::string &text) {
    if (text == "\\N")
        return std::monostate{};
    // Parts missing at the end stay 0, so a date without a time means midnight.
    int parts[7] = {0, 0, 0, 0, 0, 0, 0};
    const char *p = text.data();
    const char *end = p + text.size();
    for (int i = 0; i < 7 && p < end; ++i) {
        const auto result = std::from_chars(p, end, parts[i]);
        if (result.ec != std::errc())
            throw std::runtime_error("not a date-time: " + text);
        p = result.ptr;
        // One character of any kind is accepted between parts. It must be skipped, because
        // from_chars would take the "-" of "2024-01" as a minus sign and read -1.
        if (p < end)
            ++p; // the separator
    }
    return OleDate(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]);
}

// Only a field that is exactly \N is null; an empty field stays an empty text.
Value Text(const std::string &field) {
    return field == "\\N" ? Value{} : Value{field};
}
Value Number(const std::string &field) {
    return field == "\\N" ? Value{} : Value{ParseNumber(field)};
}

// Returns at least one field, even for an empty line, so a caller may read the first without a
// test. Adjacent tabs give an empty field between them.
std::vector<std::string> SplitTabs(const std::string &line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// Reads the description once per table, so that neither table is held in memory.
RowSource DescribedRows(const std::string &path, const std::string &kind) {
    // The returned function outlives this call and keeps its reading position between rows, so the
    // stream is held by a shared pointer that the function owns a part of.
    auto in = std::make_shared<std::ifstream>(path);
    if (!*in)
        throw std::runtime_error("cannot read " + path);
    return [in, kind](std::vector<Value> &row) {
        std::string line;
        while (std::getline(*in, line)) {
            // Lines from a Windows text file keep their carriage return after getline; it would
            // otherwise end up in the last field.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::vector<std::string> f = SplitTabs(line);
            // Skips rows of the other table, and also blank lines and lines with any other first
            // word, without complaint.
            if (f[0] != kind)
                continue;
            // The count includes the leading kind word: 1 + 2 fields for a room, 1 + 10 for a
            // record.
            if (kind == "room" && f.size() == 3) {
                row = {Text(f[1]), ParseDateTime(f[2])};
                return true;
            }
            if (kind == "record" && f.size() == 11) {
                // The first value has no field in the description and is passed as null; PackRow
                // numbers such a value itself when the column is an AutoNumber.
                row = {std::monostate{}, Text(f[1]),          Text(f[2]),          Text(f[3]),
                       Number(f[4]),     ParseDateTime(f[5]), ParseDateTime(f[6]), ParseDateTime(f[7]),
                       Number(f[8]),     Text(f[9]),          ParseDateTime(f[10])};
                return true;
            }
            throw std::runtime_error("bad line in " + std::string(kind) + " rows: " + line);
        }
        return false;
    };
}

// Builds three two-digit groups, the first two counting from 1 and the last from 0: index 0 gives
// 010100 and index 205 gives 010305.
std::string RoomKey(std::int64_t index) {
    char key[16];
    std::snprintf(key, sizeof key, "%02d%02d%02d", static_cast<int>(1 + index / 10000 % 99),
                  static_cast<int>(1 + index / 100 % 99), static_cast<int>(index % 100));
    return key;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Writes an Access file of the Windows desk"};
    std::string out;
    std::string description;
    // -1 means the option was not given. An explicit 0 is accepted and yields a file with no
    // records.
    std::int64_t records = -1;
    std::int64_t rooms = 200;
    bool jet3 = false;
    app.add_option("OUT", out, "the file to write")->required();
    auto *from = app.add_option("--from", description, "rows from this text file");
    app.add_option("--records", records, "generate this many records")->excludes(from);
    app.add_option("--rooms", rooms, "over this many rooms")->check(CLI::PositiveNumber);
    app.add_flag("--jet3", jet3, "an Access 97 (Jet 3) file, texts in GBK");
    // Returns from main by itself on a bad command line or a request for help.
    CLI11_PARSE(app, argc, argv);
    // Neither option is marked as required, because either one will do; giving both is already
    // refused by excludes.
    if (description.empty() && records < 0) {
        std::cerr << "make-access-file: give --records N or --from DESCRIPTION\n";
        return 3;
    }

    // The generators' counters live as long as the writing.
    std::int64_t room = 0;
    std::int64_t i = 0;
    StreamContent content;
    content.version = jet3 ? JetVersion::Jet3 : JetVersion::Jet4;
    if (!description.empty()) {
        content.tables.push_back({"T_Room", DeskRoomColumns(), DescribedRows(description, "room")});
        content.tables.push_back(
            {"T_IssueCardRecord", DeskRecordColumns(), DescribedRows(description, "record")});
    } else {
        // Days as a floating-point number, so a minute is 1/1440 and a second 1/86400. Generated
        // times depend only on the row number, which makes repeated runs produce the same rows.
        const double base = OleDate(2024, 1, 1, 8).days;
        content.tables.push_back(
            {"T_Room", DeskRoomColumns(), [&room, rooms, base](std::vector<Value> &row) {
                 // The end of the rows is told by returning false, with row left as it was. The
                 // equality test is enough because the counter starts at 0, rises by one, and
                 // rooms is checked to be positive.
                 if (room == rooms)
                     return false;
                 row = {RoomKey(room), DateTimeValue{base + static_cast<double>(room) / 1440.0}};
                 ++room;
                 return true;
             }});
        content.tables.push_back(
            {"T_IssueCardRecord", DeskRecordColumns(), [&i, records, rooms, base](std::vector<Value> &row) {
                 // Cannot be overrun either, since a negative count was turned away above.
                 if (i == records)
                     return false;
                 // One record a minute from 08:00: record 90 is at 09:30, with its check-out two
                 // days later. Rooms are used in turn, so with 200 rooms record 205 falls on the
                 // room with index 5, a key that the room table also holds.
                 const double at = base + static_cast<double>(i) / 1440.0;
                 // Every 50th write failed (card number 0); names alternate between Chinese and ASCII.
                 row = {std::monostate{},
                        "R" + std::to_string(100000000 + i),
                        i % 50 == 49 ? std::string("0") : std::to_string(3000000000LL + i),
                        RoomKey(i % rooms),
                        std::int64_t{1},
                        DateTimeValue{at},
                        DateTimeValue{at},
                        DateTimeValue{at + 2.0},
                        std::int64_t{i % 5 == 4 ? 1 : 0},
                        i % 2 == 0 ? "张三" + std::to_string(i % 1000) : "Guest " + std::to_string(i % 1000),
                        DateTimeValue{at + 1.0 / 86400.0}};
                 // Moved on only after the row is built, as every field above is derived from the
                 // same number.
                 ++i;
                 return true;
             }});
    }
    // The row sources run while the file is being written, so a bad line in a description or a
    // value that a column cannot hold is reported here, with exit code 1 as against 3 for missing
    // options.
    try {
        WriteAccessFile(out, content);
    } catch (const std::exception &error) {
        std::cerr << "make-access-file: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
