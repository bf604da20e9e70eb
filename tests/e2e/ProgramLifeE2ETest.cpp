// The real program at the edges of its life: a stop in the middle of pipelined requests.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;

std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

const std::string kReadFailed = ResponseXml("500", "读卡失败", 0);

int CardsWritten(const ProgramRunner &program) {
    return std::stoi(SimValue(program, "NextCardNo"), nullptr, 16) - 1;
}

// Once the stop has begun, requests already sent on a kept connection are not started: every card
// the encoder wrote has its answer.
TEST(ProgramLifeE2E, SigtermMidPipelinedBatchAnswersEveryCardWritten) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.Start(port);

    std::string batch;
    for (int i = 0; i < 4; ++i) {
        IssueRequest issue;
        issue.Room = "030" + std::to_string(i);
        issue.KeepConnection = "1";
        batch += issue.Xml() + std::string(1, '\0');
    }
    Client client(port);
    client.Send(batch);
    // The first write has begun once its operation is logged; it takes two seconds.
    ASSERT_TRUE(program.WaitForLogEntry(G("执行操作->")));
    ::kill(program.Pid(), SIGTERM);

    std::vector<std::string> answers;
    while (auto answer = client.ReadResponse(30s))
        answers.push_back(*answer);
    EXPECT_EQ(program.WaitExit(30s), 0) << program.Stderr();

    EXPECT_EQ(static_cast<int>(answers.size()), CardsWritten(program));
    EXPECT_GE(answers.size(), 1u);
    for (const auto &answer : answers)
        EXPECT_EQ(ResponseField(answer, "ResultCode"), "200") << answer;
}

} // namespace
