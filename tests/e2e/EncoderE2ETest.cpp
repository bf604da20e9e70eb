// The simulated encoder driven through the real program: what a request leaves on the card, and
// concurrent requests taking turns on the one encoder.

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end - at));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

// Seconds of the day in the stamps of the log entries that begin with text.
std::vector<int> StampsOf(const ProgramRunner &program, const std::string &text) {
    std::vector<int> stamps;
    for (const auto &line : Split(program.LogBytes(), '\n')) {
        if (line.size() < 20 + text.size() || line.compare(20, text.size(), text) != 0)
            continue;
        stamps.push_back(std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
                         std::stoi(line.substr(17, 2)));
    }
    return stamps;
}

TEST(EncoderE2E, IssueReadEraseThroughRequests) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"LLock=1"}));
    program.MakeDatabase();
    program.SetSim({{"Card", "blank"}, {"NextCardNo", "0000ABCD"}});
    program.Start(port);

    IssueRequest issue;
    issue.Building = "01";
    issue.Floor = "02";
    issue.Room = "0207";
    issue.CheckOutDate = "2026-12-18";
    issue.CheckOutTime = "11:30:00";
    EXPECT_EQ(Exchange(port, issue.Xml()), ResponseXml("200", "发卡成功", 0xABCD));
    EXPECT_EQ(SimValue(program, "Card"), "guest");
    EXPECT_EQ(SimValue(program, "CardHotelId"), "1001");
    EXPECT_EQ(SimValue(program, "LockNo"), "000000207");
    EXPECT_EQ(SimValue(program, "ValidUntil"), "202612181130");
    EXPECT_EQ(SimValue(program, "Deadlock"), "1");
    EXPECT_EQ(SimValue(program, "CardNo"), "0000ABCD");
    // From the default counter 1: advanced twice, the second value is the sequence.
    EXPECT_EQ(SimValue(program, "LastWrite"), "1001,3,0,1,2612181130,0207");
    EXPECT_EQ(program.IniValue("CurrentCardNo"), "3");

    EXPECT_EQ(Exchange(port, ReadCardXml()), ResponseXml("200", "读卡成功", 0xABCD));

    EXPECT_EQ(Exchange(port, EraseCardXml()), ResponseXml("200", "注销卡成功 ", 0));
    EXPECT_EQ(SimValue(program, "Card"), "blank");
    EXPECT_EQ(Exchange(port, ReadCardXml()), ResponseXml("500", "读卡失败", 0));

    program.Sim("remove");
    EXPECT_EQ(Exchange(port, issue.Xml()), ResponseXml("500", "发卡失败", 0));
    EXPECT_EQ(SimValue(program, "Card"), "none");
    // A refused write still used up its two counter values.
    EXPECT_EQ(program.IniValue("CurrentCardNo"), "5");

    // SaveDoorlockRecord and UseNativeDoorlockDb are off by default: the store is left alone.
    EXPECT_TRUE(program.Rows("select * from T_IssueCardRecord").empty());
    EXPECT_TRUE(program.Rows("select * from T_Room").empty());
}

TEST(EncoderE2E, ConcurrentIssueRequestsTakeTurns) {
    constexpr int kRequests = 4;
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetSim({{"Card", "blank"}, {"KeepHistory", "1"}});
    program.Start(port);

    std::vector<std::optional<std::string>> answers(kRequests);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kRequests; ++i) {
            threads.emplace_back([&, i] {
                IssueRequest issue;
                issue.Room = "03" + std::to_string(i);
                answers[static_cast<std::size_t>(i)] = Exchange(port, issue.Xml());
            });
        }
        for (auto &thread : threads)
            thread.join();
    }

    std::set<std::string> cardNos;
    for (const auto &answer : answers) {
        EXPECT_EQ(ResponseField(answer, "ResultCode"), "200");
        cardNos.insert(ResponseField(answer, "CardNo"));
    }
    EXPECT_EQ(cardNos, (std::set<std::string>{"1", "2", "3", "4"}));

    // Each write took its two counter values and reached the encoder before the next one began:
    // the sequence values arrive in counter order, two apart.
    EXPECT_EQ(program.IniValue("CurrentCardNo"), std::to_string(1 + 2 * kRequests));
    std::vector<int> sequence;
    for (const auto &record : Split(SimValue(program, "WriteHistory"), ';'))
        sequence.push_back(std::stoi(Split(record, ',').at(1)));
    EXPECT_EQ(sequence, (std::vector<int>{3, 5, 7, 9}));

    // The encoder's pause after a write belongs to that write: the next one ends at least two
    // seconds later (a lower bound, so a slow machine cannot fail it).
    const auto ends = StampsOf(program, gbk::FromUtf8("发卡成功,卡号为:"));
    ASSERT_EQ(ends.size(), static_cast<std::size_t>(kRequests));
    for (std::size_t i = 1; i < ends.size(); ++i)
        EXPECT_GE((ends[i] - ends[i - 1] + 86400) % 86400, 2) << "write " << i;
}

} // namespace
