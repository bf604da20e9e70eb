// The start's warning about a hotel identifier that every card operation would refuse.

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

} // namespace
