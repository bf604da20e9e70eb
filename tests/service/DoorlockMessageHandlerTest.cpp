/*
 * Checks the door-lock message handler from the request text to the bytes on the connection, the
 * log entries and the calls that reach the device. The fake device, the log file, SysOption and
 * KeepConnection are shared by the cases of a test, so loops that compare them set them back
 * before each request. The parameterized suite covers requests that run to the end, and the
 * remaining tests cover refused requests, errors, a missing device or store, and settings.
 * Expected texts are written in UTF-8; those for the log and the device are turned into GBK before
 * comparison, while answers are compared as UTF-8.
 */
#include "DoorlockMessageHandlerUnit.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Globals.h"
#include "HandlerTestDoubles.h"
#include "SysOptionUnit.h"

namespace {

// Expected in the log for a request of unknown type: nothing goes out on the connection, but the
// handler still logs its untouched answer, with blank fields and card number 0.
const std::string kEmptyResponse = "<DoorResponse><RequestID></RequestID><ResultCode></ResultCode>"
                                   "<ResultMessage></ResultMessage><CardNo>0</CardNo></DoorResponse>";

// RequestID is empty in every expected answer, although the issue request carries 77 there: the
// handler does not echo it.
std::string Response(const std::string &code, const std::string &message, const std::string &cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + cardNo + "</CardNo></DoorResponse>";
}

std::vector<std::string> ToGbk(const std::vector<std::string> &utf8) {
    std::vector<std::string> out;
    for (const std::string &text : utf8)
        out.push_back(G(text));
    return out;
}

// One request from the text to the bytes on the wire and the log.
struct OutcomeCase {
    // Also becomes the test's name in the suite, where GoogleTest allows only letters, digits and
    // underscores, so it must have no blanks.
    const char *name;
    std::string request;
    bool deviceResult;
    bool setCardNoOnFailure;
    std::string response;                // UTF-8 without the NUL; empty when nothing is sent
    std::vector<std::string> outcomeLog; // between "执行操作->" and "返回数据:"
    // Expected number of device calls of each kind. Counting all three shows that a request
    // reached the right operation and no other.
    int writes, reads, erases;
};

class HandlerOutcomeTest : public HandlerFixture, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(HandlerOutcomeTest, ResponseBytesAndLogLines) {
    const OutcomeCase &c = GetParam();
    // The same result is given to all three operations; the call counts at the end tell which of
    // them was used.
    device_->WriteResult = device_->ReadResult = device_->EraseResult = c.deviceResult;
    device_->SetCardNoOnFailure = c.setCardNoOnFailure;
    device_->CardNo = 305419896;

    FakeConnection connection;
    TDoorlockMessageHandler handler(nullptr);
    handler.Execute(connection, c.request);

    if (c.response.empty()) {
        // An unknown or missing type must not cause even an empty write, since a lone NUL would
        // reach the client as an answer.
        EXPECT_EQ(connection.WriteCount, 0);
    } else {
        EXPECT_EQ(connection.WriteCount, 1);
        // The NUL is built with a count because the literal "\0" would turn into an empty string
        // and add nothing.
        EXPECT_EQ(connection.Bytes, c.response + std::string(1, '\0'));
    }

    // The whole log is compared as one list, so an extra, missing or reordered line fails the test
    // too.
    std::vector<std::string> expected = {G("收到消息: \r\n" + c.request), G("执行操作->")};
    for (const std::string &line : ToGbk(c.outcomeLog))
        expected.push_back(line);
    // The logged answer has no NUL. With nothing sent, the blank response stands in its place.
    expected.push_back(G("返回数据:" + (c.response.empty() ? kEmptyResponse : c.response)));
    expected.push_back(G("完成一次操作"));
    EXPECT_EQ(LogEntries(), expected);

    EXPECT_EQ(static_cast<int>(device_->Writes.size()), c.writes);
    EXPECT_EQ(device_->Reads, c.reads);
    EXPECT_EQ(device_->Erases, c.erases);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HandlerOutcomeTest,
    ::testing::Values(
        OutcomeCase{"IssueSuccess", IssueFields{}.Xml(), true, false,
                    Response("200", "发卡成功", "305419896"), {"房间(101)发卡成功"}, 1, 0, 0},
        OutcomeCase{"IssueFailure", IssueFields{}.Xml(), false, false,
                    Response("500", "发卡失败", "0"), {"房间(101)发卡失败"}, 1, 0, 0},
        // A failed write still answers with whatever the device left in the card number.
        OutcomeCase{"IssueFailureDeviceSetCardNo", IssueFields{}.Xml(), false, true,
                    Response("500", "发卡失败", "305419896"), {"房间(101)发卡失败"}, 1, 0, 0},
        OutcomeCase{"ReadSuccess", TypedRequest("ReadCard"), true, false,
                    Response("200", "读卡成功", "305419896"), {"读卡成功，卡号为：305419896"}, 0, 1, 0},
        OutcomeCase{"ReadFailureIgnoresCardNo", TypedRequest("ReadCard"), false, true,
                    Response("500", "读卡失败", "0"), {"读卡失败"}, 0, 1, 0},
        OutcomeCase{"ReadTypeWithBlanks", TypedRequest(" \tReadCard "), true, false,
                    Response("200", "读卡成功", "305419896"), {"读卡成功，卡号为：305419896"}, 0, 1, 0},
        OutcomeCase{"EraseSuccess", TypedRequest("EraseCard"), true, true,
                    Response("200", "注销卡成功 ", "0"), {"成功！", "注销卡成功"}, 0, 0, 1},
        OutcomeCase{"EraseFailure", TypedRequest("EraseCard"), false, false,
                    Response("500", "注销卡失败 ", "0"), {"成功！", "注销卡失败"}, 0, 0, 1},
        OutcomeCase{"UnknownTypeLowerCase", TypedRequest("readcard"), true, false, "", {}, 0, 0, 0},
        OutcomeCase{"MissingType", "<DoorRequest><a>1</a></DoorRequest>", true, false, "", {}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<OutcomeCase> &info) { return std::string(info.param.name); });
// clang-format on

// Requests that fail before an outcome: no answer, only the first log lines and the error's own
// message after them, nothing changed.
TEST_F(HandlerFixture, FailedRequestsSendNothing) {
    // The defaults leave KeepConnection out, so once IsCopy is cut there is no later operand to
    // move up into position 10.
    IssueFields noCopyFlag;
    std::string missingPosition10 = noCopyFlag.Xml();
    // 18 is the length of "<IsCopy>0</IsCopy>", so exactly that element disappears and the rest
    // stays valid XML.
    missingPosition10.replace(missingPosition10.find("<IsCopy>0</IsCopy>"), 18, "");
    IssueFields badCheckIn;
    // Well formed but not in the calendar: February 2024 ends on the 29th.
    badCheckIn.CheckInDate = "2024-02-30";
    // Asks for the connection flag to be cleared. KeepConnection staying true then proves that the
    // failure came before this operand was applied.
    badCheckIn.Keep = "0";
    IssueFields badCheckOutTime;
    badCheckOutTime.CheckOutTime = "12:61:00";
    badCheckOutTime.Keep = "0";

    struct Case {
        const char *name;
        std::string request;
        // 2 when the XML itself fails: the received message and the reason. 3 when parsing worked
        // and the operation had begun, which adds its line in between.
        std::size_t logEntries;
        const char *reason;
    };
    const Case cases[] = {
        {"empty text", "", 2, "The request is not valid XML: No document element found at offset 0"},
        {"unparsable", "<DoorRequest type=\"IssueCard\"><RegisterId>1</DoorRequest>", 2,
         "The request is not valid XML: Start-end tags mismatch at offset 45"},
        {"no element", "<?xml version=\"1.0\"?><!-- nothing -->", 2,
         "The request is not valid XML: No document element found at offset 37"},
        {"missing position 10", missingPosition10, 3, "The request has no operand at position 10"},
        {"unreadable check-in date", badCheckIn.Xml(), 3,
         "'2024-02-30 14:00:00' is not a valid date and time"},
        {"unreadable check-out time", badCheckOutTime.Xml(), 3,
         "'2024-05-08 12:61:00' is not a valid date and time"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the log so that each case's entries start at index 0.
        WriteFileBytes(logPath_, "");
        KeepConnection = true;

        FakeConnection connection;
        TDoorlockMessageHandler handler(nullptr);
        // The handler logs the reason and still lets the exception out, so its caller learns of
        // the failure.
        EXPECT_ANY_THROW(handler.Execute(connection, c.request));

        EXPECT_EQ(connection.WriteCount, 0);
        EXPECT_EQ(device_->Calls(), 0);
        EXPECT_TRUE(KeepConnection) << "changed by a request that failed before reading position 11";
        const auto entries = LogEntries();
        // Has to stop on a wrong count, because the entries are indexed below.
        ASSERT_EQ(entries.size(), c.logEntries);
        EXPECT_EQ(entries[0], G("收到消息: \r\n" + c.request));
        if (c.logEntries == 3) {
            EXPECT_EQ(entries[1], G("执行操作->"));
        }
        EXPECT_EQ(entries.back(), G(std::string("请求失败，不作应答: ") + c.reason));
    }
}

// Character references can put control characters into operands. Refused like an unreadable
// request, before anything is done with it (no card, no answer, nothing changed, one log line
// saying why): a NUL in any operand read, as the encoder and the record would see different texts,
// and any control character in the room key (building, floor, room number), which the encoder, the
// log, the store and the records window get as written, and in the dates, times and copy flag,
// whose values it would change ("1<TAB>2:00" reads as 01:00, "1<LF>" as false). Of a time, only
// what the reader looks at counts: a line break after a complete time is not examined. Free texts
// (registration, guest name) are taken as written, as is the KeepConnection flag, which reaches
// neither the encoder nor the record.
// The reason line that follows a refusal, made from the refusal's own line ("第N项...(代码C)").
std::string RefusalReason(const std::string &why) {
    // Cuts out the text between two marks, looking for the second only behind the first. For
    // operand 4 and code 13 it yields "4" and "13", giving "Operand 4 holds control character 13".
    // Both marks must be present in the refusal line.
    const auto number = [&](const std::string &before, const std::string &after) {
        const auto start = why.find(before) + before.size();
        return why.substr(start, why.find(after, start) - start);
    };
    return "请求失败，不作应答: Operand " + number("第", "项") + " holds control character " +
           number("代码", ")");
}

// Each case changes one operand of an otherwise valid issue request. A refused case is checked by
// its log and by the absence of any effect, a served one by the value the device received.
TEST_F(HandlerFixture, ControlCharactersAreRefusedWhereTheyAreRead) {
    using Field = std::function<std::string(const FakeDoorlock::WriteCall &)>;
    struct Case {
        const char *name;
        std::function<void(IssueFields &)> set;
        // The number in the expected line is the operand's position in the request, counted from 0
        // for RequestID, so the room is 4 and KeepConnection is 11.
        const char *why;   // UTF-8; empty when the request is served
        Field field;       // served: the operand as the device got it
        std::string value; // UTF-8
    };
    const Field room = [](const FakeDoorlock::WriteCall &w) { return w.RoomNo; };
    const Field registration = [](const FakeDoorlock::WriteCall &w) { return w.RegisterId; };
    const Field building = [](const FakeDoorlock::WriteCall &w) { return w.RoomBuildingCode; };
    const Field floor = [](const FakeDoorlock::WriteCall &w) { return w.RoomFloorCode; };
    const Field guest = [](const FakeDoorlock::WriteCall &w) { return w.GuestName; };
    // Turns the time back into text so that it fits the same string comparison as the other
    // operands. In this format "nn" stands for minutes, because "mm" is the month.
    const Field start = [](const FakeDoorlock::WriteCall &w) {
        return FormatDateTime("yyyy-mm-dd hh:nn:ss", w.StartDate);
    };
    const Field end = [](const FakeDoorlock::WriteCall &w) {
        return FormatDateTime("yyyy-mm-dd hh:nn:ss", w.EndDate);
    };
    // clang-format off
    const Case cases[] = {
        {"NUL in the room", [](IssueFields &f) { f.Room = "0101&#0;9999"; },
         "请求无效: 第4项含有控制字符(代码0)", {}, ""},
        {"forged log line in the room",
         [](IssueFields &f) { f.Room = "0101)&#13;&#10;2024-05-06 10:00:00 forged"; },
         "请求无效: 第4项含有控制字符(代码13)", {}, ""},
        {"raw tab in the room", [](IssueFields &f) { f.Room = "01\t01"; },
         "请求无效: 第4项含有控制字符(代码9)", {}, ""},
        {"forged log line in the building",
         [](IssueFields &f) { f.Building = "9&#13;&#10;2020-01-01 00:00:00 forged"; },
         "请求无效: 第2项含有控制字符(代码13)", {}, ""},
        {"unit separator as the building", [](IssueFields &f) { f.Building = "&#x1F;"; },
         "请求无效: 第2项含有控制字符(代码31)", {}, ""},
        {"raw tab in the building", [](IssueFields &f) { f.Building = "0\t1"; },
         "请求无效: 第2项含有控制字符(代码9)", {}, ""},
        {"line break in the floor", [](IssueFields &f) { f.Floor = "0&#10;1"; },
         "请求无效: 第3项含有控制字符(代码10)", {}, ""},
        {"tab after the check-in date", [](IssueFields &f) { f.CheckInDate = "2024-05-06&#9;"; },
         "请求无效: 第6项含有控制字符(代码9)", {}, ""},
        {"tab before the check-in time", [](IssueFields &f) { f.CheckInTime = "&#9;14:00:00"; },
         "请求无效: 第7项含有控制字符(代码9)", {}, ""},
        {"line break for the check-in time", [](IssueFields &f) { f.CheckInTime = "&#10;"; },
         "请求无效: 第7项含有控制字符(代码10)", {}, ""},
        // A blank after a time may stand before "PM": the reader looks at it.
        {"tab after the check-in time", [](IssueFields &f) { f.CheckInTime = "14:00:00&#9;"; },
         "请求无效: 第7项含有控制字符(代码9)", {}, ""},
        {"NUL in the registration", [](IssueFields &f) { f.RegisterId = "R&#0;1"; },
         "请求无效: 第1项含有控制字符(代码0)", {}, ""},
        {"NUL in the guest name", [](IssueFields &f) { f.Guest = "张三&#x0;"; },
         "请求无效: 第5项含有控制字符(代码0)", {}, ""},
        {"check-in date", [](IssueFields &f) { f.CheckInDate = "2024-05-06&#1;"; },
         "请求无效: 第6项含有控制字符(代码1)", {}, ""},
        {"tab inside the check-out time", [](IssueFields &f) { f.CheckOutTime = "1&#9;2:00:00"; },
         "请求无效: 第9项含有控制字符(代码9)", {}, ""},
        {"NUL after the check-out time", [](IssueFields &f) { f.CheckOutTime = "12:00:00&#0;"; },
         "请求无效: 第9项含有控制字符(代码0)", {}, ""},
        {"copy flag", [](IssueFields &f) { f.IsCopy = "1&#10;"; },
         "请求无效: 第10项含有控制字符(代码10)", {}, ""},
        {"NUL in KeepConnection", [](IssueFields &f) { f.Keep = "0&#0;"; },
         "请求无效: 第11项含有控制字符(代码0)", {}, ""},
        {"escape in the registration", [](IssueFields &f) { f.RegisterId = "R&#x1B;1"; },
         "", registration, "R\x1B" "1"},
        {"line break after the check-in time", [](IssueFields &f) { f.CheckInTime = "14:00:00&#10;"; },
         "", start, "2024-05-06 14:00:00"},
        {"CR LF after the check-in time", [](IssueFields &f) { f.CheckInTime = "14:30&#13;&#10;"; },
         "", start, "2024-05-06 14:30:00"},
        {"text after a line break after the check-out time",
         [](IssueFields &f) { f.CheckOutTime = "12:00:00&#10;forged"; }, "", end, "2024-05-08 12:00:00"},
        {"escape after a blank after the check-out time",
         [](IssueFields &f) { f.CheckOutTime = "11:00 &#27;"; }, "", end, "2024-05-08 11:00:00"},
        {"blank in the building", [](IssueFields &f) { f.Building = "A 1"; }, "", building, "A 1"},
        {"DEL in the floor", [](IssueFields &f) { f.Floor = "0&#127;"; }, "", floor, "0\x7F"},
        {"line break in the guest name", [](IssueFields &f) { f.Guest = "张&#10;三"; },
         "", guest, "张\n三"},
        {"tab and CR LF in the guest name", [](IssueFields &f) { f.Guest = "Zhang&#9;San&#13;&#10;"; },
         "", guest, "Zhang\tSan\r\n"},
        {"line break in KeepConnection", [](IssueFields &f) { f.Keep = "0&#10;"; },
         "", room, "101"},
    };
    // clang-format on
    // The card starts at the check-in itself.
    SysOption->UseNativeDoorlockDb = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(logPath_, "");
        // Served cases expect exactly one write, so those of earlier cases must go.
        device_->Writes.clear();
        // Starts from true because the flag lives on between requests, and only a change to false
        // can be seen.
        KeepConnection = true;
        IssueFields fields;
        c.set(fields);

        FakeConnection connection;
        TDoorlockMessageHandler handler(nullptr);
        if (*c.why != '\0') {
            EXPECT_ANY_THROW(handler.Execute(connection, fields.Xml()));
            EXPECT_EQ(connection.WriteCount, 0);
            EXPECT_EQ(device_->Calls(), 0);
            EXPECT_TRUE(KeepConnection);
            // Exactly four entries: the request as received, with its character references still
            // unexpanded, the start of the operation, the refusal and its reason. A line break
            // smuggled into an operand must not show up as an entry of its own.
            EXPECT_EQ(LogEntries(),
                      ToGbk({"收到消息: \r\n" + fields.Xml(), "执行操作->", c.why, RefusalReason(c.why)}));
            continue;
        }
        EXPECT_NO_THROW(handler.Execute(connection, fields.Xml()));
        // The card number is 0 because this test gives the device none.
        EXPECT_EQ(connection.Bytes, Response("200", "发卡成功", "0") + std::string(1, '\0'));
        ASSERT_EQ(device_->Writes.size(), 1u);
        // The device gets text in GBK, so the UTF-8 value from the table is converted first.
        // Control characters in ASCII stay the same in both.
        EXPECT_EQ(c.field(device_->Writes[0]), G(c.value));
        // The one served case that sets the flag sends "0" and a line break, which reads as false.
        // In the others the operand is absent and the flag stays true.
        EXPECT_EQ(KeepConnection, !fields.Keep.has_value());
    }

    // Position 0 is not read, and DEL is not below the space.
    IssueFields fields;
    fields.Guest = "Zhang&#127;";
    std::string xml = fields.Xml();
    // 25 is the length of "<RequestID>77</RequestID>". The NUL reference put in its place has to
    // be harmless, as this operand is never looked at.
    xml.replace(xml.find("<RequestID>77</RequestID>"), 25, "<RequestID>&#0;</RequestID>");
    EXPECT_EQ(Run(xml), Response("200", "发卡成功", "0") + std::string(1, '\0'));
}

// An exception from the device is not turned into a 500 answer: it is logged as the last entry and
// passed on, so there is neither an outcome line nor a closing line.
TEST_F(HandlerFixture, DeviceErrorEndsRequestWithoutAnswer) {
    device_->ThrowOnWrite = true;
    FakeConnection connection;
    TDoorlockMessageHandler handler(nullptr);
    EXPECT_THROW(handler.Execute(connection, IssueFields{}.Xml()), std::runtime_error);
    EXPECT_EQ(connection.WriteCount, 0);
    EXPECT_EQ(LogEntries(), ToGbk({"收到消息: \r\n" + IssueFields{}.Xml(), "执行操作->",
                                   "请求失败，不作应答: 'VQHT0001' is not a valid integer value"}));
}

// A connection that fails while the answer is written does not undo the operation. The error text
// lands in the log before the answer, which is still logged in full, and Execute returns normally.
TEST_F(HandlerFixture, WriteErrorIsLoggedAndRequestCompletes) {
    BrokenConnection connection;
    TDoorlockMessageHandler handler(nullptr);
    EXPECT_NO_THROW(handler.Execute(connection, TypedRequest("EraseCard")));
    EXPECT_EQ(LogEntries(),
              ToGbk({"收到消息: \r\n" + TypedRequest("EraseCard"), "执行操作->", "成功！", "注销卡成功",
                     "Broken pipe", "返回数据:" + Response("200", "注销卡成功 ", "0"), "完成一次操作"}));
}

TEST_F(HandlerFixture, WithoutDeviceEveryOperationFails) {
    // Removes only the registered device. The fixture still holds device_, so the test can ask at
    // the end whether anything reached it.
    SetDoorlock(nullptr);
    struct Case {
        std::string request;
        std::string response;
    };
    const Case cases[] = {
        {IssueFields{}.Xml(), Response("500", "发卡失败", "0")},
        {TypedRequest("ReadCard"), Response("500", "读卡失败", "0")},
        {TypedRequest("EraseCard"), Response("500", "注销卡失败 ", "0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // A missing device gives the client an ordinary 500 answer with card number 0, not a
        // dropped request.
        EXPECT_EQ(Run(c.request), c.response + std::string(1, '\0'));
    }
    EXPECT_EQ(device_->Calls(), 0);
}

TEST_F(HandlerFixture, IssueCardHandsRequestToDevice) {
    SysOption->DelayMinutes = 30;
    SysOption->DelayMinutes2 = 15;
    SysOption->UseNativeDoorlockDb = false;
    IssueFields fields;
    fields.Guest = "张三\u0E01"; // the last character has no GBK form
    // The word is accepted as well as "1"; the device must receive a true copy flag.
    fields.IsCopy = "True";
    Run(fields.Xml());

    ASSERT_EQ(device_->Writes.size(), 1u);
    const FakeDoorlock::WriteCall &call = device_->Writes[0];
    EXPECT_EQ(call.RegisterId, "R001");
    EXPECT_EQ(call.RoomBuildingCode, "01");
    EXPECT_EQ(call.RoomFloorCode, "02");
    EXPECT_EQ(call.RoomNo, "101");
    // A character that GBK lacks becomes a question mark, and the rest of the name survives.
    EXPECT_EQ(call.GuestName, G("张三") + "?");
    // DelayMinutes is taken off the check-in, 14:00 to 13:30, while DelayMinutes2 is added to the
    // check-out, 12:00 to 12:15.
    const TDateTime start = EncodeDateTime(2024, 5, 6, 13, 30, 0);
    const TDateTime end = EncodeDateTime(2024, 5, 8, 12, 15, 0);
    EXPECT_NEAR(call.StartDate, start, 1e-9);
    // Date and time arguments carry the same full value; neither is cut down to its date or time
    // part. The exact comparison is fine, as no second calculation is involved.
    EXPECT_EQ(call.StartTime, call.StartDate);
    EXPECT_NEAR(call.EndDate, end, 1e-9);
    EXPECT_EQ(call.EndTime, call.EndDate);
    EXPECT_TRUE(call.IsCopy);
    // The number passed in begins at 0, so a device that sets nothing leaves 0 in the answer.
    EXPECT_EQ(call.CardNoIn, 0);

    // The settings are read again for the next request.
    SysOption->DelayMinutes = -60;
    SysOption->DelayMinutes2 = 0;
    fields.CheckInTime = ""; // midnight
    Run(fields.Xml());
    ASSERT_EQ(device_->Writes.size(), 2u);
    // Taking off a negative delay moves the start forward: 00:00 less -60 minutes is 01:00. With
    // DelayMinutes2 at 0 the check-out stays at 12:00.
    EXPECT_NEAR(device_->Writes[1].StartDate, EncodeDateTime(2024, 5, 6, 1, 0, 0), 1e-9);
    EXPECT_NEAR(device_->Writes[1].EndDate, EncodeDateTime(2024, 5, 8, 12, 0, 0), 1e-9);
}

// With the local database on but no store to ask, both kinds of card start from the clock.
TEST_F(HandlerFixture, NativeDbWithoutStoreStartsFromClock) {
    SysOption->UseNativeDoorlockDb = true;
    // Recording is on too, so the missing store must be tolerated both when the start time is
    // looked up and when the attempt would be recorded.
    SysOption->SaveDoorlockRecord = true;
    SysOption->DelayMinutes = 30;
    for (const char *copy : {"0", "1"}) {
        SCOPED_TRACE(copy);
        IssueFields fields;
        fields.IsCopy = copy;
        EXPECT_EQ(Run(fields.Xml()), Response("200", "发卡成功", "0") + std::string(1, '\0'));
        // Clock time 10:00 less 30 minutes. Had the request's check-in been used, the start would
        // be 13:30.
        EXPECT_NEAR(device_->Writes.back().StartDate, EncodeDateTime(2024, 5, 6, 9, 30, 0), 1e-9);
    }
}

TEST_F(HandlerFixture, KeepConnectionFollowsPosition11) {
    struct Case {
        bool before;
        std::optional<std::string> keep;
        bool writeResult;
        bool after;
    };
    // An operand that is present decides the flag, with empty text read as false. An absent one
    // leaves the flag alone, which is tried from both starting values. The flag is applied even
    // when writing the card fails.
    const Case cases[] = {
        {false, "1", true, true},           {true, "0", true, false},
        {false, "True", true, true},        {true, "", true, false},
        {false, "1", false, true},          {true, std::nullopt, true, true},
        {false, std::nullopt, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep.value_or("(absent)") + (c.before ? " from true" : " from false"));
        // Where the operand is present, the starting value is the opposite of the expected one, so
        // a handler that ignored the operand would fail.
        KeepConnection = c.before;
        device_->WriteResult = c.writeResult;
        IssueFields fields;
        fields.Keep = c.keep;
        Run(fields.Xml());
        EXPECT_EQ(KeepConnection.load(), c.after);
    }
}

} // namespace
