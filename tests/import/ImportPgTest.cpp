// The import into a PostgreSQL store named by the desk's Option.ini (run under pg_virtualenv).

#include <string>

#include <gtest/gtest.h>

#include "AccessImport.h"
#include "ImportTestSupport.h"
#include "PgTestSchema.h"

using namespace importtest;

namespace {

// Three imports run against the same schema: a first one into seeded rooms, the same file again,
// and one that fails part-way. Each leans on the state the one before it left, so their order
// matters.
TEST(ImportPgTest, IntoTheSharedStoreAllOrNothing) {
    if (!PgServerAvailable())
        GTEST_SKIP() << "no PostgreSQL server";
    PgTestSchema schema;
    Desk desk; // its Client.mdb stays untouched
    // Has to be written before the first import, which is handed the desk directory and not a
    // connection string.
    WriteFileBytes(desk.File("Option.ini"),
                   "[RecordStore]\r\nPostgreSql=" + schema.ConnectionString() + "\r\n");
    // The seeds cover two outcomes for a room the store already has. The file says 2024-03-01
    // 09:30:15.123 for each room, so 010808 (20:00 that day) is newer and kept, and 010809
    // (January) is older and updated. 010810 is not seeded, so it is added.
    schema.Exec("insert into T_Room(RoomNo, LastCheckInTime) values('010808', '2024-03-01 20:00:00'), "
                "('010809', '2024-01-01 00:00:00')");

    const DateTimeValue morning = OleDate(2024, 3, 1, 9, 30, 15, 123);
    const std::string file = desk.File("windows.mdb");
    // The first two records are identical on purpose: both must arrive, so equal rows within one
    // file are not merged. The third carries an empty register id, a tab and a trailing backslash,
    // which must come back unchanged.
    accesstest::WriteAccessFile(
        file, accesstest::DeskFile({{"010808", morning}, {"010809", morning}, {"010810", morning}},
                                   {Record("R1", "305419896", "010808", "张三", morning),
                                    Record("R1", "305419896", "010808", "张三", morning),
                                    Record("", "0", "010810", "Tab\there\\", morning, 1)}));
    access_import::TImportOptions options;
    options.AccessFile = file;
    options.DeskDirectory = desk.Dir();
    const auto report = access_import::RunImport(options);
    EXPECT_EQ(report.RoomsAdded, 1u);
    EXPECT_EQ(report.RoomsKept, 1u);
    EXPECT_EQ(report.RoomsUpdated, 1u);
    EXPECT_EQ(report.RecordsAdded, 3u);

    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(schema.Rows("select RoomNo, LastCheckInTime from T_Room order by RoomNo"),
              (Rows{{"010808", "2024-03-01 20:00:00.000"},
                    {"010809", "2024-03-01 09:30:15.123"},
                    {"010810", "2024-03-01 09:30:15.123"}}));
    // Record() derives the times from 09:30:15.123: check-in one hour earlier, check-out two days
    // later. Ordering by Id also checks that the rows keep the file's order.
    EXPECT_EQ(schema.Rows(
                  "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
                  "IsCopy, GuestName, OpratingTime from T_IssueCardRecord order by Id"),
              (Rows{{"R1", "305419896", "010808", "1", "2024-03-01 08:30:15.123", "2024-03-01 08:30:15.123",
                     "2024-03-03 09:30:15.123", "0", "张三", "2024-03-01 09:30:15.123"},
                    {"R1", "305419896", "010808", "1", "2024-03-01 08:30:15.123", "2024-03-01 08:30:15.123",
                     "2024-03-03 09:30:15.123", "0", "张三", "2024-03-01 09:30:15.123"},
                    {"", "0", "010810", "1", "2024-03-01 08:30:15.123", "2024-03-01 08:30:15.123",
                     "2024-03-03 09:30:15.123", "1", "Tab\there\\", "2024-03-01 09:30:15.123"}}));

    // Again: nothing new.
    const auto again = access_import::RunImport(options);
    EXPECT_EQ(again.RecordsAdded, 0u);
    EXPECT_EQ(again.RecordsPresent, 3u);

    // A failure after rows went to the server leaves the store as it was.
    accesstest::WriteAccessFile(
        file, accesstest::DeskFile({{"020101", morning}}, {Record("R7", "7", "020101", "王五", morning),
                                                           Record("R8", "8", "020101", "ก", morning)}));
    // R7 is an ordinary row ahead of R8, so the exception alone proves little; the two counts
    // below show that neither its record nor its room stayed.
    EXPECT_THROW(access_import::RunImport(options), access_import::EImportFailed);
    EXPECT_EQ(schema.One("select count(*) from T_IssueCardRecord"), "3");
    EXPECT_EQ(schema.One("select count(*) from T_Room where RoomNo='020101'"), "0");
    EXPECT_TRUE(desk.Records().empty());
}

} // namespace
