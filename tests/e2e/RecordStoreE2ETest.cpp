// The card record store through the real program: the rooms' last check-in times and the
// issued-card records that IssueCard requests leave in a real Client.mdb.

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using Row = std::vector<std::string>;

const char kRecordColumns[] =
    "RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
    "IsCopy, GuestName, OpratingTime";

// A request's "now", as the program may have read it between the two clock readings.
struct NowWindow {
    std::chrono::system_clock::time_point before, after;
    // Whether text, a stored date-time, lies within the window shifted by the given minutes.
    bool Holds(const std::string &text, std::chrono::minutes shift = 0min) const {
        return LocalDateTimeText(before + shift - 1s) <= text &&
               text <= LocalDateTimeText(after + shift + 1s);
    }
};

struct Issued {
    std::optional<std::string> answer;
    NowWindow now;
};

Issued Issue(ProgramRunner &program, std::uint16_t port, const IssueRequest &request, bool cardPresent) {
    program.Sim(cardPresent ? "place blank" : "remove");
    Issued issued;
    issued.now.before = std::chrono::system_clock::now();
    issued.answer = Exchange(port, request.Xml());
    issued.now.after = std::chrono::system_clock::now();
    return issued;
}

IssueRequest Request(const std::string &registerId, const std::string &room, bool isCopy) {
    IssueRequest request;
    request.RegisterId = registerId;
    request.Building = "00";
    request.Floor = "01";
    request.Room = room;
    request.Guest = "张三";
    request.CheckInDate = "2026-12-15";
    request.CheckInTime = "14:00:00";
    request.CheckOutDate = "2026-12-17";
    request.CheckOutTime = "12:00:00";
    request.IsCopy = isCopy ? "1" : "0";
    return request;
}

std::vector<Row> RoomRows(const ProgramRunner &program, const std::string &roomKey) {
    return program.Rows("select LastCheckInTime from T_Room where RoomNo='" + roomKey + "'");
}

// With the native store a new card starts now (minus DelayMinutes) and sets the room's time once
// written; a copy card reuses the room's time, taking now for a room never seen.
TEST(RecordStoreE2E, NativeStoreKeepsTheRoomsStartTime) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(
        port, {"DelayMinutes=30", "DelayMinutes2=15", "UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"}));
    program.MakeDatabase();
    program.ExecSql(
        "insert into T_Room(RoomNo, LastCheckInTime) values('000103', '2020-01-01 00:00:00.000')");
    program.Start(port);

    struct Step {
        const char *name;
        std::string room;
        bool isCopy;
        bool cardPresent;
        const char *resultCode;
        bool startFromRoom;  // else now minus DelayMinutes
        bool roomHoldsStart; // else the room's row is as before
    };
    const std::vector<Step> steps = {
        {"CopyForNewRoomWithoutCard", "01", true, false, "500", false, true},
        {"CopyForKnownRoom", "01", true, true, "200", true, true},
        {"NewCardWithoutCard", "03", false, false, "500", false, false},
        {"NewCardWritten", "03", false, true, "200", false, true},
    };
    int number = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const std::string registerId = "R-" + std::to_string(++number);
        const std::string roomKey = "0001" + step.room;
        const auto roomBefore = RoomRows(program, roomKey);
        const auto recordsBefore = program.Rows("select Id from T_IssueCardRecord").size();

        const auto issued =
            Issue(program, port, Request(registerId, step.room, step.isCopy), step.cardPresent);
        EXPECT_EQ(ResponseField(issued.answer, "ResultCode"), step.resultCode);

        const auto records =
            program.Rows(std::string("select ") + kRecordColumns + " from T_IssueCardRecord order by Id");
        ASSERT_EQ(records.size(), recordsBefore + 1);
        const Row &record = records.back();
        const std::string &start = record[4];
        const std::string cardNo =
            step.resultCode == std::string("200") ? ResponseField(issued.answer, "CardNo") : "0";
        EXPECT_EQ(record, (Row{registerId, cardNo, roomKey, "1", start, "2026-12-15 13:30:00.000",
                               "2026-12-17 12:15:00.000", step.isCopy ? "1" : "0", "张三", record[9]}));
        EXPECT_TRUE(issued.now.Holds(record[9])) << "operating time " << record[9];

        if (step.startFromRoom) {
            ASSERT_EQ(roomBefore.size(), 1u);
            EXPECT_EQ(start, roomBefore[0][0]);
        } else {
            EXPECT_TRUE(issued.now.Holds(start, -30min)) << "start " << start;
        }
        const auto roomAfter = RoomRows(program, roomKey);
        EXPECT_EQ(roomAfter, step.roomHoldsStart ? std::vector<Row>{{start}} : roomBefore);
    }
}

// Without the native store the card starts at the request's check-in minus DelayMinutes, and no
// room row is read or written, copy card or not.
TEST(RecordStoreE2E, WithoutNativeStoreTheRequestsCheckInCounts) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"DelayMinutes=30", "DelayMinutes2=15", "SaveDoorlockRecord=1"}));
    program.MakeDatabase();
    program.ExecSql(
        "insert into T_Room(RoomNo, LastCheckInTime) values('000101', '2026-12-10 09:15:00.000')");
    const std::vector<Row> rooms = {{"000101", "2026-12-10 09:15:00.000"}};
    program.Start(port);

    struct Step {
        const char *name;
        IssueRequest request;
        bool cardPresent;
        const char *resultCode;
        Row record;
    };
    IssueRequest copy = Request("R-1", "01", true);
    IssueRequest failing = Request("R-2", "02", false);
    failing.CheckInDate = "2026-12-16";
    failing.CheckInTime = "08:00";
    const std::vector<Step> steps = {
        {"CopyCardOfKnownRoom",
         copy,
         true,
         "200",
         {"R-1", "1", "000101", "1", "2026-12-15 13:30:00.000", "2026-12-15 13:30:00.000",
          "2026-12-17 12:15:00.000", "1", "张三"}},
        {"NewCardWithoutCard",
         failing,
         false,
         "500",
         {"R-2", "0", "000102", "1", "2026-12-16 07:30:00.000", "2026-12-16 07:30:00.000",
          "2026-12-17 12:15:00.000", "0", "张三"}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        const auto issued = Issue(program, port, step.request, step.cardPresent);
        EXPECT_EQ(ResponseField(issued.answer, "ResultCode"), step.resultCode);

        const auto records =
            program.Rows(std::string("select ") + kRecordColumns + " from T_IssueCardRecord order by Id");
        ASSERT_FALSE(records.empty());
        Row record = records.back();
        EXPECT_TRUE(issued.now.Holds(record.back())) << "operating time " << record.back();
        record.pop_back();
        EXPECT_EQ(record, step.record);
        EXPECT_EQ(program.Rows("select RoomNo, LastCheckInTime from T_Room"), rooms);
    }
    EXPECT_EQ(program.Rows("select Id from T_IssueCardRecord").size(), steps.size());
}

// Client.mdb held by another program while four card requests come at once: each is answered
// within its turn at the encoder (2 s a card) and the store's short waits, and once the file is
// free every record and room time is stored. Before, every store call waited out the busy timeout
// behind the others: the answers came after 12 s, 27 s and not at all (the PMS waits 30 s).
TEST(RecordStoreE2E, HeldClientMdbCostsConcurrentCardsLittleAndLosesNoRecord) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"}));
    program.MakeDatabase();
    program.Sim("place blank");
    program.Start(port);
    HeldClientMdb held(program);

    std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> answers;
    for (int i = 1; i <= 4; ++i)
        answers.push_back(std::async(std::launch::async, [port, i] {
            const auto start = std::chrono::steady_clock::now();
            const auto answer =
                Exchange(port, Request("R" + std::to_string(i), "0" + std::to_string(i), false).Xml());
            return std::make_pair(ResponseField(answer, "ResultCode"),
                                  std::chrono::steady_clock::now() - start);
        }));
    for (auto &answer : answers) {
        const auto [code, took] = answer.get();
        EXPECT_EQ(code, "200");
        EXPECT_LT(took, 15s);
    }

    held.Release();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return program.Rows("select count(*) from T_IssueCardRecord") == std::vector<Row>{{"4"}} &&
                   program.Rows("select count(*) from T_Room") == std::vector<Row>{{"4"}};
        },
        20s));
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

} // namespace
