// A card the encoder has written has its record from that moment on, whatever ends the program:
// a SIGKILL in the pause after the write, or a stop that cannot wait for a slow encoder. The record
// is stored at the next start, once. An encoder that reports a card number that is no number gets
// the answer of a failed write, and its attempt is recorded.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

Rows CardRecords(const ProgramRunner &program) {
    return program.Rows("select CardNo, RoomNo from T_IssueCardRecord order by Id");
}

// The encoder has written the card (its state holds a guest card) and the program is in the pause.
bool Written(const ProgramRunner &program) {
    return SimValue(program, "Card") == "guest";
}

// Killed in the pause after the write, or stopped while a slow encoder writes: the card's record
// is there after the next start, and a further start does not add it again.
TEST(DurableCardE2E, AWrittenCardKeepsItsRecordWhateverEndsTheProgram) {
    struct Case {
        const char *name;
        std::map<std::string, std::string> sim;
        int signal;
        std::chrono::milliseconds afterTheWrite;
        bool logNamesTheCard; // the forced end of a stop names it
    } cases[] = {
        {"SIGKILL one second into a card", {{"Card", "blank"}}, SIGKILL, 1000ms, false},
        {"a stop while the encoder takes 14 s",
         {{"Card", "blank"}, {"WriteDelayMs", "14000"}},
         SIGTERM,
         -14000ms,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRunner program;
        const auto port = FreeLoopbackPort();
        program.WriteIni(OptionIni(port, {"SaveDoorlockRecord=1"}));
        program.MakeDatabase();
        program.SetSim(c.sim);
        program.Start(port);

        IssueRequest issue;
        issue.Room = "07";
        Client client(port);
        client.SendRequest(issue.Xml());
        if (c.afterTheWrite > 0ms) {
            ASSERT_TRUE(WaitUntil([&] { return Written(program); }, 10s));
            std::this_thread::sleep_for(c.afterTheWrite);
        } else {
            std::this_thread::sleep_for(1s); // the encoder is at work
        }
        ASSERT_TRUE(program.Stop(c.signal, 30s).has_value());
        EXPECT_TRUE(Written(program));
        EXPECT_EQ(CardRecords(program), Rows{}) << "no record before the pause ends";
        if (c.logNamesTheCard) {
            const auto log = program.LogTexts();
            EXPECT_NE(std::find(log.begin(), log.end(), G("已写卡但请求未完成: 房间000107 卡号1")),
                      log.end());
        }

        for (int start = 0; start < 2; ++start) {
            program.Start(port);
            EXPECT_TRUE(WaitUntil(
                [&] {
                    return CardRecords(program) == Rows{{"1", "000107"}};
                },
                10s))
                << CardRecords(program).size();
            ASSERT_TRUE(program.Stop(SIGTERM).has_value());
        }
        EXPECT_EQ(CardRecords(program), (Rows{{"1", "000107"}}));
    }
}

// The encoder says it wrote a card whose number is no number: the PMS gets the failed write's
// answer, the log says why, and the attempt is recorded as a failed one.
TEST(DurableCardE2E, ACardNumberThatIsNoNumberIsAFailedWrite) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"SaveDoorlockRecord=1", "UseNativeDoorlockDb=1"}));
    program.MakeDatabase();
    program.SetSim({{"Card", "blank"}, {"NextCardNo", "0000ZZZZ"}});
    program.Start(port);

    const auto answer = Exchange(port, IssueRequest().Xml());
    EXPECT_EQ(ResponseField(answer, "ResultCode"), "500");
    EXPECT_EQ(ResponseField(answer, "CardNo"), "0");
    const auto log = program.LogTexts();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        G("发卡失败，发卡器报告的卡号无法识别: '$0000ZZZZ' is not a valid integer value")),
              log.end());
    EXPECT_EQ(CardRecords(program), (Rows{{"0", "000101"}}));
    EXPECT_EQ(program.Rows("select count(*) from T_Room"), (Rows{{"0"}}))
        << "no room time for a failed write";
}

} // namespace
