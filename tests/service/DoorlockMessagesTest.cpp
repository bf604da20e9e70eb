/*
 * Checks the text handling around a door lock request: splitting the XML into numbered operands
 * and a type, writing a response, and reading boolean and date-time texts. Tables pair an input
 * with its exact expected result, and a trace names the case that failed. Text that has to be GBK
 * goes through G, while operands are gathered into one vector so that a missing or extra one fails
 * the comparison.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DateTimeUtil.h"
#include "DoorlockMessages.h"
#include "Errors.h"
#include "GbkText.h"

namespace {

std::string G(const std::string &utf8) {
    return gbk::FromUtf8(utf8);
}

std::vector<std::string> Operands(const TDoorlockRequest &request) {
    std::vector<std::string> values;
    // OperandCount bounds the loop because Operand throws past the last position instead of
    // returning an empty string.
    for (std::size_t i = 0; i < request.OperandCount(); ++i)
        values.push_back(request.Operand(i));
    return values;
}

// A position is a child node of the root, not just an element: comments, CDATA and non-blank text
// take one too, so an extra node moves the operands after it.
TEST(DoorlockRequestTest, OperandsByPosition) {
    struct Case {
        const char *name;
        std::string document;
        std::vector<std::string> operands;
    };
    // Numeric references are replaced by value: &#65; and &#x42; give A and B, &#0033; gives an
    // exclamation mark and &#254; the single byte FE, while 255 and 8364 stay as written.
    // Replacement is a single pass, so &amp;lt; ends as &lt; and not as <.
    const Case cases[] = {
        {"elements by position, names not examined", "<r><a>0</a><b>1</b><a/></r>", {"0", "1", ""}},
        {"a comment before the first operand shifts every operand",
         "<r><!-- note --><a>x</a><b>y</b></r>",
         {" note ", "x", "y"}},
        {"CDATA is a position and is taken literally",
         "<r><a>x</a><![CDATA[<b>&amp;</b>]]></r>",
         {"x", "<b>&amp;</b>"}},
        {"a non-blank text run between children is a position",
         "<r><a>x</a> text <b>y</b></r>",
         {"x", " text ", "y"}},
        {"blank runs between children are not positions", "<r>\r\n  <a>x</a>\n\t<b>y</b>\n</r>", {"x", "y"}},
        {"blanks around a value stay, blanks only read empty",
         "<r><a>  x y  </a><b>   </b></r>",
         {"  x y  ", ""}},
        {"named entities, replaced once",
         "<r><a>&amp;&lt;&gt;&apos;&quot;</a><b>&amp;lt;</b></r>",
         {"&<>'\"", "&lt;"}},
        {"numeric references below 255 become one byte, others stay",
         "<r><a>&#65;&#x42;&#X43;</a><b>&#8364;</b><c>&#255;&#254;&#0033;</c><d>&nbsp;&#;&#65 &#x;</d></r>",
         {"ABC", "&#8364;", "&#255;\xFE!", "&nbsp;&#;&#65 &#x;"}},
        {"prolog before the root, later top-level elements ignored",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><?pi x?><r><a>1</a></r><s><a>2</a></s>",
         {"1"}},
        {"GBK text passes through whatever the declaration names",
         G("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><a>张三</a><b>房间101</b></r>"),
         {G("张三"), G("房间101")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TDoorlockRequest request(c.document);
        EXPECT_EQ(Operands(request), c.operands);
    }
}

// Two children fill positions 0 and 1, and the type attribute takes none, so 2 is the first absent
// one. HasOperand is the way to ask without an exception.
TEST(DoorlockRequestTest, AbsentOperandThrows) {
    const TDoorlockRequest request("<r type=\"IssueCard\"><a>0</a><b>1</b></r>");
    EXPECT_TRUE(request.HasOperand(1));
    EXPECT_FALSE(request.HasOperand(2));
    EXPECT_THROW(request.Operand(2), std::runtime_error);
}

// Trimming drops control characters as well as blanks, but only at the ends. The attribute name is
// case-sensitive, the root's name is not looked at, and a missing type reads as empty instead of
// throwing.
TEST(DoorlockRequestTest, TypeIsTrimmedAndCaseKept) {
    struct Case {
        std::string document;
        std::string type;
    };
    // A hex escape runs on while hex digits follow, so \x01 ends here only because R is not one. A
    // value starting with A to F would need a split literal.
    const Case cases[] = {
        {"<r type=\"ReadCard\"/>", "ReadCard"},
        {"<r type=\"  ReadCard\t \"/>", "ReadCard"},
        {"<r type=\"\x01ReadCard\x1f\"/>", "ReadCard"},
        {"<r type=\"readcard\"/>", "readcard"},
        {"<r type=\"Read Card\"/>", "Read Card"},
        {"<AnyName type='EraseCard'><x/></AnyName>", "EraseCard"},
        {"<r/>", ""},
        {"<r Type=\"ReadCard\"/>", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(TDoorlockRequest(c.document).Type(), c.type);
    }
}

// The constructor does the parsing, so a malformed document fails there, even when the root's type
// could already be read.
TEST(DoorlockRequestTest, UnparsableOrElementlessTextThrows) {
    const char *documents[] = {
        "",
        "   ",
        "plain text",
        "<?xml version=\"1.0\"?>",
        "<!-- only a comment -->",
        "<r type=\"ReadCard\">",
        "<r type=\"ReadCard\"><a></r>",
        "<r><a>x < y</a></r>",
    };
    for (const char *document : documents) {
        SCOPED_TRACE(document);
        // The braces matter: with parentheses this statement would declare a variable named
        // document instead of building a request from the text.
        EXPECT_THROW(TDoorlockRequest{document}, std::runtime_error);
    }
}

// Replacement counts characters, not bytes: the two Thai letters take six bytes in UTF-8 but give
// two question marks. It happens in G, before the parser sees the text.
TEST(DoorlockMessagesTest, CharactersOutsideGbkBecomeQuestionMarks) {
    EXPECT_EQ(G("张三\u0E01"), G("张三") + "?");
    const TDoorlockRequest request(G("<r><a>\u0E01\u0E02</a></r>"));
    EXPECT_EQ(request.Operand(0), "??");
}

// All four elements are written in a fixed order even when empty, values go in without escaping,
// and the card number is a signed 64-bit decimal.
TEST(DoorlockMessagesTest, ResponseToXmlBytes) {
    struct Case {
        TResponse response;
        std::string utf8;
    };
    const Case cases[] = {
        {{"", "200", G("发卡成功"), 305419896},
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>发卡成功"
         "</ResultMessage><CardNo>305419896</CardNo></DoorResponse>"},
        {{"", "500", G("注销卡失败 "), 0},
         "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode><ResultMessage>注销卡失败 "
         "</ResultMessage><CardNo>0</CardNo></DoorResponse>"},
        {{"", "200", G("读卡成功"), -2147483648LL},
         "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>读卡成功"
         "</ResultMessage><CardNo>-2147483648</CardNo></DoorResponse>"},
        {{},
         "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode><ResultMessage></ResultMessage>"
         "<CardNo>0</CardNo></DoorResponse>"},
        {{"id&1", "200", "a<b>&c", INT64_MAX},
         "<DoorResponse><RequestID>id&1</RequestID><ResultCode>200</ResultCode><ResultMessage>a<b>&c"
         "</ResultMessage><CardNo>9223372036854775807</CardNo></DoorResponse>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.utf8);
        // The message goes in as GBK and comes out as UTF-8, so the expected text is not passed
        // through G.
        EXPECT_EQ(ResponseToXml(c.response), c.utf8);
    }
}

// Numbers count by value, so 0.5 is true and 00 is false. Otherwise only the whole word true, in
// any case, is true; other text reads as false without an error.
TEST(DoorlockMessagesTest, BoolTexts) {
    struct Case {
        const char *text;
        bool value;
    };
    const Case cases[] = {
        {"1", true},   {"0", false},   {"-1", true},   {"2", true},    {"00", false},    {"0.0", false},
        {"0.5", true}, {"True", true}, {"TRUE", true}, {"tRuE", true}, {"False", false}, {"FALSE", false},
        {"", false},   {"yes", false}, {"T", false},   {"1x", false},  {"Truex", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReadBoolText(c.text), c.value);
    }
}

// Both texts combine into one value. An empty time means midnight, and seconds may be left out.
TEST(DoorlockMessagesTest, DateTimeTexts) {
    struct Case {
        const char *date;
        const char *time;
        TDateTime value;
    };
    const Case cases[] = {
        {"2024-05-06", "14:00:00", EncodeDateTime(2024, 5, 6, 14, 0, 0)},
        {"2024-05-06", "", EncodeDateTime(2024, 5, 6)},
        {"2024-05-06", "9:05", EncodeDateTime(2024, 5, 6, 9, 5, 0)},
        {"2024-12-31", "23:59:59", EncodeDateTime(2024, 12, 31, 23, 59, 59)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.time);
        // TDateTime is compared as floating point, where tiny rounding differences are tolerated.
        EXPECT_DOUBLE_EQ(ReadDateTimeTexts(c.date, c.time), c.value);
    }

    // Month 13 and hour 25 are rejected, not rolled over. Unlike the time, the date may not be
    // empty.
    const std::pair<const char *, const char *> bad[] = {
        {"2024-13-01", "10:00:00"}, {"tomorrow", ""}, {"2024-05-06", "25:00:00"}, {"", ""}};
    for (const auto &[date, time] : bad) {
        SCOPED_TRACE(std::string(date) + " " + time);
        EXPECT_THROW(ReadDateTimeTexts(date, time), EConvertError);
    }
}

} // namespace
