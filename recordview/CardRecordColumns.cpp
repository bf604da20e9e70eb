/*
 * Gives a column's caption and a record's text in that column, both as UTF-8, so that one loop
 * from 0 to ColumnCount fills a header and another the row below it.
 */
#include "CardRecordColumns.h"

#include "GbkText.h"

namespace card_record_columns {

const char *Caption(int column) {
    // The order must follow the Column enum: index 6, IsCopy, gives "复制卡". ColumnCount fixes the
    // size, so a caption left out would leave a null pointer at the end.
    static const char *const captions[ColumnCount] = {"操作时间", "房间",     "卡号",   "客人姓名",
                                                      "入住时间", "离店时间", "复制卡", kStartTimeCaption,
                                                      "登记号"};
    return column >= 0 && column < ColumnCount ? captions[column] : "";
}

std::string Text(const TCardRecord &record, int column) {
    switch (column) {
    case OpratingTime:
        return gbk::ToUtf8(record.OpratingTime);
    case RoomNo:
        return gbk::ToUtf8(record.RoomNo);
    case CardNo:
        return gbk::ToUtf8(record.CardNo);
    case GuestName:
        return gbk::ToUtf8(record.GuestName);
    case CheckInTime:
        return gbk::ToUtf8(record.CheckInTime);
    case CheckOutTime:
        return gbk::ToUtf8(record.CheckOutTime);
    case IsCopy:
        return record.IsCopy ? "是" : "否";
    case LastCheckInTime:
        return gbk::ToUtf8(record.LastCheckInTime);
    case RegisterId:
        return gbk::ToUtf8(record.RegisterId);
    default:
        return {};
    }
}

} // namespace card_record_columns
