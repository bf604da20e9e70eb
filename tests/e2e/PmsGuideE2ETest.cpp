// The PMS integration guide is true: each of its examples is sent to the real program, started with
// the settings the example names and the simulated encoder in the state it names, and the answer
// must match the guide byte for byte, with the log lines and the card it shows.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "PmsGuide.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
using pms_guide::Example;
using pms_guide::Group;

const pms_guide::Guide &TheGuide() {
    // Parsed on the first call and then shared, so the listing of the tests and the tests
    // themselves number the same groups within one run.
    static const pms_guide::Guide guide = pms_guide::Load();
    return guide;
}

// The keys that IniFor writes under [SysOption]; a key not listed here goes under
// [DoorlockOption].
const std::set<std::string> kSysOptionKeys = {"DoorlockPortNo", "HandPortNo", "PolicePortNo", "MemberPortNo",
                                              "ScanPortNo",     "WriteLog",   "Password"};

std::string IniFor(const std::map<std::string, std::string> &options, std::uint16_t port) {
    std::string doorlock = "[DoorlockOption]\r\n";
    std::string sys = "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n";
    // An example that names no HotelId gets 1001; one that does must not have the key twice.
    if (options.count("HotelId") == 0)
        doorlock += "HotelId=1001\r\n";
    for (const auto &[key, value] : options) {
        // The guide is UTF-8, whereas the settings file is written with its values in GBK.
        const std::string line = key + "=" + gbk::FromUtf8(value) + "\r\n";
        (kSysOptionKeys.count(key) != 0 ? sys : doorlock) += line;
    }
    return doorlock + sys;
}

// The encoder as the example finds it: the simulator's defaults and the keys the example names.
void SetEncoder(const ProgramRunner &program, const std::map<std::string, std::string> &state) {
    std::string text = "[Encoder]\n";
    for (const auto &[key, value] : state)
        text += key + "=" + value + "\n";
    // The program may be running, so the state is written beside the file and renamed over it: a
    // reader meets the old state or the new one, never half of either. Since the whole file is
    // replaced, keys set by the example before do not linger.
    const std::string temporary = program.SimState() + ".new";
    WriteFileBytes(temporary, text);
    std::filesystem::rename(temporary, program.SimState());
}

// Breaks at CR LF, a lone CR or a lone LF. "a\r\nb" gives "a" and "b", a break at the end gives an
// empty last line, and an empty entry gives one empty line.
std::vector<std::string> SplitLines(const std::string &entry) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= entry.size()) {
        const std::size_t end = entry.find_first_of("\r\n", at);
        lines.push_back(entry.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + (entry.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

// Every expected line, in order, is an entry of its own or one line of a longer entry (the received
// request is logged under its heading).
bool LogShows(const std::vector<std::string> &entries, const std::vector<std::string> &expected) {
    // Carries on across the expected lines, so each search starts behind the entry that matched
    // last and an entry serves one expected line at most. Other entries in between are skipped,
    // and an empty expectation is met at once.
    std::size_t next = 0;
    for (const std::string &utf8 : expected) {
        const std::string wanted = gbk::FromUtf8(utf8);
        bool found = false;
        while (!found && next < entries.size()) {
            const std::vector<std::string> lines = SplitLines(entries[next++]);
            found =
                entries[next - 1] == wanted || std::find(lines.begin(), lines.end(), wanted) != lines.end();
        }
        if (!found)
            return false;
    }
    return true;
}

// Shows a NUL as \0, so that a failed comparison prints the terminator visibly.
std::string Printable(const std::string &bytes) {
    std::string out;
    for (const char c : bytes)
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

// Plays one example against the running program: encoder state first, then the exchanges over one
// connection, then the log and the encoder's state after. A failed ASSERT leaves only this
// function, so the caller goes on to the group's next example.
void RunExample(ProgramRunner &program, std::uint16_t port, const Example &example) {
    SCOPED_TRACE("guide line " + std::to_string(example.line) + ": " + example.title);
    SetEncoder(program, example.encoder);
    // The examples of a group share one program and its log, so only entries from this count on
    // belong to this example.
    const std::size_t logFrom = program.LogTexts().size();

    Client client(port);
    bool closed = false;
    for (const pms_guide::Exchange &exchange : example.exchanges) {
        ASSERT_FALSE(closed) << "a request after the connection was closed";
        client.Send(exchange.request);
        if (exchange.answer) {
            const std::optional<std::string> answer = client.ReadResponse();
            ASSERT_TRUE(answer.has_value()) << "no answer";
            // Parse demands a NUL at the end of the guide's answer, so one is put behind the text
            // from ReadResponse before the two are compared.
            EXPECT_EQ(Printable(*answer + std::string(1, '\0')), Printable(*exchange.answer));
        } else {
            // The expected value is an empty string, not nullopt: the connection has to close, and
            // without having brought a byte.
            EXPECT_EQ(client.ReadUntilClosed(), std::optional<std::string>(""))
                << "the guide says: " << pms_guide::kNoAnswer;
            closed = true;
        }
    }
    if (!closed) {
        // Staying open can only be watched for a while, hence the short wait in this case.
        if (example.staysOpen)
            EXPECT_FALSE(client.ClosedByPeer(300ms)) << "the guide says the connection stays open";
        else
            EXPECT_TRUE(client.ClosedByPeer()) << "the connection stays open";
    }

    if (!example.log.empty()) {
        // The lines need not be there the moment the answer arrives, so the log is read anew at
        // each try for up to 10 s. The min keeps the start of the range inside the entries just
        // read.
        const bool shown = WaitUntil(
            [&] {
                const auto entries = program.LogTexts();
                return LogShows(
                    {entries.begin() + static_cast<std::ptrdiff_t>(std::min(logFrom, entries.size())),
                     entries.end()},
                    example.log);
            },
            10s);
        if (!shown) {
            std::string written;
            const auto entries = program.LogTexts();
            for (std::size_t i = logFrom; i < entries.size(); ++i)
                written += "\n  " + gbk::ToUtf8(entries[i]);
            ADD_FAILURE() << "the log lines of the guide are not all there; the log holds:" << written;
        }
    }
    for (const auto &[key, value] : example.encoderAfter)
        EXPECT_EQ(SimValue(program, key), value) << "encoder " << key;
}

// The parameter is the index of a group in the list that Groups makes from the guide.
class PmsGuideTest : public ::testing::TestWithParam<std::size_t> {};

// One program per group of examples that share their settings; the examples in the guide's order.
TEST_P(PmsGuideTest, ExamplesAnswerAsShown) {
    const std::vector<Group> groups = pms_guide::Groups(TheGuide());
    ASSERT_LT(GetParam(), groups.size()) << "the guide changed since the tests were listed: build again";
    const Group &group = groups[GetParam()];

    // Settings and database are in place before the start, while the encoder's state is changed by
    // RunExample with the program already running.
    ProgramRunner program;
    const std::uint16_t port = FreeLoopbackPort();
    program.WriteIni(IniFor(group.options, port));
    program.MakeDatabase();
    program.Start(port);
    for (const Example &example : group.examples)
        RunExample(program, port, example);
}

// gtest takes only letters, digits and underscores in a test name, so other bytes become
// underscores: a group with HotelId=1002 alone is called HotelId_1002. A group without settings is
// DefaultSettings if it comes first, otherwise "Group" and its index.
std::string GroupName(const ::testing::TestParamInfo<std::size_t> &info) {
    const std::vector<Group> groups = pms_guide::Groups(TheGuide());
    if (info.param >= groups.size() || groups[info.param].options.empty())
        return info.param == 0 ? "DefaultSettings" : "Group" + std::to_string(info.param);
    std::string name;
    for (const auto &[key, value] : groups[info.param].options) {
        // The cast matters because isalnum is undefined for negative values, which the bytes of
        // UTF-8 text can be where char is signed.
        for (const char c : key + "_" + value + "_")
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    // Drops the underscore after the last value; the name is not empty, as groups without settings
    // have returned above.
    name.pop_back();
    return name;
}

std::vector<std::size_t> GroupIndices() {
    std::vector<std::size_t> indices(pms_guide::Groups(TheGuide()).size());
    for (std::size_t i = 0; i < indices.size(); ++i)
        indices[i] = i;
    return indices;
}

INSTANTIATE_TEST_SUITE_P(Guide, PmsGuideTest, ::testing::ValuesIn(GroupIndices()), GroupName);
// A guide without examples yields no parameters, which gtest would report as a failure of its own;
// EveryExampleIsComplete reports that case with a clearer message.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PmsGuideTest);

// The guide follows its own convention, and shows what a PMS developer must have seen.
TEST(PmsGuideConventionTest, EveryExampleIsComplete) {
    const pms_guide::Guide &guide = TheGuide();
    ASSERT_FALSE(guide.examples.empty()) << "no examples found in docs/pms-interface.md";
    for (const std::string &error : guide.errors)
        ADD_FAILURE() << "docs/pms-interface.md " << error;
    for (const Example &example : guide.examples)
        EXPECT_FALSE(example.exchanges.empty())
            << "guide line " << example.line << ": an example without a request";
}

TEST(PmsGuideConventionTest, ExamplesCoverWhatAPmsMeets) {
    // Runs parallel to types below: answered[t] turns true once a request holding types[t] has an
    // answer in the guide.
    bool answered[3] = {};
    bool copy = false, unanswered = false, twoOnOneConnection = false;
    const char *types[3] = {"type=\"IssueCard\"", "type=\"ReadCard\"", "type=\"EraseCard\""};
    // Holds whole log lines, so the check at the end finds a reason only if the line is exactly
    // the failure prefix followed by that reason.
    std::set<std::string> writeFailures;
    for (const Example &example : TheGuide().examples) {
        twoOnOneConnection = twoOnOneConnection || example.exchanges.size() >= 2;
        for (const pms_guide::Exchange &exchange : example.exchanges) {
            unanswered = unanswered || !exchange.answer;
            for (int t = 0; t < 3; ++t)
                answered[t] =
                    answered[t] || (exchange.answer && exchange.request.find(types[t]) != std::string::npos);
            copy =
                copy || (exchange.answer && exchange.request.find("<IsCopy>1</IsCopy>") != std::string::npos);
        }
        for (const std::string &line : example.log)
            if (line.rfind("发卡失败", 0) == 0)
                writeFailures.insert(line);
    }
    EXPECT_TRUE(answered[0] && answered[1] && answered[2]) << "an answered example of each request type";
    EXPECT_TRUE(copy) << "a copy card";
    EXPECT_TRUE(unanswered) << "an unanswered request";
    EXPECT_TRUE(twoOnOneConnection) << "two requests on one connection";
    for (const char *reason : {"发卡器没有连接！", "没有找到可用的卡片！",
                               "此卡非本酒店卡, 或许酒店标识没有匹配", "不是客人卡, 其他类型的卡片-5"})
        EXPECT_EQ(writeFailures.count(std::string("发卡失败") + reason), 1u)
            << "a write refused with " << reason;
}

} // namespace
