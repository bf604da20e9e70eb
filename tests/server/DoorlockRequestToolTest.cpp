/*
 * Runs the doorlock-request program as a child process, mostly against a TRequestServer living in
 * the test, and checks it from outside: exit code, both output streams and the request text the
 * server received. The cases fix the exit codes: 0 for a successful answer, 1 for an answer that
 * reports failure, 2 when no answer comes and 3 for a command line that cannot be used. Three
 * parameterized suites cover answers, requests and usage, and two plain tests cover the version
 * and the error messages. Each server takes port 0, so its real port is known only after Start and
 * is then passed to the tool.
 */
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProductVersion.h"
#include "RequestServer.h"
#include "ServerTestSupport.h"
#include "TestSupport.h"

namespace {

using Texts = std::vector<std::string>;

// Only the code varies: the message reads the same for "500" as for "200", so a test that tells
// them apart shows that the tool goes by ResultCode. The closing NUL is left to the handlers, as
// the tool's output is compared without it.
std::string Response(const std::string &code) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code +
           "</ResultCode><ResultMessage>读卡成功</ResultMessage><CardNo>1234</CardNo></DoorResponse>";
}

ProgramResult RunTool(std::vector<std::string> args, const std::string &stdinText = "") {
    args.insert(args.begin(), (BinDir() / "doorlock-request").string());
    return RunProgram(args, stdinText);
}

// What the tool meets at the other end. CloseSilently has no case of its own in the handler, which
// returns without writing; with NobodyListening the handler is never reached.
enum class Reply { Success, Failure, CloseSilently, Never, NobodyListening };

struct ExitCase {
    const char *name;
    // Lets GoogleTest print a case by its name instead of as raw bytes.
    friend void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }
    Reply reply;
    int exitCode;
};

class ToolExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ToolExitTest, ExitCodeFollowsTheAnswer) {
    const ExitCase &param = GetParam();
    // Shared with the handler, which runs on the server's side and keeps its own reference.
    auto gate = std::make_shared<Gate>();
    TRequestServer server(0,
                          [gate, reply = param.reply](IConnection &connection, const std::string &) {
                              switch (reply) {
                              case Reply::Success:
                                  connection.Write(Response("200") + '\0');
                                  break;
                              case Reply::Failure:
                                  connection.Write(Response("500") + '\0');
                                  break;
                              case Reply::Never:
                                  // Holds the request unanswered until the test opens the gate,
                                  // after the tool has given up.
                                  gate->Enter();
                                  break;
                              default:
                                  break;
                              }
                          },
                          {});
    server.Start();
    // Read while the server is still up: the refused case stops it next, which leaves a port
    // number where nothing listens.
    const std::string port = std::to_string(server.Port());
    if (param.reply == Reply::NobodyListening)
        server.Stop();

    // The one-second timeout is what ends the case that gets no answer.
    const ProgramResult result = RunTool({"--port", port, "--timeout", "1", "read"});
    // Opened before the checks and before the server is destroyed, so that no handler is still
    // waiting when the server shuts down.
    gate->Open();
    EXPECT_EQ(result.exitCode, param.exitCode) << result.err;
    // A failure answer is still printed in full, followed by a newline. Standard output stays
    // empty only when no answer came, so a caller can tell the two apart.
    if (param.exitCode != 2)
        EXPECT_EQ(result.out, Response(param.reply == Reply::Success ? "200" : "500") + "\n");
    else
        EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Tool, ToolExitTest,
                         ::testing::Values(ExitCase{"Success", Reply::Success, 0},
                                           ExitCase{"Failure", Reply::Failure, 1},
                                           ExitCase{"ClosedWithoutAnswer", Reply::CloseSilently, 2},
                                           ExitCase{"NoAnswerInTime", Reply::Never, 2},
                                           ExitCase{"Refused", Reply::NobodyListening, 2}));

struct RequestCase {
    const char *name;
    friend void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }
    Texts args;
    std::string stdinText;
    // What the server must receive, and also the content of the file that "@file" stands for.
    std::string request;
};

class ToolRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ToolRequestTest, SendsRequestLikeAPms) {
    const RequestCase &param = GetParam();
    auto calls = std::make_shared<CallLog>();
    TRequestServer server(0,
                          [calls](IConnection &connection, const std::string &text) {
                              calls->Add(text);
                              connection.Write(Response("200") + '\0');
                          },
                          {});
    server.Start();

    TempDir dir;
    Texts args = {"--host", "localhost", "--port", std::to_string(server.Port())};
    // The temporary directory's path is not known when the cases are listed, so "@file" holds its
    // place until here.
    for (const std::string &arg : param.args)
        args.push_back(arg == "@file" ? dir.File("request.xml") : arg);
    WriteFileBytes(dir.File("request.xml"), param.request);

    const ProgramResult result = RunTool(args, param.stdinText);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Compares the whole list, so a request sent twice fails as surely as a changed one.
    EXPECT_EQ(calls->Texts(), Texts{param.request});
}

// The declaration, the comment, the non-ASCII text and the last newline must all arrive as they
// are, which shows that a given request is passed on and not rebuilt.
const std::string kFileRequest =
    "<?xml version=\"1.0\"?>\n<DoorRequest type=\"ReadCard\"><!-- 前台 --></DoorRequest>\n";

// "2024-05-01 14:00:00" is split at the space into a date and a time element, while a date alone
// leaves the time element empty. Options not given still send their elements: RegisterId empty,
// IsCopy and KeepConnection 0. The guest name carries all five characters that XML escapes. An
// empty building is accepted and sent empty.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolRequestTest,
    ::testing::Values(
        RequestCase{"IssueWithEverything",
                    {"issue", "--building", "01", "--floor", "02", "--room", "0203", "--guest",
                     "张三 & <Co> \"x\" 'y'", "--checkin", "2024-05-01 14:00:00", "--checkout",
                     "2024-05-03 12:00:00", "--copy", "--keep", "--register", "R1"},
                    "",
                    "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId>"
                    "<Building>01</Building><Floor>02</Floor><Room>0203</Room>"
                    "<GuestName>张三 &amp; &lt;Co&gt; &quot;x&quot; &apos;y&apos;</GuestName>"
                    "<CheckInDate>2024-05-01</CheckInDate><CheckInTime>14:00:00</CheckInTime>"
                    "<CheckOutDate>2024-05-03</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>"
                    "<IsCopy>1</IsCopy><KeepConnection>1</KeepConnection></DoorRequest>"},
        RequestCase{"IssueDateOnly",
                    {"issue", "--building", "", "--floor", "1", "--room", "101", "--guest", "Li", "--checkin",
                     "2024-05-01", "--checkout", "2024-05-02"},
                    "",
                    "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId></RegisterId>"
                    "<Building></Building><Floor>1</Floor><Room>101</Room><GuestName>Li</GuestName>"
                    "<CheckInDate>2024-05-01</CheckInDate><CheckInTime></CheckInTime>"
                    "<CheckOutDate>2024-05-02</CheckOutDate><CheckOutTime></CheckOutTime>"
                    "<IsCopy>0</IsCopy><KeepConnection>0</KeepConnection></DoorRequest>"},
        RequestCase{"Read", {"read"}, "", "<DoorRequest type=\"ReadCard\"><RequestID/></DoorRequest>"},
        RequestCase{"Erase", {"erase"}, "", "<DoorRequest type=\"EraseCard\"><RequestID/></DoorRequest>"},
        RequestCase{"File", {"--file", "@file"}, "", kFileRequest},
        RequestCase{"StandardInput", {"--file", "-"}, kFileRequest, kFileRequest}));

struct UsageCase {
    const char *name;
    friend void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }
    Texts args;
    int exitCode;
};

class ToolUsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ToolUsageTest, ExplainsUsage) {
    const ProgramResult result = RunTool(GetParam().args);
    EXPECT_EQ(result.exitCode, GetParam().exitCode);
    // Both streams are searched together, so the test does not fix which of them carries the usage
    // text.
    EXPECT_NE((result.out + result.err).find("Usage: doorlock-request"), std::string::npos);
}

// Only asking for help counts as success. A missing room is refused, unlike the empty building
// above, which was given as a value.
INSTANTIATE_TEST_SUITE_P(
    Tool, ToolUsageTest,
    ::testing::Values(UsageCase{"Help", {"--help"}, 0}, UsageCase{"NoRequest", {}, 3},
                      UsageCase{"UnknownArgument", {"open-door"}, 3},
                      UsageCase{"IssueWithoutRoom",
                                {"issue", "--building", "1", "--floor", "1", "--guest", "Li", "--checkin",
                                 "2024-05-01", "--checkout", "2024-05-02"},
                                3},
                      UsageCase{"UnreadableFile", {"--file", "/nonexistent-dir/request.xml"}, 3}));

// The version option wins over the request that follows it: an answer or an error from "read"
// would show in the output or the exit code.
TEST(Tool, PrintsItsVersionAndSendsNothing) {
    const ProgramResult result = RunTool({"--version", "read"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::string("doorlock-request ") + kProductVersion + "\n");
    EXPECT_EQ(result.err, "");
}

// The messages that say what is wrong with a command line, each before the usage text.
TEST(Tool, NamesWhatIsWrongWithTheCommandLine) {
    const struct {
        Texts args;
        std::string message;
    } cases[] = {
        {{"--port"}, "--port needs a value"},
        {{"--port", "0", "read"}, "bad port: 0"},
        {{"--timeout", "-1", "read"}, "bad timeout: -1"},
        {{"read", "erase"}, "more than one request given"},
        {{"--bogus", "read"}, "unknown argument: --bogus"},
        {{"open-door"}, "unknown argument: open-door"},
        {{}, "no request given"},
    };
    // All rows share one test, so the trace names the row that failed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const ProgramResult result = RunTool(c.args);
        EXPECT_EQ(result.exitCode, 3);
        // Searching backwards from position 0 can match only at the very start, so nothing may
        // come before the message, and the usage text must follow after one blank line.
        EXPECT_EQ(result.err.rfind("doorlock-request: " + c.message + "\n\nUsage: doorlock-request", 0), 0u)
            << result.err;
    }
}

} // namespace
