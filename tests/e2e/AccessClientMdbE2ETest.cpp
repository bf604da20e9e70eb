// The Windows desk's folder copied over as it is: Client.mdb is an Access database. The program says
// so once at start with the command that imports it, answers cards as with a store it cannot open,
// keeps their records in the spool, and leaves the Access file as it found it. Once the file has
// been replaced by an imported store, the next start hands the kept records on.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AccessSignaturePage.h"
#include "GbkText.h"
#include "ProgramRunner.h"

namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::string>;

IssueRequest Card(const std::string &registerId, const std::string &room, bool isCopy) {
    IssueRequest request;
    request.RegisterId = registerId;
    request.Room = room;
    request.IsCopy = isCopy ? "1" : "0";
    return request;
}

std::size_t Occurrences(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(AccessClientMdbE2E, StartSaysWhatItIsCardsGoOnAndTheFileIsLeftAlone) {
    ProgramRunner program;
    const auto port = FreeLoopbackPort();
    program.WriteIni(OptionIni(port, {"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"}));
    const std::string access = AccessSignaturePage(AccessEngine::Jet4);
    WriteFileBytes(program.File("Client.mdb"), access);
    program.Sim("place blank");
    program.Start(port);

    // Right after the start line, before any card.
    const std::string desk = program.Dir().Path().string();
    const std::string note = gbk::FromUtf8(
        "Client.mdb 是 Windows 门锁接口的 Access 数据库，本程序不能直接使用 (发卡照常，记录先暂存)；"
        "请退出本程序后用 doorlock-import 导入: doorlock-import --desk-dir " +
        desk + " " + desk + "/Client.mdb");
    const auto atStart = program.WaitForLogEntries(2);
    ASSERT_GE(atStart.size(), 2u);
    EXPECT_EQ(atStart[1], note);
    EXPECT_EQ(Occurrences(atStart, note), 1u);

    // A new card and a copy card for it: both written, each store call failing at once with the
    // same reason.
    EXPECT_EQ(ResponseField(Exchange(port, Card("R-1", "08", false).Xml()), "ResultCode"), "200");
    program.Sim("place blank");
    EXPECT_EQ(ResponseField(Exchange(port, Card("R-2", "08", true).Xml()), "ResultCode"), "200");
    EXPECT_GE(Occurrences(program.LogTexts(), note), 1u + 2u) << "log:\n" << program.LogBytes();

    // The records wait in the spool; the Access file was never written, nor anything beside it.
    EXPECT_TRUE(fs::is_directory(program.File("RecordSpool")));
    EXPECT_FALSE(fs::is_empty(program.File("RecordSpool")));
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    const std::size_t notesOfTheFirstRun = Occurrences(program.LogTexts(), note);
    EXPECT_EQ(ReadFileBytes(program.File("Client.mdb")), access);
    for (const char *beside : {"Client.mdb-journal", "Client.mdb-wal", "Client.mdb-shm"})
        EXPECT_FALSE(fs::exists(program.File(beside))) << beside;

    // The desk's Client.mdb replaced by a store of its own, as the import in place leaves it: the
    // next start stores what was kept, and says nothing of Access.
    fs::rename(program.File("Client.mdb"), program.File("Client.mdb.access"));
    program.MakeDatabase();
    program.Start(port);
    EXPECT_TRUE(WaitUntil([&] {
        return program.Rows("select RegisterId, RoomNo, IsCopy from T_IssueCardRecord order by RegisterId") ==
               std::vector<Row>{{"R-1", "000108", "0"}, {"R-2", "000108", "1"}};
    })) << "log:\n"
        << program.LogBytes();
    // The copy card took the new card's start time from the spool.
    const auto times = program.Rows("select LastCheckInTime from T_IssueCardRecord order by RegisterId");
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], times[1]);
    EXPECT_EQ(program.Rows("select LastCheckInTime from T_Room where RoomNo='000108'"),
              std::vector<Row>{times[0]});
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    EXPECT_EQ(Occurrences(program.LogTexts(), note), notesOfTheFirstRun);
}

} // namespace
