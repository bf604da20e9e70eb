/*
 * Drives two desks against one PostgreSQL schema and turns their answers and logs into values the
 * tests compare. SetUp creates the schema first, because Prepare writes its connection string into
 * each desk's settings, and it starts neither desk. A test therefore calls Start before Issue, and
 * may stop the server in between. Issue blocks until its exchange ends, so overlapping requests
 * need a thread each.
 */
#include "TwoDesks.h"

#include <algorithm>

void TwoDesksTest::SetUp() {
    // GTEST_SKIP returns from SetUp, so schema_ stays null and the test body does not run.
    if (!PgServerAvailable())
        GTEST_SKIP() << "no PostgreSQL server here: run under pg_virtualenv";
    schema_ = std::make_unique<PgTestSchema>();
    Prepare(a_);
    Prepare(b_);
}

void TwoDesksTest::Prepare(Desk &desk) {
    desk.port = FreeLoopbackPort();
    // The password comes from PGPASSWORD, which the program's libpq reads, never from Option.ini.
    desk.program.WriteIni(OptionIni(desk.port, {"UseNativeDoorlockDb=1", "SaveDoorlockRecord=1"}) +
                          "[RecordStore]\r\nPostgreSql=" + schema_->ConnectionString() + "\r\n");
    desk.program.Sim("place blank");
}

void TwoDesksTest::Start(Desk &desk) {
    desk.program.Start(desk.port);
}

TwoDesksTest::Answer TwoDesksTest::Issue(Desk &desk, const std::string &registerId, const std::string &room,
                                         bool isCopy) {
    IssueRequest request;
    request.RegisterId = registerId;
    request.Room = room;
    request.IsCopy = isCopy ? "1" : "0";
    const auto start = std::chrono::steady_clock::now();
    const auto answer = Exchange(desk.port, request.Xml());
    return {ResponseField(answer, "ResultCode"),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

std::vector<std::string> TwoDesksTest::StoreFailures(const Desk &desk) {
    std::vector<std::string> lines = desk.program.LogTexts();
    // A line is kept if it begins with the connection message or holds "duplicate key" anywhere.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string &line) {
                                   return line.rfind("Cannot connect to PostgreSQL: ", 0) != 0 &&
                                          line.find("duplicate key") == std::string::npos;
                               }),
                lines.end());
    return lines;
}
