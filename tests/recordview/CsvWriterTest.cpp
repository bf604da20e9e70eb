/*
 * Checks the CSV writer's output byte for byte, first single fields through the static Field, then
 * whole rows through a writer whose sink appends to a string. The rows are also read back, to show
 * that quoting loses nothing.
 */
#include "CsvWriter.h"

#include <gtest/gtest.h>

#include "CsvReadBack.h"

namespace {

struct FieldCase {
    const char *name;
    std::string text;
    std::string written;
};

TEST(CsvWriterTest, EachFieldIsQuotedOnlyWhenItMustBe) {
    // Two rules meet here. A comma, a double quote or a line break puts the field in double
    // quotes; a first character that a spreadsheet may take for a formula gets a single quote
    // before it, unless the field is a plain negative number. Both apply to -1,5, and the single
    // quote goes inside the double ones.
    const FieldCase cases[] = {
        {"plain", "3001", "3001"},
        {"empty", "", ""},
        {"Chinese", "张三", "张三"},
        {"blanks stay", " a b ", " a b "},
        {"comma", "O'Brien, Pat", "\"O'Brien, Pat\""},
        {"double quotes doubled", "\"Doc\" Smith", "\"\"\"Doc\"\" Smith\""},
        {"line feed", "Line\nBreak", "\"Line\nBreak\""},
        {"carriage return and line feed", "a\r\nb", "\"a\r\nb\""},
        {"a quote alone", "\"", "\"\"\"\""},
        {"single quote is plain", "O'Brien", "O'Brien"},
        {"formula", "=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"plus", "+1", "'+1"},
        {"a negative card number stays a number", "-2147483648", "-2147483648"},
        {"a negative fraction stays a number", "-1.25", "-1.25"},
        {"minus alone", "-", "'-"},
        {"minus before a formula", "-1+cmd|' /C calc'!A0", "'-1+cmd|' /C calc'!A0"},
        {"minus before a cell", "-A1", "'-A1"},
        {"two minus signs", "--1", "'--1"},
        {"minus with an exponent", "-1e5", "'-1e5"},
        {"minus and a bare point", "-1.", "'-1."},
        {"minus and a comma", "-1,5", "\"'-1,5\""},
        {"at", "@SUM(A1)", "'@SUM(A1)"},
        {"tab first", "\tx", "'\tx"},
        {"carriage return first", "\rx", "\"'\rx\""},
        {"sign inside is plain", "a=b", "a=b"},
    };
    for (const FieldCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TCsvWriter::Field(c.text), c.written);
    }
}

TEST(CsvWriterTest, ARowIsItsFieldsJoinedByCommasAndEndedByCrLfAfterTheByteOrderMark) {
    std::string out;
    TCsvWriter csv([&out](std::string_view bytes) { out += bytes; });
    EXPECT_EQ(out, "\xEF\xBB\xBF");
    csv.WriteRow({"房间", "卡号", "客人姓名"});
    csv.WriteRow({"0101", "0", "Smith, \"Doc\"\nJr"});
    // A row without fields is still a row: it writes a bare CR LF and counts as the third one read
    // back.
    csv.WriteRow({});
    EXPECT_EQ(out, "\xEF\xBB\xBF房间,卡号,客人姓名\r\n0101,0,\"Smith, \"\"Doc\"\"\nJr\"\r\n\r\n");

    // Read back as a spreadsheet would.
    const auto rows = ReadCsv(out.substr(3));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0101", "0", "Smith, \"Doc\"\nJr"}));
}

} // namespace
