// The writer is checked with mdbtools, the reader the desk's import uses: its tools as processes and
// libmdb in process, down to the null mask and the stored day counts.

#include "AccessWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mdbtools.h>

#include "TestSupport.h"

namespace {

using namespace accesstest;

// One field as read back. A NULL leaves the other members at their defaults, so check isNull
// before trusting an empty text or a zero. For a boolean, isNull is false and the value is in
// number alone; text stays empty.
struct Cell {
    bool isNull = true;
    std::string text;        // as libmdb gives it (UTF-8)
    double days = 0;         // DateTime: the stored day count
    std::int64_t number = 0; // numbers; booleans 0/1
};
using Rows = std::vector<std::vector<Cell>>;

// Every row of a table as libmdb reads it; nulls come from the row's own null mask.
Rows ReadWithLibmdb(const std::string &path, const std::string &tableName) {
    // Every pointer libmdb hands out here belongs to this handle or to the table definition, so
    // the loop copies what it needs into Cell before both are freed.
    MdbHandle *mdb = mdb_open(path.c_str(), MDB_NOFLAGS);
    if (mdb == nullptr)
        throw std::runtime_error("libmdb cannot open " + path);
    MdbTableDef *table = mdb_read_table_by_name(mdb, const_cast<gchar *>(tableName.c_str()), MDB_TABLE);
    if (table == nullptr) {
        mdb_close(mdb);
        throw std::runtime_error("libmdb finds no table " + tableName);
    }
    // This fills table->columns, which the binding and the loop below index; the rewind then puts
    // the cursor before the first row.
    mdb_read_columns(table);
    mdb_rewind_table(table);
    const unsigned count = table->num_cols;
    // libmdb keeps the addresses of these buffers and lengths and writes to them on each fetch.
    // Both vectors are therefore sized in full before binding and must not be resized while rows
    // are read.
    std::vector<std::vector<char>> buffers(count, std::vector<char>(MDB_BIND_SIZE));
    std::vector<int> lengths(count);
    // libmdb counts bound columns from 1, while table->columns is indexed from 0.
    for (unsigned i = 0; i < count; ++i)
        mdb_bind_column(table, static_cast<int>(i + 1), buffers[i].data(), &lengths[i]);
    std::vector<MdbField> fields(count);
    Rows rows;
    // A fetch converts the bound columns to text and moves cur_row past the row it read. That is
    // why the row is looked up again below as cur_row - 1.
    while (mdb_fetch_row(table)) {
        int start = 0;
        size_t length = 0;
        mdb_find_row(mdb, static_cast<int>(table->cur_row) - 1, &start, &length);
        // The row's stored offset carries flags in its high bits. Masking with 0x1fff keeps the
        // low 13 bits, the position within the page, from which the row is split into fields to
        // get at the null mask.
        mdb_crack_row(table, start & 0x1fff, length, fields.data());
        std::vector<Cell> row(count);
        for (unsigned i = 0; i < count; ++i) {
            auto *column = static_cast<MdbColumn *>(g_ptr_array_index(table->columns, i));
            Cell &cell = row[i];
            // Access stores a boolean in the null mask itself, with no bytes in the row: a set bit
            // is true, and a clear bit, which libmdb reports as null, is false. Hence is_null
            // becomes 0 or 1 here, and the buffer is not read.
            if (column->col_type == MDB_BOOL) {
                cell.isNull = false;
                cell.number = fields[i].is_null ? 0 : 1;
                continue;
            }
            cell.isNull = fields[i].is_null != 0;
            if (cell.isNull)
                continue;
            cell.text.assign(buffers[i].data(), static_cast<std::size_t>(lengths[i]));
            // The raw eight-byte double is taken from the page instead of the formatted text, so
            // the result does not depend on libmdb's date format and keeps the fraction of a
            // second. It must be read before the next fetch, which may replace the page in pg_buf.
            if (column->col_type == MDB_DATETIME)
                cell.days = mdb_get_double(mdb->pg_buf, column->cur_value_start);
            // The bound text holds the number in decimal. If it did not parse, number would stay
            // 0.
            if (column->col_type == MDB_LONGINT || column->col_type == MDB_INT)
                std::from_chars(cell.text.data(), cell.text.data() + cell.text.size(), cell.number);
        }
        rows.push_back(std::move(row));
    }
    // The table definition refers to the handle, so it is freed first.
    mdb_free_tabledef(table);
    mdb_close(mdb);
    return rows;
}

// Runs the command through the shell and returns its standard output; error output is not
// captured. The pipe is read to its end before pclose, so a program that prints more than a pipe
// holds can finish. Any status other than 0 throws, which fails the calling test. The number in
// the message is the wait status, not the bare exit code: on Linux, exit code 1 shows as 256.
std::string RunCommand(const std::string &command) {
    std::string output;
    std::FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0)
        throw std::runtime_error(command + " failed with status " + std::to_string(status));
    return output;
}

// Single quotes stop the shell from splitting the path at spaces or expanding characters in it.
// The path must not contain a single quote.
std::string Quoted(const std::string &path) {
    return "'" + path + "'";
}

// A day has 86,400,000 ms, so 0.5 gives 43200000. Rounding to the nearest millisecond absorbs the
// error of the double, which for present-day dates is well under a thousandth of a millisecond.
std::int64_t Milliseconds(double days) {
    return std::llround(days * 86400000.0);
}

// A record row in DeskFile's order: RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
// CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime.
std::vector<Value> Record(Value registerId, Value cardNo, Value roomNo, Value cardType, Value start,
                          Value isCopy, Value guestName, Value operating) {
    // One start value fills both LastCheckInTime and CheckInTime, and CheckOutTime is fixed at
    // noon on 2025-01-02. A row built with NULL for every argument therefore still has a check-out
    // time.
    return {
        registerId, cardNo,    roomNo,   cardType, start, start, DateTimeValue{OleDate(2025, 1, 2, 12).days},
        isCopy,     guestName, operating};
}

// The same with the Id first, left for the writer to number, as a streamed record table needs.
std::vector<Value> WithId(std::vector<Value> record) {
    // The single default-made Value is std::monostate, that is NULL, which an AutoNumber column
    // replaces with its next number. Ten record values become eleven, matching DeskRecordColumns.
    std::vector<Value> row(1);
    row.reserve(record.size() + 1);
    std::move(record.begin(), record.end(), std::back_inserter(row));
    return row;
}

// One way of writing the file. The label becomes the end of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct FileCase {
    const char *label;
    JetVersion version;
    bool compressText;
};

// GoogleTest finds this through the namespace of FileCase, so the two must stay together. Without
// it, a failure would print the bytes of the struct, including a pointer.
void PrintTo(const FileCase &fileCase, std::ostream *out) {
    *out << fileCase.label;
}

// Holds no state of its own; each TEST_P below runs once for every FileCase in the instantiation.
class AccessWriterFiles : public ::testing::TestWithParam<FileCase> {};

// Values of every kind come back as written: texts in each stored form, NULLs, booleans, numbers
// at their limits, date-times to the millisecond.
TEST_P(AccessWriterFiles, ValuesReadBackThroughLibmdb) {
    const FileCase &param = GetParam();
    // Day count 45351 plus a fraction one millisecond short of a whole day: an error in rounding
    // would move it to 1 March. The next value is 36525 plus a single millisecond, the smallest
    // step the tests use.
    const DateTimeValue leapLast = OleDate(2024, 2, 29, 23, 59, 59, 999);
    const DateTimeValue early = OleDate(1999, 12, 31, 0, 0, 0, 1);
    struct RecordCase {
        const char *what;
        std::vector<Value> row;
    };
    // Besides ordinary rows, these cover both ends of the 32-bit range, an empty RegisterId that
    // must come back as empty text and not as NULL, and a CardNo that fits an unsigned 32-bit
    // number but is kept as text.
    const std::vector<RecordCase> cases = {
        {"Chinese name, copy", Record("R1", "3001", "010808", std::int64_t{1}, leapLast, std::int64_t{1},
                                      "张三丰", OleDate(2024, 3, 1, 8, 0, 0, 5))},
        {"ASCII name, failed write",
         Record("R2", "0", "010809", std::int64_t{1}, early, std::int64_t{0}, "John Smith", early)},
        {"mixed name, empty id", Record("", "3003", "010810", std::int64_t{-2147483647 - 1}, leapLast,
                                        std::int64_t{0}, "Li 李 Room", leapLast)},
        {"NULLs", Record(std::monostate{}, std::monostate{}, "010811", std::monostate{}, std::monostate{},
                         std::monostate{}, std::monostate{}, std::monostate{})},
        {"largest number", Record("R5", "4294967295", "010812", std::int64_t{2147483647}, leapLast,
                                  std::int64_t{1}, "Ann", leapLast)},
    };
    std::vector<std::vector<Value>> records;
    for (const RecordCase &c : cases)
        records.push_back(c.row);
    FileContent content =
        DeskFile({{"010808", leapLast}, {"010809", std::monostate{}}}, records, param.version);
    // DeskFile takes no compression argument, so it is set on the result before writing.
    content.compressText = param.compressText;
    TempDir dir;
    const std::string path = dir.File("Client.mdb");
    WriteAccessFile(path, content);

    const Rows rooms = ReadWithLibmdb(path, "T_Room");
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0][0].text, "010808");
    // Exact equality is meant: the eight bytes of the double should be stored and read unchanged.
    EXPECT_EQ(rooms[0][1].days, leapLast.days);
    EXPECT_TRUE(rooms[1][1].isNull);

    const Rows read = ReadWithLibmdb(path, "T_IssueCardRecord");
    // An ASSERT, because the loop below indexes read by the number of cases.
    ASSERT_EQ(read.size(), cases.size());
    for (std::size_t r = 0; r < cases.size(); ++r) {
        SCOPED_TRACE(cases[r].what);
        const std::vector<Value> &row = cases[r].row;
        ASSERT_EQ(read[r].size(), row.size() + 1);
        EXPECT_EQ(read[r][0].number, static_cast<std::int64_t>(r + 1)) << "Id numbered in order";
        for (std::size_t c = 0; c < row.size(); ++c) {
            SCOPED_TRACE("column " + std::to_string(c + 1));
            // The file has Id in front, so value c of the record is column c + 1 of the table.
            const Cell &cell = read[r][c + 1];
            const Value &value = row[c];
            // Handled before the null check: a boolean Cell is never null, so the row that gives
            // NULL here would fail that check. It must read as 0 instead.
            if (c == 7) { // IsCopy: NULL is false
                EXPECT_EQ(cell.number,
                          std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value) : 0);
                continue;
            }
            EXPECT_EQ(cell.isNull, std::holds_alternative<std::monostate>(value));
            if (const auto *text = std::get_if<std::string>(&value)) {
                EXPECT_EQ(cell.text, *text);
            }
            if (const auto *number = std::get_if<std::int64_t>(&value)) {
                EXPECT_EQ(cell.number, *number);
            }
            if (const auto *date = std::get_if<DateTimeValue>(&value)) {
                EXPECT_EQ(cell.days, date->days);
                EXPECT_EQ(Milliseconds(cell.days), Milliseconds(date->days));
            }
        }
    }

    // The stored forms themselves: ASCII compressed when asked (0xFF 0xFE, one byte a character),
    // Chinese always plain UCS-2, Jet 3 in the code page.
    const std::string bytes = ReadFileBytes(path);
    const std::string compressed = std::string("\xFF\xFE", 2) + "John Smith";
    // Each character is two bytes, low byte first: 张 is U+5F20, stored as 20 5F.
    const std::string ucs2Chinese("\x20\x5F\x09\x4E\x30\x4E", 6); // 张三丰
    if (param.version == JetVersion::Jet4) {
        EXPECT_EQ(bytes.find(compressed) != std::string::npos, param.compressText);
        // The length 8 is needed because the literal contains zero bytes; without it the string
        // would end after the J. The same name must appear in exactly one of the two forms, chosen
        // by compressText.
        EXPECT_EQ(bytes.find(std::string("J\0o\0h\0n\0", 8)) != std::string::npos, !param.compressText);
        EXPECT_NE(bytes.find(ucs2Chinese), std::string::npos);
    } else {
        EXPECT_NE(bytes.find("\xD5\xC5\xC8\xFD\xB7\xE1"), std::string::npos) << "GBK 张三丰";
    }
}

// mdbtools' own programs see the version, the tables and the rows.
TEST_P(AccessWriterFiles, MdbToolsReadTheFile) {
    const FileCase &param = GetParam();
    FileContent content =
        DeskFile({{"000101", OleDate(2024, 5, 6, 7, 8, 9)}},
                 {Record("R9", "12345", "000101", std::int64_t{1}, OleDate(2024, 5, 6, 7, 8, 9),
                         std::int64_t{1}, "王五", OleDate(2024, 5, 6, 7, 8, 10))},
                 param.version);
    content.compressText = param.compressText;
    TempDir dir;
    const std::string path = dir.File("Client.mdb");
    WriteAccessFile(path, content);

    EXPECT_EQ(RunCommand("mdb-ver " + Quoted(path)), param.version == JetVersion::Jet4 ? "JET4\n" : "JET3\n");
    EXPECT_EQ(RunCommand("mdb-tables -1 " + Quoted(path)), "T_Room\nT_IssueCardRecord\n");
    // The whole output is compared, so column order, quoting and the final newline count too. The
    // format has no milliseconds, which is why this test uses times on whole seconds.
    EXPECT_EQ(
        RunCommand("mdb-export -T '%Y-%m-%d %H:%M:%S' " + Quoted(path) + " T_IssueCardRecord"),
        "Id,RegisterId,CardNo,RoomNo,CardType,LastCheckInTime,CheckInTime,CheckOutTime,IsCopy,GuestName,"
        "OpratingTime\n"
        "1,\"R9\",\"12345\",\"000101\",1,\"2024-05-06 07:08:09\",\"2024-05-06 07:08:09\","
        "\"2025-01-02 12:00:00\",1,\"王五\",\"2024-05-06 07:08:10\"\n");
}

// The last argument names the runs by label, such as ValuesReadBackThroughLibmdb/Jet3. Jet 3
// appears once, since compressText concerns a Jet 4 form.
INSTANTIATE_TEST_SUITE_P(, AccessWriterFiles,
                         ::testing::Values(FileCase{"Jet4Compressed", JetVersion::Jet4, true},
                                           FileCase{"Jet4Plain", JetVersion::Jet4, false},
                                           FileCase{"Jet3", JetVersion::Jet3, true}),
                         [](const ::testing::TestParamInfo<FileCase> &info) { return info.param.label; });

// Enough rows for many data pages, and (Jet 4, 30,000 rows) for a usage map that points to map
// pages instead of holding the bitmap itself. Every row comes back, in order.
TEST(AccessWriterTest, ManyRowsSpanManyPages) {
    for (const auto &[fileVersion, rowCount] :
         {std::pair{JetVersion::Jet4, 5000}, std::pair{JetVersion::Jet3, 5000},
          std::pair{JetVersion::Jet4, 30000}}) {
        // Plain copies of the structured bindings: before C++20 a lambda cannot capture a binding,
        // and the record source below captures count.
        const JetVersion version = fileVersion;
        const int count = rowCount;
        SCOPED_TRACE(std::to_string(count) + (version == JetVersion::Jet4 ? " Jet 4" : " Jet 3"));
        StreamContent content;
        content.version = version;
        // The row sources hold room and i by reference and advance them on each call, so both
        // counters must outlive WriteAccessFile. They start afresh for each file.
        int room = 0;
        content.tables.push_back({"T_Room", DeskRoomColumns(), [&room](std::vector<Value> &row) {
                                      if (room == 300)
                                          return false;
                                      row = {std::to_string(100000 + room++), OleDate(2024, 1, 1)};
                                      return true;
                                  }});
        int i = 0;
        content.tables.push_back(
            {"T_IssueCardRecord", DeskRecordColumns(), [&i, count](std::vector<Value> &row) {
                 if (i == count)
                     return false;
                 // Every value but the room and check-out time follows from i, so a lost or
                 // swapped row shows. Row 5 has CardNo 5, day 40005, IsCopy 1, the name 张5 and
                 // OpratingTime 40005.5. Odd rows have a Chinese name and even rows an ASCII one,
                 // which mixes both stored text forms within the table.
                 row = Record("R" + std::to_string(i), std::to_string(i), "000101", std::int64_t{i},
                              DateTimeValue{40000.0 + i}, std::int64_t{i % 2},
                              i % 2 ? "张" + std::to_string(i) : "Guest " + std::to_string(i),
                              DateTimeValue{40000.5 + i});
                 row = WithId(std::move(row));
                 ++i;
                 return true;
             }});
        TempDir dir;
        const std::string path = dir.File("Client.mdb");
        WriteAccessFile(path, content);
        // Confirms that the data really spreads out: more than 100 pages, or 409,600 bytes for Jet
        // 4 and 204,800 for Jet 3.
        EXPECT_GT(std::filesystem::file_size(path), 100u * (version == JetVersion::Jet4 ? 4096 : 2048));

        EXPECT_EQ(ReadWithLibmdb(path, "T_Room").size(), 300u);
        const Rows rows = ReadWithLibmdb(path, "T_IssueCardRecord");
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(count));
        // Columns 0, 2, 9 and 10 are Id, CardNo, GuestName and OpratingTime. ASSERT stops at the
        // first wrong row instead of reporting thousands, and the half days are exact in a double,
        // so they compare equal.
        for (int r = 0; r < count; ++r) {
            const std::vector<Cell> &row = rows[static_cast<std::size_t>(r)];
            ASSERT_EQ(row[0].number, r + 1);
            ASSERT_EQ(row[2].text, std::to_string(r));
            ASSERT_EQ(row[9].text, r % 2 ? "张" + std::to_string(r) : "Guest " + std::to_string(r));
            ASSERT_EQ(row[10].days, 40000.5 + r);
        }
    }
}

// Rows longer than 256 bytes: Jet 3 then needs its jump table; memos kept in the row.
TEST(AccessWriterTest, LongRowsAndMemos) {
    for (JetVersion version : {JetVersion::Jet3, JetVersion::Jet4}) {
        SCOPED_TRACE(version == JetVersion::Jet4 ? "Jet 4" : "Jet 3");
        FileContent content;
        content.version = version;
        Table table{"Wide",
                    {{"A", ColumnType::Text, 255},
                     {"B", ColumnType::Text, 255},
                     {"N", ColumnType::Integer},
                     {"C", ColumnType::Text, 255},
                     {"M", ColumnType::Memo}},
                    {}};
        // Even length 0 gives 200 + 150 = 350 characters, past the 256-byte mark; length 255 gives
        // 255 + 200 + 150 + 765 = 1370, which still fits a 2048-byte Jet 3 page. The negated
        // length also tests the sign of the 16-bit column.
        for (int length : {0, 100, 200, 255}) {
            table.rows.push_back({std::string(static_cast<std::size_t>(length), 'a'), std::string(200, 'b'),
                                  std::int64_t{-length},
                                  length == 100 ? Value{} : Value{std::string(150, 'c')},
                                  std::string(static_cast<std::size_t>(length) * 3, 'm')});
        }
        content.tables.push_back(table);
        TempDir dir;
        const std::string path = dir.File("wide.mdb");
        WriteAccessFile(path, content);
        const Rows rows = ReadWithLibmdb(path, "Wide");
        ASSERT_EQ(rows.size(), table.rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            EXPECT_EQ(rows[r][0].text, std::get<std::string>(table.rows[r][0]));
            EXPECT_EQ(rows[r][1].text, std::string(200, 'b'));
            EXPECT_EQ(rows[r][2].number, std::get<std::int64_t>(table.rows[r][2]));
            // Row 1 is the one with length 100, the only one given a NULL in this column.
            EXPECT_EQ(rows[r][3].isNull, r == 1);
            if (r != 1) {
                EXPECT_EQ(rows[r][3].text, std::string(150, 'c'));
            }
            EXPECT_EQ(rows[r][4].text, std::get<std::string>(table.rows[r][4]));
        }
    }
}

// A value the column cannot hold stops the write with the table, row and column, and leaves no file.
TEST(AccessWriterTest, BadValuesAreRefused) {
    // Here message is a piece of the expected error text: the column's name, or "values" when the
    // row has the wrong number of them.
    struct BadCase {
        const char *what;
        JetVersion version;
        std::vector<Value> row;
        const char *message;
    };
    const DateTimeValue t = OleDate(2024, 1, 1);
    // Each row breaks one rule: 51 characters is one over Column's default length, 2147483648 is
    // one over the largest 32-bit number, and Hangul has no place in GBK, the default Jet 3 code
    // page.
    const std::vector<BadCase> cases = {
        {"text too long", JetVersion::Jet4,
         Record("R", "1", std::string(51, 'x'), std::int64_t{1}, t, std::int64_t{0}, "A", t), "RoomNo"},
        {"number too large", JetVersion::Jet4,
         Record("R", "1", "1", std::int64_t{2147483648}, t, std::int64_t{0}, "A", t), "CardType"},
        {"text for a date", JetVersion::Jet4,
         Record("R", "1", "1", std::int64_t{1}, "2024-01-01", std::int64_t{0}, "A", t), "LastCheckInTime"},
        {"not in the code page", JetVersion::Jet3,
         Record("R", "1", "1", std::int64_t{1}, t, std::int64_t{0}, "한국", t), "GuestName"},
        {"too few values", JetVersion::Jet4, {std::string("R")}, "values"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.File("bad.mdb");
        try {
            WriteAccessFile(path, DeskFile({}, {c.row}, c.version));
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining cases still run.
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error &error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("T_IssueCardRecord, row 1"), std::string::npos) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
        // Outside the try block, so it is checked whether or not the write threw.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// The command-line tool: generated records, and rows from a description.
TEST(AccessWriterTest, MakeAccessFileTool) {
    TempDir dir;
    const std::string generated = dir.File("generated.mdb");
    // MAKE_ACCESS_FILE is a macro giving the program as a string. If the tool exits with an error,
    // RunCommand throws and the test fails here.
    RunCommand(std::string(MAKE_ACCESS_FILE) + " " + Quoted(generated) + " --records 1000 --rooms 30");
    EXPECT_EQ(ReadWithLibmdb(generated, "T_IssueCardRecord").size(), 1000u);
    EXPECT_EQ(ReadWithLibmdb(generated, "T_Room").size(), 30u);

    const std::string description = dir.File("rows.txt");
    // Fields are separated by tabs and follow DeskFile's order without Id. The file contains \N,
    // written with a doubled backslash here, for a NULL CheckInTime.
    WriteFileBytes(description,
                   "room\t010808\t2024-02-29 23:59:59.999\n"
                   "record\tR1\t0\t010808\t1\t2024-02-29 23:59:59.999\t\\N\t2024-03-02 12:00:00.000"
                   "\t1\t张三\t2024-03-01 08:00:00.005\n");
    const std::string described = dir.File("described.mdb");
    RunCommand(std::string(MAKE_ACCESS_FILE) + " " + Quoted(described) + " --jet3 --from " +
               Quoted(description));
    EXPECT_EQ(RunCommand("mdb-ver " + Quoted(described)), "JET3\n");
    const Rows rooms = ReadWithLibmdb(described, "T_Room");
    ASSERT_EQ(rooms.size(), 1u);
    // The tool builds its dates from text, so they are compared by millisecond and not bit by bit.
    EXPECT_EQ(Milliseconds(rooms[0][1].days), Milliseconds(OleDate(2024, 2, 29, 23, 59, 59, 999).days));
    const Rows records = ReadWithLibmdb(described, "T_IssueCardRecord");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][2].text, "0");
    // Index 6 is CheckInTime, counted with Id at 0: the \N field must arrive as NULL.
    EXPECT_TRUE(records[0][6].isNull);
    EXPECT_EQ(records[0][8].number, 1);
    EXPECT_EQ(records[0][9].text, "张三");
    EXPECT_EQ(Milliseconds(records[0][10].days), Milliseconds(OleDate(2024, 3, 1, 8, 0, 0, 5).days));
}

} // namespace
