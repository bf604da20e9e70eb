// Faults met while the real program runs, and what the PMS and the operator see of each: its
// directory full or read-only, Client.mdb gone, read-only, spoilt or replaced, the encoder unplugged.
// Nothing may be answered as done that was not done, and service comes back once the fault is gone.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

std::string G(std::string_view utf8) {
    return gbk::FromUtf8(utf8);
}

std::size_t Count(const std::vector<std::string> &entries, const std::string &text) {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), text));
}

std::size_t CountStartingWith(const std::vector<std::string> &entries, const std::string &head) {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const std::string &e) { return e.rfind(head, 0) == 0; }));
}

// The one answer to a request, or what the connection brought when it closed without one.
std::string Outcome(std::uint16_t port, const std::string &xml) {
    Client client(port);
    client.SendRequest(xml);
    const auto bytes = client.ReadUntilClosed();
    if (!bytes)
        return "<still open>";
    if (bytes->empty())
        return "<closed without an answer>";
    return bytes->back() == '\0' ? bytes->substr(0, bytes->size() - 1) : "<cut>" + *bytes;
}

// Fills the file system up to its last byte with a file of its own.
void Fill(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    for (std::size_t size : {chunk.size(), std::size_t{4096}, std::size_t{1}})
        while (::write(fd, chunk.data(), size) > 0) {
        }
    ::close(fd);
}

// The program's directory full, then read-only, with room and writing allowed again after each.
// While a card cannot be counted, IssueCard gets no answer and the encoder is not touched: the PMS
// sees the request fail; the log keeps only what still fits, whole lines. Reading the card goes on.
TEST(FaultsE2E, DirectoryFullOrReadOnlyFailsCardWritesUntilMended) {
    ProgramRunner program;
    const std::string why = program.UseSmallFileSystem(64 << 20); // room for the program itself (RelWithDebInfo)
    if (!why.empty())
        GTEST_SKIP() << "no small file system of its own for the program here (needs root and mount "
                        "namespaces): "
                     << why;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetSim({{"Card", "blank"}, {"NextCardNo", "00000100"}});
    program.Start(port);

    const IssueRequest issue;
    EXPECT_EQ(Outcome(port, issue.Xml()), ResponseXml("200", "发卡成功", 0x100));
    EXPECT_EQ(program.IniValue("CurrentCardNo"), "3");

    const std::string filler = program.File("filler");
    struct Fault {
        const char *name;
        std::function<void()> spoil, mend;
    };
    const std::vector<Fault> faults = {
        {"full", [&] { Fill(filler); }, [&] { fs::remove(filler); }},
        {"read-only", [&] { ASSERT_TRUE(program.RemountSmallFileSystem(true)); },
         [&] { ASSERT_TRUE(program.RemountSmallFileSystem(false)); }},
    };
    int cardNo = 0x101;
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::string lastWrite = SimValue(program, "LastWrite");
        const std::string settings = ReadFileBytes(program.File("Option.ini"));
        const int counter = std::stoi(program.IniValue("CurrentCardNo"));
        fault.spoil();

        EXPECT_EQ(Outcome(port, ReadCardXml()), ResponseXml("200", "读卡成功", cardNo - 1));
        EXPECT_EQ(Outcome(port, issue.Xml()), "<closed without an answer>");
        EXPECT_EQ(SimValue(program, "LastWrite"), lastWrite) << "the encoder was driven";
        EXPECT_EQ(ReadFileBytes(program.File("Option.ini")), settings);

        fault.mend();
        EXPECT_EQ(Outcome(port, issue.Xml()), ResponseXml("200", "发卡成功", cardNo++));
        // The value held when the save failed is not handed out again: the counter only goes on.
        EXPECT_EQ(program.IniValue("CurrentCardNo"), std::to_string(counter + 3));
        for (const auto &entry : fs::directory_iterator(program.Dir().Path()))
            EXPECT_NE(entry.path().filename().string().rfind(".Option.ini.tmp-", 0), 0u)
                << "left behind: " << entry.path().filename();
    }

    EXPECT_EQ(program.Stop(SIGTERM), 0);
    const std::string log = program.LogBytes();
    std::size_t torn = 0;
    WholeLogEntries(log, 0, log.size(), torn);
    EXPECT_EQ(torn, std::string::npos) << "torn log line: " << log.substr(torn, 120);
    // Only the cards written are logged as written.
    EXPECT_EQ(CountStartingWith(program.LogTexts(), G("发卡成功,卡号为:")), 3u);
}

// Client.mdb gone, read-only, spoilt or replaced while the program runs. The card is written and
// answered all the same (the PMS sees "200" for a card that is on the encoder); the store's failure
// is in the log, and the records go on once the file is usable again, the one made meanwhile
// included. A file put in place of the old one is the one written to from then on.
TEST(FaultsE2E, ClientMdbFaultsNeverStopCardsAndRecordsResume) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"}));
    program.MakeDatabase();
    program.SetSim({{"Card", "blank"}, {"NextCardNo", "00000200"}});
    program.Start(port);
    const std::string db = program.File("Client.mdb");
    const std::string spare = program.File("spare.mdb");

    struct Fault {
        const char *name;
        std::function<void()> spoil;
        const char *logged; // part of the store's error line; empty: no error
        std::function<void()> mend;
    };
    std::unique_ptr<ReadOnlyFile> readOnly;
    const std::vector<Fault> faults = {
        {"deleted", [&] { fs::rename(db, spare); }, "unable to open database file",
         [&] { fs::rename(spare, db); }},
        {"read-only", [&] { readOnly = std::make_unique<ReadOnlyFile>(db); }, "readonly",
         [&] { readOnly.reset(); }},
        {"not a database",
         [&] {
             fs::rename(db, spare);
             WriteFileBytes(db, std::string(8192, 'x'));
         },
         "file is not a database", [&] { fs::rename(spare, db); }},
        {"replaced by a copy",
         [&] {
             fs::copy_file(db, spare);
             fs::rename(spare, db);
         },
         "", [] {}},
    };
    int requests = 0;
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        fault.spoil();
        if (std::string(fault.name) == "read-only" && !readOnly->Done()) {
            ADD_FAILURE() << "cannot make Client.mdb read-only here";
            readOnly.reset();
            continue;
        }
        const auto before = program.LogTexts().size();
        IssueRequest issue;
        issue.RegisterId = std::string("during ") + fault.name;
        const int cardNo = 0x200 + requests++;
        EXPECT_EQ(Outcome(port, issue.Xml()), ResponseXml("200", "发卡成功", cardNo));
        ASSERT_TRUE(program.WaitForLogEntry(G("完成一次操作"), static_cast<std::size_t>(requests)));
        const std::string logged = fault.logged;
        const auto entries = program.LogTexts();
        bool errorLogged = false;
        for (std::size_t i = before; i < entries.size(); ++i)
            errorLogged = errorLogged || (!logged.empty() && entries[i].find(logged) != std::string::npos);
        EXPECT_EQ(errorLogged, !logged.empty());
        fault.mend();

        // Usable again: the next card is recorded.
        IssueRequest next;
        next.RegisterId = std::string("after ") + fault.name;
        EXPECT_EQ(Outcome(port, next.Xml()), ResponseXml("200", "发卡成功", 0x200 + requests++));
        const auto recorded = [&](const std::string &registerId) {
            return program.Rows("select count(*) from T_IssueCardRecord where RegisterId='" + registerId +
                                "'");
        };
        EXPECT_EQ(recorded(next.RegisterId), (Rows{{"1"}}));
        // The record the store could not take was kept beside the program and is stored now.
        EXPECT_TRUE(WaitUntil([&] { return recorded(issue.RegisterId) == Rows{{"1"}}; }));
        EXPECT_EQ(program.Rows("pragma integrity_check"), (Rows{{"ok"}}));
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

// The encoder unplugged and plugged in again while the program runs: every request is answered
// "500" with the reason in the log, and served as before once it is back. A card write that the
// encoder never took still used up its two counter values.
TEST(FaultsE2E, EncoderUnpluggedAndBack) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port));
    program.SetSim({{"Card", "blank"}, {"NextCardNo", "00000300"}});
    program.Start(port);

    const std::string notConnected = G("发卡器没有连接！");
    EXPECT_EQ(Outcome(port, IssueRequest().Xml()), ResponseXml("200", "发卡成功", 0x300));

    program.Sim("connect off");
    EXPECT_EQ(Outcome(port, IssueRequest().Xml()), ResponseXml("500", "发卡失败", 0));
    EXPECT_EQ(Outcome(port, ReadCardXml()), ResponseXml("500", "读卡失败", 0));
    EXPECT_EQ(Outcome(port, EraseCardXml()), ResponseXml("500", "注销卡失败 ", 0));
    EXPECT_EQ(program.IniValue("CurrentCardNo"), "5");
    EXPECT_EQ(SimValue(program, "CardNo"), "00000300") << "the card on the encoder is unchanged";

    program.Sim("connect on");
    EXPECT_EQ(Outcome(port, ReadCardXml()), ResponseXml("200", "读卡成功", 0x300));
    EXPECT_EQ(Outcome(port, IssueRequest().Xml()), ResponseXml("200", "发卡成功", 0x301));
    EXPECT_EQ(program.IniValue("CurrentCardNo"), "7");

    ASSERT_TRUE(program.WaitForLogEntry(G("完成一次操作"), 6));
    const auto entries = program.LogTexts();
    EXPECT_EQ(Count(entries, G("发卡失败") + notConnected), 1u);
    EXPECT_EQ(Count(entries, G("读卡失败") + notConnected), 1u);
    EXPECT_EQ(Count(entries, G("注销卡失败")), 2u); // the driver's line and the handler's
    EXPECT_EQ(CountStartingWith(entries, G("发卡成功,卡号为:")), 2u);
    EXPECT_EQ(program.Stop(SIGTERM), 0);
}

} // namespace
