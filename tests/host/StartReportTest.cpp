// The start's warnings: a hotel identifier that every card operation would refuse, and a
// Client.mdb that is the Windows desk's Access database.

#include <string>

#include <gtest/gtest.h>

#include "GbkText.h"
#include "StartReport.h"

namespace {

TEST(StartReportTest, HotelIdThatTheEncoderCannotTakeIsNamedWithWhereToSetIt) {
    for (const char *usable : {"1001", " 42 ", "-7", "$3E9", "0x10", "2147483647"})
        EXPECT_EQ(start_report::HotelIdNote(usable), "") << usable;
    for (const char *unusable : {"VQHT0001", "", "12 3", "2147483648", "1001A"}) {
        SCOPED_TRACE(unusable);
        EXPECT_EQ(gbk::ToUtf8(start_report::HotelIdNote(unusable)),
                  std::string("酒店标识 HotelId \"") + unusable +
                      "\" 不是数字，发卡、读卡和注销卡都会失败；请在 工具 → 选项 中设置本酒店的数字标识");
    }
}

// The import command is given ready to paste, the desk's paths quoted where a shell would split them.
TEST(StartReportTest, AccessClientMdbIsNamedWithTheCommandThatImportsIt) {
    const std::string said = "Client.mdb 是 Windows 门锁接口的 Access 数据库，本程序不能直接使用 "
                             "(发卡照常，记录先暂存)；请退出本程序后用 doorlock-import 导入: ";
    const struct {
        const char *desk;
        const char *command;
    } cases[] = {
        {"/var/lib/doorlock/", "doorlock-import --desk-dir /var/lib/doorlock /var/lib/doorlock/Client.mdb"},
        {"/srv/desk", "doorlock-import --desk-dir /srv/desk /srv/desk/Client.mdb"},
        {"/home/前台/desk 1/",
         "doorlock-import --desk-dir '/home/前台/desk 1' '/home/前台/desk 1/Client.mdb'"},
        {"/srv/o'hara/", "doorlock-import --desk-dir '/srv/o'\\''hara' '/srv/o'\\''hara/Client.mdb'"},
        {"/", "doorlock-import --desk-dir / /Client.mdb"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gbk::ToUtf8(start_report::AccessStoreLine(c.desk)), said + c.command) << c.desk;
    EXPECT_EQ(gbk::ToUtf8(start_report::AccessStoreShortNote()),
              "Client.mdb 是 Access 数据库，需用 doorlock-import 导入");
}

} // namespace
