#pragma once

// Writes real Access database files (Jet 4: Access 2000-2003; Jet 3: Access 97) for tests, so that
// code reading the Windows desk's Client.mdb meets the files it will meet at a hotel. Only what a
// reader needs is written: the catalog, table definitions, data pages and their usage maps; no
// indexes, no properties.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace accesstest {

enum class JetVersion { Jet4, Jet3 };
enum class ColumnType { Text, Memo, Long, Integer, Boolean, DateTime, AutoNumber };
struct Column {
    std::string name;
    ColumnType type;
    int textLength = 50; // characters, for Text
};
// A value: std::monostate = NULL; std::string = UTF-8 text; std::int64_t = number/boolean;
// DateTimeValue = the stored OLE day count (days since 1899-12-30, fraction = time of day).
// A Boolean cannot be NULL in Access: NULL is written as false. An AutoNumber given NULL takes the
// next number.
struct DateTimeValue {
    double days;
};
using Value = std::variant<std::monostate, std::string, std::int64_t, DateTimeValue>;
struct Table {
    std::string name;
    std::vector<Column> columns;
    std::vector<std::vector<Value>> rows;
};
struct FileContent {
    JetVersion version = JetVersion::Jet4;
    std::vector<Table> tables;
    bool compressText = true;        // Jet 4 "Unicode compression" form for texts that allow it
    std::string jet3Charset = "GBK"; // code page for Jet 3 texts
};
// Writes the file; throws std::runtime_error on failure.
void WriteAccessFile(const std::string &path, const FileContent &content);
// Convenience: the desk's two tables with the standard columns (plus an Id AutoNumber first in
// T_IssueCardRecord, as the Windows desk has), rows given as values in the standard column order.
FileContent DeskFile(std::vector<std::vector<Value>> rooms, std::vector<std::vector<Value>> records,
                     JetVersion version = JetVersion::Jet4);
// Helper: OLE day count from y/m/d h:m:s.ms
DateTimeValue OleDate(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);

// The desk's standard columns. T_Room: RoomNo, LastCheckInTime. T_IssueCardRecord: Id (AutoNumber),
// then RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy,
// GuestName, OpratingTime - the order of DeskFile's record rows, which leave out Id.
std::vector<Column> DeskRoomColumns();
std::vector<Column> DeskRecordColumns();

// Streaming: each table's rows come from a callback, one at a time, and go to disk page by page, so
// a file of millions of rows is written in little memory. The callback fills `row` (one value per
// column) and returns true, or returns false when the table has no more rows.
using RowSource = std::function<bool(std::vector<Value> &row)>;
struct StreamTable {
    std::string name;
    std::vector<Column> columns;
    RowSource nextRow;
};
struct StreamContent {
    JetVersion version = JetVersion::Jet4;
    std::vector<StreamTable> tables;
    bool compressText = true;
    std::string jet3Charset = "GBK";
};
void WriteAccessFile(const std::string &path, const StreamContent &content);

} // namespace accesstest
